#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/app_config.hpp"
#include "app/assets.hpp"
#include "app/bridge.hpp"
#include "app/command_handler.hpp"

namespace qmv::shell {

class Shell;

struct ShellOptions {
  app::AppConfig config;
  const app::AssetTable* assets = nullptr;
  // The setup hook: runs once on the main thread after the window exists.
  // Its error ends the program.
  std::function<std::expected<app::CommandHandler, std::string>(Shell&)> setup;
  // Runs once the event loop has ended, when setup succeeded (the engine's
  // shutdown): on a thread of its own, while the main thread closes the web
  // engine, so it must not need the main thread. run returns after both.
  std::function<void()> on_exit;
  // Extra script injected after the bridge (the end-to-end test drives the
  // page with it).
  std::string extra_script;
};

// The window "main" with its web view, the asset server and the bridge.
class Shell {
 public:
  explicit Shell(ShellOptions options);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Runs the application; returns the process's exit status. A second start
  // in the same session hands over to the first and returns 0. When the page
  // asked for a restart, the program is started again after on_exit.
  int run(int argc, char** argv);

  // Sends an event to the page's listeners. Any thread.
  void emit(std::string_view event, const nlohmann::ordered_json& payload);
  // Ends the event loop. Any thread.
  void quit();
  // Writes the visible part of the page as a PNG; done(true) on success.
  // Main thread.
  void snapshot(const std::filesystem::path& png, std::function<void(bool)> done);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Runs fn on the main thread: at once when called there, else soon from the
// event loop. Once the event loop has ended fn never runs (nor is it released)
// and the answer is false: nothing touches the window or the web view after
// that, least of all from another thread.
bool run_on_main(std::function<void()> fn);

}  // namespace qmv::shell
