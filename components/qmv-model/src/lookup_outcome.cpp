/*
 * Gives pointer access into the outcome's variant: the Found live record or the Failed message, or
 * null when the variant holds the other alternative.
 */
#include "qmv/model/lookup_outcome.hpp"

namespace qmv {

const Live* LookupOutcome::found_live() const {
  const auto* found = std::get_if<Found>(&value);
  return found ? &found->live : nullptr;
}

const std::string* LookupOutcome::failure() const {
  const auto* failed = std::get_if<Failed>(&value);
  return failed ? &failed->message : nullptr;
}

}  // namespace qmv
