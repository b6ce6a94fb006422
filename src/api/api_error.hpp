#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "qmv/core/shown_text.hpp"

namespace qmv {

// A failed backend call as the user reads it: one of the client's sentences
// or the backend's own message, and the status of an answer outside 2xx.
// Its text is shown text: whatever the backend wrote in it was made fit to
// show before the error could be made.
// A call stopped through its cancel token gives a cancelled error, which
// callers must tell apart from a failure: it is never shown and never leads
// to a fallback.
struct ApiError {
  ShownText text;
  std::optional<std::uint16_t> status;
  bool cancelled = false;

  const ShownText& message() const { return text; }
  bool is_cancelled() const { return cancelled; }

  static ApiError failure(ShownText text, std::optional<std::uint16_t> status = std::nullopt);
  static ApiError cancelled_call();

  friend bool operator==(const ApiError&, const ApiError&) = default;
};

}  // namespace qmv
