#pragma once

#include <memory>
#include <optional>
#include <string>

#include "api/api_client.hpp"
#include "api/once_cell.hpp"
#include "qmv/core/cancel.hpp"
#include "qmv/model/lookup_outcome.hpp"

namespace qmv {

// The recorder's way to ask the backend for a live channel's streams, made
// once per live job. Copies share the job's state: whether any lookup has
// succeeded yet, and the text of a refusal that stopped the recording.
class LiveLookup {
 public:
  // record_token is the recorder's own token (a child of the job's stop
  // token); a refusal before any success cancels it.
  LiveLookup(ApiClient client, std::string source_url, CancelToken record_token);

  // One live call for the item's link. cancel bounds this call only (the
  // recorder passes its token, or a child of it with its own time limit).
  LookupOutcome operator()(const CancelToken& cancel) const;

  // Set by the first successful answer of the job.
  bool seen() const;
  // The first refusal that stopped the recording, read once the recorder has returned.
  std::optional<ShownText> fatal_message() const;
  const CancelToken& record_token() const { return state_->record_token; }

 private:
  struct State {
    ApiClient client;
    std::string source_url;
    CancelToken record_token;
    OnceCell<bool> seen;
    OnceCell<ShownText> fatal_message;
  };
  std::shared_ptr<State> state_;
};

}  // namespace qmv
