/*
 * Builds the set of workers whose callables forward straight to the downloader, the yt-dlp
 * installer, the yt-dlp runner and the live recorder. resolve keeps the default it is declared
 * with.
 */
#include "engine/workers.hpp"

#include "qmv/fetch/fetch.hpp"
#include "qmv/record/record.hpp"
#include "qmv/ytdlp/install.hpp"

namespace qmv::engine {

Workers Workers::real() {
  Workers workers;
  // Arguments taken by value are moved on into the call rather than copied again.
  workers.fetch_direct = [](fetch::FetchRequest request, fetch::ProgressSender progress,
                            CancelToken cancel) {
    return fetch::fetch_direct(std::move(request), std::move(progress), std::move(cancel));
  };
  // References pass through unchanged, so the installer watches the caller's own cancel token.
  workers.ensure_ytdlp = [](const std::filesystem::path& data_dir, std::string_view manifest_url,
                            std::string_view public_key, const CancelToken& cancel) {
    return ytdlp::ensure_ytdlp(data_dir, manifest_url, public_key, cancel);
  };
  workers.run_ytdlp = [](ytdlp::RunOptions options, const CancelToken& cancel,
                         ytdlp::YtdlpEventSender events) {
    return ytdlp::run_ytdlp(std::move(options), cancel, std::move(events));
  };
  workers.record_live = [](record::RecordConfig config, record::Resolver resolver,
                           Channel<record::RecordProgress> progress, CancelToken cancel) {
    return record::record_live(std::move(config), std::move(resolver), std::move(progress),
                               std::move(cancel));
  };
  return workers;
}

}  // namespace qmv::engine
