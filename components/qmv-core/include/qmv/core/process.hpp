#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qmv/core/cancel.hpp"
#include "qmv/core/io.hpp"

// Child processes: started from an argument vector (never through a shell),
// each in a session and process group of its own so that its whole tree can be killed,
// with no descriptor inherited beyond the three standard streams. Every child
// and every process in its group (the programs it starts in turn) dies with
// this process, whatever ends it (a kill, a crash, the out-of-memory killer),
// and never with the thread that asked for it: any thread may start a child
// and hand its Process on to another. Where the system lets no guard process
// run for them (a sandbox), children still run and still die with this
// process, but the programs they start may not; this is said once on
// standard error. A copy of this process made by fork starts children of
// its own like the original.
namespace qmv {

// Where a child's standard stream goes.
enum class Stdio {
  null,  // the null device
  pipe,  // a pipe to this process
};

// A program to start. Build one, adjust it, then hand it to Process::start.
struct Command {
  // Without a slash the program is looked up in this process's PATH; a
  // relative path with a slash is resolved in the child's working folder.
  std::filesystem::path program;
  std::vector<std::string> args;  // after the program name
  std::optional<std::filesystem::path> cwd;
  // Set in the child's environment on top of this process's own.
  std::vector<std::pair<std::string, std::string>> env;
  Stdio in = Stdio::null;
  Stdio out = Stdio::null;
  Stdio err = Stdio::null;

  Command() = default;
  explicit Command(std::filesystem::path p, std::vector<std::string> a = {})
      : program(std::move(p)), args(std::move(a)) {}
  Command& arg(std::string a) {
    args.push_back(std::move(a));
    return *this;
  }
};

// How a child ended.
struct ExitStatus {
  enum class Kind {
    exited,
    signalled,
  };
  Kind kind = Kind::exited;
  int code = 0;  // the exit code, or the signal number

  static ExitStatus exited(int code) { return {Kind::exited, code}; }
  static ExitStatus signalled(int sig) { return {Kind::signalled, sig}; }

  // Only a normal exit with code 0; a death by signal is never success.
  bool success() const { return kind == Kind::exited && code == 0; }
  // "exit code: 1", or "killed by signal 9 (SIGKILL)".
  std::string text() const;

  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// "exit code: " and the code in decimal; a code with bit 31 set in
// lower-case hexadecimal after "0x".
std::string exit_code_text(std::uint32_t code);

struct ProcessError {
  enum class Kind {
    start,      // the program could not be started
    io,         // waiting or reading failed
    timed_out,  // the deadline passed first
    cancelled,  // the token was cancelled first
  };
  Kind kind = Kind::io;
  std::string program;  // the program as text, for start failures
  IoError error;        // the OS error of start and io failures

  // "cannot run ffmpeg: No such file or directory (os error 2)", the OS
  // error's text, "timed out" or "cancelled".
  std::string message() const;
};

// The latest bytes of an output, at most a fixed number of them.
class ByteTail {
 public:
  explicit ByteTail(std::size_t capacity = 64 * 1024) : capacity_(capacity) {}
  void append(std::string_view bytes);
  // The kept bytes, oldest first.
  const std::string& bytes() const { return bytes_; }
  // True once older bytes had to be dropped.
  bool truncated() const { return truncated_; }
  std::size_t capacity() const { return capacity_; }

 private:
  std::size_t capacity_;
  std::string bytes_;
  bool truncated_ = false;
};

struct LineOptions {
  // A line is delivered in pieces of at most this many bytes, so memory
  // stays bounded however long a line gets. With keep_line_ends the end
  // counts towards the limit.
  std::size_t max_line = 64 * 1024;
  // Progress displays rewrite one line with "\r": a lone "\r" ends a line
  // too. "\r\n" is always a single line end.
  bool cr_ends_line = true;
  // Deliver each line with its end bytes. A "\n" that arrives in a later
  // read than the "\r" ending the line before it is then not delivered.
  bool keep_line_ends = false;
};

// Cuts a byte stream into lines. Texts stay bytes: callers decode them.
class LineSplitter {
 public:
  using Handler = std::function<void(std::string_view line)>;
  explicit LineSplitter(Handler on_line, LineOptions options = {});
  void feed(std::string_view bytes);
  // The end of the stream: a final unterminated line is delivered.
  void finish();

 private:
  void deliver();
  Handler on_line_;
  LineOptions options_;
  std::string line_;
  bool after_cr_ = false;
};

// Receives one piped output as it arrives: data for every chunk read, end
// once when the stream has ended.
struct OutputReader {
  std::function<void(std::string_view bytes)> data;
  std::function<void()> end;
};

// A reader that delivers whole lines (see LineSplitter).
OutputReader line_reader(LineSplitter::Handler on_line, LineOptions options = {});
// A reader that keeps the latest bytes in tail (which must outlive it).
OutputReader tail_reader(ByteTail& tail);

// A started child. Not safe for use from several threads at once. When it
// goes away while its child may still run, it kills the child's process
// group and reaps the child: no zombies, no orphans left in the group.
class Process {
 public:
  using Clock = std::chrono::steady_clock;

  // Ignores SIGPIPE in this process (once) and starts the child. The child
  // gets the default handling of every signal this process catches, of
  // SIGPIPE too, and an empty signal mask. Returns once the program runs, or
  // with the reason it could not.
  static std::expected<Process, ProcessError> start(const Command& command);

  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  pid_t pid() const;

  // Readers for the piped outputs; set them before waiting. A piped output
  // without a reader is read and dropped, so the child never blocks on it.
  void read_stdout(OutputReader reader);
  void read_stderr(OutputReader reader);

  // Writes all of data to the child's standard input (which must be a
  // pipe). Blocks while the pipe is full. A child that closed its input
  // gives "Broken pipe (os error 32)".
  std::expected<void, IoError> write_stdin(std::string_view data);
  void close_stdin();

  // Reads the piped outputs into their readers while waiting for the child
  // to exit and for every piped output to end. The token is looked at first
  // on every wake-up. On timed_out or cancelled the child keeps running:
  // the caller decides how to end it; a later wait carries on.
  std::expected<ExitStatus, ProcessError> wait(
      const CancelToken& cancel, Clock::time_point deadline = Clock::time_point::max());
  std::expected<ExitStatus, ProcessError> wait_until(Clock::time_point deadline);
  std::expected<ExitStatus, ProcessError> wait();

  // The status once the child has exited (seen by a wait).
  std::optional<ExitStatus> status() const;

  // Sends SIGKILL to the child alone. Once the child is reaped it does nothing.
  std::expected<void, IoError> kill();
  // Kills the child's whole process group, then reaps the child (blocking
  // until it is gone). Failures are ignored. The pipes stay open until a
  // wait drains them or the Process goes away.
  void kill_tree();

 private:
  struct Impl;
  explicit Process(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// What ends a run early, and how much of its output is kept.
struct RunLimits {
  CancelToken cancel;  // a fresh token: never cancelled
  Process::Clock::time_point deadline = Process::Clock::time_point::max();
  std::size_t tail_bytes = 64 * 1024;  // kept of each piped output
};

struct RunResult {
  ExitStatus status;
  ByteTail out;
  ByteTail err;
};

// Starts the command, collects the tails of its piped outputs and waits for
// it. On cancellation or at the deadline the child's tree is killed and
// reaped before the error returns. A non-zero exit is a result, not an error.
std::expected<RunResult, ProcessError> run(const Command& command, const RunLimits& limits = {});

}  // namespace qmv
