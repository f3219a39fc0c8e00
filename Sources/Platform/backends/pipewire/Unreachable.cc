// SPDX-License-Identifier: MIT
#include "Platform/backends/pipewire/Unreachable.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

namespace platform::pw {

// Resolves the socket as libpipewire does: a blank or unset PIPEWIRE_REMOTE becomes "pipewire-0",
// an absolute name is used as it stands, and any other name is joined to the first of the three
// folders that is set and not empty. For example, with PIPEWIRE_REMOTE unset and only
// XDG_RUNTIME_DIR=/run/user/1000 set, the result is "/run/user/1000/pipewire-0".
std::optional<std::string> socketPath(
    const std::function<std::optional<std::string>(const char*)>& env) {
  // Where libpipewire looks: PIPEWIRE_REMOTE (a name, or an absolute path) in the first of
  // PIPEWIRE_RUNTIME_DIR, XDG_RUNTIME_DIR and USERPROFILE that is set; "pipewire-0" by default.
  std::string name = env("PIPEWIRE_REMOTE").value_or("");
  if (name.empty()) name = "pipewire-0";
  if (name.front() == '/') return name;
  for (const char* v : {"PIPEWIRE_RUNTIME_DIR", "XDG_RUNTIME_DIR", "USERPROFILE"}) {
    const std::optional<std::string> dir = env(v);
    // A variable that is set but empty is skipped, so the search goes on to the next folder.
    if (dir && !dir->empty()) return *dir + "/" + name;
  }
  return std::nullopt;
}

// With no runtime folder known, the message names "its socket" in place of a path.
std::string noAnswerReason(int timeoutMs,
                           const std::function<std::optional<std::string>(const char*)>& env) {
  const auto path = socketPath(env);
  return "PipeWire cannot be reached: the server at " + path.value_or("its socket") +
         " did not answer within " + std::to_string(timeoutMs) +
         " ms (not a PipeWire server, or a stuck one)";
}

std::string unreachableReason(int error,
                              const std::function<std::optional<std::string>(const char*)>& env) {
  const auto found = socketPath(env);
  if (!found)
    return "PipeWire cannot be reached: XDG_RUNTIME_DIR is not set (nor "
           "PIPEWIRE_RUNTIME_DIR), so there is no folder to find its socket in";
  const std::string& path = *found;
  // The client library reports every failure alike (EHOSTDOWN), so the socket is looked at
  // here.
  struct stat st {};
  // The causes are checked from the outside in: the path cannot be reached, then the file there is
  // not a socket, then it cannot be opened, and last the socket is present but nobody serves it.
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == EACCES)
      return "PipeWire cannot be reached: permission denied on the way to " + path;
    return "PipeWire cannot be reached: no socket at " + path +
           " (is PipeWire running for this user?)";
  }
  if (!S_ISSOCK(st.st_mode)) return "PipeWire cannot be reached: " + path + " is not a socket";
  // Either the socket's own read and write permission or an access errno from the failed
  // connection counts as denied access.
  if (::access(path.c_str(), R_OK | W_OK) != 0 || error == EACCES || error == EPERM)
    return "PipeWire cannot be reached: permission denied on " + path;
  return "PipeWire cannot be reached: nobody answers at " + path +
         " (a server that ended left its socket behind)";
}

// Scans the numeric (process id) entries of `procRoot` that belong to this user and returns the
// first whose first line of "comm" is exactly "pulseaudio". If the folder cannot be opened, `ec`
// makes the iteration empty, so the result is none rather than an exception.
std::optional<int> pulseAudioDaemon(const std::string& procRoot) {
  std::error_code ec;
  const uid_t self = ::getuid();
  for (const auto& entry : std::filesystem::directory_iterator(procRoot, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) != 0 || st.st_uid != self) continue;
    std::ifstream comm(entry.path() / "comm");
    std::string command;
    if (std::getline(comm, command) && command == "pulseaudio") return std::stoi(name);
  }
  return std::nullopt;
}

std::string pulseAudioNotSupported(int pid) {
  return "PulseAudio (pid " + std::to_string(pid) +
         ") serves this desktop without PipeWire: PulseAudio without PipeWire is not supported";
}

}  // namespace platform::pw
