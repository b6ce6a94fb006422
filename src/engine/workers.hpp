#pragma once

// The subsystems a job hands its work to, as replaceable callables: the
// defaults call the real downloader, installer, runner and recorder; tests
// put stand-ins in their place where the real ones would be slow.

#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>

#include "api/api_client.hpp"
#include "qmv/core/cancel.hpp"
#include "qmv/core/channel.hpp"
#include "qmv/fetch/context.hpp"
#include "qmv/fetch/lib.hpp"
#include "qmv/record/types.hpp"
#include "qmv/ytdlp/error.hpp"
#include "qmv/ytdlp/run.hpp"

namespace qmv::engine {

struct Workers {
  using Resolve = std::function<std::expected<Resolved, ApiError>(
      const ApiClient&, const ResolveRequest&, const CancelToken&)>;
  using FetchDirect = std::function<std::expected<fetch::FetchedFile, fetch::FetchError>(
      fetch::FetchRequest, fetch::ProgressSender, CancelToken)>;
  using EnsureYtdlp = std::function<std::expected<std::filesystem::path, ytdlp::YtdlpError>(
      const std::filesystem::path& data_dir, std::string_view manifest_url,
      std::string_view public_key, const CancelToken&)>;
  using RunYtdlp = std::function<std::expected<ytdlp::SavedFile, ytdlp::YtdlpError>(
      ytdlp::RunOptions, const CancelToken&, ytdlp::YtdlpEventSender)>;
  using RecordLive = std::function<std::expected<record::RecordingOutput, record::RecordError>(
      record::RecordConfig, record::Resolver, Channel<record::RecordProgress>, CancelToken)>;

  // The backend's resolve call; always the real one unless a test replaces it.
  Resolve resolve = [](const ApiClient& api, const ResolveRequest& request,
                       const CancelToken& cancel) { return api.resolve(request, cancel); };
  FetchDirect fetch_direct;
  EnsureYtdlp ensure_ytdlp;
  RunYtdlp run_ytdlp;
  RecordLive record_live;

  // Every member calls the real component with its product settings.
  static Workers real();
};

}  // namespace qmv::engine
