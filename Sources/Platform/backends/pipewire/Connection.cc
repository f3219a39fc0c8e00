// SPDX-License-Identifier: MIT
#include "Platform/backends/pipewire/Connection.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "HarkwellCore/Protocol.h"
#include "Platform/apps/ProcFiles.h"
#include "Platform/backends/pipewire/Unreachable.h"

namespace platform::pw {

namespace {
constexpr std::uint64_t kRetryMilliseconds = 500;

// ": Too many open files" where the library left an errno that says why, else nothing: it does
// not always set one.
std::string errnoText(int error) {
  if (error != EMFILE && error != ENFILE && error != ENOMEM && error != EAGAIN) return "";
  return std::string(": ") + std::strerror(error);
}

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}
}  // namespace

const pw_core_events Connection::kCoreEvents = {
    .version = PW_VERSION_CORE_EVENTS,
    .done = &Connection::onCoreDone,
    .error = &Connection::onCoreError,
};

Connection::Connection(Owner& owner) : owner_(owner) {
  pw_init(nullptr, nullptr);
  // Each step needs file descriptors and memory: under a tight limit one fails, and what it
  // left out is what setupError() says.
  loop_ = pw_thread_loop_new("harkwell-pipewire", nullptr);
  if (loop_ == nullptr) {
    setupError_ = "no loop thread" + errnoText(errno);
    return;
  }
  context_ = pw_context_new(pw_thread_loop_get_loop(loop_),
                            pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
  if (context_ == nullptr) {
    setupError_ = "no context" + errnoText(errno);
    return;
  }
  timer_ = api::addTimer(pw_thread_loop_get_loop(loop_), &Connection::onTimer, this);
  if (timer_ == nullptr) setupError_ = "no timer" + errnoText(errno);
}

void Connection::start(int timeoutMs) {
  Lock lock(*this);
  pw_thread_loop_start(loop_);
  tryConnect();
  timespec deadline{};
  pw_thread_loop_get_time(loop_, &deadline, std::int64_t{timeoutMs} * SPA_NSEC_PER_MSEC);
  while (core_ != nullptr && !ready_) {
    if (pw_thread_loop_timed_wait_full(loop_, &deadline) != 0) break;
  }
  if (core_ != nullptr && !ready_) {
    // Something took the connection and said nothing a PipeWire server says.
    unreachable_ = noAnswerReason(timeoutMs, environment);
    harkwell::Log::error(unreachable_);
  }
}

bool Connection::waitFor(const std::function<bool()>& done, int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    // Nothing signals what is waited for (it comes from the real-time thread): look again
    // every 20 ms, or sooner when the loop signals.
    timespec step{};
    pw_thread_loop_get_time(loop_, &step, 20 * SPA_NSEC_PER_MSEC);
    pw_thread_loop_timed_wait_full(loop_, &step);
  }
  return true;
}

void Connection::armTimer(std::uint64_t milliseconds) {
  timespec value{};
  value.tv_sec = static_cast<time_t>(milliseconds / 1000);
  value.tv_nsec = static_cast<long>((milliseconds % 1000) * 1'000'000);
  if (value.tv_sec == 0 && value.tv_nsec == 0) value.tv_nsec = 1;
  api::updateTimer(pw_thread_loop_get_loop(loop_), timer_, &value);
}

void Connection::tryConnect() {
  core_ = pw_context_connect(
      context_, pw_properties_new(PW_KEY_APP_NAME, "Harkwell", PW_KEY_APP_ID, "harkwell", nullptr),
      0);
  if (core_ == nullptr) {
    const int error = errno;
    accessDenied_ = error == EACCES || error == EPERM;
    unreachable_ = unreachableReason(error, environment);
    // Said once, the first time: a server that is restarting is not worth a line a second.
    if (!everConnected_ && !toldUnreachable_) {
      toldUnreachable_ = true;
      harkwell::Log::error(unreachable_);
    }
    armTimer(kRetryMilliseconds);
    return;
  }
  everConnected_ = true;
  accessDenied_ = false;
  unreachable_.clear();
  lost_ = false;
  ready_ = false;
  syncRound_ = 0;
  api::addCoreListener(core_, &coreListener_, &kCoreEvents, this);
  owner_.onCoreCreated(core_);
  syncSeq_ = api::sync(core_);
}

void Connection::disconnect() {
  if (core_ == nullptr) return;
  owner_.onDisconnecting();
  spa_hook_remove(&coreListener_);
  pw_core_disconnect(core_);
  core_ = nullptr;
  ready_ = false;
}

void Connection::onCoreDone(void* data, std::uint32_t id, int seq) {
  auto* self = static_cast<Connection*>(data);
  if (id != PW_ID_CORE || seq != self->syncSeq_ || self->ready_) return;
  // Round 1 brings the globals; round 2 the first events of what was bound for them.
  if (++self->syncRound_ < 2) {
    self->syncSeq_ = api::sync(self->core_);
    return;
  }
  self->ready_ = true;
  self->unreachable_.clear();
  self->owner_.onReady();
  pw_thread_loop_signal(self->loop_, false);
}

void Connection::onCoreError(void* data, std::uint32_t id, int /*seq*/, int res,
                             const char* /*message*/) {
  auto* self = static_cast<Connection*>(data);
  if (id != PW_ID_CORE) return;
  if (res == -EACCES || res == -EPERM) self->accessDenied_ = true;
  // The library reports a connection it had to close as an error of the core: the server
  // went away (EPIPE), or a message could not be read whole (EPROTO: the file descriptors it
  // carried did not fit under this process's limit). Either way the connection is gone and is
  // made again, like after a server restart.
  const bool gone = res == -EPIPE || res == -EPROTO || res == -ECONNRESET;
  if (gone && !self->lost_) {
    // A server that restarts says nothing; a connection lost on this side says why, once.
    self->lostReason_.clear();
    if (res != -EPIPE) {
      const auto shortage = procfs::descriptorShortage();
      self->lostReason_ = "lost the connection to PipeWire: " + std::string(std::strerror(-res)) +
                          (shortage ? " (" + *shortage + ")" : "");
      if (self->lostReason_ != self->toldLost_) harkwell::Log::error(self->lostReason_);
      self->toldLost_ = self->lostReason_;
    }
    // Torn down from the timer, outside the core's own callback.
    self->lost_ = true;
    self->armTimer(0);
  }
}

void Connection::onTimer(void* data, std::uint64_t /*expirations*/) {
  auto* self = static_cast<Connection*>(data);
  if (self->lost_) {
    self->disconnect();
    self->lost_ = false;
  }
  if (self->core_ == nullptr) self->tryConnect();
  pw_thread_loop_signal(self->loop_, false);
}

}  // namespace platform::pw
