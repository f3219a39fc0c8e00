// SPDX-License-Identifier: MIT
#include "Platform/backends/pipewire/StreamFormat.h"

#include <spa/debug/types.h>
#include <spa/param/audio/raw-types.h>

#include <algorithm>
#include <cstring>

namespace platform::pw {

const spa_pod* buildFloatFormat(std::uint8_t* buffer, std::uint32_t size,
                                const std::vector<std::uint32_t>& positions, std::uint32_t rate,
                                bool planar) {
  spa_pod_builder b{};
  spa_pod_builder_init(&b, buffer, size);
  spa_audio_info_raw info{};
  info.format = planar ? SPA_AUDIO_FORMAT_F32P : SPA_AUDIO_FORMAT_F32;
  info.rate = rate;
  info.channels = static_cast<std::uint32_t>(positions.size());
  // The copy stops at SPA_AUDIO_MAX_CHANNELS, the length of info.position, while info.channels
  // keeps the full count.
  for (std::size_t i = 0; i < positions.size() && i < SPA_AUDIO_MAX_CHANNELS; ++i)
    info.position[i] = positions[i];
  return spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &info);
}

RawFormat parseRawFormat(const spa_pod* param) {
  if (param == nullptr) return {};
  std::uint32_t mediaType = 0;
  std::uint32_t mediaSubtype = 0;
  // Each failed check returns the default {0, 0}, and callers read rate 0 as "not raw audio".
  if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0) return {};
  if (mediaType != SPA_MEDIA_TYPE_audio || mediaSubtype != SPA_MEDIA_SUBTYPE_raw) return {};
  spa_audio_info_raw info{};
  if (spa_format_audio_raw_parse(param, &info) < 0) return {};
  return {info.rate, info.channels};
}

std::uint32_t channelPosition(const std::string& name) {
  // SPA's own table of positions, by their short names; a number is no name here.
  if (name.empty() || name.find_first_not_of("0123456789") == std::string::npos)
    return SPA_AUDIO_CHANNEL_UNKNOWN;
  const std::uint32_t position =
      spa_debug_type_find_type_short(spa_type_audio_channel, name.c_str());
  if (position == SPA_ID_INVALID) return SPA_AUDIO_CHANNEL_UNKNOWN;
  return position;
}

CycleRing::Timing cycleTiming(const pw_time& time, std::uint32_t frameRate, bool capture) {
  // Without a time report or with a zero denominator the timing stays {0, 0}, which means unknown.
  if (time.now == 0 || time.rate.denom == 0) return {};
  std::int64_t when = time.now;
  // Delay is in graph ticks of num/denom seconds: at 1/48000, a delay of 480 moves the time 480 *
  // 1e9 / 48000 = 10,000,000 ns (10 ms) earlier.
  if (capture && time.delay > 0)
    when -= time.delay * 1'000'000'000 * time.rate.num / time.rate.denom;
  // Only a rate of the form 1/N names a sample rate N; any other fraction gives graph rate 0.
  const std::uint32_t graphRate = time.rate.num == 1 ? time.rate.denom : 0;
  return {when, frameRate != 0 ? frameRate : graphRate};
}

void setCommonStreamProperties(pw_properties* props) {
  pw_properties_set(props, PW_KEY_MEDIA_TYPE, "Audio");
  pw_properties_set(props, PW_KEY_MEDIA_CATEGORY, "Capture");
  pw_properties_set(props, PW_KEY_NODE_LATENCY, "1024/48000");
  pw_properties_set(props, PW_KEY_APP_NAME, "Harkwell");
  // WirePlumber must not remember or restore where these streams go.
  pw_properties_set(props, "state.restore-props", "false");
  pw_properties_set(props, "state.restore-target", "false");
}

std::uint32_t mapPlanes(const spa_buffer& buf, std::uint32_t channels, const float** planes) {
  if (channels == 0) return 0;
  // Starting at the maximum lets the minimum over the planes give the shortest plane.
  std::uint32_t frames = UINT32_MAX;
  for (std::uint32_t c = 0; c < channels; ++c) {
    const spa_data& d = buf.datas[c];
    if (d.data == nullptr || d.chunk == nullptr) return 0;
    // Clamping example: maxsize 4096, offset 4000 and size 512 become offset 4000 and size 96, so
    // this plane holds 24 frames.
    const std::uint32_t offset = std::min(d.chunk->offset, d.maxsize);
    const std::uint32_t size = std::min(d.chunk->size, d.maxsize - offset);
    planes[c] = reinterpret_cast<const float*>(static_cast<const std::uint8_t*>(d.data) + offset);
    frames = std::min<std::uint32_t>(frames, size / sizeof(float));
  }
  return frames;
}

}  // namespace platform::pw
