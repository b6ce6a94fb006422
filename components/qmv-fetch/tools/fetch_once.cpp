// Runs one direct download from the command line, the way the engine does:
// a progress channel of eight read by another thread, the product's time-outs
// unless shortened. The crash test kills it at random points; the benchmark
// times it.
//
//   qmv_fetch_once [--stall-ms N] [--backoff-ms N] [--keep-partial] URL OUTPUT

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "qmv/core/channel.hpp"
#include "qmv/core/text.hpp"
#include "qmv/fetch/fetch.hpp"

int main(int argc, char** argv) {
  using namespace qmv::fetch;
  FetchOptions options;
  FetchRequest request;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--stall-ms" && i + 1 < argc) {
      options.stall_timeout = std::chrono::milliseconds(std::atol(argv[++i]));
    } else if (a == "--backoff-ms" && i + 1 < argc) {
      options.first_backoff = std::chrono::milliseconds(std::atol(argv[++i]));
    } else if (a == "--keep-partial") {
      request.keep_partial = true;
    } else {
      positional.emplace_back(a);
    }
  }
  if (positional.size() != 2) {
    std::fprintf(
        stderr,
        "usage: qmv_fetch_once [--stall-ms N] [--backoff-ms N] [--keep-partial] URL OUTPUT\n");
    return 2;
  }
  request.links = {positional[0]};
  request.output = positional[1];
  request.ffmpeg = "ffmpeg";

  ProgressSender progress(8);
  std::thread reader([&] {
    while (progress.receive()) {
    }
  });
  auto result = fetch_direct(std::move(request), progress, qmv::CancelToken{}, options);
  progress.close();
  reader.join();
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().message().c_str());
    return 1;
  }
  std::printf("%s %llu\n", qmv::path_to_text(result->path).c_str(),
              static_cast<unsigned long long>(result->size));
  return 0;
}
