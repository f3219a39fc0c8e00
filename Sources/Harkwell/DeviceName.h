// SPDX-License-Identifier: MIT
// The name a user knows a default device by, for the timeline's "device" messages.
#pragma once

#include <optional>
#include <string>

#include "Platform/coreaudio/CoreAudio.h"

namespace harkwell {

// The name of the default device that `selector` reads (kAudioHardwarePropertyDefaultOutputDevice
// or kAudioHardwarePropertyDefaultInputDevice); none when there is no such device or it has no
// name.
std::optional<std::string> defaultDeviceName(platform::AudioObjectPropertySelector selector);

}  // namespace harkwell
