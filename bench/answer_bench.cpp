// What reading one backend answer costs: time and peak memory of the
// backend client's answer reader on bodies up to the client's 16 MiB cap,
// beside the JSON library's own reader without bounds, and the error text
// of a refusal whose message lists links. Each measurement runs
// in a child process of its own so that its peak memory is its own.
// Prints key=value lines. Usage: answer_bench [mib] (default 16).

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "api/api_client.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// {"data":[[],[],…]}: wide, one node per three bytes.
std::string wide_arrays(std::size_t bytes) {
  std::string s = "{\"data\":[[]";
  s.reserve(bytes + 8);
  while (s.size() + 5 < bytes) s += ",[]";
  return s + "]}";
}

// {"data":[1,1,…]}: wide, one node per two bytes.
std::string wide_numbers(std::size_t bytes) {
  std::string s = "{\"data\":[1";
  s.reserve(bytes + 8);
  while (s.size() + 4 < bytes) s += ",1";
  return s + "]}";
}

// {"data":{"title":"xxx…","platform":"p"}}: one long string.
std::string long_string(std::size_t bytes) {
  return "{\"data\":{\"title\":\"" + std::string(bytes > 40 ? bytes - 40 : 1, 'x') +
         "\",\"platform\":\"p\"}}";
}

// {"message":"cannot open rtmp://u:p@h.test/live, http://h.test/a …"}: a
// refusal listing links, one of them with a password.
std::string message_of_links(std::size_t bytes) {
  std::string s = "{\"message\":\"cannot open rtmp://u:p@h.test/live";
  s.reserve(bytes + 64);
  while (s.size() + 64 < bytes) s += ", http://h.test/a?b rtmp://h.test/live news: x";
  return s + "\"}";
}

void measure(const char* reader, const char* shape, const std::string& body,
             const std::function<bool(const std::string&)>& read) {
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    const auto start = Clock::now();
    const bool readable = read(body);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    std::printf("reader=%s shape=%s bytes=%zu readable=%d ms=%.1f peak_rss_growth_mib=%.1f\n",
                reader, shape, body.size(), readable ? 1 : 0, ms,
                static_cast<double>(after.ru_maxrss - before.ru_maxrss) / 1024.0);
    std::fflush(stdout);
    std::_Exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 16;
  const std::size_t bytes = (mib == 0 ? 16 : mib) << 20;
  const auto far = Clock::now() + std::chrono::hours(1);
  struct Shape {
    const char* name;
    std::string body;
  };
  const Shape shapes[] = {{"wide_arrays", wide_arrays(bytes)},
                          {"wide_numbers", wide_numbers(bytes)},
                          {"long_string", long_string(bytes)}};
  for (const auto& shape : shapes) {
    measure("answer", shape.name, shape.body, [&](const std::string& body) {
      auto answer = qmv::parse_answer(body, far);
      return answer && !answer->is_null();
    });
    measure("unbounded", shape.name, shape.body, [](const std::string& body) {
      return !qmv::AnswerJson::parse(body, nullptr, false).is_discarded();
    });
  }
  // The text a refusal gives the user: its message cleaned of passwords.
  measure("error_text", "message_of_links", message_of_links(bytes), [&](const std::string& body) {
    auto answer = qmv::parse_answer(body, far);
    return answer && !qmv::ApiError::failure(qmv::status_error(404, *answer)).message().empty();
  });
  return 0;
}
