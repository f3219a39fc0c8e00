// SPDX-License-Identifier: MIT
#include "ScriptedBackend.h"

#include <algorithm>
#include <cstring>
#include <future>

#include "HarkwellCore/NumberFormat.h"
#include "ScriptedState.h"

namespace platform::scripted {

namespace {

// Renders the selector and scope as four-character text, then the element as a number.
std::string addressText(const AudioObjectPropertyAddress& address) {
  return fourCCText(address.mSelector) + " " + fourCCText(address.mScope) + " " +
         std::to_string(address.mElement);
}

std::string queueText(const std::shared_ptr<DispatchQueue>& queue) {
  return "queue=" + (queue ? queue->label() : std::string("none"));
}

// Every backend starts with this tap format until setTapFormat or changeTapFormat replaces it.
AudioStreamBasicDescription defaultTapFormat() {
  // What a mono global tap gives: 32-bit float, 48000 Hz, one channel.
  return AVAudioFormat(AVAudioCommonFormat::pcmFormatFloat32, 48000.0, 1, true).streamDescription();
}

}  // namespace

// Writes the code's bytes high to low inside quotes. For example, 0x61626364 becomes "'abcd'".
std::string fourCCText(std::uint32_t code) {
  std::string text = "'";
  for (int shift = 24; shift >= 0; shift -= 8) text += static_cast<char>((code >> shift) & 0xFF);
  return text + "'";
}

std::string formatText(const AVAudioFormat& format) {
  std::string type;
  switch (format.commonFormat()) {
    case AVAudioCommonFormat::pcmFormatFloat32:
      type = "float32";
      break;
    case AVAudioCommonFormat::pcmFormatFloat64:
      type = "float64";
      break;
    case AVAudioCommonFormat::pcmFormatInt16:
      type = "int16";
      break;
    case AVAudioCommonFormat::pcmFormatInt32:
      type = "int32";
      break;
    case AVAudioCommonFormat::otherFormat:
      type = "other";
      break;
  }
  return type + " " + harkwell::formatDouble(format.sampleRate()) + " Hz " +
         std::to_string(format.channelCount()) + " ch " +
         (format.isInterleaved() ? "interleaved" : "deinterleaved");
}

// Runs `work` on `queue` and blocks until it has finished. With no queue, or when already on that
// queue, it runs inline, because waiting here for work queued behind the caller could block
// forever. The lambda can capture by reference because this call does not return until the work is
// done.
void runAndWait(const std::shared_ptr<DispatchQueue>& queue, const std::function<void()>& work) {
  if (!queue || queue->isCurrent()) {
    work();
    return;
  }
  std::promise<void> done;
  queue->async([&] {
    work();
    done.set_value();
  });
  done.get_future().wait();
}

ScriptedBackend::ScriptedBackend() : state_(std::make_shared<State>()) {
  state_->tapFormat = defaultTapFormat();
  state_->tapThread = DispatchQueue::makeSerial("scripted.input-tap");
}

ScriptedBackend::~ScriptedBackend() = default;

// ---- recorded calls

std::vector<Call> ScriptedBackend::calls() const {
  // Returns a copy under the lock, so callers can walk it while other threads go on recording.
  std::lock_guard lock(state_->mutex);
  return state_->calls;
}

std::vector<std::string> ScriptedBackend::callTexts() const {
  return callTexts("");
}

// Keeps the calls whose name begins with `prefix`, in the order they were recorded. The empty
// prefix matches every call.
std::vector<std::string> ScriptedBackend::callTexts(std::string_view prefix) const {
  std::vector<std::string> texts;
  for (const Call& call : calls())
    if (call.name.starts_with(prefix)) texts.push_back(call.text());
  return texts;
}

void ScriptedBackend::clearCalls() {
  std::lock_guard lock(state_->mutex);
  state_->calls.clear();
}

// ---- standing and one-shot answers

void ScriptedBackend::setSupportsProcessTaps(bool supported) {
  std::lock_guard lock(state_->mutex);
  state_->supportsProcessTaps = supported;
}
void ScriptedBackend::setAuthorizationStatus(AVAuthorizationStatus status) {
  std::lock_guard lock(state_->mutex);
  state_->authorization = status;
}
void ScriptedBackend::setAudioSystemProblem(std::optional<std::string> problem) {
  std::lock_guard lock(state_->mutex);
  state_->audioSystemProblem = std::move(problem);
}
void ScriptedBackend::setProcessObject(std::int32_t pid, AudioObjectID object) {
  std::lock_guard lock(state_->mutex);
  state_->processObjects[pid] = object;
}
void ScriptedBackend::setDefaultOutputDevice(AudioObjectID device) {
  std::lock_guard lock(state_->mutex);
  state_->defaultOutputDevice = device;
}
void ScriptedBackend::setDefaultInputDevice(AudioObjectID device) {
  std::lock_guard lock(state_->mutex);
  state_->defaultInputDevice = device;
}
void ScriptedBackend::setDeviceName(AudioObjectID device, std::string name) {
  std::lock_guard lock(state_->mutex);
  state_->deviceNames[device] = std::move(name);
}
void ScriptedBackend::restartAudioSystem() {
  std::lock_guard lock(state_->mutex);
  ++state_->restarts;
}
void ScriptedBackend::setDeviceUID(AudioObjectID device, std::string uid) {
  std::lock_guard lock(state_->mutex);
  state_->deviceUIDs[device] = std::move(uid);
}
void ScriptedBackend::setTapFormat(const AudioStreamBasicDescription& format) {
  std::lock_guard lock(state_->mutex);
  state_->tapFormat = format;
}
void ScriptedBackend::setInputFormat(const AVAudioFormat& format) {
  std::lock_guard lock(state_->mutex);
  state_->inputFormat = format;
}
void ScriptedBackend::setDefaultConverter(ConverterScript script) {
  std::lock_guard lock(state_->mutex);
  state_->defaultConverter = std::move(script);
}
void ScriptedBackend::setVoiceProcessingMissing(std::optional<std::string> reason) {
  std::lock_guard lock(state_->mutex);
  state_->voiceProcessingMissing = std::move(reason);
}
void ScriptedBackend::setVoiceProcessingReport(
    std::optional<AVAudioInputNode::VoiceProcessingReport> report) {
  std::lock_guard lock(state_->mutex);
  state_->voiceProcessingReport = report;
}
// Queues a one-shot answer for the call named `call`, behind any earlier ones for the same name.
void ScriptedBackend::answerNext(const std::string& call, Answer answer) {
  std::lock_guard lock(state_->mutex);
  state_->answers[call].push_back(answer);
}
// Answers are kept per selector and taken front first by getPropertyData, one per call with that
// selector.
void ScriptedBackend::answerNextProperty(AudioObjectPropertySelector selector,
                                         PropertyAnswer answer) {
  std::lock_guard lock(state_->mutex);
  state_->propertyAnswers[selector].push_back(std::move(answer));
}
void ScriptedBackend::answerNextInputFormat(const AVAudioFormat& format) {
  std::lock_guard lock(state_->mutex);
  state_->inputFormats.push_back(format);
}
void ScriptedBackend::raiseOnNextInstallTap(NSException exception) {
  std::lock_guard lock(state_->mutex);
  state_->installTapExceptions.push_back(std::move(exception));
}
void ScriptedBackend::answerNextEngineStart(EngineStart start) {
  std::lock_guard lock(state_->mutex);
  state_->engineStarts.push_back(std::move(start));
}
void ScriptedBackend::answerNextConverter(ConverterScript script) {
  std::lock_guard lock(state_->mutex);
  state_->converters.push_back(std::move(script));
}
void ScriptedBackend::setBufferOnEngineStart(std::uint32_t frames) {
  std::lock_guard lock(state_->mutex);
  state_->bufferOnEngineStart = frames;
}

// ---- what exists

std::size_t ScriptedBackend::liveTaps() const {
  std::lock_guard lock(state_->mutex);
  return state_->taps.size();
}
std::size_t ScriptedBackend::liveAggregateDevices() const {
  std::lock_guard lock(state_->mutex);
  return state_->aggregateDevices.size();
}
std::size_t ScriptedBackend::liveListeners() const {
  std::lock_guard lock(state_->mutex);
  return state_->listeners.size();
}
std::size_t ScriptedBackend::liveIOProcs() const {
  std::lock_guard lock(state_->mutex);
  return state_->ioProcs.size();
}
std::size_t ScriptedBackend::installedInputTaps() const {
  std::size_t count = 0;
  for (const auto& engine : liveEngines(*state_)) count += engineHasTap(*engine) ? 1 : 0;
  return count;
}
std::size_t ScriptedBackend::runningEngines() const {
  std::size_t count = 0;
  for (const auto& engine : liveEngines(*state_)) count += engineIsRunning(*engine) ? 1 : 0;
  return count;
}
std::optional<harkwell::Value> ScriptedBackend::lastTapDescription() const {
  std::lock_guard lock(state_->mutex);
  return state_->lastTapDescription;
}
std::optional<harkwell::Value::Object> ScriptedBackend::lastAggregateDescription() const {
  std::lock_guard lock(state_->mutex);
  return state_->lastAggregateDescription;
}

// ---- driving

std::size_t ScriptedBackend::runIOCycle(const AudioBufferList& input,
                                        std::optional<AudioTimeStamp> time) {
  // Takes a snapshot of the started procedures under the lock, then runs each one with the mutex
  // released, so a block may call back into the backend without blocking on the mutex.
  std::vector<std::pair<AudioDeviceIOProcID, std::shared_ptr<DispatchQueue>>> targets;
  {
    std::lock_guard lock(state_->mutex);
    for (const auto& [id, proc] : state_->ioProcs)
      if (proc.started) targets.emplace_back(id, proc.queue);
  }
  std::size_t ran = 0;
  for (const auto& [id, queue] : targets) {
    // ioDelivery is held for the whole cycle. deviceStop and destroyAggregateDevice take it to
    // wait for a cycle in progress. It is always taken before `mutex`, which sets the order those
    // methods must keep.
    runAndWait(queue, [&, procID = id] {
      std::lock_guard delivering(state_->ioDelivery);
      std::shared_ptr<AudioDeviceIOBlock> block;
      {
        std::lock_guard lock(state_->mutex);
        auto found = state_->ioProcs.find(procID);
        // The procedure may have been stopped or destroyed between the snapshot and now, in which
        // case it is skipped and not counted.
        if (found == state_->ioProcs.end() || !found->second.started) return;
        // The block is shared, so it outlives a destroyIOProcID that runs while the cycle is
        // calling it.
        block = found->second.block;
      }
      // Without an explicit time, the stamp is built from the current dispatch time, and the same
      // stamp is passed for every time argument.
      const AudioTimeStamp now = time.value_or(
          AudioTimeStamp{0.0, static_cast<std::uint64_t>(DispatchTime::now().nanoseconds)});
      AudioBufferList output{};
      (*block)(&now, &input, &now, &output, &now);
      ++ran;
    });
  }
  // Returns the number of procedures whose block ran.
  return ran;
}

std::size_t ScriptedBackend::changeTapFormat(const AudioStreamBasicDescription& format) {
  {
    std::lock_guard lock(state_->mutex);
    state_->tapFormat = format;
  }
  // Returns how many listeners for the tap format property were called.
  return runListeners(kAudioTapPropertyFormat);
}

std::size_t ScriptedBackend::changeDefaultOutputDevice(AudioObjectID device) {
  {
    std::lock_guard lock(state_->mutex);
    state_->defaultOutputDevice = device;
  }
  return runListeners(kAudioHardwarePropertyDefaultOutputDevice);
}

// Calls the listeners registered for `selector` on their own queues, one after another. Like
// runIOCycle, it snapshots them under the lock and calls them without it.
std::size_t ScriptedBackend::runListeners(AudioObjectPropertySelector selector) {
  std::vector<State::Listener> targets;
  {
    std::lock_guard lock(state_->mutex);
    for (const auto& listener : state_->listeners)
      if (listener.address.mSelector == selector) targets.push_back(listener);
  }
  std::size_t ran = 0;
  for (const auto& target : targets) {
    runAndWait(target.queue, [&] {
      std::lock_guard delivering(state_->listenerDelivery);
      {
        std::lock_guard lock(state_->mutex);
        // A listener removed after the snapshot is skipped. It is matched by block identity, so
        // the same block registered for another address still counts as registered.
        const bool registered =
            std::any_of(state_->listeners.begin(), state_->listeners.end(),
                        [&](const State::Listener& l) { return l.block == target.block; });
        if (!registered) return;
      }
      const AudioObjectPropertyAddress changed = target.address;
      (*target.block)(1, &changed);
      ++ran;
    });
  }
  return ran;
}

std::size_t ScriptedBackend::deliverInputBuffer(const AVAudioPCMBuffer& buffer,
                                                std::optional<AVAudioTime> when) {
  std::size_t delivered = 0;
  for (const auto& engine : liveEngines(*state_))
    delivered += deliverToEngine(*engine, buffer, when);
  return delivered;
}

void ScriptedBackend::postEngineConfigurationChange() {
  for (const auto& engine : liveEngines(*state_)) postConfigurationChange(*engine);
}

// ---- AudioBackend: queries

bool ScriptedBackend::supportsProcessTaps() {
  std::lock_guard lock(state_->mutex);
  state_->recordLocked("systemSupportsProcessTaps", "");
  return state_->supportsProcessTaps;
}

std::uint64_t ScriptedBackend::audioSystemRestarts() {
  std::lock_guard lock(state_->mutex);
  return state_->restarts;
}

std::optional<std::string> ScriptedBackend::audioSystemProblem() {
  std::lock_guard lock(state_->mutex);
  return state_->audioSystemProblem;
}

AVAuthorizationStatus ScriptedBackend::microphoneAuthorizationStatus() {
  std::lock_guard lock(state_->mutex);
  state_->recordLocked("AVCaptureDevice.authorizationStatusForAudio", "");
  return state_->authorization;
}

OSStatus ScriptedBackend::getPropertyData(AudioObjectID object,
                                          const AudioObjectPropertyAddress& address,
                                          std::uint32_t qualifierSize, const void* qualifier,
                                          std::uint32_t* ioDataSize, void* outData) {
  std::lock_guard lock(state_->mutex);
  // The recorded arguments show a 4-byte qualifier as its integer value and any other qualifier
  // only by its size.
  std::string args = std::to_string(object) + ", " + addressText(address) + ", ";
  if (qualifierSize == sizeof(std::int32_t) && qualifier) {
    std::int32_t value;
    std::memcpy(&value, qualifier, sizeof value);
    args += "qualifier=" + std::to_string(value);
  } else {
    args += "qualifier=" + std::to_string(qualifierSize) + " bytes";
  }
  args += ", size=" + std::to_string(*ioDataSize);
  state_->recordLocked("AudioObjectGetPropertyData", std::move(args));

  // A queued answer for this selector is used once. Without one, a default answer is used, whose
  // status only passes through when it is not noErr.
  PropertyAnswer answer;
  auto queued = state_->propertyAnswers.find(address.mSelector);
  if (queued != state_->propertyAnswers.end() && !queued->second.empty()) {
    answer = queued->second.front();
    queued->second.pop_front();
  }
  // A scripted failure status is returned before any check of the address or object, so it can
  // stand in for any error.
  if (answer.status != noErr) return answer.status;
  // Only the global scope and main element are answered; every other address is unknown.
  if (address.mScope != kAudioObjectPropertyScopeGlobal ||
      address.mElement != kAudioObjectPropertyElementMain)
    return kAudioHardwareUnknownPropertyError;

  // Fails with a size error when the caller's buffer is too small, and writes nothing in that
  // case. On success it sets `*ioDataSize` to the bytes written.
  auto writeObject = [&](AudioObjectID value) {
    if (*ioDataSize < sizeof value) return kAudioHardwareBadPropertySizeError;
    std::memcpy(outData, &value, sizeof value);
    *ioDataSize = sizeof value;
    return noErr;
  };

  switch (address.mSelector) {
    case kAudioHardwarePropertyTranslatePIDToProcessObject: {
      if (object != kAudioObjectSystemObject) return kAudioHardwareBadObjectError;
      if (qualifierSize != sizeof(std::int32_t) || !qualifier)
        return kAudioHardwareBadPropertySizeError;
      std::int32_t pid;
      std::memcpy(&pid, qualifier, sizeof pid);
      const auto known = state_->processObjects.find(pid);
      // A scripted object overrides the mapping. An unmapped pid gives kAudioObjectUnknown with
      // noErr rather than an error.
      return writeObject(answer.object.value_or(
          known == state_->processObjects.end() ? kAudioObjectUnknown : known->second));
    }
    case kAudioHardwarePropertyDefaultOutputDevice:
      if (object != kAudioObjectSystemObject) return kAudioHardwareBadObjectError;
      return writeObject(answer.object.value_or(state_->defaultOutputDevice));
    case kAudioHardwarePropertyDefaultInputDevice:
      if (object != kAudioObjectSystemObject) return kAudioHardwareBadObjectError;
      return writeObject(answer.object.value_or(state_->defaultInputDevice));
    case kAudioObjectPropertyName: {
      const auto known = state_->deviceNames.find(object);
      if (known == state_->deviceNames.end()) return kAudioHardwareBadObjectError;
      // The string lives in `strings` inside the state, and the reference written out points to
      // that stored element.
      CFStringRef name = &state_->strings.emplace_back(known->second);
      if (*ioDataSize < sizeof name) return kAudioHardwareBadPropertySizeError;
      std::memcpy(outData, &name, sizeof name);
      *ioDataSize = sizeof name;
      return noErr;
    }
    case kAudioDevicePropertyDeviceUID: {
      CFStringRef uid = nullptr;
      // When the answer scripts a UID, an empty inner value writes a null reference with noErr.
      // Without a scripted UID, the device must have one set.
      if (answer.uid) {
        if (*answer.uid) uid = &state_->strings.emplace_back(**answer.uid);
      } else {
        const auto known = state_->deviceUIDs.find(object);
        if (known == state_->deviceUIDs.end()) return kAudioHardwareBadObjectError;
        uid = &state_->strings.emplace_back(known->second);
      }
      if (*ioDataSize < sizeof uid) return kAudioHardwareBadPropertySizeError;
      std::memcpy(outData, &uid, sizeof uid);
      *ioDataSize = sizeof uid;
      return noErr;
    }
    case kAudioTapPropertyFormat: {
      // The format is only answered for taps that currently exist.
      if (!state_->taps.contains(object)) return kAudioHardwareBadObjectError;
      const AudioStreamBasicDescription format = answer.format.value_or(state_->tapFormat);
      if (*ioDataSize < sizeof format) return kAudioHardwareBadPropertySizeError;
      std::memcpy(outData, &format, sizeof format);
      *ioDataSize = sizeof format;
      return noErr;
    }
    default:
      return kAudioHardwareUnknownPropertyError;
  }
}

// ---- AudioBackend: taps and aggregate devices

OSStatus ScriptedBackend::createProcessTap(const CATapDescription& description,
                                           AudioObjectID* outTapID) {
  std::lock_guard lock(state_->mutex);
  harkwell::Value::Array processes;
  std::string processText;
  // The processes are recorded twice, as an array in the structured detail and as comma-separated
  // text in the call's arguments.
  for (AudioObjectID process : description.processes()) {
    processes.emplace_back(process);
    processText += (processText.empty() ? "" : ",") + std::to_string(process);
  }
  harkwell::Value detail(
      harkwell::Value::Object{{"name", harkwell::Value(description.name())},
                              {"uuid", harkwell::Value(description.UUID().UUIDString())},
                              {"private", harkwell::Value(description.isPrivate())},
                              {"mono", harkwell::Value(description.isMono())},
                              {"exclusive", harkwell::Value(description.isExclusive())},
                              {"processes", harkwell::Value(processes)}});
  state_->lastTapDescription = detail;
  state_->recordLocked(
      "AudioHardwareCreateProcessTap",
      "name=" + description.name() + ", private=" + (description.isPrivate() ? "true" : "false") +
          ", mono=" + (description.isMono() ? "true" : "false") + ", exclusive=" +
          (description.isExclusive() ? "true" : "false") + ", processes=[" + processText + "]",
      std::move(detail));
  // The answer is taken after recording, so the call shows up in the record even when the script
  // makes it fail.
  const Answer answer = state_->takeAnswer("AudioHardwareCreateProcessTap").value_or(Answer{});
  if (answer.status != noErr) {
    // On a scripted failure, an object id in the answer is still written out, which lets a
    // caller's handling of a half-filled result be exercised.
    if (answer.object) *outTapID = static_cast<AudioObjectID>(*answer.object);
    return answer.status;
  }
  // Ids come from the scripted answer or else from a running counter. An id of 0 is returned with
  // noErr but is not added to the live taps.
  const auto tap = answer.object ? static_cast<AudioObjectID>(*answer.object) : state_->nextTap++;
  if (tap != 0) state_->taps.insert(tap);
  *outTapID = tap;
  return noErr;
}

OSStatus ScriptedBackend::destroyProcessTap(AudioObjectID tapID) {
  std::lock_guard lock(state_->mutex);
  state_->recordLocked("AudioHardwareDestroyProcessTap", std::to_string(tapID));
  const Answer answer = state_->takeAnswer("AudioHardwareDestroyProcessTap").value_or(Answer{});
  if (answer.status != noErr) return answer.status;
  // Destroying an unknown or already destroyed tap fails with a bad object error.
  return state_->taps.erase(tapID) ? noErr : kAudioHardwareBadObjectError;
}

OSStatus ScriptedBackend::createAggregateDevice(const harkwell::Value::Object& description,
                                                AudioObjectID* outDeviceID) {
  std::lock_guard lock(state_->mutex);
  std::string keys;
  for (const auto& [key, value] : description) keys += (keys.empty() ? "" : ",") + key;
  state_->lastAggregateDescription = description;
  state_->recordLocked("AudioHardwareCreateAggregateDevice", "keys=" + keys,
                       harkwell::Value(description));
  const Answer answer = state_->takeAnswer("AudioHardwareCreateAggregateDevice").value_or(Answer{});
  if (answer.status != noErr) {
    if (answer.object) *outDeviceID = static_cast<AudioObjectID>(*answer.object);
    return answer.status;
  }
  // This follows the same rule as taps: a scripted id wins, and an id of 0 is returned with noErr
  // but is not kept as a live device.
  const auto device =
      answer.object ? static_cast<AudioObjectID>(*answer.object) : state_->nextDevice++;
  if (device != 0) state_->aggregateDevices.insert(device);
  *outDeviceID = device;
  return noErr;
}

OSStatus ScriptedBackend::destroyAggregateDevice(AudioObjectID deviceID) {
  {
    std::lock_guard lock(state_->mutex);
    state_->recordLocked("AudioHardwareDestroyAggregateDevice", std::to_string(deviceID));
    const Answer answer =
        state_->takeAnswer("AudioHardwareDestroyAggregateDevice").value_or(Answer{});
    if (answer.status != noErr) return answer.status;
    if (!state_->aggregateDevices.erase(deviceID)) return kAudioHardwareBadDeviceError;
    // The device's I/O procedures go with it, so later cycles no longer find them.
    std::erase_if(state_->ioProcs,
                  [&](const auto& entry) { return entry.second.device == deviceID; });
  }
  // A cycle of one of its procedures may be running: wait for it.
  std::lock_guard waitForCycle(state_->ioDelivery);
  return noErr;
}

// ---- AudioBackend: listeners

OSStatus ScriptedBackend::addPropertyListener(AudioObjectID object,
                                              const AudioObjectPropertyAddress& address,
                                              const std::shared_ptr<DispatchQueue>& queue,
                                              const AudioObjectPropertyListenerBlockRef& listener) {
  std::lock_guard lock(state_->mutex);
  // Each distinct block gets a number the first time it is seen (#1, #2, …). Adding the same block
  // again keeps its number, so the recorded texts stay stable.
  auto [entry, added] = state_->listenerNumbers.try_emplace(
      listener.get(), static_cast<int>(state_->listenerNumbers.size()) + 1);
  state_->recordLocked("AudioObjectAddPropertyListenerBlock",
                       std::to_string(object) + ", " + addressText(address) + ", " +
                           queueText(queue) + ", listener=#" + std::to_string(entry->second));
  const Answer answer =
      state_->takeAnswer("AudioObjectAddPropertyListenerBlock").value_or(Answer{});
  if (answer.status != noErr) return answer.status;
  // Listeners are only accepted on existing taps and on the system object.
  if (!state_->taps.contains(object) && object != kAudioObjectSystemObject)
    return kAudioHardwareBadObjectError;
  state_->listeners.push_back({object, address, queue, listener});
  return noErr;
}

OSStatus ScriptedBackend::removePropertyListener(
    AudioObjectID object, const AudioObjectPropertyAddress& address,
    const std::shared_ptr<DispatchQueue>& queue,
    const AudioObjectPropertyListenerBlockRef& listener) {
  {
    std::lock_guard lock(state_->mutex);
    const auto number = state_->listenerNumbers.find(listener.get());
    state_->recordLocked(
        "AudioObjectRemovePropertyListenerBlock",
        std::to_string(object) + ", " + addressText(address) + ", " + queueText(queue) +
            ", listener=" +
            (number == state_->listenerNumbers.end() ? "unknown"
                                                     : "#" + std::to_string(number->second)));
    const Answer answer =
        state_->takeAnswer("AudioObjectRemovePropertyListenerBlock").value_or(Answer{});
    if (answer.status != noErr) return answer.status;
    const auto found = std::find_if(state_->listeners.begin(), state_->listeners.end(),
                                    [&](const State::Listener& l) {
                                      // Removal needs the same object, address, queue and block as
                                      // the registration.
                                      return l.object == object && l.address == address &&
                                             l.queue == queue && l.block == listener;
                                    });
    if (found == state_->listeners.end()) return kAudioHardwareBadObjectError;
    state_->listeners.erase(found);
  }
  // Waits for a delivery in progress before returning. This is skipped on the listener's own
  // queue, where the delivery could be this very call and waiting would never end.
  if (!queue || !queue->isCurrent()) std::lock_guard waitForListener(state_->listenerDelivery);
  return noErr;
}

// ---- AudioBackend: I/O procedures

OSStatus ScriptedBackend::createIOProcID(std::optional<AudioDeviceIOProcID>* outIOProcID,
                                         AudioObjectID device,
                                         const std::shared_ptr<DispatchQueue>& queue,
                                         AudioDeviceIOBlock block) {
  std::lock_guard lock(state_->mutex);
  state_->recordLocked("AudioDeviceCreateIOProcIDWithBlock",
                       std::to_string(device) + ", " + queueText(queue));
  const Answer answer = state_->takeAnswer("AudioDeviceCreateIOProcIDWithBlock").value_or(Answer{});
  if (answer.status != noErr) return answer.status;
  if (!state_->aggregateDevices.contains(device)) return kAudioHardwareBadDeviceError;
  // An answer with identifier 0 stands for a success that gives no identifier.
  if (answer.object && *answer.object == 0) return noErr;
  const AudioDeviceIOProcID id = answer.object.value_or(state_->nextProc++);
  state_->ioProcs[id] =
      State::IOProc{device, queue, std::make_shared<AudioDeviceIOBlock>(std::move(block))};
  *outIOProcID = id;
  return noErr;
}

OSStatus ScriptedBackend::deviceStart(AudioObjectID device, AudioDeviceIOProcID procID) {
  std::lock_guard lock(state_->mutex);
  state_->recordLocked("AudioDeviceStart", std::to_string(device) + ", " + std::to_string(procID));
  const Answer answer = state_->takeAnswer("AudioDeviceStart").value_or(Answer{});
  if (answer.status != noErr) return answer.status;
  auto found = state_->ioProcs.find(procID);
  // A procedure only starts on the device it was created for.
  if (found == state_->ioProcs.end() || found->second.device != device)
    return kAudioHardwareBadDeviceError;
  found->second.started = true;
  return noErr;
}

OSStatus ScriptedBackend::deviceStop(AudioObjectID device, AudioDeviceIOProcID procID) {
  std::shared_ptr<DispatchQueue> queue;
  {
    std::lock_guard lock(state_->mutex);
    state_->recordLocked("AudioDeviceStop", std::to_string(device) + ", " + std::to_string(procID));
    const Answer answer = state_->takeAnswer("AudioDeviceStop").value_or(Answer{});
    if (answer.status != noErr) return answer.status;
    auto found = state_->ioProcs.find(procID);
    if (found == state_->ioProcs.end() || found->second.device != device)
      return kAudioHardwareBadDeviceError;
    found->second.started = false;
    queue = found->second.queue;
  }
  // No cycle runs once the device has stopped: wait for one in progress.
  if (!queue || !queue->isCurrent()) std::lock_guard waitForCycle(state_->ioDelivery);
  return noErr;
}

OSStatus ScriptedBackend::destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID) {
  std::lock_guard lock(state_->mutex);
  state_->recordLocked("AudioDeviceDestroyIOProcID",
                       std::to_string(device) + ", " + std::to_string(procID));
  const Answer answer = state_->takeAnswer("AudioDeviceDestroyIOProcID").value_or(Answer{});
  if (answer.status != noErr) return answer.status;
  auto found = state_->ioProcs.find(procID);
  if (found == state_->ioProcs.end() || found->second.device != device)
    return kAudioHardwareBadDeviceError;
  // Unlike deviceStop, this does not wait for a cycle in progress; that cycle keeps its own
  // reference to the block.
  state_->ioProcs.erase(found);
  return noErr;
}

// ---- AudioBackend: engines and converters

std::shared_ptr<AVAudioEngine> ScriptedBackend::makeEngine() {
  state_->record("AVAudioEngine.make", "");
  return makeScriptedEngine(state_);
}

std::shared_ptr<AVAudioConverter> ScriptedBackend::makeConverter(const AVAudioFormat& from,
                                                                 const AVAudioFormat& to) {
  ConverterScript script;
  {
    std::lock_guard lock(state_->mutex);
    // A queued script is used once, front first; the default script applies when none is queued.
    if (!state_->converters.empty()) {
      script = state_->converters.front();
      state_->converters.pop_front();
    } else {
      script = state_->defaultConverter;
    }
    state_->recordLocked("AVAudioConverter.make", formatText(from) + " -> " + formatText(to));
  }
  // "resampling" gives the base backend's converter, "none" makes creation fail with a null
  // result, and every other kind gives a scripted converter.
  switch (script.kind) {
    case ConverterScript::Kind::resampling:
      return AudioBackend::makeConverter(from, to);
    case ConverterScript::Kind::none:
      return nullptr;
    default:
      return makeScriptedConverter(state_, from, to, std::move(script));
  }
}

}  // namespace platform::scripted
