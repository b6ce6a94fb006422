#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "qmv/core/io.hpp"
#include "qmv/core/paths.hpp"
#include "qmv/fetch/fetch.hpp"
#include "qmv/fetch/http.hpp"
#include "qmv/fetch/mux.hpp"
#include "qmv/fetch/paths.hpp"

namespace qmv::fetch {

namespace fs = std::filesystem;

std::expected<FetchedFile, FetchError> fetch_direct(FetchRequest request, ProgressSender progress,
                                                    CancelToken cancel,
                                                    const FetchOptions& options) {
  if (request.links.empty()) return std::unexpected(FetchError::invalid_request("no link"));
  auto main_headers = build_request_headers(request.headers);
  if (!main_headers) return std::unexpected(main_headers.error());
  auto audio_headers = build_request_headers(request.audio_headers);
  if (!audio_headers) return std::unexpected(audio_headers.error());
  if (request.audio_link && !parse_link(*request.audio_link)) {
    return std::unexpected(FetchError::invalid_request("audio link is not http(s)"));
  }
  auto output = normalize_output(request.output);
  if (!output) return std::unexpected(output.error());
  if (output->has_parent_path()) {
    std::error_code ec;
    fs::create_directories(output->parent_path(), ec);
    if (ec)
      return std::unexpected(
          FetchError::io(output->parent_path(), IoError::from_errno(ec.value())));
  }

  auto reservation = reserve_output(*output);
  if (!reservation) return std::unexpected(reservation.error());
  auto context = build_client(options.connect_timeout, options.stall_timeout, options.first_backoff,
                              std::move(progress), cancel);
  if (!context) return std::unexpected(context.error());
  const fs::path main_part = part_path(reservation->path());
  const fs::path audio_part = audio_part_path(reservation->path());

  auto finish = [&]() -> std::expected<fs::path, FetchError> {
    auto main = download_with_retries(*context, request.links, main_part, *main_headers, kPhaseMain,
                                      options.retry);
    if (!main) return std::unexpected(main.error());
    const FetchProgress processing{kPhaseProcessing, 0, std::nullopt, 0};
    if (request.audio_only) {
      context->send_progress(processing);
      return convert_audio(request.ffmpeg, main_part, *output, cancel);
    }
    if (request.audio_link) {
      auto audio = download_with_retries(*context, {*request.audio_link}, audio_part,
                                         *audio_headers, kPhaseAudio, options.retry);
      if (!audio) return std::unexpected(audio.error());
      context->send_progress(processing);
      return mux_audio_video(request.ffmpeg, main_part, audio_part, *output, cancel);
    }
    if (cancel.is_cancelled()) return std::unexpected(FetchError::cancelled());
    return create_unique(main_part, *output);
  };
  auto placed = finish();
  // The file's data reached the disk before it took its name; syncing the
  // folder makes the name itself survive a power cut before success is told.
  if (placed) {
    if (auto synced = sync_folder(placed->parent_path()); !synced) {
      // No final name may stay for a download that fails, and no data may be
      // lost: ffmpeg's product goes while the partial files it was made from
      // stay; a moved download goes back to its partial name. Either way the
      // partial files stay complete with their side files, for a retry. A
      // file that can neither go back nor go keeps its final name, and the
      // failure names it there.
      const bool taken_back = request.audio_only || request.audio_link
                                  ? remove_file(*placed).has_value()
                                  : place_file(*placed, main_part).has_value();
      return std::unexpected(
          FetchError::io(placed->parent_path(), synced.error(),
                         taken_back ? std::nullopt : std::optional<fs::path>(*placed)));
    }
  }
  if (placed || !request.keep_partial) {
    remove_with_meta(main_part);
    remove_with_meta(audio_part);
  }
  if (!placed) return std::unexpected(placed.error());

  struct stat st {};
  if (::stat(placed->c_str(), &st) != 0) {
    return std::unexpected(FetchError::io(*placed, IoError::last()));
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  context->send_progress(FetchProgress{kPhaseFinished, size, size, 0});
  return FetchedFile{*placed, size};
}

}  // namespace qmv::fetch
