// SPDX-License-Identifier: MIT
#include "DeviceName.h"

namespace harkwell {

using namespace platform;

// Two reads: the system object gives the id of the default device for `selector`, then that device
// gives its name.
std::optional<std::string> defaultDeviceName(AudioObjectPropertySelector selector) {
  const AudioObjectPropertyAddress deviceWhere{selector, kAudioObjectPropertyScopeGlobal,
                                               kAudioObjectPropertyElementMain};
  AudioObjectID device = 0;
  std::uint32_t size = sizeof(device);
  if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &deviceWhere, 0, nullptr, &size,
                                 &device) != noErr ||
      device == 0)
    return std::nullopt;
  const AudioObjectPropertyAddress nameWhere{
      kAudioObjectPropertyName, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
  CFStringRef name = nullptr;
  size = sizeof(name);
  // A failed read, a zero device id, a null name or an empty one each give none.
  if (AudioObjectGetPropertyData(device, &nameWhere, 0, nullptr, &size, &name) != noErr ||
      name == nullptr || name->empty())
    return std::nullopt;
  return *name;
}

}  // namespace harkwell
