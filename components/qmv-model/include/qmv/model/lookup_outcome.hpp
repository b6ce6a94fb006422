#pragma once

// The result of one live lookup, as the recorder receives it.

#include <string>
#include <utility>
#include <variant>

#include "qmv/model/backend.hpp"

namespace qmv {

struct LookupOutcome {
  // The backend answered with a readable record (live or not: the recorder judges).
  struct Found {
    Live live;
  };
  // The backend answered 404.
  struct NotLive {};
  // Any other failure, in the user's words.
  struct Failed {
    std::string message;
  };
  // The caller's token fired while the call was under way; nothing changed.
  struct Cancelled {};

  std::variant<Found, NotLive, Failed, Cancelled> value;

  static LookupOutcome found(Live live) { return {Found{std::move(live)}}; }
  static LookupOutcome not_live() { return {NotLive{}}; }
  static LookupOutcome failed(std::string message) { return {Failed{std::move(message)}}; }
  static LookupOutcome cancelled() { return {Cancelled{}}; }

  const Live* found_live() const;
  bool is_not_live() const { return std::holds_alternative<NotLive>(value); }
  // The failure text, when the outcome is a failure.
  const std::string* failure() const;
  bool is_cancelled() const { return std::holds_alternative<Cancelled>(value); }
};

}  // namespace qmv
