#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "qmv/core/http.hpp"
#include "qmv/fetch/attempt.hpp"
#include "qmv/fetch/context.hpp"
#include "qmv/fetch/lib.hpp"

namespace qmv::fetch {

// How much work one link gets. A link is given up after a few attempts that
// bring no new data; one that keeps delivering at least `progress_step` new
// bytes per failure stays in use.
struct RetryOptions {
  std::uint64_t progress_step = 1u << 20;
  std::uint32_t attempts_without_data = 3;  // while nothing of this link was written
  std::uint32_t attempts_with_data = 6;     // once something was
  std::uint32_t backoff_factor = 2;
  AttemptOptions attempt;
};

// Fills `part` from the first of `links` that works, each link tried several
// times with back-off (context.first_backoff, doubling). Gives the partial
// file's length; "download failed: …" with one text per link given up
// ("link 2 (host): HTTP 404 Not Found"); "cancelled"; or a file error.
std::expected<std::uint64_t, FetchError> download_with_retries(
    const FetchContext& context, const std::vector<std::string>& links,
    const std::filesystem::path& part, const http::Headers& headers, std::uint8_t phase,
    const RetryOptions& options = {});

}  // namespace qmv::fetch
