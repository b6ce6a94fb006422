#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

// Text from outside (a backend, a server, a tool, a page, a file name) on its
// way to the screen, the history or a log.
namespace qmv {

// What becomes of the words that hold "://" once their user-info is gone.
enum class AddressWords {
  kept,     // the text stays as it is written, line breaks and all
  dropped,  // one line of words, each holding "://" left out
  marked,   // one line of words, each holding "://" written as "<url>"
};

// Which end of a text too long to show is kept.
enum class KeptEnd {
  start,  // the text is cut at its end, which becomes "…"
  end,    // the text is cut at its start, which becomes "…" (a tool's last lines)
};

// The longest text a whole message is shown with (a tool's error tail).
inline constexpr std::size_t kMaxShownBytes = 4096;
// The bound of a text whose outside parts were each bounded where they were
// taken (an error sentence around a tail and a path).
inline constexpr std::size_t kWhole = static_cast<std::size_t>(-1);

struct ShownTextRule {
  AddressWords addresses = AddressWords::kept;
  // With dropped or marked addresses: the first word goes too (the start of
  // a tail whose older bytes were cut off is half a word).
  bool skip_first_word = false;
  // The mark the text is shown between ('"', '`'): it and '\' are escaped.
  char quote = 0;
  // Longer results are cut on a character (or escape) boundary, at the end
  // the rule does not keep, and "…" stands for what was cut.
  std::size_t max_bytes = kMaxShownBytes;
  KeptEnd kept = KeptEnd::start;
};

class ShownText;

// The one way outside text is made fit to show or store, in this order:
//   1. decoded as UTF-8, invalid bytes as U+FFFD;
//   2. every user-info the URL parser reads from any position of the text
//      taken out (without_credentials);
//   3. the rule's treatment of address words;
//   4. control characters (C0, DEL, C1), bidi controls and line or paragraph
//      separators escaped as JSON writes them ("\n", "\u202e");
//   5. bounded to max_bytes, keeping the rule's end.
// Cleaned before cut: a cut inside a user-info could take its '@' and keep
// the start of the password. Linear in the text.
ShownText shown_text(std::string_view text, const ShownTextRule& rule = {});

// A text that shown_text made, and nothing else: what the user reads of
// outside text, in an error of a backend call or of an item. A sentence of
// the program's own around shown parts is shown as a whole again: joined, two
// clean texts can read as an address with a user-info.
class ShownText {
 public:
  ShownText() = default;  // the empty text

  const std::string& str() const { return text_; }
  bool empty() const { return text_.empty(); }
  operator std::string_view() const { return text_; }

  friend bool operator==(const ShownText&, const ShownText&) = default;
  friend bool operator==(const ShownText& shown, std::string_view text) {
    return shown.text_ == text;
  }
  friend std::ostream& operator<<(std::ostream& out, const ShownText& shown) {
    return out << shown.text_;
  }

 private:
  explicit ShownText(std::string text) : text_(std::move(text)) {}
  friend ShownText shown_text(std::string_view text, const ShownTextRule& rule);

  std::string text_;
};

}  // namespace qmv
