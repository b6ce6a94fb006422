// Starts the real window on the embedded page under a virtual display and
// drives the page from a script: with a stub behind the bridge, and with the
// program's own setup hook and commands over a loopback backend.
#include <arpa/inet.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <initializer_list>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_config.hpp"
#include "app/setup.hpp"
#include "qmv/core/process.hpp"
#include "qmv/test/fake_backend.hpp"
#include "qmv/test/http_server.hpp"
#include "qmv/test/processes.hpp"
#include "qmv/test/temp_dir.hpp"
#include "shell/desktop_gtk.hpp"
#include "shell/embedded_assets.hpp"
#include "shell/platform.hpp"
#include "shell/shell.hpp"

// Xlib last: its macros (None, Bool, Status, …) would clash with the above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <webkit2/webkit2.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// Runs in the page once it has loaded; reports everything through "finish".
constexpr const char* kDriver = R"js(
window.addEventListener('load', async () => {
  const ipc = window.__QMV_IPC__;
  const out = {};
  try {
    // Web storage must outlive the process: the second run reads the first's.
    out.stored = localStorage.getItem('qmv_e2e');
    localStorage.setItem('qmv_e2e', 'kept');
    out.echo = await ipc.invoke('echo', { a: 1, text: 'quote " and \\ and \u00e9' });
    out.failed = await ipc.invoke('fail').then(() => 'resolved', (e) => e);
    out.denied = await ipc.invoke('plugin:window|close').then(() => 'resolved', (e) => e);
    out.event = await new Promise((resolve) => {
      const cb = ipc.transformCallback((message) => resolve(message));
      ipc.invoke('plugin:event|listen', { event: 'download-progress', target: { kind: 'Any' }, handler: cb })
        .then((id) => { out.eventId = id; return ipc.invoke('emit_event'); });
    });
    out.title = document.title;
    out.rendered = await until(() => document.getElementById('root').childElementCount > 0);
    // An inline script that may run runs as it is inserted.
    const inline = document.createElement('script');
    inline.textContent = 'window.__inlineRan = true;';
    document.head.appendChild(inline);
    out.inlineRan = window.__inlineRan === true;
    try { window.__QMV_IPC__ = null; } catch (e) {}
    out.bridgeKept = window.__QMV_IPC__ === ipc;
  } catch (e) {
    out.error = String(e);
  }
  await ipc.invoke('finish', out);
});
)js";

// Kills every process this one started that is still running.
void kill_children() {
  for (pid_t child : qmv::test::child_processes(getpid())) kill(child, SIGKILL);
}

// The web engine's network process, which keeps the page's web storage; 0
// when there is none.
pid_t network_process() {
  for (pid_t child : qmv::test::child_processes(getpid())) {
    std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name.starts_with("WebKitNetwork")) return child;
  }
  return 0;
}

// Whether the process still runs (an exited child that nobody reaped yet
// has ended).
bool process_running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto end = line.rfind(')');
  return end != std::string::npos && end + 2 < line.size() && line[end + 2] != 'Z' &&
         line[end + 2] != 'X';
}

// The item of the event the driver asks for, with every member of a stored item.
constexpr const char* kEventItem = R"({"id":"42","source_url":"https://www.youtube.com/watch?v=e2e",
  "title":"Event item","author":"","thumbnail":"","platform":"youtube","kind":"video",
  "quality":"720","status":"queued","file_path":null,"size_bytes":null,"error":null,
  "created_at":1700000000000,"updated_at":1700000000000})";

// A window that never finishes must not hang the test: it is told to quit
// after this many seconds.
void quit_after(qmv::shell::Shell& shell, guint seconds) {
  g_timeout_add_seconds(
      seconds,
      [](gpointer s) -> gboolean {
        static_cast<qmv::shell::Shell*>(s)->quit();
        return G_SOURCE_REMOVE;
      },
      &shell);
}

// What every test script in the page may call: waits until test() holds,
// polling, and answers whether it did within ms. A script waits for what it
// needs this way, never for a fixed time.
constexpr const char* kUntil = R"js(
async function until(test, ms = 30000) {
  const end = performance.now() + ms;
  while (!test()) {
    if (performance.now() > end) return false;
    await new Promise((r) => setTimeout(r, 20));
  }
  return true;
}
)js";

// The program's own window and page under an identifier of the test's, with
// the test's script run in the page.
qmv::shell::ShellOptions window_options(const char* identifier, std::string script) {
  qmv::shell::ShellOptions options;
  options.config = qmv::app::app_config();
  options.config.identifier = identifier;
  options.assets = &qmv::app::embedded_assets();
  options.extra_script = kUntil + std::move(script);
  return options;
}

// The program's own setup hook as its start runs it, over the backend at api:
// the engine and the commands, whose events go to the window's page.
std::expected<qmv::app::SetupResult, std::string> setup_program(qmv::shell::Shell& shell,
                                                                const char* identifier,
                                                                const std::string& api) {
  return qmv::app::setup_app(
      qmv::app::SetupInputs{
          .dirs = qmv::shell::platform_dirs(identifier),
          .updater = qmv::app::app_config().plugin_section("updater"),
          .api_env = api.c_str(),
          .emitter = qmv::engine::ProgressEmitter(
              [&shell](const json& payload) { shell.emit("download-progress", payload); }),
      },
      qmv::shell::desktop_services());
}

// Runs the window until the page has it quit, or for at most `seconds`.
void run_shell(qmv::shell::Shell& shell, guint seconds) {
  quit_after(shell, seconds);
  char name[] = "shell_e2e";
  char* argv[] = {name, nullptr};
  EXPECT_EQ(shell.run(1, argv), 0);
}

void run_child() {
  const char* result_path = std::getenv("QMV_E2E_RESULT");
  const char* snapshot_path = std::getenv("QMV_E2E_SNAPSHOT");
  ASSERT_TRUE(result_path && snapshot_path);

  auto options = window_options("com.harbinfold.e2e", kDriver);
  std::string result = R"({"error":"the page never finished"})";
  pid_t storage_process = 0;
  options.setup =
      [&](qmv::shell::Shell& shell) -> std::expected<qmv::app::CommandHandler, std::string> {
    return [&shell, &result, &storage_process, snapshot = std::string(snapshot_path)](
               std::string_view name, const json& args) -> std::expected<json, std::string> {
      if (name == "echo") return args;
      if (name == "list_items") return json::array();
      if (name == "emit_event") {
        // From this worker thread, as the engine's jobs do.
        // A whole item, as the engine sends it: the page draws what it gets.
        shell.emit("download-progress",
                   json{{"item", json::parse(kEventItem)}, {"progress", nullptr}});
        return json(nullptr);
      }
      if (name == "finish") {
        std::string text = args.dump();
        // The web storage's process hangs at the end; the engine's shutdown
        // must not wait for it.
        storage_process = network_process();
        if (storage_process > 0) kill(storage_process, SIGSTOP);
        qmv::shell::run_on_main([&shell, &result, text, snapshot] {
          result = text;
          shell.snapshot(snapshot, [&shell](bool) { shell.quit(); });
        });
        return json(nullptr);
      }
      if (name == "fail") return std::unexpected(std::string("This item is already running."));
      return std::unexpected(std::string("unknown command ") + std::string(name));
    };
  };
  // The engine's shutdown, standing in: it lets the storage process go on.
  // Begun only once the storage wait has given up, it would find that
  // process still stopped and leave it running when the program returns.
  options.on_exit = [&] {
    if (storage_process > 0) kill(storage_process, SIGCONT);
  };
  qmv::shell::Shell shell(std::move(options));
  run_shell(shell, 120);
  const bool storage_ended = storage_process > 0 && !process_running(storage_process);
  // The session may end as soon as the program has: whatever the web engine
  // still runs is killed then, and what the page stored must already be on
  // disk.
  kill_children();
  auto out = json::parse(result, nullptr, false);
  if (out.is_object()) out["storage_ended"] = storage_ended;
  std::ofstream(result_path) << (out.is_object() ? out.dump() : result);
}

// Whether program can be run: one named with a '/' as it stands, any other
// as found on PATH.
bool on_path(const char* program) {
  if (std::strchr(program, '/')) return access(program, X_OK) == 0;
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string_view rest = path;
  while (!rest.empty()) {
    auto colon = rest.find(':');
    auto dir = rest.substr(0, colon);
    if (!dir.empty() && access((std::string(dir) + "/" + program).c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

// Waits for a spawned program; its wait status, or -1.
int wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

// Runs the command in a virtual display and a session bus of its own, ended
// after `seconds`; its wait status, or -1 when it could not start. Test
// programs run in parallel start their display search at different numbers.
int run_under_display(const char* seconds, std::vector<std::string> command) {
  std::vector<std::string> args = {"timeout",
                                   "-k",
                                   "5",
                                   seconds,
                                   "xvfb-run",
                                   "-n",
                                   std::to_string(100 + getpid() % 400),
                                   "-a",
                                   "dbus-run-session",
                                   "--"};
  args.insert(args.end(), command.begin(), command.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int spawned = posix_spawnp(&pid, "timeout", nullptr, nullptr, argv.data(), environ);
  return spawned == 0 ? wait_for(pid) : -1;
}

// Runs one test of this program in child mode inside a virtual display and a
// session bus, under a hard time limit of `seconds`; returns its wait status.
int run_in_window(const char* test, const char* seconds = "150") {
  setenv("QMV_E2E_CHILD", "1", 1);
  std::string exe = fs::read_symlink("/proc/self/exe").string();
  int status =
      run_under_display(seconds, {exe, std::string("--gtest_filter=ShellEndToEnd.") + test});
  unsetenv("QMV_E2E_CHILD");
  return status;
}

// The programs every test in the window needs, and those of `also`; the
// first one missing, if any.
const char* missing_window_tool(std::initializer_list<const char*> also = {}) {
  for (const char* tool : {"xvfb-run", "Xvfb", "xauth", "dbus-run-session", "timeout"}) {
    if (!on_path(tool)) return tool;
  }
  for (const char* tool : also) {
    if (!on_path(tool)) return tool;
  }
  return nullptr;
}

// A home of the program's own under tmp (data, cache, configuration); gives
// the file the test's child writes what it saw to.
fs::path use_home(const qmv::test::TempDir& tmp) {
  setenv("HOME", tmp.path().c_str(), 1);
  setenv("XDG_DATA_HOME", (tmp / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (tmp / "cache").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (tmp / "config").c_str(), 1);
  fs::create_directories(tmp / "cache");
  const fs::path result = tmp / "result.json";
  setenv("QMV_E2E_RESULT", result.c_str(), 1);
  return result;
}

int run_window(const fs::path& result, const fs::path& snapshot) {
  setenv("QMV_E2E_RESULT", result.c_str(), 1);
  setenv("QMV_E2E_SNAPSHOT", snapshot.c_str(), 1);
  return run_in_window("CommandRoundTripAndEventDelivery");
}

json read_result(const fs::path& result) {
  std::ifstream in(result);
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return json::parse(text, nullptr, false);
}

// Runs one test's child in the window with a home of its own, under a hard
// time limit of `seconds`; what the child reported (not an object when it
// reported nothing).
json window_report(const char* test, const char* seconds = "150") {
  qmv::test::TempDir tmp;
  const auto result = use_home(tmp);
  int status = run_in_window(test, seconds);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  return read_result(result);
}

TEST(ShellEndToEnd, CommandRoundTripAndEventDelivery) {
  if (std::getenv("QMV_E2E_CHILD")) {
    run_child();
    return;
  }
  if (const char* tool = missing_window_tool()) GTEST_SKIP() << tool << " is not installed";
  qmv::test::TempDir tmp;
  const auto result = use_home(tmp);
  const auto snapshot = tmp / "window.png";

  int status = run_window(result, snapshot);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  auto out = read_result(result);
  ASSERT_TRUE(out.is_object()) << "the window reported nothing usable";
  const std::string text = out.dump();
  EXPECT_FALSE(out.contains("error")) << text;
  EXPECT_EQ(out["stored"], nullptr) << text;
  EXPECT_EQ(out["echo"], json::parse(R"({"a":1,"text":"quote \" and \\ and \u00e9"})")) << text;
  EXPECT_EQ(out["failed"], "This item is already running.");
  EXPECT_EQ(out["denied"], "Command plugin:window|close not allowed by ACL");
  EXPECT_EQ(out["event"]["event"], "download-progress");
  EXPECT_EQ(out["event"]["id"], out["eventId"]);
  EXPECT_EQ(out["event"]["payload"]["item"]["id"], "42");
  EXPECT_EQ(out["title"], "Harbinfold Desktop");
  EXPECT_EQ(out["rendered"], true) << "the page did not render";
  EXPECT_EQ(out["inlineRan"], false) << "the page's policy let an inline script run";
  EXPECT_EQ(out["bridgeKept"], true);
  EXPECT_TRUE(fs::exists(snapshot));
  // The shutdown began while the storage was still being written out, and
  // the program still waited for that.
  EXPECT_EQ(out["storage_ended"], true) << text;

  // A second start finds what the page stored in the first.
  fs::remove(result);
  status = run_window(result, snapshot);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  auto again = read_result(result);
  ASSERT_TRUE(again.is_object()) << "the second window reported nothing usable";
  EXPECT_EQ(again["stored"], "kept") << again.dump();
}

// --- the page in the real window, over the program's own commands ----------

// Runs at the start of every load of the page. The first two loads reload the
// page; the third drives it like a user and reports through "e2e_finish".
constexpr const char* kPageDriver = R"js((() => {
  const ipc = window.__QMV_IPC__;
  const loads = Number(sessionStorage.getItem('e2e_loads') || '0') + 1;
  sessionStorage.setItem('e2e_loads', String(loads));
  // Registered before the page's own listener, so every load hands out the
  // same callback ids.
  let pings = 0;
  let endSeen;
  const ended = new Promise((resolve) => { endSeen = resolve; });
  const onPing = ipc.transformCallback(() => { pings += 1; });
  const onEnd = ipc.transformCallback(() => endSeen());
  const listening = Promise.all([
    ipc.invoke('plugin:event|listen', { event: 'e2e-ping', target: { kind: 'Any' }, handler: onPing }),
    ipc.invoke('plugin:event|listen', { event: 'e2e-end', target: { kind: 'Any' }, handler: onEnd }),
  ]);
  const violations = [];
  document.addEventListener('securitypolicyviolation', (e) => {
    violations.push({ directive: e.violatedDirective, blocked: e.blockedURI });
  });
  window.addEventListener('load', async () => {
    const out = { loads };
    try {
      await listening;
      if (loads < 3) { location.reload(); return; }
      // One event from a worker thread; the second one marks the end of the
      // first one's deliveries, which were all queued before it.
      await ipc.invoke('e2e_emit');
      await ended;
      out.pings = pings;

      out.fetches = [];
      for (const url of ['http://127.0.0.1/', 'http://ipc.localhost/', 'http://localhost/']) {
        out.fetches.push(await fetch(url).then(() => 'fetched', () => 'refused'));
      }
      await until(() => violations.length >= 3);
      out.violations = violations;

      out.notification = typeof Notification === 'undefined'
        ? 'unavailable' : await Notification.requestPermission();

      // What "Download Linked File" of the web view's own menu does.
      out.download = await ipc.invoke('e2e_download');

      // The Paste button, pressed with the real pointer: once over GTK's own
      // clipboard owner, once over an owner that offers only UTF8_STRING.
      // As a user does: the field and its button are there to click once
      // the page shows them.
      const shownAs = (selector) => {
        const element = document.querySelector(selector);
        return element !== null && element.getBoundingClientRect().width > 0 ? element : null;
      };
      out.pageShown = await until(() => shownAs('input[name="url"]') && shownAs('button[title="Paste from clipboard"]'));
      const input = shownAs('input[name="url"]');
      const paste = async (owner, text) => {
        await until(() => shownAs('button[title="Paste from clipboard"]') && !input.disabled);
        const box = shownAs('button[title="Paste from clipboard"]').getBoundingClientRect();
        await ipc.invoke('e2e_click', { x: box.left + box.width / 2, y: box.top + box.height / 2, owner, text });
        await until(() => input.value === text.trim());
        return input.value;
      };
      out.pasted = await paste('gtk', '  https://www.youtube.com/watch?v=e2e\n');
      out.previewShown = await until(() => document.body.innerText.includes('A clip from the clipboard'));
      out.pastedUtf8 = await paste('utf8', 'https://www.youtube.com/watch?v=utf8');
      await until(() => !input.disabled);

      // A middle click in the emptied field pastes the selected link, not the
      // copied one.
      await until(() => shownAs('button[aria-label="Clear input"]'));
      const clear = shownAs('button[aria-label="Clear input"]').getBoundingClientRect();
      await ipc.invoke('e2e_click', { x: clear.left + clear.width / 2, y: clear.top + clear.height / 2 });
      await until(() => input.value === '');
      const field = input.getBoundingClientRect();
      await ipc.invoke('e2e_middle_click', {
        x: field.left + 40, y: field.top + field.height / 2,
        selected: 'https://www.youtube.com/watch?v=selected', copied: 'https://www.youtube.com/watch?v=copied',
      });
      await until(() => input.value !== '');
      out.middlePasted = input.value;

      // The history's confirm box, as the clear button asks it.
      const confirmed = ipc.invoke('plugin:dialog|message', {
        message: 'Remove everything from the history? The files stay on your disk.',
        title: 'Clear history', kind: 'warning', buttons: 'YesNo',
      });
      out.confirmBox = await ipc.invoke('e2e_confirm_box');
      out.confirmAnswer = await confirmed;

      const chosen = ipc.invoke('choose_folder');
      out.picker = await ipc.invoke('e2e_picker');
      out.chosen = await chosen;
    } catch (e) {
      out.error = String((e && e.stack) || e);
    }
    // Answered only once the event loop has ended.
    ipc.invoke('e2e_hold');
    await ipc.invoke('e2e_finish', out);
  });
})();
)js";

// A listener on 127.0.0.1:80 that counts connections; inactive when the port
// cannot be had (not root, or taken).
class PortEighty {
 public:
  PortEighty() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(80);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(fd_, 8) != 0) {
      if (fd_ >= 0) close(fd_);
      fd_ = -1;
      return;
    }
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        ++connections_;
        const char reply[] =
            "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: *\r\nContent-Length: 2\r\n"
            "Connection: close\r\n\r\nok";
        [[maybe_unused]] auto sent = write(c, reply, sizeof reply - 1);
        close(c);
      }
    });
  }
  ~PortEighty() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  bool active() const { return fd_ >= 0; }
  int connections() const { return connections_; }

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

GtkWindow* main_window() {
  GtkWindow* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    if (GTK_IS_APPLICATION_WINDOW(l->data)) found = GTK_WINDOW(l->data);
  }
  g_list_free(all);
  return found;
}

// What the X server knows of the main window: its title, size, position,
// minimum size and icon, as a window manager would read them.
json read_window() {
  json out = json::object();
  GtkWindow* window = main_window();
  if (!window) return out;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  Display* display = GDK_WINDOW_XDISPLAY(gdk);
  Window xid = GDK_WINDOW_XID(gdk);
  XWindowAttributes attrs{};
  XGetWindowAttributes(display, xid, &attrs);
  out["width"] = attrs.width;
  out["height"] = attrs.height;
  int x = 0, y = 0;
  Window child = 0;
  XTranslateCoordinates(display, xid, attrs.root, 0, 0, &x, &y, &child);
  out["centred"] = std::abs(x - (WidthOfScreen(attrs.screen) - attrs.width) / 2) <= 1 &&
                   std::abs(y - (HeightOfScreen(attrs.screen) - attrs.height) / 2) <= 1;
  XSizeHints hints{};
  long supplied = 0;
  if (XGetWMNormalHints(display, xid, &hints, &supplied) && (hints.flags & PMinSize)) {
    out["min_width"] = hints.min_width;
    out["min_height"] = hints.min_height;
  }
  auto property = [&](const char* name, Atom type, auto&& use) {
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, xid, XInternAtom(display, name, False), 0, 1 << 20, False, type,
                           &actual, &format, &count, &after, &data) == Success &&
        data) {
      use(data, count);
      XFree(data);
    }
  };
  property("_NET_WM_NAME", XInternAtom(display, "UTF8_STRING", False),
           [&](unsigned char* data, unsigned long count) {
             out["title"] = std::string(reinterpret_cast<char*>(data), count);
           });
  property("_NET_WM_ICON", XA_CARDINAL, [&](unsigned char* data, unsigned long count) {
    // 32-bit items come as longs: width, height, then ARGB pixels.
    auto* v = reinterpret_cast<unsigned long*>(data);
    if (count < 2) return;
    out["icon_width"] = v[0];
    out["icon_height"] = v[1];
    unsigned long opaque = 0;
    for (unsigned long i = 2; i < count && i < 2 + v[0] * v[1]; ++i) {
      if ((v[i] >> 24) != 0) ++opaque;
    }
    out["icon_drawn"] = opaque > 0;
  });
  return out;
}

// The web view in the main window, under the window's own layers; null
// when there is none.
WebKitWebView* page_view() {
  GtkWindow* window = main_window();
  GtkWidget* child = window ? gtk_bin_get_child(GTK_BIN(window)) : nullptr;
  while (child && !WEBKIT_IS_WEB_VIEW(child) && GTK_IS_BIN(child)) {
    child = gtk_bin_get_child(GTK_BIN(child));
  }
  return child && WEBKIT_IS_WEB_VIEW(child) ? WEBKIT_WEB_VIEW(child) : nullptr;
}

// Presses and releases a mouse button (1 the primary, 2 the middle one) at
// (x, y) of the web view, through the X server, as a user's click.
void click_in_page(double x, double y, unsigned button = 1) {
  GtkWidget* view = GTK_WIDGET(page_view());
  if (!view) return;
  GdkWindow* gdk = gtk_widget_get_window(view);
  int ox = 0, oy = 0;
  gdk_window_get_origin(gdk, &ox, &oy);
  Display* display = GDK_WINDOW_XDISPLAY(gdk);
  XTestFakeMotionEvent(display, -1, ox + static_cast<int>(x), oy + static_cast<int>(y), 0);
  XTestFakeButtonEvent(display, button, True, 0);
  XTestFakeButtonEvent(display, button, False, 0);
  XFlush(display);
}

// Has the web view download a link by itself, as its context menu's
// "Download Linked File" does, and reports how that download ended.
json download_by_web_view(const std::string& url) {
  struct Outcome {
    std::promise<json> done;
    bool failed = false;
  };
  auto outcome = std::make_shared<Outcome>();
  auto future = outcome->done.get_future();
  qmv::shell::run_on_main([outcome, url] {
    WebKitWebView* view = page_view();
    if (!view) {
      outcome->done.set_value("no window");
      return;
    }
    WebKitDownload* download = webkit_web_view_download_uri(view, url.c_str());
    auto* held = new std::shared_ptr<Outcome>(outcome);
    g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload*, GError*, gpointer data) {
                       (*static_cast<std::shared_ptr<Outcome>*>(data))->failed = true;
                     }),
                     held);
    g_signal_connect_data(
        download, "finished", G_CALLBACK(+[](WebKitDownload* d, gpointer data) {
          auto& o = *static_cast<std::shared_ptr<Outcome>*>(data);
          const char* saved = webkit_download_get_destination(d);
          o->done.set_value(json{{"failed", o->failed}, {"saved", saved ? json(saved) : json()}});
        }),
        held,
        +[](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Outcome>*>(data); },
        GConnectFlags(0));
    g_object_unref(download);
  });
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return "no end";
  return future.get();
}

// Waits for a shown dialog of the type, then reads it on the main thread;
// what read gave, or a text saying none came.
json inspect_dialog(GType type, std::function<json(GtkWindow*)> read) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    auto found = std::make_shared<std::promise<json>>();
    auto future = found->get_future();
    qmv::shell::run_on_main([found, type, read] {
      json out;
      GList* all = gtk_window_list_toplevels();
      for (GList* l = all; l; l = l->next) {
        if (!G_TYPE_CHECK_INSTANCE_TYPE(l->data, type) ||
            !gtk_widget_get_visible(GTK_WIDGET(l->data)))
          continue;
        out = read(GTK_WINDOW(l->data));
        break;
      }
      g_list_free(all);
      found->set_value(out);
    });
    auto out = future.get();
    if (!out.is_null()) return out;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return "no dialog appeared";
}

// Waits for the folder picker, reads how it was opened, and cancels it.
json inspect_picker() {
  return inspect_dialog(
      GTK_TYPE_FILE_CHOOSER_DIALOG, [](GtkWindow* dialog) {
        json out;
        const char* title = gtk_window_get_title(dialog);
        out["title"] = title ? title : "";
        out["modal"] = static_cast<bool>(gtk_window_get_modal(dialog));
        out["owned"] = gtk_window_get_transient_for(dialog) != nullptr;
        auto* chooser = GTK_FILE_CHOOSER(dialog);
        out["folder_action"] =
            gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
        GSList* filters = gtk_file_chooser_list_filters(chooser);
        out["filters"] = g_slist_length(filters);
        g_slist_free(filters);
        // Another window holding a grab would leave the main one unusable.
        GtkWidget* grab = gtk_grab_get_current();
        out["main_usable"] =
            grab == nullptr || gtk_widget_get_toplevel(grab) == GTK_WIDGET(main_window());
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
        return out;
      });
}

// Waits for the page's message box, reads it as a screen reader is told of
// it (its accessible name and role) and as the window manager shows it (its
// title), and answers No.
json inspect_message_box() {
  return inspect_dialog(GTK_TYPE_MESSAGE_DIALOG, [](GtkWindow* dialog) {
    AtkObject* accessible = gtk_widget_get_accessible(GTK_WIDGET(dialog));
    const char* name = atk_object_get_name(accessible);
    const char* title = gtk_window_get_title(dialog);
    json out = {{"name", name ? name : ""},
                {"role", atk_role_get_name(atk_object_get_role(accessible))},
                {"title", title ? title : ""}};
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_NO);
    return out;
  });
}

// GL in this process: whether a Mesa driver is mapped.
json read_gl() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  bool driver = false;
  while (std::getline(maps, line)) {
    if (line.find("_dri.so") != std::string::npos || line.find("libLLVM") != std::string::npos) {
      driver = true;
    }
  }
  return {{"driver_mapped", driver}};
}

// The settings that the window holds for GTK and the web engine while they
// start.
constexpr const char* kHeldSettings[] = {"GDK_GL", "__EGL_VENDOR_LIBRARY_DIRS", "JSC_useDFGJIT"};

// Those settings as an environment shows them: each name with its value, or
// null when unset.
json environment_of_interest(char** env) {
  json out = json::object();
  for (const char* name : kHeldSettings) out[name] = nullptr;
  for (char** e = env; e && *e; ++e) {
    std::string_view entry = *e;
    auto eq = entry.find('=');
    std::string name(entry.substr(0, eq));
    if (out.contains(name)) out[name] = std::string(entry.substr(eq + 1));
  }
  return out;
}

// Those settings in an environment written as `env -0` and /proc write it:
// entries each ended by a NUL.
json environment_of_interest(std::string_view entries) {
  std::vector<std::string> owned;
  while (!entries.empty()) {
    auto end = entries.find('\0');
    owned.emplace_back(entries.substr(0, end));
    if (end == std::string_view::npos) break;
    entries.remove_prefix(end + 1);
  }
  std::vector<char*> env;
  for (auto& entry : owned) env.push_back(entry.data());
  env.push_back(nullptr);
  return environment_of_interest(env.data());
}

// The engine's web processes (children of this one) that are running.
std::vector<pid_t> web_processes() {
  std::vector<pid_t> found;
  for (pid_t pid : qmv::test::child_processes(getpid())) {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (!ec && exe.filename() == "WebKitWebProcess" && process_running(pid)) found.push_back(pid);
  }
  return found;
}

// Those settings in the environment the engine's web process started with;
// null when there is no web process.
json web_process_environment() {
  for (pid_t pid : web_processes()) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return environment_of_interest(std::string_view(all));
  }
  return nullptr;
}

// The environment that a program started from here gets, as that program
// reads it (through the launcher that starts ffmpeg and yt-dlp).
json launched_environment() {
  qmv::Command command("env", {"-0"});
  command.out = qmv::Stdio::pipe;
  auto ran = qmv::run(command);
  if (!ran || !ran->status.success()) return "env did not run";
  return environment_of_interest(ran->out.bytes());
}

// A clipboard owner in an X client of its own that offers its text only as
// UTF8_STRING, as xclip and many terminals do. Records the targets asked of it.
class Utf8OnlyOwner {
 public:
  explicit Utf8OnlyOwner(std::string text) : text_(std::move(text)) {}
  ~Utf8OnlyOwner() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (display_) XCloseDisplay(display_);
  }
  Utf8OnlyOwner(const Utf8OnlyOwner&) = delete;
  Utf8OnlyOwner& operator=(const Utf8OnlyOwner&) = delete;

  // Takes the clipboard and answers for it from then on.
  bool take() {
    display_ = XOpenDisplay(nullptr);
    if (!display_) return false;
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    clipboard_ = XInternAtom(display_, "CLIPBOARD", False);
    targets_ = XInternAtom(display_, "TARGETS", False);
    utf8_ = XInternAtom(display_, "UTF8_STRING", False);
    XSetSelectionOwner(display_, clipboard_, window_, CurrentTime);
    if (XGetSelectionOwner(display_, clipboard_) != window_) return false;
    thread_ = std::thread([this] { serve(); });
    return true;
  }

  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      while (XPending(display_)) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == SelectionRequest) answer(event.xselectionrequest);
      }
      pollfd ready{ConnectionNumber(display_), POLLIN, 0};
      poll(&ready, 1, 50);
    }
  }

  void answer(const XSelectionRequestEvent& request) {
    if (char* name = XGetAtomName(display_, request.target)) {
      std::lock_guard lock(mutex_);
      requests_.emplace_back(name);
      XFree(name);
    }
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = request.display;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    reply.property = 0;  // refused
    Atom property = request.property ? request.property : request.target;
    if (request.target == targets_) {
      Atom offered[] = {targets_, utf8_};
      XChangeProperty(display_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(offered), 2);
      reply.property = property;
    } else if (request.target == utf8_) {
      XChangeProperty(display_, request.requestor, property, utf8_, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(text_.data()),
                      static_cast<int>(text_.size()));
      reply.property = property;
    }
    XSendEvent(display_, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(display_);
  }

  std::string text_;
  Display* display_ = nullptr;
  Window window_ = 0;
  Atom clipboard_ = 0, targets_ = 0, utf8_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

void run_page_child() {
  const char* result_path = std::getenv("QMV_E2E_RESULT");
  ASSERT_TRUE(result_path);
  qmv::test::FakeBackend backend;
  qmv::test::InfoAnswer info;
  info.title = "A clip from the clipboard";
  backend.answer_info(info);
  const std::string api = backend.base();
  PortEighty port80;
  qmv::test::HttpServer files;
  files.put("/linked.bin", std::string(64 * 1024, 'x'));

  json result = {{"error", "the page never finished"}};
  const json env_of_user = environment_of_interest(environ);
  json env_launched_at_setup;
  std::unique_ptr<Utf8OnlyOwner> utf8_owner;
  std::shared_ptr<qmv::engine::Engine> engine;
  std::mutex hold_mutex;
  std::condition_variable hold_changed;
  bool loop_ended = false;

  const char* identifier = "com.harbinfold.e2e.page";
  auto options = window_options(identifier, kPageDriver);
  qmv::shell::Shell* shell_ptr = nullptr;
  options.setup =
      [&](qmv::shell::Shell& shell) -> std::expected<qmv::app::CommandHandler, std::string> {
    auto app = setup_program(shell, identifier, api);
    if (!app) return std::unexpected(app.error());
    engine = app->engine;
    // The first programs the engine may start (queued items taken up again)
    // start about now.
    env_launched_at_setup = launched_environment();
    // The program's own commands answer everything but the driver's few.
    return [&, commands = app->commands](std::string_view name,
                                         const json& args) -> std::expected<json, std::string> {
      if (name == "e2e_emit") {
        shell.emit("e2e-ping", json::object());
        shell.emit("e2e-end", json::object());
        return json(nullptr);
      }
      if (name == "e2e_click") {
        auto text = args.value("text", std::string());
        if (args.value("owner", std::string()) == "utf8") {
          utf8_owner = std::make_unique<Utf8OnlyOwner>(text);
          if (!utf8_owner->take()) return std::unexpected(std::string("cannot own the clipboard"));
          text.clear();
        }
        qmv::shell::run_on_main([x = args.value("x", 0.0), y = args.value("y", 0.0), text] {
          if (!text.empty()) {
            gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(), -1);
          }
          click_in_page(x, y);
        });
        return json(nullptr);
      }
      if (name == "e2e_middle_click") {
        qmv::shell::run_on_main([x = args.value("x", 0.0), y = args.value("y", 0.0),
                                 selected = args.value("selected", std::string()),
                                 copied = args.value("copied", std::string())] {
          gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_PRIMARY), selected.c_str(), -1);
          gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), copied.c_str(), -1);
          click_in_page(x, y, 2);
        });
        return json(nullptr);
      }
      if (name == "e2e_confirm_box") return inspect_message_box();
      if (name == "e2e_picker") return inspect_picker();
      if (name == "e2e_download") return download_by_web_view(files.url("/linked.bin"));
      if (name == "e2e_hold") {
        std::unique_lock lock(hold_mutex);
        hold_changed.wait(lock, [&] { return loop_ended; });
        return json(nullptr);
      }
      if (name == "e2e_finish") {
        auto launched = launched_environment();
        qmv::shell::run_on_main([&, out = args, launched] {
          result = out;
          result["window"] = read_window();
          result["gl"] = read_gl();
          result["env_launched_while_running"] = launched;
          result["env_of_web_process"] = web_process_environment();
          shell.quit();
        });
        return json(nullptr);
      }
      return commands(name, args);
    };
  };
  // The shutdown wait: the event loop has ended, workers still answer and
  // emit. None of that may reach the window from their threads.
  options.on_exit = [&] {
    json after;
    std::thread worker([&] {
      const auto me = std::this_thread::get_id();
      auto ran_here = std::make_shared<std::atomic<bool>>(false);
      after["queued"] = qmv::shell::run_on_main([me, ran_here] {
        if (std::this_thread::get_id() == me) *ran_here = true;
      });
      shell_ptr->emit("e2e-ping", json::object());
      auto picked = qmv::shell::pick_folder();
      after["picked"] = picked ? json(picked->string()) : json(nullptr);
      after["ran_on_worker"] = ran_here->load();
    });
    worker.join();
    result["after_loop"] = after;
    // The page's call still waiting is answered now, from its worker.
    {
      std::lock_guard lock(hold_mutex);
      loop_ended = true;
    }
    hold_changed.notify_all();
    if (engine) engine->shutdown();
  };
  qmv::shell::Shell shell(std::move(options));
  shell_ptr = &shell;
  run_shell(shell, 120);
  result["backend_info"] = json::array();
  for (const auto& body : backend.bodies(qmv::test::BackendCall::info)) {
    result["backend_info"].push_back(body);
  }
  result["port80"] = port80.active() ? json(port80.connections()) : json("unavailable");
  result["env_of_user"] = env_of_user;
  result["env_launched_at_setup"] = env_launched_at_setup;
  if (utf8_owner) result["utf8_owner_asked_for"] = utf8_owner->requests();
  std::ofstream(result_path) << result.dump();
}

TEST(ShellEndToEnd, PageInTheRealWindow) {
  if (std::getenv("QMV_E2E_CHILD")) {
    run_page_child();
    return;
  }
  if (const char* tool = missing_window_tool()) GTEST_SKIP() << tool << " is not installed";
  qmv::test::TempDir tmp;
  const auto result = use_home(tmp);
  int status = run_in_window("PageInTheRealWindow");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  auto out = read_result(result);
  ASSERT_TRUE(out.is_object()) << "the window reported nothing usable";
  const std::string text = out.dump();
  EXPECT_FALSE(out.contains("error")) << text;

  // After two reloads one event reaches the page once.
  EXPECT_EQ(out["loads"], 3) << text;
  EXPECT_EQ(out["pings"], 1) << text;
  EXPECT_EQ(out["pageShown"], true) << text;

  // The page connects nowhere, the machine's own port 80 included.
  EXPECT_EQ(out["fetches"], json::array({"refused", "refused", "refused"})) << text;
  ASSERT_TRUE(out["violations"].is_array()) << text;
  EXPECT_EQ(out["violations"].size(), 3u) << text;
  for (const auto& v : out["violations"]) EXPECT_EQ(v["directive"], "connect-src") << text;
  if (out["port80"].is_number()) {
    EXPECT_EQ(out["port80"], 0) << text;
  }

  // Only the clipboard is granted, to the served page.
  EXPECT_NE(out["notification"], "granted") << text;

  // The Paste button pastes the trimmed clipboard text and asks the backend,
  // also when the clipboard's owner offers its text only as UTF8_STRING.
  EXPECT_EQ(out["pasted"], "https://www.youtube.com/watch?v=e2e") << text;
  EXPECT_EQ(out["previewShown"], true) << text;
  EXPECT_EQ(out["pastedUtf8"], "https://www.youtube.com/watch?v=utf8") << text;
  // A middle click pastes the selected text (X11's PRIMARY), not the copied.
  EXPECT_EQ(out["middlePasted"], "https://www.youtube.com/watch?v=selected") << text;
  json asked = json::array();
  for (const auto& body : out["backend_info"]) asked.push_back(body["url"]);
  EXPECT_EQ(asked, json::array({"https://www.youtube.com/watch?v=e2e",
                                "https://www.youtube.com/watch?v=utf8"}))
      << text;

  // The confirm box: a reader reads it by its title, then the question.
  EXPECT_EQ(out["confirmBox"]["name"], "Clear history") << text;
  EXPECT_EQ(out["confirmBox"]["title"], "Clear history") << text;
  EXPECT_EQ(out["confirmBox"]["role"], "alert") << text;
  EXPECT_EQ(out["confirmAnswer"], "No") << text;

  // The folder picker: the system's defaults, nothing owned, nothing blocked.
  const auto& picker = out["picker"];
  EXPECT_EQ(picker["title"], "") << text;
  EXPECT_EQ(picker["modal"], false) << text;
  EXPECT_EQ(picker["owned"], false) << text;
  EXPECT_EQ(picker["folder_action"], true) << text;
  EXPECT_EQ(picker["filters"], 0) << text;
  EXPECT_EQ(picker["main_usable"], true) << text;
  EXPECT_EQ(out["chosen"], nullptr) << text;

  // Without a GPU the window's process loads no software GL (the page shows,
  // so the web process still found its own).
  if (!qmv::shell::has_render_node()) {
    EXPECT_EQ(out["gl"]["driver_mapped"], false) << text;
  }
  // What the window holds back from GTK and the web engine while they start
  // (GL) reaches no program it starts: they get the user's own environment,
  // from the setup hook on.
  EXPECT_EQ(out["env_launched_at_setup"], out["env_of_user"]) << text;
  EXPECT_EQ(out["env_launched_while_running"], out["env_of_user"]) << text;
  // The web process alone started with its script engine's optimizing tiers
  // off (unless the user chose otherwise).
  if (out["env_of_user"]["JSC_useDFGJIT"].is_null()) {
    EXPECT_EQ(out["env_of_web_process"]["JSC_useDFGJIT"], "false") << text;
  }

  // The window as the X server sees it.
  const auto& window = out["window"];
  EXPECT_EQ(window["title"], "QMV \u2014 Harbinfold") << text;
  EXPECT_EQ(window["width"], 1100) << text;
  EXPECT_EQ(window["height"], 780) << text;
  EXPECT_EQ(window["centred"], true) << text;
  EXPECT_EQ(window["min_width"], 400) << text;
  EXPECT_EQ(window["min_height"], 480) << text;
  EXPECT_EQ(window["icon_width"], 32) << text;
  EXPECT_EQ(window["icon_height"], 32) << text;
  EXPECT_EQ(window["icon_drawn"], true) << text;

  // A download the web view starts by itself is cancelled: nothing is saved.
  EXPECT_EQ(out["download"]["failed"], true) << text;
  EXPECT_EQ(out["download"]["saved"], nullptr) << text;
  for (const auto& entry : fs::recursive_directory_iterator(tmp.path())) {
    EXPECT_EQ(entry.path().filename().string().find("linked"), std::string::npos) << entry.path();
  }

  // After the loop: nothing ran on the worker, the picker answered at once.
  const auto& after = out["after_loop"];
  EXPECT_EQ(after["queued"], false) << text;
  EXPECT_EQ(after["ran_on_worker"], false) << text;
  EXPECT_EQ(after["picked"], nullptr) << text;
}

// --- the page as a screen reader reads it ------------------------------------

// Drives the page to each of its states and has the reader read the window in
// each, then ends the running item while a reader listens; reports through
// "e2e_finish".
constexpr const char* kReaderDriver = R"js(
window.addEventListener('load', async () => {
  const ipc = window.__QMV_IPC__;
  const out = {};
  const $ = (selector) => document.querySelector(selector);
  // Typed, as far as the page can tell, then sent with the form's button.
  const probe = async (url) => {
    const input = $('input[name="url"]');
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, url);
    input.dispatchEvent(new Event('input', { bubbles: true }));
    await until(() => !$('button[type="submit"]').disabled);
    $('button[type="submit"]').click();
  };
  // The reader takes its time: the page asks until it is done rather than
  // hold a call open.
  const ask = async (command) => {
    const end = Date.now() + 120000;
    while (!(await ipc.invoke(command)) && Date.now() < end) {
      await new Promise((r) => setTimeout(r, 200));
    }
  };
  const read = async (stage) => {
    await ipc.invoke('e2e_read', { stage });
    await ask('e2e_read_done');
  };
  try {
    // Sent again until the page's own listener has taken them in.
    const shown = () =>
      document.querySelectorAll('[data-testid="history-row"]').length === 32 &&
      $('[data-testid="detail-line"]') !== null;
    for (let i = 0; i < 30 && !shown(); i++) {
      await ipc.invoke('e2e_items');
      await until(shown, 2000);
    }
    out.listsShown = shown();
    await probe('https://www.youtube.com/watch?v=a11y');
    out.previewShown = await until(() => $('[data-testid="preview-platform"]') !== null);
    await read(0);
    await probe('https://www.youtube.com/watch?v=unsupported');
    out.errorShown = await until(() => $('[role="alert"]') !== null);
    out.alert = $('[role="alert"]')?.textContent;
    await read(1);
    // Scrolled to the end, the last row is drawn whole.
    const list = $('[data-testid="history-list"] [role="list"]');
    list.scrollTop = list.scrollHeight;
    out.lastRowWhole = await until(() => list.lastElementChild.querySelector('h3') !== null);
    // The running item ends while a reader listens.
    await ipc.invoke('e2e_listen');
    await ask('e2e_listening');
    await ipc.invoke('e2e_end');
    out.endShown = await until(() => $('[data-testid="ended-notice"]').textContent === 'Finished: Item running');
    await ask('e2e_heard');
  } catch (e) {
    out.error = String((e && e.stack) || e);
  }
  await ipc.invoke('e2e_finish', out);
});
)js";

// What a screen reader must be able to read of the page, box by box: the
// header's counts, the supported platforms and the running row's chips,
// author and progress figures always; with the preview, its platform and the
// finished rows' chips, authors, sizes and ages, the history as a list whose
// buttons name their item, down to the last row, far below the list's view,
// with its place, title and status; then the probe's error.
const std::vector<std::string> kAlwaysRead = {
    "Active:",     "1",
    "History:",    "32",
    "Supported:",  "Peertube",
    "1080p",       "by",
    "Alan Turing", "Downloading \u00b7 1% \u00b7 52 KB \u00b7 8 KB/s"};
const std::vector<std::string> kStageRead[] = {
    {"Vimeo", "DONE", "FAILED", "Dailymotion", "Soundcloud", "2160p", "MP3", "Ada Lovelace",
     "Grace Hopper", "5 MB \u00b7 2h ago", "3h ago", "[list] History (32)",
     "[push button] Play, Item done", "[push button] Remove from history, Item failed",
     "[list item 32 of 32] Item older-29 \u00b7 DONE"},
    {"This link is not supported."}};

// Two finished items, thirty older ones below them and a running one with
// its progress, as the engine sends them.
std::vector<json> reader_events() {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  auto item = [now](const char* id, const char* platform, const char* kind, const char* quality,
                    const char* status, const char* author, json size, int hours_ago) {
    return json{{"id", id},
                {"source_url", std::string("https://example.com/") + id},
                {"title", std::string("Item ") + id},
                {"author", author},
                {"thumbnail", ""},
                {"platform", platform},
                {"kind", kind},
                {"quality", quality},
                {"status", status},
                {"file_path", nullptr},
                {"size_bytes", size},
                {"error", nullptr},
                {"created_at", now - hours_ago * 3600000},
                {"updated_at", now - hours_ago * 3600000}};
  };
  std::vector<json> events = {
      {{"item",
        item("done", "dailymotion", "video", "2160", "done", "Ada Lovelace", 5 * 1024 * 1024, 2)},
       {"progress", nullptr}},
      {{"item", item("failed", "soundcloud", "audio", "mp3", "failed", "Grace Hopper", nullptr, 3)},
       {"progress", nullptr}},
      {{"item", item("running", "peertube", "video", "1080", "running", "Alan Turing", nullptr, 0)},
       {"progress",
        {{"phase", "downloading"},
         {"downloaded", 52 * 1024},
         {"total", 5200 * 1024},
         {"speed_bps", 8 * 1024},
         {"elapsed_secs", nullptr}}}},
  };
  for (int i = 0; i < 30; ++i) {
    const std::string id = "older-" + std::to_string(i);
    events.push_back({{"item", item(id.c_str(), "twitch", "video", "720", "done", "", 1024, 4 + i)},
                      {"progress", nullptr}});
  }
  return events;
}

// Listens to this program's accessibility events from another process, as a
// screen reader does, until each text was told or the deadline has passed;
// calls `listening` once the listener is set.
json listen_for_accessible_events(const std::vector<std::string>& texts,
                                  const std::function<void()>& listening) {
  qmv::Command command(
      "/usr/bin/python3",
      {std::string(QMV_SOURCE_DIR) + "/src/shell/tests/listen_accessible_events.py",
       std::to_string(getpid()), "60"});
  for (const auto& text : texts) command.arg(text);
  command.out = qmv::Stdio::pipe;
  command.err = qmv::Stdio::pipe;
  auto listener = qmv::Process::start(command);
  if (!listener) return "the listener did not run";
  json out;
  qmv::ByteTail err;
  listener->read_stdout(qmv::line_reader([&](std::string_view line) {
    if (line == "listening") {
      listening();
    } else {
      out = json::parse(line, nullptr, false);
    }
  }));
  listener->read_stderr(qmv::tail_reader(err));
  if (!listener->wait_until(qmv::Process::Clock::now() + std::chrono::seconds(90))) {
    listener->kill_tree();
    return "the listener did not end";
  }
  if (!out.is_object()) return "the listener failed: " + err.bytes();
  return out;
}

// Reads this program's accessible tree from another process, as a screen
// reader does, until the texts are all there or the deadline has passed.
json read_accessible_tree(const std::vector<std::string>& texts) {
  qmv::Command command("/usr/bin/python3",
                       {std::string(QMV_SOURCE_DIR) + "/src/shell/tests/read_accessible_tree.py",
                        std::to_string(getpid()), "40"});
  for (const auto& text : texts) command.arg(text);
  command.out = qmv::Stdio::pipe;
  command.err = qmv::Stdio::pipe;
  qmv::RunLimits limits;
  limits.deadline = qmv::Process::Clock::now() + std::chrono::seconds(60);
  limits.tail_bytes = 16u << 20;
  auto ran = qmv::run(command, limits);
  if (!ran) return "the reader did not run";
  auto out = json::parse(ran->out.bytes(), nullptr, false);
  if (!out.is_object()) return "the reader failed: " + std::string(ran->err.bytes());
  return out;
}

// An accessibility bus of its own at a socket in folder, known to the
// programs (its registry too, which it starts on demand) only through
// AT_SPI_BUS_ADDRESS. Whether it runs.
bool start_accessibility_bus(const fs::path& folder) {
  const std::string address = "unix:path=" + (folder / "a11y-bus").string();
  setenv("AT_SPI_BUS_ADDRESS", address.c_str(), 1);
  std::string listen = "--address=" + address;
  char* argv[] = {const_cast<char*>("dbus-daemon"),
                  const_cast<char*>("--config-file=/usr/share/defaults/at-spi2/accessibility.conf"),
                  listen.data(),
                  const_cast<char*>("--nofork"),
                  const_cast<char*>("--print-address"),
                  nullptr};
  GPid pid = -1;
  int out = -1;
  // A child of this process itself, so that it ends with the test's others.
  if (!g_spawn_async_with_pipes(nullptr, argv, nullptr,
                                GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
                                nullptr, nullptr, &pid, nullptr, &out, nullptr, nullptr)) {
    return false;
  }
  // The address is printed once the bus listens.
  std::string printed;
  char c = 0;
  while (read(out, &c, 1) == 1 && c != '\n') printed += c;
  close(out);
  return !printed.empty();
}

void run_reader_child() {
  const char* result_path = std::getenv("QMV_E2E_RESULT");
  ASSERT_TRUE(result_path);
  const bool own_bus = std::getenv("QMV_E2E_OWN_BUS") != nullptr;
  json result = {{"error", "the page never finished"}};
  if (own_bus && !start_accessibility_bus(fs::path(result_path).parent_path())) {
    std::ofstream(result_path) << json{{"error", "no accessibility bus"}}.dump();
    return;
  }
  qmv::test::FakeBackend backend;
  qmv::test::InfoAnswer info;
  info.title = "A clip to read";
  info.platform = "vimeo";
  backend.script(qmv::test::BackendCall::info, qmv::test::BackendReply::data(info.data()));
  backend.always(qmv::test::BackendCall::info,
                 qmv::test::BackendReply::message(400, "This link is not supported."));
  const std::string api = backend.base();
  std::shared_ptr<qmv::engine::Engine> engine;
  std::thread reader;
  std::atomic<bool> read_done{false};
  json reads = json::array();
  std::thread listener;
  std::atomic<bool> listening{false};
  std::atomic<bool> heard_done{false};
  json heard;

  const char* identifier = "com.harbinfold.e2e.reader";
  auto options = window_options(identifier, kReaderDriver);
  options.setup =
      [&](qmv::shell::Shell& shell) -> std::expected<qmv::app::CommandHandler, std::string> {
    auto app = setup_program(shell, identifier, api);
    if (!app) return std::unexpected(app.error());
    engine = app->engine;
    return [&, commands = app->commands](std::string_view name,
                                         const json& args) -> std::expected<json, std::string> {
      if (name == "e2e_items") {
        for (const auto& event : reader_events()) shell.emit("download-progress", event);
        return json(nullptr);
      }
      if (name == "e2e_read") {
        auto texts = kAlwaysRead;
        const auto& more = kStageRead[args.value("stage", 0) == 0 ? 0 : 1];
        texts.insert(texts.end(), more.begin(), more.end());
        if (reader.joinable()) reader.join();
        read_done = false;
        reader = std::thread([&reads, &read_done, texts] {
          reads.push_back(read_accessible_tree(texts));
          read_done = true;
        });
        return json(nullptr);
      }
      if (name == "e2e_read_done") return json(read_done.load());
      if (name == "e2e_listen") {
        if (listener.joinable()) listener.join();
        listener = std::thread([&] {
          heard = listen_for_accessible_events({"Finished: Item running"},
                                               [&] { listening = true; });
          heard_done = true;
        });
        return json(nullptr);
      }
      if (name == "e2e_listening") return json(listening || heard_done);
      if (name == "e2e_end") {
        // The running item's last event, as the engine sends it.
        for (auto event : reader_events()) {
          if (event["item"]["id"] != "running") continue;
          event["item"]["status"] = "done";
          event["progress"] = nullptr;
          shell.emit("download-progress", event);
        }
        return json(nullptr);
      }
      if (name == "e2e_heard") return json(heard_done.load());
      if (name == "e2e_finish") {
        if (reader.joinable()) reader.join();
        if (listener.joinable()) listener.join();
        qmv::shell::run_on_main([&, out = args] {
          result = out;
          result["reads"] = reads;
          result["heard"] = heard;
          shell.quit();
        });
        return json(nullptr);
      }
      return commands(name, args);
    };
  };
  options.on_exit = [&] {
    if (engine) engine->shutdown();
  };
  qmv::shell::Shell shell(std::move(options));
  run_shell(shell, 170);
  kill_children();
  std::ofstream(result_path) << result.dump();
}

// A screen reader reads every text the page shows and is told when a running
// item ends, in a session whose accessibility bus comes up only after the
// program (the program is then the first to need it), and in one that names
// its bus only through AT_SPI_BUS_ADDRESS.
TEST(ShellEndToEnd, ScreenReaderReadsThePage) {
  if (std::getenv("QMV_E2E_CHILD")) {
    run_reader_child();
    return;
  }
  if (const char* tool = missing_window_tool({"dbus-daemon", "/usr/bin/python3"})) {
    GTEST_SKIP() << tool << " is not installed";
  }
  for (const bool own_bus : {false, true}) {
    SCOPED_TRACE(own_bus ? "bus through AT_SPI_BUS_ADDRESS" : "bus after the program");
    if (own_bus) setenv("QMV_E2E_OWN_BUS", "1", 1);
    auto out = window_report("ScreenReaderReadsThePage", "200");
    unsetenv("QMV_E2E_OWN_BUS");
    ASSERT_TRUE(out.is_object()) << "the window reported nothing usable";
    EXPECT_FALSE(out.contains("error")) << out.dump();
    EXPECT_EQ(out["listsShown"], true);
    EXPECT_EQ(out["previewShown"], true);
    EXPECT_EQ(out["errorShown"], true);
    EXPECT_EQ(out["alert"], "This link is not supported.Dismiss");
    EXPECT_EQ(out["lastRowWhole"], true);
    ASSERT_TRUE(out["reads"].is_array() && out["reads"].size() == 2) << out.dump();
    for (const auto& read : out["reads"]) {
      EXPECT_FALSE(read.contains("error")) << read.value("error", "");
      EXPECT_EQ(read["missing"], json::array()) << "the tree: " << read["nodes"].dump();
    }
    // A reader that listens, as every reader does, is told of the end.
    EXPECT_EQ(out["endShown"], true);
    const auto& heard = out["heard"];
    ASSERT_TRUE(heard.is_object()) << heard.dump();
    EXPECT_FALSE(heard.contains("error")) << heard.dump();
    EXPECT_EQ(heard["missing"], json::array()) << "the events: " << heard["events"].dump();
  }
}

// --- the page's web process ends -------------------------------------------

// Runs at every load of the page: waits for the stored item that list_items
// gives and for an item that an event brings, then tells the test, which may
// kill the web process in answer.
constexpr const char* kRevivalDriver = R"js(
window.addEventListener('load', async () => {
  const ipc = window.__QMV_IPC__;
  const out = {};
  const row = (title) => () =>
    [...document.querySelectorAll('[data-testid="history-row"]')].some((r) => r.textContent.includes(title));
  try {
    out.listed = await until(row('Stored item'));
    // Sent again until the page's own listener has taken it in.
    for (let i = 0; i < 30 && !row('Event item')(); i++) {
      await ipc.invoke('e2e_event');
      await until(row('Event item'), 2000);
    }
    out.evented = row('Event item')();
  } catch (e) {
    out.error = String((e && e.stack) || e);
  }
  await ipc.invoke('e2e_loaded', out);
});
)js";

// A finished item as the program stores it, with its title.
json finished_item(const char* id, const char* title) {
  auto item = json::parse(kEventItem);
  item["id"] = id;
  item["title"] = title;
  item["status"] = "done";
  return item;
}

// The button of the window's own (not the page's) labelled `label` under
// widget, or null.
GtkWidget* native_button(GtkWidget* widget, const char* label) {
  if (GTK_IS_BUTTON(widget) && g_strcmp0(gtk_button_get_label(GTK_BUTTON(widget)), label) == 0) {
    return widget;
  }
  if (!GTK_IS_CONTAINER(widget) || WEBKIT_IS_WEB_VIEW(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  GtkWidget* found = nullptr;
  for (GList* l = children; l && !found; l = l->next) {
    found = native_button(GTK_WIDGET(l->data), label);
  }
  g_list_free(children);
  return found;
}

constexpr const char* kLoadAgain = "Load the page again";

// One more than the window's tries in a short while: the kill after which it
// gives up on the page.
constexpr int kKillsToGiveUp = 4;

// The window's page with its web process killed: `kills` loads in a row each
// have their web process killed as soon as the page is up; then the page is
// read by a screen reader. When the window gave up on the page by then, the
// reader reads its notice and the user presses its button. Reports each
// load, what was read and the web processes seen.
void run_revival_child() {
  const char* result_path = std::getenv("QMV_E2E_RESULT");
  ASSERT_TRUE(result_path);
  const int kills = std::atoi(std::getenv("QMV_E2E_KILLS"));
  json result = {{"error", "the page never finished"}};
  json loads = json::array();
  json killed_env = json::array();
  std::thread reader;

  auto options = window_options("com.harbinfold.e2e.revival", kRevivalDriver);
  options.setup =
      [&](qmv::shell::Shell& shell) -> std::expected<qmv::app::CommandHandler, std::string> {
    return [&](std::string_view name, const json& args) -> std::expected<json, std::string> {
      if (name == "list_items") return json::array({finished_item("1", "Stored item")});
      if (name == "e2e_event") {
        shell.emit("download-progress",
                   json{{"item", finished_item("2", "Event item")}, {"progress", nullptr}});
        return json(nullptr);
      }
      if (name != "e2e_loaded") return json(nullptr);
      loads.push_back(args);
      if (static_cast<int>(loads.size()) <= kills) {
        killed_env.push_back(web_process_environment());
        for (pid_t pid : web_processes()) kill(pid, SIGKILL);
        if (static_cast<int>(loads.size()) < kKillsToGiveUp) return json(nullptr);
        // The last kill is one too many: the window gives up and says so.
        reader = std::thread([&] {
          // Work goes on meanwhile: its events start no web process.
          shell.emit("download-progress",
                     json{{"item", finished_item("3", "Later item")}, {"progress", nullptr}});
          json notice = read_accessible_tree({"[label] The page stopped unexpectedly",
                                              "[push button] " + std::string(kLoadAgain)});
          json left = json::array();
          for (pid_t pid : web_processes()) left.push_back(pid);
          qmv::shell::run_on_main([&, notice, left] {
            result["notice"] = notice;
            result["web_processes_under_notice"] = left;
            GtkWidget* button = native_button(GTK_WIDGET(main_window()), kLoadAgain);
            result["button_found"] = button != nullptr;
            if (button) gtk_button_clicked(GTK_BUTTON(button));
          });
        });
        return json(nullptr);
      }
      // The page back, as a screen reader finds it.
      if (reader.joinable()) reader.join();
      reader = std::thread([&] {
        json read = read_accessible_tree(
            {"[list item] Stored item", "[list item] Event item", "History:", "2"});
        json env = web_process_environment();
        json launched = launched_environment();
        qmv::shell::run_on_main([&, read, env, launched] {
          result = {
              {"loads", loads},
              {"read", read},
              {"env_of_killed", killed_env},
              {"env_of_web_process", env},
              {"env_launched", launched},
              {"notice", result.value("notice", json())},
              {"web_processes_under_notice", result.value("web_processes_under_notice", json())},
              {"button_found", result.value("button_found", json())}};
          shell.quit();
        });
      });
      return json(nullptr);
    };
  };
  qmv::shell::Shell shell(std::move(options));
  run_shell(shell, 170);
  if (reader.joinable()) reader.join();
  kill_children();
  std::ofstream(result_path) << result.dump();
}

// A killed web process is replaced and the page rebuilt from the stored
// items and events, with the web process's settings as at start; one that
// keeps being killed is left down with a notice, and its button brings the
// page back.
TEST(ShellEndToEnd, PageComesBackWhenItsWebProcessDies) {
  if (std::getenv("QMV_E2E_CHILD")) {
    run_revival_child();
    return;
  }
  if (const char* tool = missing_window_tool({"/usr/bin/python3"})) {
    GTEST_SKIP() << tool << " is not installed";
  }
  for (const int kills : {1, kKillsToGiveUp}) {
    SCOPED_TRACE(kills == 1 ? "killed once" : "killed again and again");
    setenv("QMV_E2E_KILLS", std::to_string(kills).c_str(), 1);
    auto out = window_report("PageComesBackWhenItsWebProcessDies", "200");
    unsetenv("QMV_E2E_KILLS");
    ASSERT_TRUE(out.is_object()) << "the window reported nothing usable";
    EXPECT_FALSE(out.contains("error")) << out.dump();
    ASSERT_TRUE(out["loads"].is_array()) << out.dump();
    ASSERT_EQ(out["loads"].size(), static_cast<std::size_t>(kills + 1)) << out.dump();
    for (const auto& load : out["loads"]) {
      EXPECT_EQ(load["listed"], true) << out.dump();
      EXPECT_EQ(load["evented"], true) << out.dump();
    }
    EXPECT_FALSE(out["read"].contains("error")) << out["read"].value("error", "");
    EXPECT_EQ(out["read"]["missing"], json::array()) << "the tree: " << out["read"]["nodes"].dump();
    // Every web process, the first and those after, starts with the script
    // engine's setting; what the program launches gets none of it.
    for (const auto& env : out["env_of_killed"]) EXPECT_EQ(env["JSC_useDFGJIT"], "false");
    EXPECT_EQ(out["env_of_web_process"]["JSC_useDFGJIT"], "false") << out.dump();
    EXPECT_EQ(out["env_launched"]["JSC_useDFGJIT"], nullptr) << out.dump();
    if (kills == kKillsToGiveUp) {
      const auto& notice = out["notice"];
      ASSERT_TRUE(notice.is_object()) << out.dump();
      EXPECT_FALSE(notice.contains("error")) << notice.dump();
      EXPECT_EQ(notice["missing"], json::array()) << "the tree: " << notice["nodes"].dump();
      EXPECT_EQ(out["web_processes_under_notice"], json::array()) << out.dump();
      EXPECT_EQ(out["button_found"], true);
    }
  }
}

// --- a clipboard owner that never answers, a storage process that hangs ----

// Takes the clipboard and the selection in an X client of its own and then
// never reads a request: whoever asks for either's text waits for an answer
// that never comes.
class SilentOwner {
 public:
  SilentOwner() = default;
  ~SilentOwner() {
    if (display_) XCloseDisplay(display_);
  }
  SilentOwner(const SilentOwner&) = delete;
  SilentOwner& operator=(const SilentOwner&) = delete;

  bool take() {
    display_ = XOpenDisplay(nullptr);
    if (!display_) return false;
    Window window = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    bool owner = true;
    for (Atom selection : {XInternAtom(display_, "CLIPBOARD", False), XA_PRIMARY}) {
      XSetSelectionOwner(display_, selection, window, CurrentTime);
      owner = owner && XGetSelectionOwner(display_, selection) == window;
    }
    XFlush(display_);
    return owner;
  }

 private:
  Display* display_ = nullptr;
};

// Presses Ctrl+V through the X server, as a user's keyboard.
void press_ctrl_v() {
  GtkWindow* window = main_window();
  if (!window) return;
  Display* display = GDK_WINDOW_XDISPLAY(gtk_widget_get_window(GTK_WIDGET(window)));
  KeyCode control = XKeysymToKeycode(display, XK_Control_L);
  KeyCode v = XKeysymToKeycode(display, XK_v);
  XTestFakeKeyEvent(display, control, True, 0);
  XTestFakeKeyEvent(display, v, True, 0);
  XTestFakeKeyEvent(display, v, False, 0);
  XTestFakeKeyEvent(display, control, False, 0);
  XFlush(display);
}

// Ctrl+V in the link field, the Paste button, then a middle click in the
// field, while the clipboard's and the selection's owner never answers. The page's timers keep a
// beat: its longest pause shows whether the page stopped.
constexpr const char* kSilentClipboardDriver = R"js(
window.addEventListener('load', async () => {
  const ipc = window.__QMV_IPC__;
  const out = {};
  try {
    let last = performance.now();
    let longest = 0;
    const beat = setInterval(() => {
      const now = performance.now();
      longest = Math.max(longest, now - last);
      last = now;
    }, 20);
    const shown = () => document.body.innerText.includes('Nothing was pasted');
    const centre = (element) => {
      const box = element.getBoundingClientRect();
      return { x: box.left + box.width / 2, y: box.top + box.height / 2 };
    };
    // As a user does: the field and its button are there to click once the
    // page shows them.
    const shownAs = (selector) => {
      const element = document.querySelector(selector);
      return element !== null && element.getBoundingClientRect().width > 0 ? element : null;
    };
    out.pageShown = await until(() => shownAs('input[name="url"]') && shownAs('button[title="Paste from clipboard"]'), 60000);
    const input = shownAs('input[name="url"]');
    const button = shownAs('button[title="Paste from clipboard"]');
    const attempt = async (act) => {
      const start = performance.now();
      longest = 0;
      last = start;
      await act();
      const seen = await until(shown, 30000);
      return { shown: seen, ms: Math.round(performance.now() - start), longest_pause_ms: Math.round(longest), field: input.value };
    };
    await ipc.invoke('e2e_silent_owner');
    await ipc.invoke('e2e_click', centre(input));
    out.focused = await until(() => document.activeElement === input, 30000);
    out.key = await attempt(() => ipc.invoke('e2e_ctrl_v'));
    out.cleared = await until(() => !shown(), 30000);
    out.button = await attempt(() => ipc.invoke('e2e_click', centre(button)));
    out.clearedAgain = await until(() => !shown(), 30000);
    out.middle = await attempt(() => ipc.invoke('e2e_click', { ...centre(input), button: 2 }));
    clearInterval(beat);
  } catch (e) {
    out.error = String((e && e.stack) || e);
  }
  await ipc.invoke('e2e_finish', out);
});
)js";

void run_silent_clipboard_child() {
  const char* result_path = std::getenv("QMV_E2E_RESULT");
  ASSERT_TRUE(result_path);
  json result = {{"error", "the page never finished"}};
  SilentOwner owner;
  auto options = window_options("com.harbinfold.e2e.clipboard", kSilentClipboardDriver);
  options.setup =
      [&](qmv::shell::Shell& shell) -> std::expected<qmv::app::CommandHandler, std::string> {
    return [&](std::string_view name, const json& args) -> std::expected<json, std::string> {
      if (name == "list_items") return json::array();
      if (name == "e2e_silent_owner") {
        if (!owner.take()) return std::unexpected(std::string("cannot own the clipboard"));
        return json(nullptr);
      }
      if (name == "e2e_click") {
        qmv::shell::run_on_main(
            [x = args.value("x", 0.0), y = args.value("y", 0.0),
             button = args.value("button", 1u)] { click_in_page(x, y, button); });
        return json(nullptr);
      }
      if (name == "e2e_ctrl_v") {
        qmv::shell::run_on_main([] { press_ctrl_v(); });
        return json(nullptr);
      }
      if (name == "e2e_finish") {
        qmv::shell::run_on_main([&, out = args] {
          result = out;
          shell.quit();
        });
        return json(nullptr);
      }
      return json(nullptr);
    };
  };
  qmv::shell::Shell shell(std::move(options));
  run_shell(shell, 120);
  kill_children();
  std::ofstream(result_path) << result.dump();
}

TEST(ShellEndToEnd, PasteWhileTheClipboardOwnerNeverAnswers) {
  if (std::getenv("QMV_E2E_CHILD")) {
    run_silent_clipboard_child();
    return;
  }
  if (const char* tool = missing_window_tool()) GTEST_SKIP() << tool << " is not installed";
  auto out = window_report("PasteWhileTheClipboardOwnerNeverAnswers");
  ASSERT_TRUE(out.is_object()) << "the window reported nothing usable";
  const std::string text = out.dump();
  EXPECT_FALSE(out.contains("error")) << text;
  EXPECT_EQ(out["pageShown"], true) << text;
  EXPECT_EQ(out["focused"], true) << text;
  // Each way of pasting tells the user within a few seconds, pastes nothing,
  // and the page is never stopped by the read: the web view's own read stops
  // it for most of a minute, while a busy machine alone holds the page's
  // timers back for up to a few seconds.
  for (const char* way : {"key", "button", "middle"}) {
    const auto& attempt = out[way];
    EXPECT_EQ(attempt["shown"], true) << way << " " << text;
    EXPECT_LT(attempt["ms"].get<double>(), 15000) << way << " " << text;
    EXPECT_LT(attempt["longest_pause_ms"].get<double>(), 10000) << way << " " << text;
    EXPECT_EQ(attempt["field"], "") << way << " " << text;
  }
  EXPECT_EQ(out["cleared"], true) << text;
  EXPECT_EQ(out["clearedAgain"], true) << text;
}

// The web storage's process stops for good just before the end: the program
// ends it rather than leave it behind, stopped and orphaned.
void run_stuck_storage_child() {
  const char* result_path = std::getenv("QMV_E2E_RESULT");
  ASSERT_TRUE(result_path);
  auto options = window_options("com.harbinfold.e2e.storage", R"js(
window.addEventListener('load', () => {
  localStorage.setItem('qmv_e2e', 'written');
  window.__QMV_IPC__.invoke('e2e_stop_storage');
});)js");
  pid_t storage = 0;
  options.setup =
      [&](qmv::shell::Shell& shell) -> std::expected<qmv::app::CommandHandler, std::string> {
    return [&](std::string_view name, const json&) -> std::expected<json, std::string> {
      if (name == "e2e_stop_storage") {
        storage = network_process();
        if (storage > 0) kill(storage, SIGSTOP);
        shell.quit();
      }
      return json(nullptr);
    };
  };
  qmv::shell::Shell shell(std::move(options));
  const auto start = std::chrono::steady_clock::now();
  run_shell(shell, 120);
  const auto ran_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
  // A killed process is gone soon; a stopped one would stay.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (storage > 0 && process_running(storage) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  json out = {{"storage_found", storage > 0},
              {"storage_left", storage > 0 && process_running(storage)},
              {"ran_ms", ran_ms}};
  kill_children();
  std::ofstream(result_path) << out.dump();
}

TEST(ShellEndToEnd, StuckStorageProcessEndsWithTheProgram) {
  if (std::getenv("QMV_E2E_CHILD")) {
    run_stuck_storage_child();
    return;
  }
  if (const char* tool = missing_window_tool()) GTEST_SKIP() << tool << " is not installed";
  auto out = window_report("StuckStorageProcessEndsWithTheProgram");
  ASSERT_TRUE(out.is_object()) << "the window reported nothing usable";
  EXPECT_EQ(out["storage_found"], true) << out.dump();
  EXPECT_EQ(out["storage_left"], false) << out.dump();
}

// A restart asked for by the page: the exit handling runs first, then the
// program starts again in the same process.
void run_restart_child() {
  const fs::path log = std::getenv("QMV_E2E_LOG");
  const bool again = qmv::test::read_all(log).find("shutdown") != std::string::npos;
  std::ofstream(log, std::ios::app) << (again ? "started again\n" : "started\n");

  auto options = window_options("com.harbinfold.e2e.restart",
                                std::string(R"js(
window.addEventListener('load', () => window.__QMV_IPC__.invoke(')js") +
                                    (again ? "done" : "plugin:process|restart") + "'));");
  options.setup =
      [](qmv::shell::Shell& shell) -> std::expected<qmv::app::CommandHandler, std::string> {
    return [&shell](std::string_view name, const json&) -> std::expected<json, std::string> {
      if (name == "done") shell.quit();
      return json(nullptr);
    };
  };
  options.on_exit = [log] { std::ofstream(log, std::ios::app) << "shutdown\n"; };
  qmv::shell::Shell shell(std::move(options));
  quit_after(shell, 60);
  // The new image runs this same test again.
  std::string exe = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=ShellEndToEnd.RestartShutsDownFirstThenStartsAgain";
  char* argv[] = {exe.data(), filter.data(), nullptr};
  EXPECT_EQ(shell.run(2, argv), 0);
}

TEST(ShellEndToEnd, RestartShutsDownFirstThenStartsAgain) {
  if (std::getenv("QMV_E2E_CHILD")) {
    run_restart_child();
    return;
  }
  if (const char* tool = missing_window_tool()) GTEST_SKIP() << tool << " is not installed";
  qmv::test::TempDir tmp;
  use_home(tmp);
  setenv("QMV_E2E_LOG", (tmp / "log.txt").c_str(), 1);
  int status = run_in_window("RestartShutsDownFirstThenStartsAgain");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_EQ(qmv::test::read_all(tmp / "log.txt"), "started\nshutdown\nstarted again\nshutdown\n");
}

// The real program: a second start hands over to the running one and ends
// with status 0 (its arguments change nothing); a polite stop of the first
// ends it through the engine's shutdown with status 0.
constexpr const char* kTwoStarts = R"sh(
"$QMV_EXE" & first=$!
i=0
while [ ! -e "$QMV_DATA/qmv.db" ] && [ $i -lt 600 ] && kill -0 $first 2>/dev/null; do
  sleep 0.1; i=$((i+1))
done
[ -e "$QMV_DATA/qmv.db" ] || { echo "no-setup" > "$QMV_OUT"; kill -9 $first; exit 0; }
"$QMV_EXE" --ignored argument; second=$?
if kill -0 $first 2>/dev/null; then alive=yes; else alive=no; fi
kill -TERM $first; wait $first; echo "$second $alive $?" > "$QMV_OUT"
)sh";

TEST(ShellEndToEnd, SecondStartHandsOverAndExitShutsDown) {
  if (const char* tool = missing_window_tool({"sh", "sleep"})) {
    GTEST_SKIP() << tool << " is not installed";
  }
  qmv::test::TempDir tmp;
  const auto out = tmp / "out.txt";
  use_home(tmp);
  setenv("QMV_API_URL", "http://127.0.0.1:9/api/v1", 1);
  setenv("QMV_EXE", QMV_HARBINFOLD_EXE, 1);
  setenv("QMV_DATA", (tmp / "data" / "com.harbinfold").c_str(), 1);
  setenv("QMV_OUT", out.c_str(), 1);
  int status = run_under_display("150", {"sh", "-c", kTwoStarts});
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_EQ(qmv::test::read_all(out), "0 yes 0\n");
  EXPECT_TRUE(fs::exists(tmp / "data" / "com.harbinfold" / "qmv.lock"));
}

}  // namespace
