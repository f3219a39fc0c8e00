// SPDX-License-Identifier: MIT
#include "Platform/backends/unavailable/UnavailableBackend.h"

#include "HarkwellCore/NeverDestroyed.h"

namespace platform {

namespace {

UnavailableBackend& unavailable() {
  // Capture threads may reach it until exit.
  static harkwell::NeverDestroyed<UnavailableBackend> backend;
  return *backend;
}

}  // namespace

AudioBackend& noAudioSystem() {
  return unavailable();
}

void setNoAudioSystemReason(std::string why) {
  unavailable().setReason(std::move(why));
}

}  // namespace platform
