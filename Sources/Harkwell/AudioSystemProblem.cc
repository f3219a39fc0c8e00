// SPDX-License-Identifier: MIT
#include "AudioSystemProblem.h"

#include "Platform/AudioBackend.h"

namespace harkwell {

std::string withAudioSystemProblem(std::string text) {
  // Without a reported problem the text comes back unchanged; otherwise the problem follows an em
  // dash.
  if (auto problem = platform::audioBackend().audioSystemProblem()) text += " \u2014 " + *problem;
  return text;
}

}  // namespace harkwell
