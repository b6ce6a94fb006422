#pragma once

// One job: the download road (resolve, direct, second resolve after HTTP
// 403, stream proxy, yt-dlp, last direct attempt) or the recording branch,
// and the writing of its outcome into the item.

#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/engine.hpp"
#include "engine/outcome.hpp"
#include "qmv/core/cancel.hpp"
#include "qmv/fetch/lib.hpp"
#include "qmv/model/backend.hpp"

namespace qmv::engine {

void run_job(const std::shared_ptr<Engine>& engine, Item item, const CancelToken& stop);

Outcome download_item(Engine& engine, const Item& item, const CancelToken& stop);

std::variant<Resolved, Outcome> resolve_source(Engine& engine, const Item& item,
                                               const CancelToken& stop);

void apply_outcome(Item& item, Outcome outcome, Engine& engine);

std::expected<fetch::FetchedFile, fetch::FetchError> direct_download(
    Engine& engine, const Item& item, const Resolved& resolved, std::vector<std::string> links,
    std::optional<std::string> audio_link, const CancelToken& stop);

Outcome fetch_outcome(std::expected<fetch::FetchedFile, fetch::FetchError> result);

Outcome ytdlp_attempt(Engine& engine, const Item& item, const Resolved& resolved,
                      const CancelToken& stop);

Outcome record_item(Engine& engine, const Item& item, const CancelToken& stop);

}  // namespace qmv::engine
