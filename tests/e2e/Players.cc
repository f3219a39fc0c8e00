// SPDX-License-Identifier: MIT
#include "Players.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <numbers>

#include "Platform/backends/pipewire/PwApi.h"
#include "Platform/backends/pipewire/StreamFormat.h"

namespace harkwell::test {

namespace {

// Writes the value's four bytes in the host's byte order; put16 below does the same with two.
void put32(std::ofstream& out, std::uint32_t v) {
  out.write(reinterpret_cast<const char*>(&v), 4);
}
void put16(std::ofstream& out, std::uint16_t v) {
  out.write(reinterpret_cast<const char*>(&v), 2);
}

// The 44-byte header of a 16-bit PCM WAV file of `frames` frames.
void putWavHeader(std::ofstream& out, std::uint32_t frames, int channels, int rate) {
  // The data chunk holds 2 bytes per sample per channel; for example, 1600 frames in stereo give
  // 6400 bytes.
  const std::uint32_t dataBytes = frames * static_cast<std::uint32_t>(channels) * 2;
  out.write("RIFF", 4);
  // The RIFF size counts everything after this field: the 36 remaining header bytes plus the data,
  // so 6436 for the example above.
  put32(out, 36 + dataBytes);
  out.write("WAVEfmt ", 8);
  // The fmt chunk is 16 bytes long, and format code 1 marks integer PCM.
  put32(out, 16);
  put16(out, 1);
  put16(out, static_cast<std::uint16_t>(channels));
  put32(out, static_cast<std::uint32_t>(rate));
  // Byte rate is rate × channels × 2, for example 32000 for 16 kHz mono; the block align that
  // follows is the size of one frame.
  put32(out, static_cast<std::uint32_t>(rate * channels * 2));
  put16(out, static_cast<std::uint16_t>(channels * 2));
  put16(out, 16);
  out.write("data", 4);
  put32(out, dataBytes);
}

// The argument pointers point into `argv`'s strings, which stay alive until exec replaces the
// process. The three standard streams go to /dev/null so nothing the player prints reaches the
// test's output. If execvp fails, _exit(127) ends the forked child without running the test's exit
// handlers.
[[noreturn]] void execArgv(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int devnull = ::open("/dev/null", O_RDWR);
  ::dup2(devnull, STDIN_FILENO);
  ::dup2(devnull, STDOUT_FILENO);
  ::dup2(devnull, STDERR_FILENO);
  ::execvp(args[0], args.data());
  ::_exit(127);
}

}  // namespace

void writeToneWav(const std::string& path, double frequency, double amplitude, double seconds,
                  int channels, int rate) {
  // The frame count is truncated, so 0.1 s at 16000 Hz gives 1600 frames.
  const auto frames = static_cast<std::uint32_t>(seconds * rate);
  std::ofstream out(path, std::ios::binary);
  putWavHeader(out, frames, channels, rate);
  for (std::uint32_t i = 0; i < frames; ++i) {
    // Each sample's phase comes from its index rather than from a running sum, and an amplitude of
    // 1.0 maps to 32767.
    const double v = amplitude * std::sin(2.0 * std::numbers::pi * frequency * i / rate);
    const auto s = static_cast<std::int16_t>(std::lround(v * 32767.0));
    // Every channel carries the same sample, interleaved frame by frame.
    for (int c = 0; c < channels; ++c) put16(out, static_cast<std::uint16_t>(s));
  }
}

void writeClickWav(const std::string& path, double spacing, double seconds, int rate) {
  const auto frames = static_cast<std::uint32_t>(seconds * rate);
  std::ofstream out(path, std::ios::binary);
  putWavHeader(out, frames, 2, rate);
  // A click is a 1 ms burst of 4 kHz every `period` frames, shifted by half a period. With a
  // spacing of 0.5 s at 48000 Hz, the period is 24000 and the burst is 48, so clicks fill frames
  // 12000–12047, 36000–36047, and so on.
  const auto period = static_cast<std::uint32_t>(spacing * rate);
  const std::uint32_t burst = static_cast<std::uint32_t>(rate) / 1000;
  for (std::uint32_t i = 0; i < frames; ++i) {
    const std::uint32_t phase = (i + period / 2) % period;
    const double v =
        phase < burst ? 0.6 * std::sin(2.0 * std::numbers::pi * 4000.0 * phase / rate) : 0.0;
    const auto s = static_cast<std::int16_t>(std::lround(v * 32767.0));
    put16(out, static_cast<std::uint16_t>(s));
    put16(out, static_cast<std::uint16_t>(s));
  }
}

std::unique_ptr<Player> Player::child(const std::vector<std::string>& argv) {
  return childIn("", argv);
}

// Both child and parent call setpgid, so the group exists whichever process runs first, and stop()
// can signal the whole group. With a cgroup, the child writes its own pid into cgroup.procs before
// exec and exits with 126 if that fails.
std::unique_ptr<Player> Player::childIn(const std::string& cgroup,
                                        const std::vector<std::string>& argv) {
  const std::string procs = cgroup.empty() ? "" : cgroup + "/cgroup.procs";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    if (!procs.empty()) {
      const int fd = ::open(procs.c_str(), O_WRONLY | O_CLOEXEC);
      char text[16];
      const int n = std::snprintf(text, sizeof text, "%d", static_cast<int>(::getpid()));
      if (fd < 0 || ::write(fd, text, static_cast<std::size_t>(n)) != n) ::_exit(126);
      ::close(fd);
    }
    execArgv(argv);
  }
  ::setpgid(pid, pid);
  return std::unique_ptr<Player>(new Player(pid, true));
}

// This is a double fork. The middle process starts a new session, forks the player, sends the
// player's pid through the pipe and exits. Reaping the middle process leaves the player outside
// the test's children, so stop() signals only that pid and does not wait for it.
std::unique_ptr<Player> Player::orphan(const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe(fds) != 0) return nullptr;
  const pid_t middle = ::fork();
  if (middle == 0) {
    ::close(fds[0]);
    ::setsid();
    const pid_t grandchild = ::fork();
    if (grandchild == 0) {
      ::close(fds[1]);
      execArgv(argv);
    }
    (void)!::write(fds[1], &grandchild, sizeof grandchild);
    ::_exit(0);
  }
  ::close(fds[1]);
  // If the read brings nothing, the pid stays -1 and stop() does nothing.
  pid_t pid = -1;
  (void)!::read(fds[0], &pid, sizeof pid);
  ::close(fds[0]);
  ::waitpid(middle, nullptr, 0);
  return std::unique_ptr<Player>(new Player(pid, false));
}

// For a child, the negative pid signals its whole process group, which is then reaped. Setting
// pid_ to -1 makes the destructor's second call do nothing.
void Player::stop() {
  if (pid_ <= 0) return;
  ::kill(child_ ? -pid_ : pid_, SIGTERM);
  if (child_) ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

Player::~Player() {
  stop();
}

// The process callback reads this state on the loop thread; phase carries over from one buffer to
// the next, so the tone stays continuous.
struct InProcessTone::State {
  pw_thread_loop* loop = nullptr;
  pw_stream* stream = nullptr;
  pw_stream_events events{};
  double phase = 0;
  double step = 0;
  float amplitude = 0;
  bool connected = false;
};

InProcessTone::InProcessTone(double frequency, double amplitude) : state_(new State) {
  pw_init(nullptr, nullptr);
  // This is the phase advance per frame at 48000 Hz; 1000 Hz gives about 0.131 radians.
  state_->step = 2.0 * std::numbers::pi * frequency / 48000.0;
  state_->amplitude = static_cast<float>(amplitude);
  state_->events.version = PW_VERSION_STREAM_EVENTS;
  state_->events.process = [](void* data) {
    auto* s = static_cast<State*>(data);
    pw_buffer* b = pw_stream_dequeue_buffer(s->stream);
    if (b == nullptr) return;
    spa_data& d = b->buffer->datas[0];
    auto* out = static_cast<float*>(d.data);
    if (out != nullptr) {
      // Frames are bounded by the buffer's capacity and, when the server names a count, by that
      // count.
      std::uint32_t frames = d.maxsize / sizeof(float);
      if (b->requested != 0 && b->requested < frames)
        frames = static_cast<std::uint32_t>(b->requested);
      for (std::uint32_t i = 0; i < frames; ++i) {
        out[i] = s->amplitude * static_cast<float>(std::sin(s->phase));
        s->phase += s->step;
        // Wrapping keeps the phase below 2π, so sin() stays precise over long runs.
        if (s->phase > 2.0 * std::numbers::pi) s->phase -= 2.0 * std::numbers::pi;
      }
      d.chunk->offset = 0;
      d.chunk->stride = sizeof(float);
      d.chunk->size = frames * sizeof(float);
    }
    pw_stream_queue_buffer(s->stream, b);
  };
  state_->loop = pw_thread_loop_new("e2e-tone", nullptr);
  pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY,
                                           "Playback", PW_KEY_MEDIA_ROLE, "Music", PW_KEY_NODE_NAME,
                                           "e2e-in-process-tone", nullptr);
  state_->stream = pw_stream_new_simple(pw_thread_loop_get_loop(state_->loop), "e2e-tone", props,
                                        &state_->events, state_);
  std::uint8_t buffer[1024];
  const spa_pod* params[1] = {
      platform::pw::buildFloatFormat(buffer, sizeof buffer, {SPA_AUDIO_CHANNEL_MONO}, 48000)};
  // Locking before the loop starts keeps its thread from running stream events until connect has
  // returned.
  pw_thread_loop_lock(state_->loop);
  pw_thread_loop_start(state_->loop);
  state_->connected = pw_stream_connect(state_->stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                                        static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT |
                                                                     PW_STREAM_FLAG_MAP_BUFFERS |
                                                                     PW_STREAM_FLAG_RT_PROCESS),
                                        params, 1) == 0;
  pw_thread_loop_unlock(state_->loop);
}

// This reports only whether pw_stream_connect returned 0, not whether sound is flowing yet.
bool InProcessTone::ok() const {
  return state_->connected;
}

// The stream is destroyed under the lock while the loop still runs, and only then is the loop
// stopped and freed.
InProcessTone::~InProcessTone() {
  pw_thread_loop_lock(state_->loop);
  pw_stream_destroy(state_->stream);
  pw_thread_loop_unlock(state_->loop);
  pw_thread_loop_stop(state_->loop);
  pw_thread_loop_destroy(state_->loop);
  delete state_;
}

}  // namespace harkwell::test
