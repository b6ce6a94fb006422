#pragma once

// The engine's locked state: only ever touched with the engine mutex held.

#include <cstddef>
#include <deque>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "qmv/core/cancel.hpp"
#include "qmv/model/item.hpp"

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
  // Admissions of stored rows under way (a retry, the start-up admission).
  std::size_t admissions = 0;
  // Ids whose rows remove_item removed while an admission was under way:
  // one that read such a row just before must not store it again. Forgotten
  // once no admission is under way, so the set holds only what such an
  // admission can still meet.
  std::unordered_set<std::string> removed;
};

}  // namespace qmv::engine
