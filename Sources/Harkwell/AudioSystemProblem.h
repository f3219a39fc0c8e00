// SPDX-License-Identifier: MIT
// A start error that says why the audio system could not serve the program, when the
// backend knows: a host tells "no microphone" from "no audio server" by the message alone.
#pragma once

#include <string>

namespace harkwell {

// `text`, then " — " and the backend's audioSystemProblem() when it has one.
std::string withAudioSystemProblem(std::string text);

}  // namespace harkwell
