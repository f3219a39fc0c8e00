// SPDX-License-Identifier: MIT
#include "Platform/apps/ProcFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace platform::procfs {

namespace {

bool isDigits(const char* s) {
  // An empty string is not a number.
  if (*s == '\0') return false;
  for (; *s != '\0'; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}

std::optional<pid_t> parsePid(const std::string& text) {
  // Nine digits at most, so the value, at most 999999999, fits pid_t without overflow; signs,
  // spaces or longer text give none.
  if (text.empty() || text.size() > 9 || !isDigits(text.c_str())) return std::nullopt;
  return static_cast<pid_t>(std::strtol(text.c_str(), nullptr, 10));
}

}  // namespace

std::optional<std::string> readSmallFile(const std::string& path, std::size_t limit) {
  // Non-blocking, so that opening a FIFO returns at once; it is refused just below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // Files under /proc report a size of 0, so this check passes for them and the limit is enforced
  // again while reading; a read error or a total above limit gives none, never a cut-short string.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<unsigned long long>(st.st_size) > limit) {
    ::close(fd);
    return std::nullopt;
  }
  std::string data;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || data.size() + static_cast<std::size_t>(n) > limit) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

std::optional<pid_t> parentFromStat(const std::string& stat) {
  // The comm in parentheses may itself hold spaces and ')', so the last ')' ends it; e.g. "42 (a)
  // b) S 7 ..." gives parent 7.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // ") S 1234 ..."
  std::size_t i = close + 1;
  while (i < stat.size() && stat[i] == ' ') ++i;
  while (i < stat.size() && stat[i] != ' ') ++i;  // the state
  while (i < stat.size() && stat[i] == ' ') ++i;
  std::size_t end = i;
  while (end < stat.size() && stat[end] >= '0' && stat[end] <= '9') ++end;
  // The parent field must be digits up to a space or newline; anything else makes the line
  // malformed.
  if (end == i || (end < stat.size() && stat[end] != ' ' && stat[end] != '\n')) return std::nullopt;
  return parsePid(stat.substr(i, end - i));
}

// Field 22 is the process start time in clock ticks since boot; digits are accumulated with no
// overflow check.
std::optional<std::uint64_t> startTimeFromStat(const std::string& stat) {
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Fields from the state (3) on follow the comm; the start time is field 22.
  std::size_t i = close + 1;
  for (int field = 3; field <= 22; ++field) {
    while (i < stat.size() && stat[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < stat.size() && stat[i] != ' ' && stat[i] != '\n') ++i;
    if (start == i) return std::nullopt;
    if (field == 22) {
      std::uint64_t value = 0;
      for (std::size_t k = start; k < i; ++k) {
        if (stat[k] < '0' || stat[k] > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(stat[k] - '0');
      }
      return value;
    }
  }
  return std::nullopt;
}

std::optional<ProcessInfo> readProcess(const std::string& procRoot, pid_t pid) {
  // Only a missing or malformed stat gives none; the other files are optional and leave their
  // fields empty.
  if (pid <= 0) return std::nullopt;
  const std::string base = procRoot + "/" + std::to_string(pid) + "/";
  const auto stat = readSmallFile(base + "stat");
  if (!stat) return std::nullopt;
  const auto parent = parentFromStat(*stat);
  if (!parent) return std::nullopt;
  ProcessInfo p;
  p.pid = pid;
  p.parent = *parent;
  if (auto comm = readSmallFile(base + "comm")) {
    p.comm = std::move(*comm);
    if (!p.comm.empty() && p.comm.back() == '\n') p.comm.pop_back();
  }
  char target[PATH_MAX];
  // readlink does not terminate the buffer, so only n bytes are used; for another user's process
  // it usually fails, leaving executable empty.
  const ssize_t n = ::readlink((base + "exe").c_str(), target, sizeof target - 1);
  if (n > 0) {
    std::string exe(target, static_cast<std::size_t>(n));
    // A replaced executable reads "/usr/bin/foo (deleted)".
    if (exe.ends_with(" (deleted)")) exe.resize(exe.size() - 10);
    p.executable = exe.substr(exe.rfind('/') + 1);
  }
  if (auto cmdline = readSmallFile(base + "cmdline")) {
    // cmdline separates arguments with NULs and ends with one; that last NUL ends the loop without
    // adding an empty argument, while empty arguments inside are kept: "sh\0-c\0x\0" gives {"sh",
    // "-c", "x"}.
    std::size_t start = 0;
    while (start < cmdline->size()) {
      std::size_t end = cmdline->find('\0', start);
      if (end == std::string::npos) end = cmdline->size();
      p.argv.push_back(cmdline->substr(start, end - start));
      start = end + 1;
    }
  }
  if (auto cgroup = readSmallFile(base + "cgroup")) p.cgroup = std::move(*cgroup);
  if (auto status = readSmallFile(base + "status")) {
    // The leading newline makes the match start a line; 7 is the length of "\nNSpid:".
    const auto at = status->find("\nNSpid:");
    if (at != std::string::npos) {
      std::size_t i = at + 7;
      const std::size_t eol = std::min(status->find('\n', i), status->size());
      while (i < eol) {
        while (i < eol && ((*status)[i] == ' ' || (*status)[i] == '\t')) ++i;
        std::size_t end = i;
        while (end < eol && (*status)[end] >= '0' && (*status)[end] <= '9') ++end;
        if (end == i) break;
        if (auto v = parsePid(status->substr(i, end - i))) p.namespacePids.push_back(*v);
        i = end;
      }
    }
  }
  // Without an NSpid line the process is taken to live in one namespace under its own id.
  if (p.namespacePids.empty()) p.namespacePids.push_back(pid);
  return p;
}

std::vector<pid_t> listProcesses(const std::string& procRoot) {
  std::vector<pid_t> pids;
  DIR* dir = ::opendir(procRoot.c_str());
  if (dir == nullptr) return pids;
  while (const dirent* entry = ::readdir(dir)) {
    // Non-numeric entries such as "self" are skipped.
    if (auto pid = parsePid(entry->d_name)) pids.push_back(*pid);
  }
  ::closedir(dir);
  return pids;
}

bool processExists(pid_t pid) {
  if (pid <= 0) return false;
  // EPERM means the process exists but signals to it are not permitted.
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

std::optional<std::string> descriptorShortage() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return std::nullopt;
  const auto allowed = static_cast<std::size_t>(limit.rlim_cur);
  std::size_t open = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) {
    if (errno != EMFILE && errno != ENFILE) return std::nullopt;
    // Failing for lack of descriptors means the limit is already reached.
    open = allowed;  // not even one to look with
  } else {
    while (const dirent* entry = ::readdir(dir))
      if (entry->d_name[0] != '.') ++open;
    ::closedir(dir);
    // The count includes the descriptor opendir used to read the folder.
    open = open > 0 ? open - 1 : 0;  // the one that reads the folder
  }
  // Eight descriptors of slack: with a limit of 1024 and 1016 open, 1016 + 8 = 1024 is not below
  // 1024, so a message comes back; with 1015 open there is none.
  if (open + 8 < allowed) return std::nullopt;
  return "this process has " + std::to_string(open) + " of its " + std::to_string(allowed) +
         " file descriptors open";
}

}  // namespace platform::procfs
