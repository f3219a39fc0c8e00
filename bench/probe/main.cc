// SPDX-License-Identifier: MIT
// Links a capture stream to one node (a player, by name) at the graph's own rate and prints,
// for every sound that starts after at least half a second of silence, the monotonic time in
// nanoseconds at which the graph cycle that carries its first sample began. The latency
// benchmark times every recorder's first sample of the sound from that line.
//
//   onset_probe NODE_NAME
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <span>

namespace {

constexpr float kLoud = 0.05F;
constexpr std::uint32_t kRate = 48000;
constexpr std::uint64_t kQuietFrames = kRate / 2;

struct Probe {
  pw_main_loop* loop = nullptr;
  pw_stream* stream = nullptr;
  spa_hook listener{};
  std::uint64_t quiet = 0;  // frames since the last loud sample (data thread only)
  // Onsets found on the data thread, printed by the main loop's timer.
  std::array<std::atomic<std::int64_t>, 64> onsets{};
  std::atomic<std::uint32_t> written{0};
  std::uint32_t printed = 0;
};

void onProcess(void* data) {
  auto* probe = static_cast<Probe*>(data);
  pw_buffer* b = pw_stream_dequeue_buffer(probe->stream);
  if (b == nullptr) return;
  pw_time t{};
  pw_stream_get_time_n(probe->stream, &t, sizeof t);
  const spa_data& d = b->buffer->datas[0];
  if (d.data != nullptr && d.chunk != nullptr) {
    const std::span samples(static_cast<const float*>(d.data) + d.chunk->offset / sizeof(float),
                            d.chunk->size / sizeof(float));
    for (const float s : samples) {
      if (std::fabs(s) > kLoud) {
        if (probe->quiet >= kQuietFrames) {
          const std::uint32_t n = probe->written.load(std::memory_order_relaxed);
          probe->onsets[n % probe->onsets.size()].store(t.now, std::memory_order_relaxed);
          probe->written.store(n + 1, std::memory_order_release);
        }
        probe->quiet = 0;
      } else {
        ++probe->quiet;
      }
    }
  }
  pw_stream_queue_buffer(probe->stream, b);
}

void onTimer(void* data, std::uint64_t /*expirations*/) {
  auto* probe = static_cast<Probe*>(data);
  const std::uint32_t n = probe->written.load(std::memory_order_acquire);
  for (; probe->printed != n; ++probe->printed) {
    std::printf("onset %lld\n",
                static_cast<long long>(probe->onsets[probe->printed % probe->onsets.size()].load(
                    std::memory_order_relaxed)));
  }
  std::fflush(stdout);
}

const pw_stream_events kEvents = [] {
  pw_stream_events e{};
  e.version = PW_VERSION_STREAM_EVENTS;
  e.process = onProcess;
  return e;
}();

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: onset_probe NODE_NAME\n");
    return 2;
  }
  pw_init(&argc, &argv);
  static Probe probe;
  probe.loop = pw_main_loop_new(nullptr);
  pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY,
                                           "Capture", PW_KEY_TARGET_OBJECT, argv[1], nullptr);
  // Mono, so that a player's channels are summed into one sample per frame.
  probe.stream = pw_stream_new_simple(pw_main_loop_get_loop(probe.loop), "harkwell-onset-probe",
                                      props, &kEvents, &probe);
  std::array<std::uint8_t, 1024> buffer{};
  spa_pod_builder builder{};
  spa_pod_builder_init(&builder, buffer.data(), buffer.size());
  spa_audio_info_raw info{};
  info.format = SPA_AUDIO_FORMAT_F32;
  info.rate = kRate;
  info.channels = 1;
  const spa_pod* params[] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
  if (pw_stream_connect(
          probe.stream, PW_DIRECTION_INPUT, PW_ID_ANY,
          static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                       PW_STREAM_FLAG_RT_PROCESS),
          params, 1) < 0) {
    std::fprintf(stderr, "onset_probe: cannot connect\n");
    return 1;
  }
  spa_source* timer = pw_loop_add_timer(pw_main_loop_get_loop(probe.loop), onTimer, &probe);
  timespec every{0, 10'000'000};
  pw_loop_update_timer(pw_main_loop_get_loop(probe.loop), timer, &every, &every, false);
  pw_main_loop_run(probe.loop);
  return 0;
}
