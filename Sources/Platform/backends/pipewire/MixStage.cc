// SPDX-License-Identifier: MIT
#include "Platform/backends/pipewire/MixStage.h"

#include <pipewire/filter.h>

#include <cstring>

#include "Platform/backends/pipewire/StreamFormat.h"

namespace platform::pw {

// Builds a filter node that passes two mono float channels straight through. The constructor sets
// the node's properties, adds one input and one output DSP port per side, and connects the filter
// with real-time processing. On any failure filter_ stays null, so ok() reports false and the
// destructor does nothing. onProcess is registered through the event table here and copies each
// side's input buffer to the matching output on every cycle. The destructor removes the listener
// before destroying the filter.
const pw_filter_events MixStage::kEvents = {
    .version = PW_VERSION_FILTER_EVENTS,
    .process = &MixStage::onProcess,
};

MixStage::MixStage(pw_core* core, const std::string& name, const std::string& group) {
  pw_properties* props = pw_properties_new(nullptr, nullptr);
  setCommonStreamProperties(props);
  pw_properties_set(props, PW_KEY_MEDIA_CATEGORY, "Filter");
  pw_properties_set(props, PW_KEY_MEDIA_ROLE, "DSP");
  pw_properties_set(props, PW_KEY_NODE_NAME, name.c_str());
  pw_properties_set(props, PW_KEY_NODE_DESCRIPTION, "Harkwell mix stage");
  pw_properties_set(props, PW_KEY_NODE_GROUP, group.c_str());
  // With autoconnect off, the node gets only the links made for it explicitly. Always-process
  // keeps it scheduled in its group's cycles.
  pw_properties_set(props, PW_KEY_NODE_AUTOCONNECT, "false");
  pw_properties_set(props, PW_KEY_NODE_ALWAYS_PROCESS, "true");
  pw_properties_set(props, "harkwell.role", "mix");
  filter_ = pw_filter_new(core, name.c_str(), props);
  if (filter_ == nullptr) return;
  pw_filter_add_listener(filter_, &listener_, &kEvents, this);
  const char* const channels[2] = {"FL", "FR"};
  for (int side = 0; side < 2; ++side) {
    // Input and output are added in the same order for each side, so inputs_[0] and outputs_[0]
    // are FL and index 1 is FR.
    for (const bool input : {true, false}) {
      const std::string port = std::string(input ? "input_" : "output_") + channels[side];
      void* data = pw_filter_add_port(
          filter_, input ? PW_DIRECTION_INPUT : PW_DIRECTION_OUTPUT,
          PW_FILTER_PORT_FLAG_MAP_BUFFERS, 0,
          pw_properties_new(PW_KEY_FORMAT_DSP, "32 bit float mono audio", PW_KEY_PORT_NAME,
                            port.c_str(), PW_KEY_AUDIO_CHANNEL, channels[side], nullptr),
          nullptr, 0);
      (input ? inputs_ : outputs_)[side] = data;
    }
  }
  // On a failed connect, the listener is removed before the filter is destroyed. filter_ is reset
  // so ok() reports false and the destructor skips it.
  if (pw_filter_connect(filter_, PW_FILTER_FLAG_RT_PROCESS, nullptr, 0) < 0) {
    spa_hook_remove(&listener_);
    pw_filter_destroy(filter_);
    filter_ = nullptr;
  }
}

MixStage::~MixStage() {
  if (filter_ == nullptr) return;
  spa_hook_remove(&listener_);
  pw_filter_destroy(filter_);
}

void MixStage::onProcess(void* data, spa_io_position* position) {
  auto* self = static_cast<MixStage*>(data);
  if (position == nullptr) return;
  // The cycle's length in frames: a quantum of 1024 gives 1024 floats per port buffer.
  const auto frames = static_cast<std::uint32_t>(position->clock.duration);
  for (int side = 0; side < 2; ++side) {
    // An output side with no buffer this cycle is skipped entirely.
    auto* out = static_cast<float*>(pw_filter_get_dsp_buffer(self->outputs_[side], frames));
    if (out == nullptr) continue;
    const auto* in =
        static_cast<const float*>(pw_filter_get_dsp_buffer(self->inputs_[side], frames));
    // An input with no buffer, such as one with nothing linked to it, produces silence rather than
    // leaving old samples in the output.
    if (in != nullptr)
      std::memcpy(out, in, frames * sizeof(float));
    else
      std::memset(out, 0, frames * sizeof(float));
  }
}

}  // namespace platform::pw
