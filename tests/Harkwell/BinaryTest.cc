// SPDX-License-Identifier: MIT
// The built program, run with command lines: exact standard output, standard error and exit
// status for help and listing modes; the lines the entry point writes in capture mode.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "FdCapture.h"
#include "Harkwell/CommandLine.h"

namespace harkwell {
namespace {

// Result of one run of the built program: both output streams in full, plus the exit status.
struct ProgramRun {
  int status = -1;  // exit status, or -1 when the process did not exit normally
  std::string out;
  std::string err;
};

// Runs the program with `arguments`, standard input from /dev/null. A program that has not
// ended after a minute is killed (and the run then reports no exit status).
ProgramRun runProgram(const std::vector<std::string>& arguments) {
  // O_CLOEXEC keeps the original pipe ends from surviving exec in the child. The copies that dup2
  // puts on 1 and 2 do not carry the flag, so they stay open.
  int out[2], err[2];
  // A pipe failure returns a run with status -1 and empty outputs.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
  // HARKWELL_BINARY is both argv[0] and the path that execv runs.
  std::vector<std::string> argvStorage = {HARKWELL_BINARY};
  argvStorage.insert(argvStorage.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // The strings in argvStorage must outlive execv. In the forked child they are copies, so they
  // are still alive there.
  for (auto& a : argvStorage) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The child becomes the program; status 127 means execv failed. Afterwards the parent closes its
  // write ends, so the reads below reach end of file once the program's ends are closed.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // With standard input on /dev/null, a capture-mode run reads end of file at once and ends,
    // which is what lets the capture cases finish.
    const int devNull = ::open("/dev/null", O_RDONLY);
    ::dup2(devNull, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  std::atomic<bool> ended{false};
  // Polls every 20 ms. If the program has not been reaped after one minute, it is killed with
  // SIGKILL; that run then fails WIFEXITED and keeps status -1.
  std::thread watchdog([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!ended && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!ended) ::kill(pid, SIGKILL);
  });
  ProgramRun run;
  // Both pipes are drained at once. Reading one to its end first could block forever if the
  // program filled the other pipe and waited for room.
  std::thread outReader([&] { run.out = test::readAll(out[0]); });
  run.err = test::readAll(err[0]);
  outReader.join();
  int status = 0;
  // Retries while waitpid is interrupted by a signal; any other error leaves status at 0.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Set only after the child is reaped, so that the watchdog stops polling and join returns.
  ended = true;
  watchdog.join();
  ::close(out[0]);
  ::close(err[0]);
  if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
  return run;
}

// The help output is usageText followed by one newline.
const std::string kUsage = std::string(usageText) + "\n";
const std::string kTargeting =
    "[velto] targeting args ignored \xE2\x80\x94 capturing system audio\n";
const std::string kNoneRunning = "(no known meeting apps currently running)\n";

// The line that parsing writes to standard error for each argument it does not recognise.
std::string unknown(const std::string& a) {
  return "[velto][ERROR] unknown arg: " + a + "\n";
}

// The listing's shape; which applications run on the test machine varies.
void expectListing(const std::string& out, const std::string& context) {
  // Either the exact none-running line, or a tab-separated table that starts with its header.
  if (out == kNoneRunning) return;
  ASSERT_TRUE(out.starts_with("PID\tBUNDLE\tNAME\n")) << context << out;
  EXPECT_TRUE(out.ends_with("\n")) << context;
}

// Checks --help byte for byte: the exact text on standard output, nothing on standard error, and
// exit status 0.
TEST(Binary, UsageTextBytes) {
  const std::string expected =
      "Harkwell \xE2\x80\x94 Quillet system-audio + mic capture for Linux (PipeWire).\n\n"
      "Usage:\n  Harkwell\n"
      "  Harkwell --target-pid <pid>\n  Harkwell --target-bundle <bundle.id>\n"
      "  Harkwell --list-processes\n  Harkwell --version\n\n"
      "Options: --timeline     both streams on one clock from the start; every stretch a source\n"
      "                        could not deliver is filled with silence and said (\"gap\").\n"
      "         --echo-cancel  the microphone without what the speakers play (echo\n"
      "                        cancellation against everything the default output plays).\n\n"
      "Capture: runs until stdin is closed or SIGTERM, SIGINT or SIGHUP arrives; exit status 0.\n"
      "Output: length-prefixed binary frames on stdout. See man Harkwell.\n"
      "Logs:   human-readable lines on stderr.\n";
  const ProgramRun run = runProgram({"--help"});
  EXPECT_EQ(run.out, expected);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
}

// Which output a run must show.
enum class Mode { help, version, listing, capture };

// The cases fix the precedence: help beats every other option, version beats listing, and listing
// beats capture. An option that takes a value consumes the next argument even when it looks like a
// flag, so "--target-pid --version" captures. Unknown arguments never change the exit status.
TEST(Binary, CommandLineTable) {
  struct Case {
    std::vector<std::string> argv;
    Mode mode;
    std::string unknownLines;  // the error lines parsing writes, in order
    // True only when parsing kept a target. That means a pid within 32-bit range with an optional
    // sign and leading zeros, an earlier valid pid that a later bad value did not replace, or any
    // bundle value, even an empty one.
    bool targetingLine;        // capture mode only
  };
  const std::vector<Case> cases = {
      {{"-h"}, Mode::help, "", false},
      {{"--bogus", "-h"}, Mode::help, unknown("--bogus"), false},
      {{"-h", "--list-processes"}, Mode::help, "", false},
      {{"--list-processes", "--help"}, Mode::help, "", false},
      {{"-h", "--target-pid", "5"}, Mode::help, "", false},
      {{"--version"}, Mode::version, "", false},
      {{"--version", "--help"}, Mode::help, "", false},
      {{"--version", "--list-processes", "--bogus"}, Mode::version, unknown("--bogus"), false},
      {{"--target-pid", "--version"}, Mode::capture, "", false},
      {{"--list-processes"}, Mode::listing, "", false},
      {{"--list-processes", "--target-pid", "5"}, Mode::listing, "", false},
      {{"--target-bundle", "x", "--list-processes", "--bogus"},
       Mode::listing,
       unknown("--bogus"),
       false},
      {{}, Mode::capture, "", false},
      {{"--timeline"}, Mode::capture, "", false},
      {{"--timeline", "--help"}, Mode::help, "", false},
      {{"--timeline=1"}, Mode::capture, unknown("--timeline=1"), false},
      {{"--target-pid"}, Mode::capture, "", false},
      {{"--target-pid", "abc"}, Mode::capture, "", false},
      {{"--target-pid", "12x"}, Mode::capture, "", false},
      {{"--target-pid", " 5"}, Mode::capture, "", false},
      {{"--target-pid", "2147483648"}, Mode::capture, "", false},
      {{"--target-pid", "-2147483648"}, Mode::capture, "", true},
      {{"--target-pid", "+42"}, Mode::capture, "", true},
      {{"--target-pid", "007"}, Mode::capture, "", true},
      {{"--target-pid", "12", "--target-pid", "x"}, Mode::capture, "", true},
      {{"--target-pid", "--list-processes"}, Mode::capture, "", false},
      {{"--target-pid", "--list-processes", "--target-bundle"}, Mode::capture, "", false},
      {{"--target-bundle", ""}, Mode::capture, "", true},
      {{"--target-bundle", "us.zoom.xos"}, Mode::capture, "", true},
      {{"--target-pid=5", "-H", "--HELP", "-help"},
       Mode::capture,
       unknown("--target-pid=5") + unknown("-H") + unknown("--HELP") + unknown("-help"),
       false},
      {{"-V", "--Version", "--version=1"},
       Mode::capture,
       unknown("-V") + unknown("--Version") + unknown("--version=1"),
       false},
      {{"--bogus", "--target-pid", "1"}, Mode::capture, unknown("--bogus"), true},
  };
  // Every case starts the program afresh, so a case that hangs costs up to the watchdog's minute.
  for (const Case& c : cases) {
    std::string context = "args:";
    for (const auto& a : c.argv) context += " [" + a + "]";
    context += "\n";
    const ProgramRun run = runProgram(c.argv);
    // Every mode exits with status 0, including runs that had unknown arguments.
    EXPECT_EQ(run.status, 0) << context;
    switch (c.mode) {
      case Mode::help:
        EXPECT_EQ(run.out, kUsage) << context;
        EXPECT_EQ(run.err, c.unknownLines) << context;
        break;
      case Mode::version:
        EXPECT_EQ(run.out, "Harkwell " + std::string(HARKWELL_VERSION) + "\n") << context;
        EXPECT_EQ(run.err, c.unknownLines) << context;
        break;
      case Mode::listing:
        expectListing(run.out, context);
        EXPECT_EQ(run.err, c.unknownLines) << context;
        break;
      case Mode::capture: {
        // Start-up's own lines follow; the entry point's come first.
        const std::string head = c.unknownLines + (c.targetingLine ? kTargeting : "");
        EXPECT_TRUE(run.err.starts_with(head)) << context << "stderr:\n" << run.err;
        if (!c.targetingLine) {
          EXPECT_EQ(run.err.find("targeting args ignored"), std::string::npos) << context;
        }
        // Capture mode writes neither the listing nor the usage text to standard output.
        EXPECT_EQ(run.out.find("PID\tBUNDLE\tNAME"), std::string::npos) << context;
        EXPECT_EQ(run.out.find(kNoneRunning), std::string::npos) << context;
        EXPECT_EQ(run.out.find("Usage:"), std::string::npos) << context;
        break;
      }
    }
  }
}

}  // namespace
}  // namespace harkwell
