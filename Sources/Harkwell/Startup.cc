// SPDX-License-Identifier: MIT
// Capture mode: start both capture paths, report, arm the signal sources and the parent watch,
// then serve the main queue until a shutdown path ends the process.
#include "Startup.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "CoreAudioTap.h"
#include "HarkwellCore/NeverDestroyed.h"
#include "HarkwellCore/Protocol.h"
#include "MicCapture.h"
#include "Platform/apps/HostWatch.h"
#include "Platform/coreaudio/CoreAudio.h"
#include "Platform/dispatch/Dispatch.h"
#include "Timeline.h"

namespace harkwell {

namespace {

// Process-wide state. Written only by the main thread during start-up, before the signal
// sources and the parent watch exist. Never destroyed: capture threads and queue threads may
// still reach these objects while exit() runs.
NeverDestroyed<std::shared_ptr<MicCapture>> mic;
NeverDestroyed<std::shared_ptr<CoreAudioTap>> coreAudio;
NeverDestroyed<std::shared_ptr<platform::DispatchQueue>> signalQueue;
NeverDestroyed<std::vector<std::shared_ptr<platform::DispatchSourceSignal>>> signalSources;
std::atomic<bool> shuttingDown{false};
// The parent's end of standard input, read through a descriptor of Harkwell's own: PipeWire's
// client closes descriptor 0 by mistake when it runs out of descriptors half-way through
// making a stream, and the parent must not look gone for that (nor another file be read in its
// place).
int parentInput = STDIN_FILENO;

constexpr std::array<int, 3> kHandledSignals{SIGTERM, SIGINT, SIGHUP};

void sendError(const std::string& message) {
  FrameWriter::writeControl(Value::Object{{"type", Value("error")}, {"msg", Value(message)}});
}

[[noreturn]] void shutdown() {
  Log::info("shutting down");
  (*mic)->stop();
  if (*coreAudio) (*coreAudio)->stop();
  FrameWriter::exitBetweenFrames(0);
}

void onSignal() {
  if (shuttingDown.exchange(true)) return;
  shutdown();
}

// Blocks until standard input has something to read or has ended. Returns 1 when bytes came,
// 0 at end of input, and the errno when it cannot be read at all (a terminal read from a
// background job gives EIO): a parent that cannot be heard is treated as gone rather than spun
// on, and said as what it is.
int waitForParent() {
  std::array<char, 4096> discard;
  for (;;) {
    const ssize_t n = ::read(parentInput, discard.data(), discard.size());
    if (n > 0) return 1;
    if (n == 0) return 0;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd input{parentInput, POLLIN, 0};
      ::poll(&input, 1, -1);
      continue;
    }
    return errno;
  }
}

// The host ended while someone else still holds Harkwell's pipes (standard input would stay
// open for good): the same shutdown as at end of input.
void onHostGone(pid_t host) {
  Log::info("host process " + std::to_string(host) + " ended; exiting");
  if (shuttingDown.exchange(true)) return;
  // What is still written would reach nobody; a writer stuck on a full pipe must not hold the
  // shutdown up.
  FrameWriter::abandonOutput();
  shutdown();
}

void parentWatch() {
  int ended = 0;
  while ((ended = waitForParent()) == 1) {
  }
  if (ended == 0)
    Log::info("stdin closed by parent; exiting");
  else
    Log::info("stdin cannot be read (" + std::string(std::strerror(ended)) + "); exiting");
  if (shuttingDown.exchange(true)) return;
  shutdown();
}

}  // namespace

void runCaptureMode(BackendFactory makeBackend) {
  if (const int own = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3); own >= 0) parentInput = own;
  // A factory that gives nothing leaves the platform answering as a machine without audio.
  platform::setAudioBackend(makeBackend ? makeBackend() : nullptr);

  // Sample 0 of both sources is this instant.
  if (args.timeline) timeline::enable(platform::DispatchTime::now().nanoseconds);
  *mic = MicCapture::make(args.echoCancel);
  try {
    (*mic)->start();
  } catch (const platform::NSError& error) {
    const std::string description = error.localizedDescription();
    Log::error("mic start failed: " + description);
    sendError("mic_start: " + description);
  }

  if (platform::systemSupportsProcessTaps()) {
    auto tap = CoreAudioTap::make();
    try {
      tap->start();
      *coreAudio = std::move(tap);
      Log::info("using CoreAudio Tap path");
    } catch (const platform::NSError& error) {
      const std::string description = error.localizedDescription();
      Log::error("CoreAudio tap start failed: " + description);
      sendError("tap_start: " + description);
    }
  } else {
    Log::error("macOS 14.4+ required for system-audio capture");
    sendError("unsupported_os: macOS 14.4+ required");
  }

  FrameWriter::writeControl(Value::Object{{"type", Value("ready")}});
  if (args.timeline) timeline::open();

  *signalQueue = platform::DispatchQueue::makeSerial("quillet.velto.signals");
  shuttingDown = false;
  for (const int sig : kHandledSignals) {
    std::signal(sig, SIG_IGN);
    auto source = platform::DispatchSourceSignal::make(sig, *signalQueue);
    source->setEventHandler(onSignal);
    source->resume();
    signalSources->push_back(std::move(source));
  }

  platform::DispatchQueue::globalUtility()->async(parentWatch);
  platform::watchHost(onHostGone);
  platform::dispatchMain();
}

}  // namespace harkwell
