#pragma once

// Runs a worker on its own thread while the job's thread turns each of its
// progress messages into an event, until the worker's result is there.

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

#include "qmv/core/channel.hpp"
#include "qmv/core/task.hpp"

namespace qmv::engine {

// The worker's result, or none when it ended by an exception. Once the result
// is ready, messages still waiting in the channel are dropped unread: the
// final state the job writes next supersedes them.
template <class Msg, class Worker, class OnMessage>
auto run_forwarding(Channel<Msg> channel, Worker worker, OnMessage on_message) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto task = spawn([channel, done, worker = std::move(worker)]() mutable {
    // Also on an exception, so that the reader below never waits forever.
    struct Finish {
      Channel<Msg>& channel;
      std::atomic<bool>& done;
      ~Finish() {
        done.store(true);
        channel.close();
      }
    } finish{channel, *done};
    return worker();
  });
  // No thread could be made: nothing would ever close the channel.
  if (!task.joinable()) return task.join();
  while (auto message = channel.receive()) {
    if (done->load()) break;
    on_message(*message);
  }
  return task.join();
}

}  // namespace qmv::engine
