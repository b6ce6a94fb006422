#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Text from outside (a backend, a server, a tool, a page) on its way to the
// screen, the history or a log.
namespace qmv {

// What becomes of the words that hold "://" once their user-info is gone.
enum class AddressWords {
  kept,     // the text stays as it is written, line breaks and all
  dropped,  // one line of words, each holding "://" left out
  marked,   // one line of words, each holding "://" written as "<url>"
};

// The longest text a whole message is shown with (a tool's error tail).
inline constexpr std::size_t kMaxShownBytes = 4096;

struct ShownTextRule {
  AddressWords addresses = AddressWords::kept;
  // With dropped or marked addresses: the first word goes too (the start of
  // a tail whose older bytes were cut off is half a word).
  bool skip_first_word = false;
  // The mark the text is shown between ('"', '`'): it and '\' are escaped.
  char quote = 0;
  // Longer results are cut on a character (or escape) boundary and end in "…".
  std::size_t max_bytes = kMaxShownBytes;
};

// The one way outside text is made fit to show or store, in this order:
//   1. decoded as UTF-8, invalid bytes as U+FFFD;
//   2. every user-info the URL parser reads from any position of the text
//      taken out (without_credentials);
//   3. the rule's treatment of address words;
//   4. control characters (C0, DEL, C1), bidi controls and line or paragraph
//      separators escaped as JSON writes them ("\n", "\u202e");
//   5. bounded to max_bytes.
// Cleaned before cut: a cut inside a user-info could take its '@' and keep
// the start of the password. Linear in the text.
std::string shown_text(std::string_view text, const ShownTextRule& rule = {});

}  // namespace qmv
