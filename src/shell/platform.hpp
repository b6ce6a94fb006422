#pragma once

#include <optional>
#include <string_view>

#include "lib/app_config.hpp"
#include "lib/setup.hpp"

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

}  // namespace qmv::shell
