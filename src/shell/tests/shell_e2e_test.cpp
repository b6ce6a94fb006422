// Starts the real window on the embedded page under a virtual display, with
// a stub in place of the engine, and drives the page's bridge from a script.
#include <glib.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/app_config.hpp"
#include "qmv/test/temp_dir.hpp"
#include "shell/embedded_assets.hpp"
#include "shell/shell.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// Runs in the page once it has loaded; reports everything through "finish".
constexpr const char* kDriver = R"js(
window.addEventListener('load', () => setTimeout(async () => {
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
    out.rendered = document.getElementById('root').childElementCount;
    const inline = document.createElement('script');
    inline.textContent = 'window.__inlineRan = true;';
    document.head.appendChild(inline);
    await new Promise((r) => setTimeout(r, 100));
    out.inlineRan = window.__inlineRan === true;
    try { window.__QMV_IPC__ = null; } catch (e) {}
    out.bridgeKept = window.__QMV_IPC__ === ipc;
  } catch (e) {
    out.error = String(e);
  }
  await ipc.invoke('finish', out);
}, 300));
)js";

void run_child() {
  const char* result_path = std::getenv("QMV_E2E_RESULT");
  const char* snapshot_path = std::getenv("QMV_E2E_SNAPSHOT");
  ASSERT_TRUE(result_path && snapshot_path);

  qmv::shell::ShellOptions options;
  options.config = qmv::app::app_config();
  options.config.identifier = "com.harbinfold.e2e";
  options.assets = &qmv::app::embedded_assets();
  options.extra_script = kDriver;
  std::string result = R"({"error":"the page never finished"})";
  options.setup =
      [&](qmv::shell::Shell& shell) -> std::expected<qmv::app::CommandHandler, std::string> {
    return [&shell, &result, snapshot = std::string(snapshot_path)](
               std::string_view name, const json& args) -> std::expected<json, std::string> {
      if (name == "echo") return args;
      if (name == "list_items") return json::array();
      if (name == "emit_event") {
        // From this worker thread, as the engine's jobs do.
        shell.emit("download-progress", json{{"item", {{"id", "42"}}}, {"progress", nullptr}});
        return json(nullptr);
      }
      if (name == "finish") {
        std::string text = args.dump();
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
  qmv::shell::Shell shell(std::move(options));
  // A page that never finishes must not hang the test.
  g_timeout_add_seconds(
      40,
      [](gpointer s) -> gboolean {
        static_cast<qmv::shell::Shell*>(s)->quit();
        return G_SOURCE_REMOVE;
      },
      &shell);
  char name[] = "shell_e2e";
  char* argv[] = {name, nullptr};
  EXPECT_EQ(shell.run(1, argv), 0);
  std::ofstream(result_path) << result;
}

bool on_path(const char* program) {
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

// timeout, then xvfb-run and a session bus, then the command. Test programs
// run in parallel start their display search at different numbers.
std::vector<std::string> under_display(const char* seconds, std::vector<std::string> command) {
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
  return args;
}

// Waits for a spawned program; its wait status, or -1.
int wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

// Runs one test of this program in child mode inside a virtual display and a
// session bus, under a hard time limit; returns its wait status.
int run_in_window(const char* test) {
  setenv("QMV_E2E_CHILD", "1", 1);
  std::string exe = fs::read_symlink("/proc/self/exe").string();
  auto args = under_display("90", {exe, std::string("--gtest_filter=ShellEndToEnd.") + test});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int spawned = posix_spawnp(&pid, "timeout", nullptr, nullptr, argv.data(), environ);
  unsetenv("QMV_E2E_CHILD");
  return spawned == 0 ? wait_for(pid) : -1;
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

TEST(ShellEndToEnd, CommandRoundTripAndEventDelivery) {
  if (std::getenv("QMV_E2E_CHILD")) {
    run_child();
    return;
  }
  for (const char* tool : {"xvfb-run", "Xvfb", "xauth", "dbus-run-session", "timeout"}) {
    if (!on_path(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  qmv::test::TempDir tmp;
  const auto result = tmp / "result.json";
  const auto snapshot = tmp / "window.png";
  setenv("HOME", tmp.path().c_str(), 1);
  setenv("XDG_DATA_HOME", (tmp / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (tmp / "cache").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (tmp / "config").c_str(), 1);
  fs::create_directories(tmp / "cache");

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
  EXPECT_GT(out["rendered"].get<int>(), 0) << "the page did not render";
  EXPECT_EQ(out["inlineRan"], false) << "the page's policy let an inline script run";
  EXPECT_EQ(out["bridgeKept"], true);
  EXPECT_TRUE(fs::exists(snapshot));

  // A second start finds what the page stored in the first.
  fs::remove(result);
  status = run_window(result, snapshot);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  auto again = read_result(result);
  ASSERT_TRUE(again.is_object()) << "the second window reported nothing usable";
  EXPECT_EQ(again["stored"], "kept") << again.dump();
}

// A restart asked for by the page: the exit handling runs first, then the
// program starts again in the same process.
void run_restart_child() {
  const fs::path log = std::getenv("QMV_E2E_LOG");
  const bool again = qmv::test::read_all(log).find("shutdown") != std::string::npos;
  std::ofstream(log, std::ios::app) << (again ? "started again\n" : "started\n");

  qmv::shell::ShellOptions options;
  options.config = qmv::app::app_config();
  options.config.identifier = "com.harbinfold.e2e.restart";
  options.assets = &qmv::app::embedded_assets();
  options.extra_script = std::string(R"js(
window.addEventListener('load', () => window.__QMV_IPC__.invoke(')js") +
                         (again ? "done" : "plugin:process|restart") + "'));";
  options.setup =
      [](qmv::shell::Shell& shell) -> std::expected<qmv::app::CommandHandler, std::string> {
    return [&shell](std::string_view name, const json&) -> std::expected<json, std::string> {
      if (name == "done") shell.quit();
      return json(nullptr);
    };
  };
  options.on_exit = [log] { std::ofstream(log, std::ios::app) << "shutdown\n"; };
  qmv::shell::Shell shell(std::move(options));
  g_timeout_add_seconds(
      30,
      [](gpointer s) -> gboolean {
        static_cast<qmv::shell::Shell*>(s)->quit();
        return G_SOURCE_REMOVE;
      },
      &shell);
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
  for (const char* tool : {"xvfb-run", "Xvfb", "xauth", "dbus-run-session", "timeout"}) {
    if (!on_path(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  qmv::test::TempDir tmp;
  setenv("HOME", tmp.path().c_str(), 1);
  setenv("XDG_DATA_HOME", (tmp / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (tmp / "cache").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (tmp / "config").c_str(), 1);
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
  for (const char* tool :
       {"xvfb-run", "Xvfb", "xauth", "dbus-run-session", "timeout", "sh", "sleep"}) {
    if (!on_path(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  qmv::test::TempDir tmp;
  const auto out = tmp / "out.txt";
  setenv("HOME", tmp.path().c_str(), 1);
  setenv("XDG_DATA_HOME", (tmp / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (tmp / "cache").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (tmp / "config").c_str(), 1);
  setenv("QMV_API_URL", "http://127.0.0.1:9/api/v1", 1);
  setenv("QMV_EXE", QMV_HARBINFOLD_EXE, 1);
  setenv("QMV_DATA", (tmp / "data" / "com.harbinfold").c_str(), 1);
  setenv("QMV_OUT", out.c_str(), 1);
  auto args = under_display("150", {"sh", "-c", kTwoStarts});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawnp(&pid, "timeout", nullptr, nullptr, argv.data(), environ), 0);
  int status = wait_for(pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_EQ(qmv::test::read_all(out), "0 yes 0\n");
  EXPECT_TRUE(fs::exists(tmp / "data" / "com.harbinfold" / "qmv.lock"));
}

}  // namespace
