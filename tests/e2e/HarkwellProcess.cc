// SPDX-License-Identifier: MIT
#include "HarkwellProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "HarkwellCore/FrameReader.h"

namespace harkwell::test {

// For Launch::direct the child execs the binary itself. For shell and pidNamespace it execs a
// launcher that runs the binary. For helper and orphan the child forks again and sends the
// grandchild's PID back through `report`. If any pipe cannot be made, it returns with pid_ at -1
// and no reader threads.
HarkwellProcess::HarkwellProcess(const std::vector<std::string>& environment, Launch launch,
                                 unsigned fileLimit, const std::vector<std::string>& arguments)
    : launch_(launch) {
  // The program's argument vector, and the same behind a launcher's own words.
  std::vector<char*> argv{const_cast<char*>(HARKWELL_BINARY)};
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Puts a launcher's words in front of argv, whose trailing nullptr then ends the whole vector;
  // for shell the binary lands in $0 and the arguments in "$@".
  auto behind = [&](std::vector<const char*> words) {
    std::vector<char*> all;
    for (const char* w : words) all.push_back(const_cast<char*>(w));
    all.insert(all.end(), argv.begin(), argv.end());
    return all;
  };
  int in[2];
  int out[2];
  int err[2];
  int report[2];  // the program's PID, from a helper or the exiting parent of an orphan
  // O_CLOEXEC closes every pipe end at exec, so the program keeps only the three descriptors that
  // dup2 made, as dup2 does not copy the flag.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 ||
      ::pipe2(report, O_CLOEXEC) != 0)
    return;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    // putenv keeps the pointer it is given; the strings stay valid in the child's copy of memory
    // until exec replaces it.
    for (const std::string& setting : environment) ::putenv(const_cast<char*>(setting.c_str()));
    if (fileLimit != 0) {
      // Soft and hard limits are set alike, e.g. fileLimit 64 gives {64, 64}.
      const rlimit limit{fileLimit, fileLimit};
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (launch == Launch::shell) {
      // dash does not exec the last command of a command string: it stays the parent.
      ::execv("/bin/sh", behind({"sh", "-c", "\"$0\" \"$@\""}).data());
      ::_exit(127);
    }
    if (launch == Launch::pidNamespace) {
      ::execvp("unshare", behind({"unshare", "--pid", "--fork"}).data());
      ::_exit(127);
    }
    if (launch == Launch::helper || launch == Launch::orphan) {
      // The helper does not exec: it must not keep this process's ends of the pipes open.
      ::close(in[1]);
      ::close(out[0]);
      ::close(err[0]);
      ::close(report[0]);
      const pid_t program = ::fork();
      if (program == 0) {
        ::execv(HARKWELL_BINARY, argv.data());
        ::_exit(127);
      }
      (void)!::write(report[1], &program, sizeof program);
      // The helper waits so that the program stays its child; for orphan it exits at once and the
      // program is re-parented.
      if (launch == Launch::helper) ::waitpid(program, nullptr, 0);
      ::_exit(0);
    }
    ::execv(HARKWELL_BINARY, argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  ::close(report[1]);
  // The read blocks until the intermediate process has written the program's PID; for orphan, that
  // process is then reaped here.
  if (launch == Launch::helper || launch == Launch::orphan) {
    (void)!::read(report[0], &program_, sizeof program_);
    if (launch == Launch::orphan) ::waitpid(pid_, nullptr, 0);
  }
  ::close(report[0]);
  // The program sees end of input only when closeStdin closes this end.
  stdin_ = in[1];
  out_ = std::thread(&HarkwellProcess::readStdout, this, out[0]);
  err_ = std::thread(&HarkwellProcess::readStderr, this, err[0]);
}

pid_t HarkwellProcess::pid() const {
  if (launch_ == Launch::direct) return pid_;
  // helper and orphan use the PID reported through the pipe.
  if (launch_ != Launch::shell && launch_ != Launch::pidNamespace) return program_;
  // The shell's (or unshare's) one child.
  std::ifstream children("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) +
                         "/children");
  pid_t child = -1;
  // Only the first PID in the children file is taken; -1 when the launcher has not forked yet or
  // the file cannot be read.
  return (children >> child) ? child : -1;
}

HarkwellProcess::~HarkwellProcess() {
  // A paused stdout reader would never reach end of file, so reading is resumed before waiting for
  // it.
  reading_.store(true);
  if (launch_ != Launch::direct) {
    // Not this process's child: end it the way a host does, and make sure it is gone.
    const pid_t program = pid();
    closeStdin();
    // Output ends once every holder of the write end of stdout has exited.
    waitUntil(5, [&] { return outputEnded_.load(); });
    if (!outputEnded_.load() && program > 0) ::kill(program, SIGKILL);
    // For orphan, pid_ was already reaped in the constructor.
    if (launch_ != Launch::orphan) ::waitpid(pid_, nullptr, 0);
    // WNOHANG reaps the program only if it has exited and this process has become its parent.
    if (program > 0) ::waitpid(program, nullptr, WNOHANG);  // adopted by this subreaper
  } else if (!waitExit(0)) {
    ::kill(pid_, SIGKILL);
    waitExit(5);
  }
  // A second call does nothing, because stdin_ is already -1.
  closeStdin();
  if (out_.joinable()) out_.join();
  if (err_.joinable()) err_.join();
}

void HarkwellProcess::closeStdin() {
  if (stdin_ >= 0) ::close(stdin_);
  stdin_ = -1;
}

// For launches other than direct, pid_ is the shell, unshare or helper, not the program.
void HarkwellProcess::sendSignal(int signal) {
  ::kill(pid_, signal);
}

std::optional<int> HarkwellProcess::waitExit(double seconds) {
  // The status is cached because a reaped PID cannot be waited for again.
  if (status_) return status_;
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // A killed process maps to 128 plus the signal, e.g. SIGKILL (9) gives 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    // With seconds 0 there is exactly one poll.
    if (r < 0 || Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void HarkwellProcess::readStdout(int fd) {
  harkwell::FrameReader reader;
  std::array<std::uint8_t, 65536> buffer;
  for (;;) {
    // While paused, read is not called, so the pipe fills and the program's writes block.
    if (!reading_.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Every frame decoded from one read gets the same arrival time.
    const auto now = Clock::now();
    reader.feed(std::span(buffer.data(), static_cast<std::size_t>(n)));
    std::vector<Frame> decoded;
    while (auto sf = reader.next()) {
      const harkwell::DecodedFrame& frame = sf->frame;
      Frame f{frame.tag, {}, {}, now};
      if (frame.tag == harkwell::FrameTag::control) {
        f.text.assign(frame.payload.begin(), frame.payload.end());
      } else {
        // An odd payload length counts as corruption, and its last byte is dropped.
        if (frame.payload.size() % 2 != 0) corrupt_.store(true);
        f.samples.resize(frame.payload.size() / 2);
        std::memcpy(f.samples.data(), frame.payload.data(), f.samples.size() * 2);
      }
      decoded.push_back(std::move(f));
    }
    if (reader.error()) corrupt_.store(true);
    // Frames are gathered outside the lock and appended in one locked step, which wakes waiters
    // once per read.
    if (!decoded.empty()) {
      std::lock_guard lock(mutex_);
      for (auto& f : decoded) frames_.push_back(std::move(f));
      changed_.notify_all();
    }
  }
  reader.finish();
  // The error is checked again after finish, so a problem reported only at end of stream still
  // counts as corruption.
  if (reader.error()) corrupt_.store(true);
  ::close(fd);
  {
    // The flag is set under the mutex so that a waitUntil predicate, which is checked under the
    // same lock, cannot miss it between its check and its wait.
    std::lock_guard lock(mutex_);
    outputEnded_.store(true);
  }
  changed_.notify_all();
}

void HarkwellProcess::readStderr(int fd) {
  std::string pending;
  std::array<char, 4096> buffer;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    // At end of file, a last line with no newline stays in `pending` and is never recorded.
    if (n <= 0) break;
    pending.append(buffer.data(), static_cast<std::size_t>(n));
    std::size_t eol;
    while ((eol = pending.find('\n')) != std::string::npos) {
      std::lock_guard lock(mutex_);
      stderr_.push_back(pending.substr(0, eol));
      pending.erase(0, eol + 1);
      changed_.notify_all();
    }
  }
  ::close(fd);
}

std::vector<Frame> HarkwellProcess::frames() const {
  std::lock_guard lock(mutex_);
  // A copy is returned, so callers can iterate it without the lock.
  return frames_;
}

std::size_t HarkwellProcess::frameCount() const {
  std::lock_guard lock(mutex_);
  return frames_.size();
}

std::vector<std::string> HarkwellProcess::stderrLines() const {
  std::lock_guard lock(mutex_);
  return stderr_;
}

std::string HarkwellProcess::said() const {
  std::string text;
  for (const std::string& line : stderrLines()) text += "\n  " + line;
  return text;
}

bool HarkwellProcess::waitUntil(double seconds, const std::function<bool()>& done) const {
  std::unique_lock lock(mutex_);
  // The predicate is checked before any wait, so this returns true at once when it already holds.
  // `done` runs with mutex_ held: it may read frames_ and stderr_ directly, but it must not call
  // members that lock.
  return changed_.wait_for(lock, std::chrono::duration<double>(seconds), done);
}

bool HarkwellProcess::waitForStderr(const std::string& line, double seconds) const {
  // A line counts only when it matches a whole line exactly.
  return waitUntil(
      seconds, [&] { return std::find(stderr_.begin(), stderr_.end(), line) != stderr_.end(); });
}

bool HarkwellProcess::waitForReady(double seconds) const {
  return waitUntil(seconds, [&] {
    return std::any_of(frames_.begin(), frames_.end(), [](const Frame& f) {
      return f.tag == harkwell::FrameTag::control && f.text == R"({"type":"ready"})";
    });
  });
}

std::vector<std::int16_t> HarkwellProcess::samplesSince(harkwell::FrameTag tag,
                                                        Clock::time_point since) const {
  std::lock_guard lock(mutex_);
  std::vector<std::int16_t> out;
  for (const Frame& f : frames_)
    if (f.tag == tag && f.arrival >= since)
      out.insert(out.end(), f.samples.begin(), f.samples.end());
  return out;
}

}  // namespace harkwell::test
