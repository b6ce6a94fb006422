#include "shell/platform.hpp"

#include <glib-unix.h>
#include <glib.h>
#include <poll.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

namespace qmv::shell {
namespace {

// The GL vendor loader's search: a list of vendor files, or folders of them.
constexpr const char* kEglVendorFiles = "__EGL_VENDOR_LIBRARY_FILENAMES";
constexpr const char* kEglVendorDirs = "__EGL_VENDOR_LIBRARY_DIRS";

}  // namespace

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

void EnvironmentHold::set(const char* name, const char* value) {
  if (g_getenv(name)) return;
  g_setenv(name, value, TRUE);
  held_.push_back(name);
}

void EnvironmentHold::release() {
  for (const char* name : held_) g_unsetenv(name);
  held_.clear();
}

// Without a GPU, GL in this process means Mesa's software renderer and the
// LLVM it links: tens of MiB mapped and relocated for nothing, since the
// window draws with cairo and the engine, with compositing off, hands over
// its frames in shared memory. GTK would load it to pick GL-capable visuals,
// the web context to open a GL display it never draws with. Both only look
// at start-up: GTK when it opens the display, the GL vendor loader the first
// time the web context asks. A user's own setting of any of these stands.
void hold_software_gl_off(EnvironmentHold& hold) {
  if (g_getenv("GDK_GL") || g_getenv(kEglVendorFiles) || g_getenv(kEglVendorDirs)) return;
  hold.set("GDK_GL", "disable");
  hold.set(kEglVendorDirs, "/dev/null");  // no vendor to find
}

// The page is interface script that runs in short bursts. The script
// engine's optimizing compilers work in the background on whatever has run
// hot, and the web process keeps the memory they used: a long history
// scrolled and searched left it either about 10 or about 30 MiB larger,
// depending on when a compilation happened to run, and the compiled code
// cost 4 MiB more at rest. The engine's baseline tiers run the page without
// them. The engine reads its options from the web process's environment
// when that process starts: the first one, and each one started again after
// the last one ended.
void hold_lean_script_engine(EnvironmentHold& hold) {
  hold.set("JSC_useDFGJIT", "false");  // the optimizing tier, and the one above it with it
}

// WebKit's network process, a child of this one, keeps the page's web
// storage. What the page wrote is committed when nothing here uses the web
// context any more, and the process ends after that. Left to itself it would
// do so only once this process has gone: a new start right after (or the
// end of the session) would then race it for the page's last writes.
std::vector<int> storage_processes() {
  std::vector<int> found;
  GDir* proc = g_dir_open("/proc", 0, nullptr);
  if (!proc) return found;
  const pid_t self = getpid();
  while (const char* name = g_dir_read_name(proc)) {
    char* end = nullptr;
    long pid = std::strtol(name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    int fd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (fd < 0) continue;
    std::string dir = std::string("/proc/") + name;
    bool keep = false;
    gchar* stat = nullptr;
    if (g_file_get_contents((dir + "/stat").c_str(), &stat, nullptr, nullptr)) {
      // The parent follows the command name, which may itself hold ")".
      const char* tail = std::strrchr(stat, ')');
      char state = 0;
      int parent = 0;
      keep = tail && std::sscanf(tail + 1, " %c %d", &state, &parent) == 2 && parent == self;
      g_free(stat);
    }
    if (keep) {
      gchar* exe = g_file_read_link((dir + "/exe").c_str(), nullptr);
      gchar* base = exe ? g_path_get_basename(exe) : nullptr;
      keep = base && g_str_has_prefix(base, "WebKitNetworkProcess");
      g_free(base);
      g_free(exe);
    }
    if (keep) {
      found.push_back(fd);
    } else {
      close(fd);
    }
  }
  g_dir_close(proc);
  return found;
}

void wait_for_processes(std::vector<int> pidfds, unsigned limit_ms) {
  if (pidfds.empty()) return;
  struct Wait {
    GMainLoop* loop;
    std::size_t left;
  } wait{g_main_loop_new(nullptr, FALSE), pidfds.size()};
  std::vector<GSource*> sources;
  for (int fd : pidfds) {
    GSource* ended = g_unix_fd_source_new(fd, G_IO_IN);
    g_source_set_callback(ended, G_SOURCE_FUNC(+[](int, GIOCondition, gpointer data) -> gboolean {
                            auto* w = static_cast<Wait*>(data);
                            if (--w->left == 0) g_main_loop_quit(w->loop);
                            return G_SOURCE_REMOVE;
                          }),
                          &wait, nullptr);
    sources.push_back(ended);
  }
  GSource* limit = g_timeout_source_new(limit_ms);
  g_source_set_callback(
      limit,
      +[](gpointer data) -> gboolean {
        auto* w = static_cast<Wait*>(data);
        std::fprintf(stderr, "web storage: the network process did not end in time\n");
        g_main_loop_quit(w->loop);
        return G_SOURCE_REMOVE;
      },
      &wait, nullptr);
  sources.push_back(limit);
  for (GSource* source : sources) g_source_attach(source, nullptr);
  g_main_loop_run(wait.loop);
  for (GSource* source : sources) {
    g_source_destroy(source);
    g_source_unref(source);
  }
  g_main_loop_unref(wait.loop);
  for (int fd : pidfds) {
    // One that is stuck (stopped, or hung) would otherwise outlive the
    // program, orphaned, holding its files. What it had not written by now
    // it would not write.
    pollfd ended{fd, POLLIN, 0};
    if (poll(&ended, 1, 0) == 0) syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
    close(fd);
  }
}

}  // namespace qmv::shell
