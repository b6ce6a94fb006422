#include "qmv/fetch/attempt.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include "qmv/core/io.hpp"
#include "qmv/fetch/http.hpp"
#include "qmv/fetch/part_file.hpp"
#include "qmv/fetch/write_behind.hpp"

namespace qmv::fetch {

AttemptError AttemptError::fatal(FetchError error) {
  return AttemptError(Kind::Fatal, {}, std::move(error));
}
AttemptError AttemptError::retry(std::string text) {
  return AttemptError(Kind::Retry, std::move(text), std::nullopt);
}
AttemptError AttemptError::restart(std::string text) {
  return AttemptError(Kind::Restart, std::move(text), std::nullopt);
}
AttemptError AttemptError::next_link(std::string text) {
  return AttemptError(Kind::NextLink, std::move(text), std::nullopt);
}

std::string AttemptError::message() const {
  return error_ ? error_->message() : text_;
}

std::string http_status_text(std::uint16_t status) {
  auto phrase = http::reason_phrase(status);
  return "HTTP " + std::to_string(status) + " " +
         std::string(phrase ? *phrase : std::string_view("<unknown status code>"));
}

AttemptError wait_failure(const http::Error& error) {
  if (error.is_cancelled()) return AttemptError::fatal(FetchError::cancelled());
  if (error.code == http::Code::stalled) return AttemptError::retry("no data received (stalled)");
  if (error.stage == http::Stage::builder || error.stage == http::Stage::redirect) {
    return AttemptError::next_link(http_error_text(error));
  }
  return AttemptError::retry(http_error_text(error));
}

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::uint64_t file_length(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

// Without a validator on record, a resume asks for this many bytes before
// the partial file's end again: they must equal what is on disk, or the
// file changed on the server.
constexpr std::uint64_t kResumeOverlap = 64 * 1024;

// `length` bytes of the partial file from `offset`; none when they cannot
// all be read.
std::optional<std::string> read_part_bytes(const fs::path& part, std::uint64_t offset,
                                           std::size_t length) {
  auto file = open_regular(part, O_RDONLY);
  if (!file) return std::nullopt;
  auto bytes = read_at(file->fd(), offset, length);
  if (!bytes || bytes->size() != length) return std::nullopt;
  return std::move(*bytes);
}

// One attempt's state, driven by the HTTP client's callbacks. A callback
// that returns false stops the transfer; `outcome` then says why.
class Attempt {
 public:
  Attempt(const FetchContext& context, const Url& link, const fs::path& part, std::uint8_t phase,
          bool& restart, const AttemptOptions& options)
      : context_(context),
        link_(link),
        part_(part),
        phase_(phase),
        restart_(restart),
        options_(options) {}

  std::expected<std::uint64_t, AttemptError> run(const http::Headers& headers,
                                                 std::uint64_t& high_water) {
    // Where to continue from: only a side file of this link that the retry
    // loop has not ruled out counts.
    if (!restart_) stored_ = read_part_meta(part_, link_.href());
    if (stored_) {
      requested_ = file_length(part_);
      if (stored_->total) {
        requested_ = *stored_->total == 0 ? 0 : std::min(requested_, *stored_->total - 1);
      }
    }
    if (requested_ > 0 && !stored_->validator) {
      // An equal size alone does not show the server still has the same
      // file: the bytes just before the resume point are asked for again.
      const auto overlap = static_cast<std::size_t>(std::min(kResumeOverlap, requested_));
      if (auto tail = read_part_bytes(part_, requested_ - overlap, overlap)) {
        overlap_ = std::move(*tail);
      } else {
        requested_ = 0;
      }
    }
    asked_from_ = requested_ - overlap_.size();

    http::Request request = http::Request::get(link_.href(), headers);
    if (requested_ > 0) {
      request.headers.set("Range", "bytes=" + std::to_string(asked_from_) + "-");
      if (stored_->validator) request.headers.set("If-Range", *stored_->validator);
    }

    if (context_.cancel_token.is_cancelled()) {
      return std::unexpected(AttemptError::fatal(FetchError::cancelled()));
    }
    http::BodyHandler handler;
    handler.on_head = [this](const http::Head& head) { return on_head(head); };
    handler.on_chunk = [this](std::string_view chunk) { return on_chunk(chunk); };
    auto head = context_.client.stream(request, handler, context_.cancel_token);
    if (!head && !outcome_) outcome_ = wait_failure(head.error());
    // A redirect the client did not follow comes back without passing
    // through on_head; the status rules still apply to it.
    if (head && !outcome_ && !head_seen_) on_head(*head);
    // A body shorter than the sniff window ends before the sniff could run.
    if (!outcome_ && sniffing_) finish_sniff();
    if (!outcome_ && overlap_checked_ < overlap_.size()) {
      outcome_ = AttemptError::retry("the answer ended before the resume point");
    }
    if (!file_) {
      // Nothing was written: the partial file is as it was.
      if (outcome_) return std::unexpected(std::move(*outcome_));
      return std::unexpected(AttemptError::retry("no answer received"));
    }
    if (!outcome_) send_progress(0);

    if (position_ > write_position_) high_water = std::max(high_water, position_);
    if (outcome_) return std::unexpected(std::move(*outcome_));
    if (total_ && position_ < *total_) {
      return std::unexpected(AttemptError::retry("truncated: " + std::to_string(position_) +
                                                 " of " + std::to_string(*total_) + " bytes"));
    }
    if (::fsync(file_.fd()) != 0) return std::unexpected(file_error(IoError::last()));
    return position_;
  }

 private:
  bool stop(AttemptError error) {
    outcome_ = std::move(error);
    return false;
  }

  AttemptError file_error(IoError error) const {
    return AttemptError::fatal(FetchError::io(part_, std::move(error)));
  }

  bool on_head(const http::Head& head) {
    head_seen_ = true;
    const auto status = head.status;
    if (status == 416 && requested_ > 0)
      return stop(AttemptError::restart(http_status_text(status)));
    if (status >= 500 && status <= 599) return stop(AttemptError::retry(http_status_text(status)));
    if (status == 429 || status == 408) return stop(AttemptError::retry(http_status_text(status)));
    if (status != 200 && status != 206)
      return stop(AttemptError::next_link(http_status_text(status)));

    if (auto ok = check_media_headers(head.headers); !ok) {
      return stop(AttemptError::next_link(ok.error()));
    }
    validator_ = read_validator(head.headers);

    if (status == 206) {
      auto range = content_range_error(parse_content_range(head.headers));
      if (!range) return stop(AttemptError::next_link(range.error()));
      if (range->start != asked_from_) {
        std::string text = "asked for byte " + std::to_string(asked_from_) + ", got " +
                           std::to_string(range->start);
        return stop(requested_ > 0 ? AttemptError::restart(std::move(text))
                                   : AttemptError::next_link(std::move(text)));
      }
      if (requested_ > 0 && !resume_ok(*stored_, validator_, range->total)) {
        return stop(AttemptError::restart("the file changed on the server"));
      }
      write_position_ = requested_;
      response_total_ = range->total;
      // The partial file is touched only once the overlap matched.
      if (!overlap_.empty()) return true;
    } else {
      write_position_ = 0;
      response_total_ = parse_content_length(head.headers);
      overlap_.clear();
    }

    if (write_position_ == 0) {
      sniffing_ = true;
      return true;
    }
    return begin_body();
  }

  bool on_chunk(std::string_view chunk) {
    if (overlap_checked_ < overlap_.size()) {
      const std::size_t n = std::min(chunk.size(), overlap_.size() - overlap_checked_);
      if (chunk.substr(0, n) != std::string_view(overlap_).substr(overlap_checked_, n)) {
        return stop(AttemptError::restart("the file changed on the server"));
      }
      overlap_checked_ += n;
      chunk.remove_prefix(n);
      if (overlap_checked_ < overlap_.size()) return true;
      if (!begin_body()) return false;
      if (chunk.empty()) return true;
    }
    if (sniffing_) {
      sniffed_.append(chunk);
      if (sniffed_.size() < options_.sniff_bytes) return true;
      return finish_sniff();
    }
    if (total_ && position_ + chunk.size() > *total_) {
      if (::ftruncate(file_.fd(), 0) != 0) return stop(file_error(IoError::last()));
      position_ = 0;
      return stop(AttemptError::next_link("more bytes than announced"));
    }
    if (!write_at(chunk)) return false;
    auto now = Clock::now();
    if (now - last_report_ >= options_.progress_interval) {
      double seconds = std::chrono::duration<double>(now - last_report_).count();
      double rate = static_cast<double>(position_ - last_position_) / seconds;
      constexpr double kMax = static_cast<double>(std::numeric_limits<std::uint64_t>::max());
      send_progress(rate >= kMax ? std::numeric_limits<std::uint64_t>::max()
                                 : static_cast<std::uint64_t>(rate));
      last_report_ = now;
      last_position_ = position_;
    }
    return true;
  }

  // The first bytes of a body from byte 0 decide whether it is media at all,
  // before the partial file is touched.
  bool finish_sniff() {
    sniffing_ = false;
    if (auto ok = sniff_body(sniffed_); !ok) return stop(AttemptError::next_link(ok.error()));
    if (response_total_ && sniffed_.size() > *response_total_) {
      return stop(AttemptError::next_link("more bytes than announced"));
    }
    return begin_body();
  }

  // Opens and cuts the partial file, describes it in a new side file, then
  // writes what was held back.
  bool begin_body() {
    auto file = open_part_file(part_);
    if (!file) return stop(AttemptError::fatal(file.error()));
    file_ = std::move(*file);
    if (::ftruncate(file_.fd(), static_cast<off_t>(write_position_)) != 0) {
      return stop(file_error(IoError::last()));
    }

    total_ = response_total_;
    if (!total_ && write_position_ > 0) total_ = stored_->total;
    PartMeta meta;
    meta.url = link_.href();
    meta.validator = validator_;
    if (!meta.validator && write_position_ > 0) meta.validator = stored_->validator;
    meta.total = total_;
    if (auto w = write_part_meta(part_, meta); !w) return stop(AttemptError::fatal(w.error()));
    restart_ = false;

    position_ = write_position_;
    write_behind_.emplace(file_.fd(), write_position_);
    last_report_ = Clock::now();
    last_position_ = position_;
    std::string held = std::move(sniffed_);
    sniffed_.clear();
    if (!held.empty() && !write_at(held)) return false;
    send_progress(0);
    return true;
  }

  bool write_at(std::string_view data) {
    // position_ follows every byte written, also those of a write that fails
    // partway: they are in the partial file.
    if (auto w = write_all_at(file_.fd(), data, position_); !w) return stop(file_error(w.error()));
    write_behind_->wrote(position_);
    return true;
  }

  void send_progress(std::uint64_t speed) const {
    context_.send_progress(FetchProgress{phase_, position_, total_, speed});
  }

  const FetchContext& context_;
  const Url& link_;
  const fs::path& part_;
  std::uint8_t phase_;
  bool& restart_;
  const AttemptOptions& options_;

  bool head_seen_ = false;
  std::optional<PartMeta> stored_;
  std::uint64_t requested_ = 0;
  // The bytes on disk before requested_ that the answer must repeat (resumes
  // without a validator), how many of them were compared, and where the
  // range asked for begins.
  std::string overlap_;
  std::size_t overlap_checked_ = 0;
  std::uint64_t asked_from_ = 0;
  std::optional<std::string> validator_;
  std::optional<std::uint64_t> response_total_;
  std::uint64_t write_position_ = 0;
  bool sniffing_ = false;
  std::string sniffed_;

  FileHandle file_;
  // Sends the body to the disk as it arrives, so the closing fsync is short.
  std::optional<WriteBehind> write_behind_;
  std::optional<std::uint64_t> total_;
  std::uint64_t position_ = 0;
  Clock::time_point last_report_;
  std::uint64_t last_position_ = 0;
  std::optional<AttemptError> outcome_;
};

}  // namespace

std::expected<std::uint64_t, AttemptError> download_attempt(const FetchContext& context,
                                                            const Url& link, const fs::path& part,
                                                            const http::Headers& headers,
                                                            std::uint8_t phase, bool& restart,
                                                            std::uint64_t& high_water,
                                                            const AttemptOptions& options) {
  Attempt attempt(context, link, part, phase, restart, options);
  return attempt.run(headers, high_water);
}

}  // namespace qmv::fetch
