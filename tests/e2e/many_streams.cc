// SPDX-License-Identifier: MIT
// A client with many playback streams at once, as a browser with many tabs or a game makes
// them: `many_streams COUNT SECONDS [unlinked]` connects COUNT silent stereo streams from one
// PipeWire client to the default sink (or, with `unlinked`, to nothing: node.autoconnect=false,
// as a client that links its streams itself makes them), prints "streaming" once all of them
// run, and ends after SECONDS.
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "Platform/backends/pipewire/StreamFormat.h"

namespace {

struct Playback {
  pw_stream* stream = nullptr;
  spa_hook listener{};
  bool streaming = false;
};

void onProcess(void* data) {
  auto* p = static_cast<Playback*>(data);
  pw_buffer* b = pw_stream_dequeue_buffer(p->stream);
  if (b == nullptr) return;
  spa_data& d = b->buffer->datas[0];
  if (d.data != nullptr) {
    std::uint32_t frames = d.maxsize / (2 * sizeof(float));
    if (b->requested != 0 && b->requested < frames)
      frames = static_cast<std::uint32_t>(b->requested);
    std::memset(d.data, 0, frames * 2 * sizeof(float));
    d.chunk->offset = 0;
    d.chunk->stride = 2 * sizeof(float);
    d.chunk->size = frames * 2 * sizeof(float);
  }
  pw_stream_queue_buffer(p->stream, b);
}

void onState(void* data, pw_stream_state, pw_stream_state state, const char*) {
  static_cast<Playback*>(data)->streaming = state == PW_STREAM_STATE_STREAMING;
}

const pw_stream_events kEvents = {
    .version = PW_VERSION_STREAM_EVENTS,
    .state_changed = &onState,
    .process = &onProcess,
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && !(argc == 4 && std::strcmp(argv[3], "unlinked") == 0)) {
    std::fprintf(stderr, "usage: many_streams COUNT SECONDS [unlinked]\n");
    return 2;
  }
  const bool linked = argc == 3;
  const int count = std::atoi(argv[1]);
  const int seconds = std::atoi(argv[2]);
  // Each stream holds a few file descriptors: hundreds of them need more than the usual 1024.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  pw_init(nullptr, nullptr);
  pw_thread_loop* loop = pw_thread_loop_new("many-streams", nullptr);
  pw_context* context = pw_context_new(pw_thread_loop_get_loop(loop), nullptr, 0);
  pw_thread_loop_lock(loop);
  pw_thread_loop_start(loop);
  pw_core* core = pw_context_connect(context, nullptr, 0);
  if (core == nullptr) {
    std::fprintf(stderr, "many_streams: no PipeWire\n");
    return 1;
  }
  std::vector<std::unique_ptr<Playback>> playbacks;
  for (int i = 0; i < count; ++i) {
    auto p = std::make_unique<Playback>();
    const std::string name = "many-streams-" + std::to_string(i);
    p->stream = pw_stream_new(
        core, name.c_str(),
        pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback",
                          PW_KEY_NODE_NAME, name.c_str(), PW_KEY_NODE_AUTOCONNECT,
                          linked ? "true" : "false", nullptr));
    pw_stream_add_listener(p->stream, &p->listener, &kEvents, p.get());
    std::uint8_t buffer[1024];
    const spa_pod* params[1] = {platform::pw::buildFloatFormat(
        buffer, sizeof buffer, {SPA_AUDIO_CHANNEL_FL, SPA_AUDIO_CHANNEL_FR}, 48000, false)};
    pw_stream_connect(
        p->stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
        static_cast<pw_stream_flags>((linked ? PW_STREAM_FLAG_AUTOCONNECT : 0) |
                                     PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS),
        params, 1);
    playbacks.push_back(std::move(p));
  }
  bool said = false;
  for (int tick = 0; tick < seconds * 20; ++tick) {
    pw_thread_loop_unlock(loop);
    ::usleep(50'000);
    pw_thread_loop_lock(loop);
    int streaming = 0;
    for (const auto& p : playbacks) streaming += p->streaming ? 1 : 0;
    if (!said && streaming == count) {
      std::printf("streaming\n");
      std::fflush(stdout);
      said = true;
    }
  }
  for (auto& p : playbacks) pw_stream_destroy(p->stream);
  pw_core_disconnect(core);
  pw_thread_loop_unlock(loop);
  pw_thread_loop_stop(loop);
  pw_context_destroy(context);
  pw_thread_loop_destroy(loop);
  return 0;
}
