#include "shell/platform.hpp"

#include <glib.h>
#include <pthread.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace qmv::shell {

// A GPU the compositor could use: a DRM render node. Without one, WebKit's
// accelerated compositing runs on software GL, which costs the web process a
// GL stack and its threads and gives one small page nothing.
bool has_render_node() {
  GDir* dir = g_dir_open("/dev/dri", 0, nullptr);
  if (!dir) return false;
  bool found = false;
  while (const char* name = g_dir_read_name(dir)) {
    if (g_str_has_prefix(name, "renderD")) {
      found = true;
      break;
    }
  }
  g_dir_close(dir);
  return found;
}

app::PlatformDirs platform_dirs(std::string_view identifier) {
  const std::string unknown(app::kUnknownPath);
  app::PlatformDirs dirs{std::unexpected(unknown), std::unexpected(unknown), std::nullopt,
                         std::unexpected(unknown)};
  if (const char* data = g_get_user_data_dir(); data && *data) {
    dirs.data_dir = std::filesystem::path(data) / std::string(identifier);
  }
  if (const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
      downloads && *downloads) {
    dirs.downloads_dir = std::filesystem::path(downloads);
  }
  if (const char* home = g_get_home_dir(); home && *home) dirs.home_dir = home;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) dirs.resource_dir = exe.parent_path();
  return dirs;
}

std::optional<app::AppConfig> build_config_on_thread(bool& thread_failed) {
  struct Slot {
    std::optional<app::AppConfig> config;
  } slot;
  thread_failed = false;
  pthread_attr_t attr;
  pthread_t thread;
  bool ok = pthread_attr_init(&attr) == 0;
  ok = ok && pthread_attr_setstacksize(&attr, 8u << 20) == 0;
  ok = ok && pthread_create(
                 &thread, &attr,
                 [](void* data) -> void* {
                   pthread_setname_np(pthread_self(), "app-context");
                   try {
                     auto config = app::app_config();
                     // A version that is not a semantic version is a broken
                     // build: the context counts as failed.
                     if (app::parse_semver(config.version)) {
                       static_cast<Slot*>(data)->config = std::move(config);
                     }
                   } catch (...) {
                     // Left empty: the caller reports the failed creation.
                   }
                   return nullptr;
                 },
                 &slot) == 0;
  pthread_attr_destroy(&attr);
  if (!ok) {
    thread_failed = true;
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    return std::nullopt;
  }
  pthread_join(thread, nullptr);
  return std::move(slot.config);
}

}  // namespace qmv::shell
