#pragma once

#include <chrono>
#include <expected>

#include "qmv/core/cancel.hpp"
#include "qmv/fetch/context.hpp"
#include "qmv/fetch/lib.hpp"
#include "qmv/fetch/retry.hpp"

namespace qmv::fetch {

// The fixed settings of a direct download. The defaults are the product's;
// tests shorten them.
struct FetchOptions {
  std::chrono::milliseconds connect_timeout = kConnectTimeout;
  std::chrono::milliseconds stall_timeout = kStallTimeout;
  std::chrono::milliseconds first_backoff = kFirstBackoff;
  RetryOptions retry;
};

// Downloads one item: the first working link of `request.links` (and the
// separate audio link, unless audio-only) into partial files beside the
// output, then converts or joins them with ffmpeg, or just moves the file, to
// the first free name of the requested output. Progress is offered to
// `progress` without waiting. Partial files are removed afterwards unless the
// download failed and `keep_partial` is set. No child process outlives the
// call.
std::expected<FetchedFile, FetchError> fetch_direct(FetchRequest request, ProgressSender progress,
                                                    CancelToken cancel,
                                                    const FetchOptions& options = {});

}  // namespace qmv::fetch
