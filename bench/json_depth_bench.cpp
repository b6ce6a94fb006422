// Times yt-dlp's progress-line and manifest readers on growing inputs, to
// show that reading time grows linearly with the input, however it nests.
// Prints key=value lines: one per shape and size, nanoseconds per input byte.
// Usage: json_depth_bench [max_kib] (default 64).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "qmv/ytdlp/manifest.hpp"
#include "qmv/ytdlp/run.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Best of a few rounds, in seconds.
template <class F>
double best_of(int rounds, F&& f) {
  double best = 1e9;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

std::string nested_arrays(std::size_t bytes) {
  return std::string(bytes / 2, '[') + std::string(bytes / 2, ']');
}

std::string nested_objects(std::size_t bytes) {
  std::string open;
  std::size_t n = bytes / 7;
  for (std::size_t i = 0; i < n; ++i) open += "{\"a\":";
  return open + "0" + std::string(n, '}');
}

// Many small objects side by side: wide, not deep.
std::string wide_objects(std::size_t bytes) {
  std::string s = "[";
  while (s.size() + 8 < bytes) s += "{\"a\":1},";
  s += "{}]";
  return s;
}

// Blocks of objects 100 deep, side by side: as deep as the readers allow,
// and as long as asked.
std::string deep_blocks(std::size_t bytes) {
  std::string block;
  for (int i = 0; i < 100; ++i) block += "{\"a\":";
  block += "0" + std::string(100, '}');
  std::string s = "[" + block;
  while (s.size() + block.size() + 2 < bytes) s += "," + block;
  return s + "]";
}

void report(const char* reader, const char* shape, std::size_t bytes, double seconds) {
  std::printf("reader=%s shape=%s bytes=%zu ms=%.3f ns_per_byte=%.1f\n", reader, shape, bytes,
              seconds * 1e3, seconds * 1e9 / static_cast<double>(bytes));
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t max_kib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
  if (max_kib == 0) max_kib = 64;
  for (std::size_t kib = 4; kib <= max_kib; kib *= 2) {
    const std::size_t bytes = kib * 1024;
    struct Shape {
      const char* name;
      std::string json;
    };
    const Shape shapes[] = {{"nested_arrays", nested_arrays(bytes)},
                            {"nested_objects", nested_objects(bytes)},
                            {"wide_objects", wide_objects(bytes)},
                            {"deep_blocks", deep_blocks(bytes)}};
    for (const auto& shape : shapes) {
      const std::string line = "avc1 {\"speed\":1,\"x\":" + shape.json + "}";
      report("progress", shape.name, line.size(),
             best_of(3, [&] { (void)qmv::ytdlp::parse_progress(line); }));
      const std::string manifest = R"({"version":"1","assets":{},"x":)" + shape.json + "}";
      report("manifest", shape.name, manifest.size(),
             best_of(3, [&] { (void)qmv::ytdlp::parse_manifest(manifest); }));
    }
  }
  return 0;
}
