#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "app/app_config.hpp"
#include "app/setup.hpp"

namespace qmv::shell {

// The XDG folders of this user: the data folder joined with the identifier,
// the Downloads folder, the home folder and the executable's folder.
app::PlatformDirs platform_dirs(std::string_view identifier);

// Builds the application configuration on a thread of its own with an 8 MiB
// stack. nullopt when that thread could not be started ("unable to create
// thread with 8MiB stack" is written) or ended without a result.
std::optional<app::AppConfig> build_config_on_thread(bool& thread_failed);

// Whether a GPU the compositor could use is there: a DRM render node.
bool has_render_node();

// Settings put in this process's environment for a while, for a library
// that reads them as it starts something, and taken out again once it has:
// every program started afterwards (the media player, the browser, ffmpeg,
// yt-dlp) must get the user's own environment.
class EnvironmentHold {
 public:
  // Puts name=value in, unless the user has the name set: theirs stands.
  void set(const char* name, const char* value);
  // Takes out what set() put in.
  void release();

 private:
  std::vector<const char*> held_;
};

// Keeps GTK and the GL vendor loader from loading a software GL stack while
// the window starts on a machine without a GPU (see platform.cpp). For the
// start alone: released once GTK is up and the web context made, since the
// engine's web process does need a GL display.
void hold_software_gl_off(EnvironmentHold& hold);

// Starts the engine's web process with its script engine's optimizing tiers
// off (see platform.cpp). Held while the web process is launched, which is
// when the engine reads it.
void hold_lean_script_engine(EnvironmentHold& hold);

// WebKit's network processes among this process's children (they keep the
// page's web storage), one pidfd each, so that each stays the process meant
// even once reaped.
std::vector<int> storage_processes();
// Runs the main context until the processes behind the pidfds have ended, or
// for limit_ms at most, then kills those still there; closes the pidfds.
void wait_for_processes(std::vector<int> pidfds, unsigned limit_ms);

}  // namespace qmv::shell
