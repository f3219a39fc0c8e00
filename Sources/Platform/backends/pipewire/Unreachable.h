// SPDX-License-Identifier: MIT
// Why the PipeWire server cannot be reached, in one line for the log: the environment names
// no runtime folder, no socket is where the client looked, access to it is denied, or nobody
// answers on it.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace platform::pw {

// `error` is the errno of the failed connection; `env` reads the environment.
std::string unreachableReason(int error,
                              const std::function<std::optional<std::string>(const char*)>& env);

// Where libpipewire looks for the server's socket; none when no runtime folder is set.
std::optional<std::string> socketPath(
    const std::function<std::optional<std::string>(const char*)>& env);

// Why a server that took the connection is no use: it did not answer within `timeoutMs`.
std::string noAnswerReason(int timeoutMs,
                           const std::function<std::optional<std::string>(const char*)>& env);

// The PID of a PulseAudio daemon of this user (the process "pulseaudio", not PipeWire's own
// pulse server "pipewire-pulse") in the process folder `procRoot`, when one runs.
std::optional<int> pulseAudioDaemon(const std::string& procRoot);

// What a host is told on such a desktop.
std::string pulseAudioNotSupported(int pid);

}  // namespace platform::pw
