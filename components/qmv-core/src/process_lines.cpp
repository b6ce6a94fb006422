/*
 * Turns a stream of output chunks into either a bounded tail of bytes or a series of
 * length-limited lines. ByteTail keeps only the newest capacity bytes and records whether any were
 * dropped. LineSplitter carries a partial line and a pending-'\r' flag across feed calls, so where
 * a chunk ends never changes where a line ends. finish then delivers what is left. line_reader and
 * tail_reader wrap these objects in an OutputReader of callbacks.
 */
#include <algorithm>
#include <memory>

#include "qmv/core/process.hpp"

namespace qmv {

// Example with capacity 4: holding "ab" and appending "cde" gives "abcde", whose first byte is
// erased to leave "bcde", and truncated is set. A single chunk of at least capacity bytes replaces
// everything with its last capacity bytes.
void ByteTail::append(std::string_view bytes) {
  if (capacity_ == 0) {
    truncated_ = truncated_ || !bytes.empty();
    return;
  }
  if (bytes.size() >= capacity_) {
    truncated_ = truncated_ || bytes.size() > capacity_ || !bytes_.empty();
    bytes_.assign(bytes.substr(bytes.size() - capacity_));
    return;
  }
  bytes_.append(bytes);
  if (bytes_.size() > capacity_) {
    bytes_.erase(0, bytes_.size() - capacity_);
    truncated_ = true;
  }
}

LineSplitter::LineSplitter(Handler on_line, LineOptions options)
    : on_line_(std::move(on_line)), options_(options) {
  // A zero limit would leave no room, so every pass would deliver an empty piece without consuming
  // a byte.
  if (options_.max_line == 0) options_.max_line = 1;
  // Room for "\r\n" keeps a piece with its end within the limit.
  if (options_.keep_line_ends && options_.max_line < 2) options_.max_line = 2;
}

void LineSplitter::deliver() {
  if (on_line_) on_line_(line_);
  line_.clear();
}

void LineSplitter::feed(std::string_view bytes) {
  const bool cr = options_.cr_ends_line;
  const bool keep = options_.keep_line_ends;
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    // A '\r' that ended the previous line, even at the end of the previous chunk, swallows one
    // '\n' right after it, so a "\r\n" split across chunks ends only one line.
    if (after_cr_) {
      after_cr_ = false;
      if (bytes[i] == '\n') {
        ++i;
        continue;
      }
    }
    // Copy plain bytes in one run, up to a line end or the length limit.
    std::size_t room = options_.max_line - line_.size();
    std::size_t limit = std::min(n, i + room);
    std::size_t j = i;
    while (j < limit && bytes[j] != '\n' && !(cr && bytes[j] == '\r')) ++j;
    line_.append(bytes.substr(i, j - i));
    i = j;
    // A longer line is delivered in pieces of exactly max_line bytes. With max_line 3, "abcd"
    // delivers "abc" at once, and "d" waits for more bytes.
    if (line_.size() >= options_.max_line) {
      deliver();
      continue;
    }
    if (i == n) break;
    if (bytes[i] == '\n') {
      ++i;
      if (keep) {
        line_.push_back('\n');
      } else if (!cr && !line_.empty() && line_.back() == '\r') {
        line_.pop_back();
      }
      deliver();
      continue;
    }
    // A "\r" that ends the line; "\r\n" counts as one end.
    ++i;
    // When ends are kept and "\r\n" would pass the limit, only the '\r' is kept; after_cr_ then
    // swallows the '\n' that follows.
    if (i < n && bytes[i] == '\n' && (!keep || line_.size() + 2 <= options_.max_line)) {
      ++i;
      if (keep) line_.append("\r\n");
      deliver();
      continue;
    }
    if (keep) line_.push_back('\r');
    deliver();
    after_cr_ = true;
  }
}

void LineSplitter::finish() {
  after_cr_ = false;
  if (!line_.empty()) deliver();
}

OutputReader line_reader(LineSplitter::Handler on_line, LineOptions options) {
  // Shared, so both callbacks drive the same splitter; its finish delivers the last partial line.
  auto splitter = std::make_shared<LineSplitter>(std::move(on_line), options);
  return OutputReader{
      [splitter](std::string_view bytes) { splitter->feed(bytes); },
      [splitter] { splitter->finish(); },
  };
}

OutputReader tail_reader(ByteTail& tail) {
  // The tail is captured by reference, so it must outlive the reader; the second member is left
  // empty.
  return OutputReader{[&tail](std::string_view bytes) { tail.append(bytes); }, {}};
}

}  // namespace qmv
