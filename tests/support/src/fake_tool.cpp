/*
 * Builds small /bin/sh scripts that stand in for external tools in tests, and reads back the
 * arguments each run of such a script recorded. write_script writes a script through a temporary
 * file and a rename. record_args_command makes a printf line that appends one NUL-ended record per
 * call to a file. read_calls parses that file back into one argument list per call.
 * write_recording_script puts the recording line ahead of the given body, so every run logs its
 * arguments before doing anything else.
 */
#include "qmv/test/fake_tool.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "qmv/core/io.hpp"

namespace qmv::test {

// Inside single quotes sh takes every byte literally, so only a quote needs care: it closes the
// quoting, adds an escaped quote and reopens it, turning it's into 'it'\''s'.
std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::filesystem::path write_script(const std::filesystem::path& dir, std::string_view name,
                                   std::string_view body) {
  auto path = dir / name;
  auto tmp = dir / ("." + std::string(name) + ".writing");
  std::string text = "#!/bin/sh\n";
  text.append(body);
  // The text always holds at least the shebang, so back() is valid; the final newline keeps the
  // last command line complete.
  if (text.back() != '\n') text += '\n';
  // Close-on-exec and a rename at the end, so that no child started
  // meanwhile holds the script open for writing when it is run.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0)
    throw std::runtime_error("cannot write " + tmp.string() + ": " + std::strerror(errno));
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      throw std::runtime_error("cannot write " + tmp.string());
    }
    // write may accept fewer bytes than asked, so the loop goes on with whatever remains.
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::fchmod(fd, 0755);
  ::close(fd);
  // The temporary file sits in the same directory, so the rename stays on one filesystem and the
  // script appears under its name only when complete.
  std::filesystem::rename(tmp, path);
  return path;
}

std::string record_args_command(const std::filesystem::path& file) {
  // A record is the argument count and each argument, every one ended by NUL.
  return "printf '%s\\0' \"$#\" \"$@\" >> " + shell_quote(file.string()) + "\n";
}

std::vector<std::vector<std::string>> read_calls(const std::filesystem::path& file) {
  std::vector<std::vector<std::string>> calls;
  // When read_file gives nothing, for example because the tool never ran, there are no calls.
  auto data = qmv::read_file(file);
  if (!data) return calls;
  std::vector<std::string> fields;
  std::size_t pos = 0;
  while (pos < data->size()) {
    auto end = data->find('\0', pos);
    // Bytes after the last NUL belong to an unfinished record and are dropped.
    if (end == std::string::npos) break;
    fields.push_back(data->substr(pos, end - pos));
    pos = end + 1;
  }
  for (std::size_t i = 0; i < fields.size();) {
    // Each record starts with its count, so fields "2","a","b","0" give the calls {a,b} and {}; a
    // non-numeric count field makes stoul throw, and a short record keeps the arguments that are
    // present.
    std::size_t count = std::stoul(fields[i++]);
    std::vector<std::string> args;
    for (std::size_t k = 0; k < count && i < fields.size(); ++k) args.push_back(fields[i++]);
    calls.push_back(std::move(args));
  }
  return calls;
}

std::filesystem::path write_recording_script(const std::filesystem::path& dir,
                                             std::string_view name,
                                             const std::filesystem::path& args_file,
                                             std::string_view body) {
  return write_script(dir, name, record_args_command(args_file) + std::string(body));
}

}  // namespace qmv::test
