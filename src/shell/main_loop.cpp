#include "shell/main_loop.hpp"

#include <glib.h>

#include <cstdio>
#include <exception>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "shell/shell.hpp"

namespace qmv::shell {
namespace {

struct LoopState {
  std::mutex mutex;
  bool over = false;
  // Calls that came too late. What they hold may itself belong to the main
  // thread (a pending reply of the page), so they are neither run nor
  // released.
  std::vector<std::function<void()>> parked;
};

LoopState& loop_state() {
  // Never destroyed: a worker may still post while the process exits.
  static auto* state = new LoopState;
  return *state;
}

void call_guarded(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "main-thread call failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "main-thread call failed\n");
  }
}

}  // namespace

bool on_main_thread() {
  return g_main_context_is_owner(g_main_context_default());
}

void set_loop_over(bool over) {
  auto& state = loop_state();
  std::lock_guard lock(state.mutex);
  state.over = over;
}

bool loop_over() {
  auto& state = loop_state();
  std::lock_guard lock(state.mutex);
  return state.over;
}

bool run_on_main(std::function<void()> fn) {
  if (on_main_thread()) {
    call_guarded(fn);
    return true;
  }
  auto& state = loop_state();
  std::lock_guard lock(state.mutex);
  if (state.over) {
    state.parked.push_back(std::move(fn));
    return false;
  }
  // Always queued, even when this thread could take the context for a
  // moment: the window's code runs on the main thread only.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        if (!loop_over()) call_guarded(*static_cast<std::function<void()>*>(data));
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, nullptr);
  g_source_unref(source);
  return true;
}

}  // namespace qmv::shell
