// SPDX-License-Identifier: MIT
// The installed backend and the calls of the audio frameworks that forward to it.
#include "Platform/AudioBackend.h"

#include <atomic>

namespace platform {

namespace {

// Null until setAudioBackend stores one; the release store and acquire load make a thread that
// sees the pointer also see the backend as it was built.
std::atomic<AudioBackend*> installedBackend{nullptr};

}  // namespace

AudioBackend& audioBackend() {
  AudioBackend* backend = installedBackend.load(std::memory_order_acquire);
  // Installing null falls back to the no-audio-system answers as well.
  return backend ? *backend : noAudioSystem();
}

void setAudioBackend(AudioBackend* backend) {
  installedBackend.store(backend, std::memory_order_release);
}

std::shared_ptr<AVAudioEngine> AVAudioEngine::make() {
  return audioBackend().makeEngine();
}

std::shared_ptr<AVAudioConverter> AVAudioConverter::make(const AVAudioFormat& from,
                                                         const AVAudioFormat& to) {
  return audioBackend().makeConverter(from, to);
}

bool AVAudioInputNode::setVoiceProcessingEnabled(bool enabled, std::optional<NSError>* outError) {
  // Turning voice processing off always succeeds; turning it on always fails, whatever backend is
  // installed, with the error filled only when the caller passed somewhere to put it.
  if (!enabled) return true;
  if (outError != nullptr)
    *outError = NSError("com.apple.coreaudio.avfaudio", kAudioHardwareUnsupportedOperationError,
                        harkwell::Value::Object{{std::string(NSLocalizedDescriptionKey),
                                                 "this audio system has no voice processing"}});
  return false;
}

AVAuthorizationStatus AVCaptureDevice::authorizationStatusForAudio() {
  return audioBackend().microphoneAuthorizationStatus();
}

}  // namespace platform
