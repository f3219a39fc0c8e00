// SPDX-License-Identifier: MIT
#include "Platform/backends/pipewire/PipeWireBackend.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "HarkwellCore/Protocol.h"
#include "Platform/apps/HostIdentity.h"
#include "Platform/apps/ProcFiles.h"
#include "Platform/backends/pipewire/Unreachable.h"

namespace platform::pw {

namespace {

// Implements the hardware layer on PipeWire: the system object's defaults and PID translation,
// device names, tap formats, process taps, aggregate devices wrapping one tap each, property
// listeners, I/O procedures and input engines. The connection's loop thread calls onCoreCreated,
// onReady, onDisconnecting and onGraphChanged, which rebuild, tear down or relink each tap's
// stream and pass the events on to registered engines. Client calls take Connection::Lock before
// touching taps_, aggregates_, listeners_, engines_ or the graph. The order of use is tap, then an
// aggregate naming its UUID, then an I/O proc on that aggregate.
constexpr AudioObjectPropertyAddress address(AudioObjectPropertySelector selector) {
  return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

// Linear search where the first entry with the key decides. A non-string value there yields
// nullptr even if a later duplicate key holds a string.
const std::string* stringAt(const harkwell::Value::Object& d, std::string_view key) {
  for (const auto& [k, v] : d)
    if (k == key) return v.isString() ? &v.asString() : nullptr;
  return nullptr;
}

// Returns the value of any type; nullptr means only that the key is absent.
const harkwell::Value* valueAt(const harkwell::Value::Object& d, std::string_view key) {
  for (const auto& [k, v] : d)
    if (k == key) return &v;
  return nullptr;
}

}  // namespace

// The graph's callback can fire before connection_ is assigned; onGraphChanged returns early while
// it is null. The connection is started only when its setup reported no error; otherwise
// setupError() explains why.
PipeWireBackend::PipeWireBackend(int timeoutMs) : graph_([this] { onGraphChanged(); }) {
  connection_ = new Connection(*this);
  if (connection_->setupError().empty()) connection_->start(timeoutMs);
}

const std::string& PipeWireBackend::setupError() const {
  return connection_->setupError();
}

bool PipeWireBackend::supportsProcessTaps() {
  // Links made by a client, streams that join a node group and capture a sink's monitor:
  // all there since 0.3.
  const char* version = pw_get_library_version();
  // Accepts any 0.3.x library and any version whose first character is '1' or higher. For example,
  // "0.2.7" fails and "1.0.4" passes; a null version counts as unsupported.
  return version != nullptr && (std::strncmp(version, "0.3.", 4) == 0 || version[0] >= '1');
}

AVAuthorizationStatus PipeWireBackend::microphoneAuthorizationStatus() {
  Connection::Lock lock(*connection_);
  // Only a denial from the server reports denied; every other state, including not yet connected,
  // reports authorized.
  return connection_->accessDenied() ? AVAuthorizationStatus::denied
                                     : AVAuthorizationStatus::authorized;
}

std::optional<std::string> PipeWireBackend::audioSystemProblem() {
  std::string problem;
  bool noDevices = false;
  {
    Connection::Lock lock(*connection_);
    problem = connection_->unreachable();
    // A tap creation or start error takes precedence over the no-audio report. Both apply only
    // when the connection itself reports no problem.
    if (problem.empty() && !lastTapError_.empty()) return lastTapError_;
    // noAudio_ is set by a deviceStart that saw no cycle within the bound and cleared by the next
    // one that did. The reason given prefers a file-descriptor shortage found in /proc.
    if (problem.empty() && noAudio_)
      return "no audio from PipeWire within " + std::to_string(kFirstCycleMilliseconds) + " ms (" +
             procfs::descriptorShortage().value_or(
                 "the server is overloaded, or this process is out of memory") +
             ")";
    // A missing default on either side counts as no devices. It is read under the lock, which is
    // released before /proc is scanned.
    noDevices = graph_.defaultSink().empty() || graph_.defaultSource().empty();
  }
  // A desktop whose devices PulseAudio holds: PipeWire, if it runs at all, has none.
  if (problem.empty() && !noDevices) return std::nullopt;
  // When there is a problem or a missing default, a running PulseAudio daemon is named as the
  // cause, appended after any connection problem with "; ".
  if (const auto pulse = pulseAudioDaemon("/proc")) {
    const std::string said = pulseAudioNotSupported(*pulse);
    return problem.empty() ? said : problem + "; " + said;
  }
  if (problem.empty()) return std::nullopt;
  return problem;
}

// Loop thread -------------------------------------------------------------------------------

void PipeWireBackend::onCoreCreated(pw_core* core) {
  // The graph binds to the new core here, before onReady relinks the taps against it.
  graph_.attach(core);
}

void PipeWireBackend::onReady() {
  pw_core* core = connection_->core();
  // After a reconnection, each tap's stream is rebuilt on the new core, anchored only if an
  // aggregate still holds it, and relinked. A failed build is logged and retried at the next
  // reconnection.
  for (auto& [id, tap] : taps_) {
    tap->stream().build(core);
    // Tried again at the next reconnection; said each time, since nothing else says it.
    if (!tap->stream().built())
      harkwell::Log::error("system audio: could not rebuild the tap after reconnecting: " +
                           tap->stream().buildError());
    tap->stream().setAnchored(tap->aggregate != 0, core);
    tap->stream().relink(graph_, core);
  }
  // The remembered defaults are reset without notifying, so onGraphChanged reports only changes
  // made after this point. Engines post their own notification.
  lastDefaultSink_ = graph_.defaultSink();
  lastDefaultSource_ = graph_.defaultSource();
  for (InputEngine* e : engines_) e->onReconnected();
}

void PipeWireBackend::onDisconnecting() {
  // Counted so that deviceStart can tell a start that failed because the connection dropped from
  // one that simply saw no audio.
  disconnections_.fetch_add(1, std::memory_order_acq_rel);
  // Tap streams and engines drop their streams before the graph detaches from the core.
  for (auto& [id, tap] : taps_) tap->stream().teardown();
  for (InputEngine* e : engines_) e->onDisconnecting();
  graph_.detach();
}

void PipeWireBackend::onGraphChanged() {
  pw_core* core = connection_ != nullptr ? connection_->core() : nullptr;
  // Graph changes are ignored without a core. Taps are relinked even before the connection is
  // ready, but default-device notifications wait for ready.
  if (core == nullptr) return;
  for (auto& [id, tap] : taps_) tap->stream().relink(graph_, core);
  if (!connection_->ready()) return;
  // Each default is compared with the last one seen, so listeners get one notification per actual
  // change. A graph change that only adds a node posts nothing.
  if (graph_.defaultSink() != lastDefaultSink_) {
    lastDefaultSink_ = graph_.defaultSink();
    notify(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice);
  }
  if (graph_.defaultSource() != lastDefaultSource_) {
    lastDefaultSource_ = graph_.defaultSource();
    notify(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice);
  }
  for (InputEngine* e : engines_) e->onGraphChanged();
}

void PipeWireBackend::onTapRate(TapSession& tap) {
  // Notifies only after a format has been read (reportedRate is set by readTapFormat) and the
  // stream's rate now differs from what was reported.
  if (tap.reportedRate == 0 || tap.reportedRate == tap.stream().rate()) return;
  notify(tap.tapID(), kAudioTapPropertyFormat);
}

void PipeWireBackend::notify(AudioObjectID object, AudioObjectPropertySelector selector) {
  // Each listener registered for exactly this object and selector gets its block queued on its own
  // queue. The block and selector are captured by value, and the address uses global scope and the
  // main element.
  for (const PropertyListener& l : listeners_) {
    if (l.object != object || l.selector != selector) continue;
    l.queue->async([block = l.block, selector] {
      const AudioObjectPropertyAddress a = address(selector);
      (*block)(1, &a);
    });
  }
}

// Properties ---------------------------------------------------------------------------------

OSStatus PipeWireBackend::getPropertyData(AudioObjectID object,
                                          const AudioObjectPropertyAddress& addr,
                                          std::uint32_t qualifierSize, const void* qualifier,
                                          std::uint32_t* ioDataSize, void* outData) {
  // Both pointers are required for every property, checked before any size check.
  if (ioDataSize == nullptr || outData == nullptr) return kAudioHardwareIllegalOperationError;
  const AudioObjectPropertySelector selector = addr.mSelector;

  if (object == kAudioObjectSystemObject) {
    if (selector == kAudioHardwarePropertyTranslatePIDToProcessObject) {
      // The qualifier must be exactly one 32-bit PID, and the output must have room for an
      // AudioObjectID.
      if (qualifierSize != sizeof(std::int32_t) || qualifier == nullptr ||
          *ioDataSize < sizeof(AudioObjectID))
        return kAudioHardwareBadPropertySizeError;
      std::int32_t pid = 0;
      std::memcpy(&pid, qualifier, sizeof pid);
      // A PID with no running process yields kAudioObjectUnknown rather than an error. A live PID
      // gets the same identifier on every lookup, made on first use.
      const AudioObjectID id =
          procfs::processExists(pid) ? objects_.processFor(pid) : kAudioObjectUnknown;
      std::memcpy(outData, &id, sizeof id);
      *ioDataSize = sizeof id;
      return noErr;
    }
    if (selector == kAudioHardwarePropertyDefaultOutputDevice ||
        selector == kAudioHardwarePropertyDefaultInputDevice) {
      if (*ioDataSize < sizeof(AudioObjectID)) return kAudioHardwareBadPropertySizeError;
      Connection::Lock lock(*connection_);
      // Before the connection is ready the graph's defaults are not reported; the call fails with
      // not-running.
      if (!connection_->ready()) return kAudioHardwareNotRunningError;
      const std::string& name = selector == kAudioHardwarePropertyDefaultOutputDevice
                                    ? graph_.defaultSink()
                                    : graph_.defaultSource();
      const GraphNode* node = graph_.nodeNamed(name);
      // A default name the graph has no node for reports kAudioObjectUnknown. Otherwise the node
      // name maps to a device identifier, created on the first request.
      const AudioObjectID id = node != nullptr ? objects_.deviceNamed(name) : kAudioObjectUnknown;
      std::memcpy(outData, &id, sizeof id);
      *ioDataSize = sizeof id;
      return noErr;
    }
    return kAudioHardwareUnknownPropertyError;
  }

  const auto kind = objects_.kindOf(object);
  if (!kind) return kAudioHardwareBadObjectError;
  switch (*kind) {
    case ObjectTable::Kind::device:
      if (selector != kAudioDevicePropertyDeviceUID && selector != kAudioObjectPropertyName)
        return kAudioHardwareUnknownPropertyError;
      if (*ioDataSize < sizeof(CFStringRef)) return kAudioHardwareBadPropertySizeError;
      {
        // The caller receives a pointer to a string the object table keeps for the life of the
        // process.
        CFStringRef text = objects_.deviceUID(object);
        if (selector == kAudioObjectPropertyName && text != nullptr) {
          // The node's description while it exists; its name otherwise.
          Connection::Lock lock(*connection_);
          const GraphNode* node = graph_.nodeNamed(*text);
          // Descriptions are interned through keep, so repeated queries return the same pointer,
          // and no string is freed under the caller.
          if (node != nullptr && !node->description.empty())
            text = objects_.keep(node->description);
        }
        std::memcpy(outData, &text, sizeof text);
        *ioDataSize = sizeof text;
      }
      return noErr;
    case ObjectTable::Kind::tap:
      if (selector != kAudioTapPropertyFormat) return kAudioHardwareUnknownPropertyError;
      return readTapFormat(object, ioDataSize, outData);
    case ObjectTable::Kind::process:
    case ObjectTable::Kind::aggregate:
      return kAudioHardwareUnknownPropertyError;
  }
  // Reached only if the kind holds a value outside the enumeration.
  return kAudioHardwareUnknownPropertyError;
}

OSStatus PipeWireBackend::readTapFormat(AudioObjectID tapID, std::uint32_t* ioDataSize,
                                        void* outData) {
  // The format is always one channel of packed 32-bit float; only the rate varies.
  if (*ioDataSize < sizeof(AudioStreamBasicDescription)) return kAudioHardwareBadPropertySizeError;
  Connection::Lock lock(*connection_);
  auto it = taps_.find(tapID);
  if (it == taps_.end()) return kAudioHardwareBadObjectError;
  TapSession& tap = *it->second;
  std::uint32_t rate = tap.stream().rate();
  // A stream that does not yet know its rate reports the graph's rate: 0 from the stream with a
  // graph at 48000 gives 48000.
  if (rate == 0) rate = graph_.graphRate();
  // Remembered so that onTapRate can tell when the stream's actual rate later differs from what
  // the caller was given.
  tap.reportedRate = rate;
  AudioStreamBasicDescription d{};
  d.mSampleRate = rate;
  d.mFormatID = kAudioFormatLinearPCM;
  d.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
  d.mBytesPerPacket = sizeof(float);
  d.mFramesPerPacket = 1;
  d.mBytesPerFrame = sizeof(float);
  d.mChannelsPerFrame = 1;
  d.mBitsPerChannel = 32;
  std::memcpy(outData, &d, sizeof d);
  *ioDataSize = sizeof d;
  return noErr;
}

// Taps and aggregate devices ----------------------------------------------------------------

OSStatus PipeWireBackend::createProcessTap(const CATapDescription& description,
                                           AudioObjectID* outTapID) {
  if (outTapID == nullptr) return kAudioHardwareIllegalOperationError;
  // Only mono taps that exclude the listed processes are supported; anything else fails before any
  // state changes.
  if (!description.isMono() || !description.isExclusive())
    return kAudioHardwareUnsupportedOperationError;
  // An excluded process stands for its application: decided here, once, and said once.
  std::vector<host::Host> excluded;
  for (AudioObjectID process : description.processes()) {
    // Each process must be an identifier handed out by PID translation; one unknown identifier
    // fails the whole call.
    const auto pid = objects_.pidOf(process);
    if (!pid) return kAudioHardwareBadObjectError;
    excluded.push_back(host::hostOfThisProcess(*pid));
  }
  for (const host::Host& h : excluded) harkwell::Log::info(host::describe(h));
  // Only when no process was named; a caller that names processes gets exactly those left out.
  if (description.processes().empty() && ::getppid() == 0) {
    // The parent lives in another PID namespace (a sandbox between host and helper): no
    // process of it can be seen, and this process's own id means nothing to /proc. What can
    // be seen is this process's own application unit, which a host that started it in its
    // own shares.
    host::Host own;
    if (const auto cgroup = procfs::readSmallFile("/proc/self/cgroup"))
      own.unit = appidentity::applicationUnit(*cgroup);
    std::string line = "system audio: the host is in another PID namespace, out of sight; ";
    if (own.unit) {
      line += "it leaves out every process of " + own.unit->name;
      excluded.push_back(std::move(own));
    } else {
      line += "nobody can be left out, so the host's own sound is captured too";
    }
    harkwell::Log::error(line);
  }
  Connection::Lock lock(*connection_);
  if (!connection_->ready()) return kAudioHardwareNotRunningError;
  // The identifier is taken before the build, so a failed build still uses up an identifier, which
  // is never handed out again.
  const AudioObjectID id = objects_.newObject(ObjectTable::Kind::tap);
  auto tap = std::make_shared<TapSession>(id, description.UUID().UUIDString(), std::move(excluded));
  TapSession* raw = tap.get();
  // The listener holds a raw pointer to the session; destroyProcessTap clears it after tearing the
  // stream down.
  tap->stream().setRateListener([this, raw] { onTapRate(*raw); });
  // The ring is bounded to two seconds of samples at the graph rate, for example 96000 at 48 kHz.
  tap->stream().ring().setSampleLimit(2 * graph_.graphRate());
  tap->stream().build(connection_->core());
  if (!tap->stream().built()) {
    // The build error is kept for audioSystemProblem and cleared by the next successful creation.
    lastTapError_ = tap->stream().buildError();
    return kAudioHardwareUnspecifiedError;
  }
  lastTapError_.clear();
  tap->stream().relink(graph_, connection_->core());
  taps_[id] = tap;
  *outTapID = id;
  return noErr;
}

OSStatus PipeWireBackend::destroyProcessTap(AudioObjectID tapID) {
  Connection::Lock lock(*connection_);
  auto it = taps_.find(tapID);
  if (it == taps_.end()) return kAudioHardwareBadObjectError;
  // A local shared_ptr keeps the session alive past the erase until teardown has finished. An
  // aggregate that still refers to it keeps it alive as well.
  std::shared_ptr<TapSession> tap = it->second;
  taps_.erase(it);
  // Delivery stops and the active proc is dropped before the stream is torn down; the rate
  // listener goes last.
  tap->stream().setDelivering(false);
  tap->setActive(nullptr);
  tap->stream().teardown();
  tap->stream().setRateListener(nullptr);
  return noErr;
}

OSStatus PipeWireBackend::validateAggregate(const harkwell::Value::Object& d,
                                            std::shared_ptr<TapSession>* tapOut) {
  // Sub-devices are graph nodes looked up by node name (their UID) and must have a device media
  // class.
  auto deviceExists = [&](const std::string& uid) {
    const GraphNode* node = graph_.nodeNamed(uid);
    return node != nullptr && isDeviceClass(node->mediaClass);
  };
  // Name and UID are optional but must be strings when present; their values are not used here
  // beyond that check.
  for (const char* key : {kAudioAggregateDeviceNameKey, kAudioAggregateDeviceUIDKey}) {
    const harkwell::Value* v = valueAt(d, key);
    if (v != nullptr && !v->isString()) return kAudioHardwareIllegalOperationError;
  }
  // The main sub-device is the clock: it must be there.
  const std::string* main = stringAt(d, kAudioAggregateDeviceMainSubDeviceKey);
  if (main == nullptr) return kAudioHardwareIllegalOperationError;
  if (!deviceExists(*main)) return kAudioHardwareBadDeviceError;
  // The sub-device list is optional; when present, every entry needs the UID of an existing
  // device.
  if (const harkwell::Value* subs = valueAt(d, kAudioAggregateDeviceSubDeviceListKey)) {
    if (!subs->isArray()) return kAudioHardwareIllegalOperationError;
    for (const harkwell::Value& sub : subs->asArray()) {
      if (!sub.isObject()) return kAudioHardwareIllegalOperationError;
      const std::string* uid = stringAt(sub.asObject(), kAudioSubDeviceUIDKey);
      if (uid == nullptr || !deviceExists(*uid)) return kAudioHardwareBadDeviceError;
    }
  }
  const harkwell::Value* taps = valueAt(d, kAudioAggregateDeviceTapListKey);
  // Exactly one tap is required, given as an object that carries a tap UID.
  if (taps == nullptr || !taps->isArray() || taps->asArray().size() != 1 ||
      !taps->asArray()[0].isObject())
    return kAudioHardwareIllegalOperationError;
  const std::string* tapUID = stringAt(taps->asArray()[0].asObject(), kAudioSubTapUIDKey);
  if (tapUID == nullptr) return kAudioHardwareIllegalOperationError;
  for (auto& [id, tap] : taps_) {
    if (tap->uuid() != *tapUID) continue;
    // A tap already owned by an aggregate cannot join a second one; a UUID matching no tap gives
    // bad-object.
    if (tap->aggregate != 0) return kAudioHardwareIllegalOperationError;
    *tapOut = tap;
    return noErr;
  }
  return kAudioHardwareBadObjectError;
}

OSStatus PipeWireBackend::createAggregateDevice(const harkwell::Value::Object& description,
                                                AudioObjectID* outDeviceID) {
  if (outDeviceID == nullptr) return kAudioHardwareIllegalOperationError;
  Connection::Lock lock(*connection_);
  if (!connection_->ready()) return kAudioHardwareNotRunningError;
  std::shared_ptr<TapSession> tap;
  if (const OSStatus status = validateAggregate(description, &tap); status != noErr) return status;
  const AudioObjectID id = objects_.newObject(ObjectTable::Kind::aggregate);
  // The aggregate field records ownership, and onReady reapplies anchoring from it after a
  // reconnection.
  tap->aggregate = id;
  tap->stream().setAnchored(true, connection_->core());
  aggregates_[id].tap = tap;
  *outDeviceID = id;
  return noErr;
}

OSStatus PipeWireBackend::destroyAggregateDevice(AudioObjectID deviceID) {
  Connection::Lock lock(*connection_);
  auto it = aggregates_.find(deviceID);
  if (it == aggregates_.end()) return kAudioHardwareBadObjectError;
  std::shared_ptr<TapSession> tap = it->second.tap;
  aggregates_.erase(it);
  tap->stream().setDelivering(false);
  tap->setActive(nullptr);
  // Clearing the owner lets the tap join a new aggregate and makes onReady leave it unanchored.
  tap->aggregate = 0;
  tap->stream().setAnchored(false, connection_->core());
  return noErr;
}

// Listeners ----------------------------------------------------------------------------------

OSStatus PipeWireBackend::addPropertyListener(AudioObjectID object,
                                              const AudioObjectPropertyAddress& addr,
                                              const std::shared_ptr<DispatchQueue>& queue,
                                              const AudioObjectPropertyListenerBlockRef& listener) {
  if (listener == nullptr || queue == nullptr) return kAudioHardwareIllegalOperationError;
  // Listeners on the system object are always accepted; any other object needs an identifier the
  // table knows. The same listener added twice is stored and notified twice.
  if (object != kAudioObjectSystemObject && !objects_.kindOf(object))
    return kAudioHardwareBadObjectError;
  Connection::Lock lock(*connection_);
  listeners_.push_back({object, addr.mSelector, queue, listener});
  return noErr;
}

OSStatus PipeWireBackend::removePropertyListener(
    AudioObjectID object, const AudioObjectPropertyAddress& addr,
    const std::shared_ptr<DispatchQueue>& queue,
    const AudioObjectPropertyListenerBlockRef& listener) {
  Connection::Lock lock(*connection_);
  // Matches object, selector, queue and block by identity, and removes only the first match, so a
  // listener added twice needs two removals.
  auto it = std::find_if(listeners_.begin(), listeners_.end(), [&](const PropertyListener& l) {
    return l.object == object && l.selector == addr.mSelector && l.queue == queue &&
           l.block == listener;
  });
  if (it == listeners_.end()) return kAudioHardwareUnknownPropertyError;
  listeners_.erase(it);
  return noErr;
}

// I/O procedures -----------------------------------------------------------------------------

OSStatus PipeWireBackend::createIOProcID(std::optional<AudioDeviceIOProcID>* outIOProcID,
                                         AudioObjectID device,
                                         const std::shared_ptr<DispatchQueue>& queue,
                                         AudioDeviceIOBlock block) {
  if (outIOProcID == nullptr || !block) return kAudioHardwareIllegalOperationError;
  Connection::Lock lock(*connection_);
  auto it = aggregates_.find(device);
  // I/O procs attach only to aggregate devices made by createAggregateDevice.
  if (it == aggregates_.end()) return kAudioHardwareBadDeviceError;
  auto proc = std::make_shared<IOProc>();
  proc->id = nextProcID_++;
  proc->device = device;
  // Procs created without a queue all share one serial queue, made on first need.
  if (queue != nullptr) {
    proc->queue = queue;
  } else {
    if (fallbackIOQueue_ == nullptr)
      fallbackIOQueue_ = DispatchQueue::makeSerial("harkwell.pipewire.io");
    proc->queue = fallbackIOQueue_;
  }
  proc->block = std::move(block);
  it->second.procs[proc->id] = proc;
  *outIOProcID = proc->id;
  return noErr;
}

OSStatus PipeWireBackend::findProc(AudioObjectID device, AudioDeviceIOProcID procID,
                                   Aggregate** aggregate, std::shared_ptr<IOProc>* proc) {
  auto it = aggregates_.find(device);
  if (it == aggregates_.end()) return kAudioHardwareBadDeviceError;
  auto p = it->second.procs.find(procID);
  if (p == it->second.procs.end()) return kAudioHardwareIllegalOperationError;
  *aggregate = &it->second;
  *proc = p->second;
  return noErr;
}

void PipeWireBackend::stopDelivery(Aggregate& aggregate, IOProc& proc) {
  // A proc that is not started leaves the tap untouched, so stopping twice, or after a failed
  // start, does nothing.
  if (!proc.started) return;
  proc.started = false;
  aggregate.tap->stream().setDelivering(false);
  aggregate.tap->setActive(nullptr);
}

OSStatus PipeWireBackend::deviceStart(AudioObjectID device, AudioDeviceIOProcID procID) {
  Connection::Lock lock(*connection_);
  Aggregate* aggregate = nullptr;
  std::shared_ptr<IOProc> proc;
  if (const OSStatus status = findProc(device, procID, &aggregate, &proc); status != noErr)
    return status;
  TapSession& tap = *aggregate->tap;
  if (!tap.stream().built()) return kAudioHardwareNotRunningError;
  // Only one proc per aggregate may run at a time; starting the already-started proc again is
  // allowed.
  for (auto& [id, other] : aggregate->procs)
    if (other->started && id != procID) return kAudioHardwareIllegalOperationError;
  proc->started = true;
  tap.setActive(proc);
  // The active proc is set before delivery begins, so the tap has a proc to hand data to.
  tap.stream().setDelivering(true);
  // Started means flowing: the graph runs the tap within the bound, or the start fails (the
  // server is overloaded, or this process has no file descriptor or memory left for the
  // stream's buffers).
  const std::uint64_t disconnections = disconnections_.load(std::memory_order_acquire);
  // The wait also ends early if the stream stops being built, for example when a disconnection
  // tears it down during the wait.
  const bool flowing = connection_->waitFor(
      [&] { return !tap.stream().built() || tap.stream().cycles() > 0; }, kFirstCycleMilliseconds);
  // On failure the proc is stopped again, and the cause is recorded either as the connection's
  // lost reason or as no audio.
  if (!flowing || !tap.stream().built()) {
    stopDelivery(*aggregate, *proc);
    // A connection lost while the tap started says why itself (its limit on file descriptors
    // was met as the server passed the stream's buffers, say).
    if (disconnections_.load(std::memory_order_acquire) != disconnections)
      lastTapError_ = connection_->lostReason().empty() ? "PipeWire went away while the tap started"
                                                        : connection_->lostReason();
    else
      noAudio_ = true;
    return kAudioHardwareNotRunningError;
  }
  // A successful start clears the no-audio report but leaves any earlier tap error in place.
  noAudio_ = false;
  return noErr;
}

OSStatus PipeWireBackend::deviceStop(AudioObjectID device, AudioDeviceIOProcID procID) {
  Connection::Lock lock(*connection_);
  Aggregate* aggregate = nullptr;
  std::shared_ptr<IOProc> proc;
  if (const OSStatus status = findProc(device, procID, &aggregate, &proc); status != noErr)
    return status;
  // Stopping a proc that was never started still returns noErr.
  stopDelivery(*aggregate, *proc);
  return noErr;
}

OSStatus PipeWireBackend::destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID) {
  Connection::Lock lock(*connection_);
  Aggregate* aggregate = nullptr;
  std::shared_ptr<IOProc> proc;
  if (const OSStatus status = findProc(device, procID, &aggregate, &proc); status != noErr)
    return status;
  stopDelivery(*aggregate, *proc);
  // The proc is stopped before it is erased, so the tap is no longer delivering to it when it
  // goes.
  aggregate->procs.erase(procID);
  return noErr;
}

// Engines ------------------------------------------------------------------------------------

std::shared_ptr<AVAudioEngine> PipeWireBackend::makeEngine() {
  // The engine is constructed outside the lock and registered under it, so loop-thread events
  // reach it.
  auto* engine = new InputEngine(*connection_, graph_);
  {
    Connection::Lock lock(*connection_);
    engines_.push_back(engine);
  }
  // The deleter unregisters the engine under the lock before deleting it, so loop-thread callbacks
  // that walk engines_ no longer reach it. The deleter captures the backend, which must therefore
  // outlive every engine.
  return std::shared_ptr<InputEngine>(engine, [this](InputEngine* e) {
    {
      Connection::Lock lock(*connection_);
      std::erase(engines_, e);
    }
    delete e;
  });
}

}  // namespace platform::pw
