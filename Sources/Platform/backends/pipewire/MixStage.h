// SPDX-License-Identifier: MIT
// A private mixing stage in front of the tap. PipeWire mixes at most 128 links into one input
// port, so a tap that took every playback stream straight into its own two ports would fail
// (and break its mixer) past 128 streams. A stage is a filter node of this process with two
// inputs (FL, FR), whose port mixers sum what is linked to them, and two outputs that hand the
// sums on; each stage is linked to the tap once a side. It has no media class: no session
// manager links it or lists it among the devices. It joins the tap's node group, so it runs
// in the tap's cycle, before it.
//
// Made and destroyed on the loop thread; process() runs on PipeWire's real-time thread and
// only copies.
#pragma once

#include <cstdint>
#include <string>

#include "Platform/backends/pipewire/PwApi.h"

namespace platform::pw {

class MixStage {
 public:
  // The node is called `name` in the graph.
  MixStage(pw_core* core, const std::string& name, const std::string& group);
  ~MixStage();
  MixStage(const MixStage&) = delete;
  MixStage& operator=(const MixStage&) = delete;

  bool ok() const { return filter_ != nullptr; }

 private:
  static void onProcess(void* data, spa_io_position* position);
  static const pw_filter_events kEvents;

  pw_filter* filter_ = nullptr;
  spa_hook listener_{};
  void* inputs_[2] = {nullptr, nullptr};   // FL, FR
  void* outputs_[2] = {nullptr, nullptr};  // FL, FR
};

}  // namespace platform::pw
