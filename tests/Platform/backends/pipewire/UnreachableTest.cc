// SPDX-License-Identifier: MIT
// The line that says why PipeWire cannot be reached.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "Platform/backends/pipewire/Unreachable.h"

namespace platform::pw {
namespace {

struct Case {
  std::string name;
  std::map<std::string, std::string> env;  // "$DIR" stands for a fresh folder
  std::string file;                        // made in $DIR: "socket", "plain" or none
  std::string expected;                    // with $DIR
};

class UnreachableTest : public testing::TestWithParam<Case> {};

// Replaces every "$DIR" (4 characters) by searching from the start each time. For example,
// "$DIR/pw" with dir "/tmp/hkw-unreachable-ab12cd" becomes "/tmp/hkw-unreachable-ab12cd/pw".
std::string expand(std::string text, const std::string& dir) {
  for (std::size_t at; (at = text.find("$DIR")) != std::string::npos;) text.replace(at, 4, dir);
  return text;
}

TEST_P(UnreachableTest, NamesTheCauseItSaw) {
  const Case& c = GetParam();
  // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array and not a string
  // literal.
  char pattern[] = "/tmp/hkw-unreachable-XXXXXX";
  const std::string dir = ::mkdtemp(pattern);
  // The socket is bound but never listened on, then closed. Its file stays at $DIR/pipewire-0, but
  // nothing accepts connections there, which is what SocketLeftBehind expects.
  if (c.file == "socket") {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = dir + "/pipewire-0";
    // The copy includes the terminating NUL. The path is short enough to fit in sun_path.
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);  // nobody listens: a socket left behind
  } else if (c.file == "plain") {
    // A regular file at the socket's name: the path exists but is not a socket (RemoteByPath).
    std::ofstream(dir + "/pipewire-0") << "x";
  }
  // Every case passes the same error code (EHOSTDOWN), so the message depends only on the
  // variables and the file found.
  const auto reason =
      unreachableReason(EHOSTDOWN, [&](const char* name) -> std::optional<std::string> {
        auto it = c.env.find(name);
        // An unset variable becomes nullopt. EmptyRuntimeFolderVariable sets XDG_RUNTIME_DIR to ""
        // and still expects the same message as NoRuntimeFolder.
        if (it == c.env.end()) return std::nullopt;
        return expand(it->second, dir);
      });
  EXPECT_EQ(reason, expand(c.expected, dir));
  // Removes the folder with any socket or file made in it.
  std::filesystem::remove_all(dir);
}

// PipeWireRuntimeDirComesFirst has a socket in $DIR, yet the reason names $DIR/pw, so
// PIPEWIRE_RUNTIME_DIR wins over XDG_RUNTIME_DIR. A bare PIPEWIRE_REMOTE name is joined to the
// runtime folder; an absolute one is used as it stands.
INSTANTIATE_TEST_SUITE_P(
    Causes, UnreachableTest,
    testing::Values(
        Case{"NoRuntimeFolder",
             {},
             "",
             "PipeWire cannot be reached: XDG_RUNTIME_DIR is not set (nor PIPEWIRE_RUNTIME_DIR), "
             "so there is no folder to find its socket in"},
        Case{"EmptyRuntimeFolderVariable",
             {{"XDG_RUNTIME_DIR", ""}},
             "",
             "PipeWire cannot be reached: XDG_RUNTIME_DIR is not set (nor PIPEWIRE_RUNTIME_DIR), "
             "so there is no folder to find its socket in"},
        Case{"NoSocket",
             {{"XDG_RUNTIME_DIR", "$DIR"}},
             "",
             "PipeWire cannot be reached: no socket at $DIR/pipewire-0 (is PipeWire running for "
             "this user?)"},
        Case{"PipeWireRuntimeDirComesFirst",
             {{"PIPEWIRE_RUNTIME_DIR", "$DIR/pw"}, {"XDG_RUNTIME_DIR", "$DIR"}},
             "socket",
             "PipeWire cannot be reached: no socket at $DIR/pw/pipewire-0 (is PipeWire running "
             "for this user?)"},
        Case{"RemoteByName",
             {{"XDG_RUNTIME_DIR", "$DIR"}, {"PIPEWIRE_REMOTE", "other"}},
             "",
             "PipeWire cannot be reached: no socket at $DIR/other (is PipeWire running for this "
             "user?)"},
        Case{"RemoteByPath",
             {{"PIPEWIRE_REMOTE", "$DIR/pipewire-0"}},
             "plain",
             "PipeWire cannot be reached: $DIR/pipewire-0 is not a socket"},
        Case{"SocketLeftBehind",
             {{"XDG_RUNTIME_DIR", "$DIR"}},
             "socket",
             "PipeWire cannot be reached: nobody answers at $DIR/pipewire-0 (a server that ended "
             "left its socket behind)"}),
    [](const testing::TestParamInfo<Case>& p) { return p.param.name; });

// A desktop where PulseAudio itself serves the devices is named as such; PipeWire's own
// pulse server, other users' daemons and stray files are not.
TEST(PulseAudioDaemonTest, FindsThisUsersPulseAudioOnly) {
  // The folder name includes this process's pid, so runs at the same time do not share it.
  // Removing it first clears anything left by an earlier run.
  const auto proc =
      std::filesystem::temp_directory_path() / ("hkw-proc-" + std::to_string(::getpid()));
  std::filesystem::remove_all(proc);
  // Builds a fake process table: a folder per pid holding a comm file that ends in a newline.
  const auto process = [&](const std::string& pid, const std::string& comm) {
    std::filesystem::create_directories(proc / pid);
    std::ofstream(proc / pid / "comm") << comm << "\n";
  };
  process("12", "pipewire-pulse");
  process("13", "pipewire");
  process("self", "pulseaudio");
  // pipewire-pulse, pipewire, and a non-numeric "self" entry named pulseaudio all give nullopt.
  EXPECT_EQ(pulseAudioDaemon(proc.string()), std::nullopt);
  process("4242", "pulseaudio");
  EXPECT_EQ(pulseAudioDaemon(proc.string()), 4242);
  // Owned by uid 12345, the same entry no longer counts, so only the current user's daemon is
  // reported.
  if (::getuid() == 0) {  // only root can hand the folder to another user
    ASSERT_EQ(::chown((proc / "4242").c_str(), 12345, 12345), 0);
    EXPECT_EQ(pulseAudioDaemon(proc.string()), std::nullopt);
  }
  // A process table folder that does not exist gives nullopt rather than failing.
  EXPECT_EQ(pulseAudioDaemon((proc / "missing").string()), std::nullopt);
  EXPECT_EQ(pulseAudioNotSupported(4242),
            "PulseAudio (pid 4242) serves this desktop without PipeWire: PulseAudio without "
            "PipeWire is not supported");
  std::filesystem::remove_all(proc);
}

}  // namespace
}  // namespace platform::pw
