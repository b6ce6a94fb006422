#pragma once

// The engine's locked state: only ever touched with the engine mutex held.

#include <deque>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "qmv/core/cancel.hpp"
#include "qmv/records/item.hpp"

namespace qmv::engine {

struct RunningJob {
  CancelToken stop_token;
  // Cancelled once the job has left `running`.
  CancelToken done_token;
  // Recordings do not count against the limit.
  bool is_recording = false;
};

struct EngineState {
  std::deque<Item> queue;
  std::unordered_map<std::string, RunningJob> running;
  unsigned __int128 last_id = 0;
  bool closing = false;
  // Ids whose rows remove_item has removed: a retry or admission that read
  // such a row just before must not store it again. Ids are never reused.
  std::unordered_set<std::string> removed;
};

}  // namespace qmv::engine
