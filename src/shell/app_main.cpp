#include "shell/app_main.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "app/setup.hpp"
#include "engine/engine.hpp"
#include "shell/desktop_gtk.hpp"
#include "shell/embedded_assets.hpp"
#include "shell/platform.hpp"
#include "shell/shell.hpp"

namespace qmv::shell {
namespace {

// Where the engine's events go. Jobs that outlive the shutdown deadline may
// still report; once the shell is gone their events are dropped.
class EventSink {
 public:
  explicit EventSink(Shell* shell) : shell_(shell) {}
  void send(const nlohmann::ordered_json& payload) {
    std::lock_guard lock(mutex_);
    if (shell_) shell_->emit(engine::kProgressEventName, payload);
  }
  void detach() {
    std::lock_guard lock(mutex_);
    shell_ = nullptr;
  }

 private:
  std::mutex mutex_;
  Shell* shell_;
};

// The setup hook: the engine with its collaborators, then the program's
// commands over it and the desktop services.
std::expected<app::CommandHandler, std::string> setup_app(
    const app::AppConfig& config, const std::shared_ptr<EventSink>& sink,
    std::shared_ptr<engine::Engine>& engine_slot) {
  auto app = app::setup_app(
      app::SetupInputs{
          .dirs = platform_dirs(config.identifier),
          .updater = config.plugin_section("updater"),
          .api_env = std::getenv("QMV_API_URL"),
          .emitter = engine::ProgressEmitter(
              [sink](const nlohmann::ordered_json& payload) { sink->send(payload); }),
      },
      desktop_services());
  if (!app) return std::unexpected(app.error());
  engine_slot = app->engine;
  return std::move(app->commands);
}

}  // namespace

int run(int argc, char** argv) {
  bool thread_failed = false;
  auto config = build_config_on_thread(thread_failed);
  if (!config) {
    if (!thread_failed) {
      std::fprintf(stderr, "the generated application context failed during its creation\n");
    }
    return 101;
  }

  std::shared_ptr<engine::Engine> engine;
  std::shared_ptr<EventSink> sink;
  ShellOptions options;
  options.config = *config;
  options.assets = &app::embedded_assets();
  options.setup = [&](Shell&) { return setup_app(*config, sink, engine); };
  // The window is already gone here; the process stays until every job has
  // stopped.
  options.on_exit = [&] {
    if (engine) engine->shutdown();
  };
  Shell shell(std::move(options));
  sink = std::make_shared<EventSink>(&shell);
  int status = shell.run(argc, argv);
  sink->detach();
  return status;
}

}  // namespace qmv::shell
