/*
 * Holds the recorder's shared helpers: the text of each recording error, progress reports, and the
 * naming of the work folder and output files. prepare_dir must run before dir() is used; it
 * chooses a recording name, creates the output folder and claims a numbered work folder. The name
 * is cleaned so it is also valid as a file name on Windows.
 */
#include "qmv/record/recorder.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "qmv/core/text.hpp"

namespace qmv::record {

std::string RecordError::message() const {
  // The ffmpeg, write and MP4 kinds append the kept folder when one was set; the other kinds never
  // do.
  auto with_kept = [this](std::string text) {
    if (kept_) text += " (recorded segments kept in " + path_to_text(*kept_) + ")";
    return text;
  };
  switch (kind_) {
    case Kind::NotLive:
      return "the channel is not live";
    case Kind::Resolve:
      return "cannot get the stream link: " + message_;
    case Kind::NothingRecorded:
      return "stopped before anything was recorded";
    case Kind::Record:
      return "cannot record the stream: " + message_;
    case Kind::Ffmpeg:
      return with_kept("cannot run ffmpeg: " + message_);
    case Kind::Write:
      return with_kept("cannot write the recording: " + message_);
    case Kind::Mp4:
      return with_kept("cannot create the MP4: " + message_);
  }
  return message_;
}

RecordError record_io_error(const IoError& error) {
  return RecordError::write(error.message());
}

void Recorder::report_progress(RecordPhase phase, std::uint64_t bytes, std::uint64_t speed) const {
  RecordProgress message;
  message.elapsed = std::chrono::duration_cast<Duration>(Clock::now() - started);
  message.bytes = bytes;
  message.speed = speed;
  message.phase = phase;
  (void)progress.try_send(message);
}

const std::filesystem::path& Recorder::dir() const {
  // Calling dir() before prepare_dir has set work_dir ends the process, since every later path in
  // the work folder depends on it.
  if (!work_dir) {
    std::fputs("prepare_dir ran first\n", stderr);
    std::abort();
  }
  return *work_dir;
}

std::expected<void, RecordError> Recorder::prepare_dir(const Live& live) {
  std::string name;
  // The first candidate that is set and still non-empty after cleaning wins, so a name made only
  // of dots or forbidden characters falls through to the next.
  const std::optional<std::string>* candidates[] = {&config.name, &live.nickname, &live.title};
  for (const auto* candidate : candidates) {
    if (!*candidate) continue;
    name = sanitize_recording_name(**candidate);
    if (!name.empty()) break;
  }
  if (name.empty()) name = "live";
  recording_name = name;

  std::error_code ec;
  std::filesystem::create_directories(config.output_dir, ec);
  if (ec) return std::unexpected(record_io_error(IoError::from_errno(ec.value())));

  // mkdir claims a folder atomically: "Show.recording" first, then "Show (1).recording" and so on,
  // skipping any that exist; any other error ends the search.
  for (std::uint32_t n = 0;; ++n) {
    auto folder = config.output_dir / (numbered_name(name, n) + ".recording");
    if (::mkdir(folder.c_str(), 0777) == 0) {
      work_dir = folder;
      return {};
    }
    if (errno != EEXIST) return std::unexpected(record_io_error(IoError::last()));
  }
}

std::string sanitize_recording_name(std::string_view text) {
  constexpr std::size_t kMaxBytes = 150;
  std::string cleaned;
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = next_code_point(text, pos);
    bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
    bool forbidden = c < 0x80 && std::string_view("<>:\"/\\|?*").find(static_cast<char>(c)) !=
                                     std::string_view::npos;
    std::string piece;
    append_utf8(piece, control || forbidden ? U' ' : c);
    // Stops at the first code point that would pass 150 bytes, so a multi-byte character is never
    // split.
    if (cleaned.size() + piece.size() > kMaxBytes) break;
    cleaned += piece;
  }

  // Runs of white space become one space, none at the ends.
  std::string joined;
  pos = 0;
  std::size_t word_start = std::string::npos;
  auto flush = [&](std::size_t end) {
    if (word_start == std::string::npos) return;
    if (!joined.empty()) joined += ' ';
    joined.append(cleaned, word_start, end - word_start);
    word_start = std::string::npos;
  };
  while (pos < cleaned.size()) {
    std::size_t at = pos;
    if (is_unicode_space(next_code_point(cleaned, pos))) {
      flush(at);
    } else if (word_start == std::string::npos) {
      word_start = at;
    }
  }
  flush(cleaned.size());

  // Leading and trailing dots and spaces are stripped: "  My:Show.. " becomes "My Show".
  auto first = joined.find_first_not_of(". ");
  if (first == std::string::npos) return {};
  auto last = joined.find_last_not_of(". ");
  std::string result = joined.substr(first, last - first + 1);

  // Windows device names cannot be file names, with or without an extension.
  std::string stem = result.substr(0, result.find('.'));
  for (char& c : stem) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  // Only the part before the first dot is tested, case-blind: "com1.txt" becomes "_com1.txt",
  // while "console" stays as it is.
  bool reserved = stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL" ||
                  (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) &&
                   stem[3] >= '0' && stem[3] <= '9');
  return reserved ? "_" + result : result;
}

std::string numbered_name(std::string_view name, std::uint32_t n) {
  // n of 2 gives "name (2)"; 0 leaves the name unchanged.
  if (n == 0) return std::string(name);
  return std::string(name) + " (" + std::to_string(n) + ")";
}

std::uint64_t file_size(const std::filesystem::path& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  // A file that cannot be sized counts as 0 bytes.
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

}  // namespace qmv::record
