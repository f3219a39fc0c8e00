// SPDX-License-Identifier: MIT
// The one locked writer of frames to standard output.
#include "Protocol.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>

#include "FdWrite.h"
#include "HarkwellCore/NeverDestroyed.h"
#include "Json.h"

namespace harkwell {

namespace FrameWriter {

namespace {

// Who waits for the output lock: a control message, or one of the two sources.
enum class Writer : std::uint8_t { control, mic, system };

Writer writerOf(FrameTag tag) {
  switch (tag) {
    case FrameTag::micPCM:
      return Writer::mic;
    case FrameTag::tapPCM:
      return Writer::system;
    default:
      return Writer::control;
  }
}

using Clock = std::chrono::steady_clock;

// How far one source may get ahead of the other in bytes written while only it writes: a
// source that was away (no microphone for a while) is not owed all of it when it comes back.
constexpr std::int64_t kLeadLimit = 16000;
// A write that took this long found standard output full.
constexpr auto kBlockedWrite = std::chrono::milliseconds(1);
// How long the lock stays kept for a source that is owed its turn while it makes its next
// frame (a conversion takes well under this).
constexpr auto kTurnKept = std::chrono::milliseconds(2);

// The output lock: held around the write of one frame. A mutex and a condition rather than a
// timed mutex, so that a wait for it can end early (abandonOutput()) or after a limit (exit).
// Created once, never destroyed: a thread may still be writing (or waiting to write) while
// exit() runs the static destructors.
//
// When standard output is slower than the two sources, both wait for it, and whoever happened
// to take the lock first wrote: the source with the larger frames, or the one waiting while
// the other made its next frame, got most of the output, and the other lost most of its
// backlog. So a waiting control message goes first, and between the two sources the one that
// has written fewer bytes lately goes next; while the output is full, the lock is kept for a
// moment for a source that is owed its turn and is making its next frame. A host that reads
// too slowly loses the same share of both. While the output keeps up, nobody waits.
struct OutputLock {
  std::mutex mutex;
  std::condition_variable released;
  bool held = false;                // mutex
  bool abandoned = false;           // mutex
  std::atomic<bool> gaveUp{false};  // the same as abandoned, readable without the mutex
  // The rest: mutex.
  int waiting[3] = {0, 0, 0};  // writers waiting, by Writer
  std::int64_t micLead = 0;    // bytes the microphone wrote beyond system audio
  Writer lastWriter = Writer::control;
  bool lastBlocked = false;         // the last write found the output full
  Clock::time_point lastRelease{};  // when the lock was last released

  static Writer otherSource(Writer w) { return w == Writer::mic ? Writer::system : Writer::mic; }
  bool owed(Writer source) const { return source == Writer::mic ? micLead <= 0 : micLead > 0; }

  // Whether `w` may take the lock now; when it may not only because the lock is kept for the
  // other source, `keptUntil` says until when.
  bool mayTake(Writer w, Clock::time_point now, Clock::time_point* keptUntil) const {
    *keptUntil = Clock::time_point::max();
    if (held) return false;
    if (w == Writer::control) return true;
    if (waiting[static_cast<int>(Writer::control)] > 0) return false;
    const Writer other = otherSource(w);
    if (waiting[static_cast<int>(other)] > 0) return owed(w);
    if (lastBlocked && lastWriter == other && owed(other) && now < lastRelease + kTurnKept) {
      *keptUntil = lastRelease + kTurnKept;
      return false;
    }
    return true;
  }
  void wrote(Writer w, std::size_t bytes, bool blocked, Clock::time_point now) {
    const auto n = static_cast<std::int64_t>(bytes);
    if (w == Writer::mic) micLead = std::min(micLead + n, kLeadLimit);
    if (w == Writer::system) micLead = std::max(micLead - n, -kLeadLimit);
    lastWriter = w;
    lastBlocked = blocked;
    lastRelease = now;
  }
};

OutputLock& outputLock() {
  static NeverDestroyed<OutputLock> lock;
  return *lock;
}

// Takes the output lock for `writer`, waiting at most `limit`; false when it was not taken in
// time or the output was abandoned meanwhile.
bool takeLock(Writer writer, std::chrono::milliseconds limit) {
  OutputLock& l = outputLock();
  std::unique_lock guard(l.mutex);
  const Clock::time_point end =
      limit == std::chrono::milliseconds::max() ? Clock::time_point::max() : Clock::now() + limit;
  int& waiting = l.waiting[static_cast<int>(writer)];
  ++waiting;
  bool taken = false;
  for (;;) {
    if (l.abandoned) break;
    const Clock::time_point now = Clock::now();
    Clock::time_point keptUntil;
    if (l.mayTake(writer, now, &keptUntil)) {
      taken = true;
      break;
    }
    if (now >= end) break;
    const Clock::time_point until = std::min(end, keptUntil);
    if (until == Clock::time_point::max())
      l.released.wait(guard);
    else
      l.released.wait_until(guard, until);
  }
  --waiting;
  if (!taken) {
    // Another writer may have been held back for this one.
    guard.unlock();
    l.released.notify_all();
    return false;
  }
  l.held = true;
  return true;
}

void releaseLock(Writer writer, std::size_t bytes, bool blocked) {
  OutputLock& l = outputLock();
  {
    std::lock_guard guard(l.mutex);
    l.held = false;
    l.wrote(writer, bytes, blocked, Clock::now());
  }
  // Every waiter looks: which of them may go depends on who it is.
  l.released.notify_all();
}

[[noreturn]] void failWrite(int err) {
  const std::string line =
      "velto: stdout write failed: " + std::generic_category().message(err) + "\n";
  detail::writeAll(STDERR_FILENO, line.data(), line.size());
  // The lock stays held: no frame may follow the one that failed.
  std::exit(0);
}

}  // namespace

void write(FrameTag tag, std::span<const std::uint8_t> payload) {
  // Header and payload go out together in one write request, straight from the caller's
  // buffer: the audio paths write every frame without building it first.
  assert(payload.size() <= kMaxPayload);
  auto header = encodeHeader(tag, static_cast<std::uint32_t>(payload.size()));
  iovec parts[2] = {{header.data(), header.size()},
                    {const_cast<std::uint8_t*>(payload.data()), payload.size()}};
  const Writer writer = writerOf(tag);
  if (!takeLock(writer, std::chrono::milliseconds::max())) return;
  const auto began = Clock::now();
  const int err = detail::writeAll(STDOUT_FILENO, parts, 2);
  if (err != 0) failWrite(err);
  releaseLock(writer, payload.size(), Clock::now() - began >= kBlockedWrite);
}

void writeControl(const Value::Object& message) {
  const std::optional<std::string> text = json::serialize(Value(message));
  if (!text) return;
  write(FrameTag::control,
        std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()));
}

void exitBetweenFrames(int status) {
  // Once held, the lock is never released: no frame starts after this point, and a frame that
  // another thread is writing has been handed over whole. A writer stuck on a pipe that nobody
  // reads any more must not keep the process alive, hence the time limit.
  (void)takeLock(Writer::control, std::chrono::seconds(2));
  std::exit(status);
}

void abandonOutput() {
  OutputLock& l = outputLock();
  {
    std::lock_guard guard(l.mutex);
    l.abandoned = true;
  }
  l.gaveUp.store(true, std::memory_order_release);
  l.released.notify_all();
}

bool outputAbandoned() {
  return outputLock().gaveUp.load(std::memory_order_acquire);
}

}  // namespace FrameWriter

}  // namespace harkwell
