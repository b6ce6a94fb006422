// What making outside text fit to show costs on hostile texts: shapes that
// would make a search from each '@', ':' or letter to the end of the text
// quadratic, and hosts that need the international domain rules. Prints
// key=value lines; tail_ms is a tool's tail, shown with its end kept and its
// addresses marked. Usage: shown_text_bench [mib] (default 16).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "qmv/core/shown_text.hpp"
#include "qmv/core/url.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::string repeat(const std::string& head, const std::string& unit, std::size_t bytes,
                   const std::string& tail = "") {
  std::string s = head;
  s.reserve(bytes + 64);
  while (s.size() + unit.size() + tail.size() < bytes) s += unit;
  return s + tail;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 16;
  const std::size_t bytes = (mib == 0 ? 16 : mib) << 20;
  struct Shape {
    const char* name;
    std::string text;
  };
  const std::vector<Shape> shapes = {
      {"message_of_links", repeat("cannot open rtmp://u:p@h.test/live",
                                  ", http://h.test/a?b rtmp://h.test/live news: x", bytes)},
      {"at_signs_after_http", repeat("http://", "a@", bytes, "h")},
      {"at_signs_no_host", repeat("http://", "a@ ", bytes)},
      {"at_combining_mark", repeat("http://", "@\xCC\x81", bytes)},
      {"at_percent_bad", repeat("http://", "@%zz", bytes)},
      {"at_soft_hyphens", repeat("http://", "@\xC2\xAD\xC2\xAD\xC2\xAD\xC2\xAD", bytes)},
      {"at_open_bracket", repeat("http://", "@[::", bytes)},
      {"colons", repeat("", "a:", bytes)},
      {"http_colons", repeat("", "http:", bytes)},
      {"xhttp_links", repeat("", "xhttp://u@", bytes, "h")},
      {"percent20_links", repeat("", "%20http://u:p@h/", bytes)},
      {"long_scheme_run", repeat("", "a", bytes, "://u:p@h")},
      {"slashes", repeat("ws:", "/", bytes, "u:p@h")},
      {"tabs", repeat("http://u", "\t", bytes, "@h")},
      {"backslash_forms", repeat("", "ahttp:\\\\u:p@h\\", bytes)},
      {"one_authority_many_at", repeat("rtmp://", "u:p@", bytes, "h")},
      {"escaped_slashes", repeat("rtmp:", "\\/", bytes, "u:p@h")},
      {"escaped_links", repeat("", "x:\\/\\/u:p@h\\/", bytes)},
      {"escaped_one_authority_many_at", repeat("rtmp:\\/\\/", "u\\:p@", bytes, "h")},
      {"controls", repeat("", "\x01\xE2\x80\xAE", bytes)},
  };
  for (const auto& shape : shapes) {
    auto start = Clock::now();
    const std::string cleaned = qmv::without_credentials(shape.text);
    const double clean_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    start = Clock::now();
    const qmv::ShownText shown = qmv::shown_text(shape.text);
    const double shown_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    // A tool's tail keeps its end: every unit's start is held until the cut.
    start = Clock::now();
    const qmv::ShownText tail = qmv::shown_text(
        shape.text, {.addresses = qmv::AddressWords::marked, .kept = qmv::KeptEnd::end});
    const double tail_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    std::printf("shape=%s bytes=%zu cleaned_bytes=%zu clean_ms=%.1f shown_ms=%.1f tail_ms=%.1f\n",
                shape.name, shape.text.size(), cleaned.size(), clean_ms, shown_ms, tail_ms);
    std::fflush(stdout);
  }
  return 0;
}
