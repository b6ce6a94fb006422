#include "api/live_lookup.hpp"

namespace qmv {

LiveLookup::LiveLookup(ApiClient client, std::string source_url, CancelToken record_token)
    : state_(std::make_shared<State>(std::move(client), std::move(source_url),
                                     std::move(record_token))) {}

LookupOutcome LiveLookup::operator()(const CancelToken& cancel) const {
  auto answer = state_->client.live(state_->source_url, cancel);
  if (answer) {
    state_->seen.set(true);
    return LookupOutcome::found(std::move(*answer));
  }
  const ApiError& error = answer.error();
  if (error.is_cancelled()) return LookupOutcome::cancelled();
  if (error.status == 404) return LookupOutcome::not_live();
  // A link the backend refuses outright stops the recording at once, unless
  // an earlier lookup of this job succeeded (then it is a passing failure).
  if (error.status && *error.status >= 400 && *error.status <= 499 && *error.status != 429 &&
      !state_->seen.is_set()) {
    state_->fatal_message.set(error.message());
    state_->record_token.cancel();
  }
  return LookupOutcome::failed(error.message().str());
}

bool LiveLookup::seen() const {
  return state_->seen.is_set();
}

std::optional<ShownText> LiveLookup::fatal_message() const {
  return state_->fatal_message.get();
}

}  // namespace qmv
