// SPDX-License-Identifier: MIT
// The microphone path's cost per second of 48 kHz input: the conversion to 16 kHz that every
// buffer goes through, and what --echo-cancel adds (the reference taken in, webrtc's canceller
// run), on speech-like noise and its echo 60 ms late. Google Benchmark; report the CPU time.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Platform/avfaudio/AVFAudio.h"
#include "Platform/backends/pipewire/EchoCanceller.h"

namespace {

// Input rate of both benchmarks; each signal holds ten seconds at this rate, which is 480000
// samples.
constexpr std::uint32_t kRate = 48000;
// 48000 / 10 = 4800 frames.
constexpr std::uint32_t kBuffer = kRate / 10;  // the microphone's 100 ms buffers

// far is the speaker reference that goes to the canceller; mic is what the microphone hears, which
// is only the delayed echo of far.
struct Signals {
  std::vector<float> far;
  std::vector<float> mic;
};

// Built once on the first call, as a function-local static, and shared by both benchmarks, so
// making the signals stays outside the timed loops.
const Signals& signals() {
  static const Signals s = [] {
    Signals out;
    // A fixed seed, so every run measures the same samples.
    std::mt19937 random(1);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    out.far.resize(kRate * 10);
    float low = 0;
    for (std::size_t i = 0; i < out.far.size(); ++i) {
      // One-pole low-pass: each sample keeps 0.7 of the previous one and adds 0.3 of new noise,
      // which moves the noise's energy toward low frequencies.
      low = 0.7f * low + 0.3f * noise(random);
      // The envelope sin(pi * (i % 12000) / 12000) rises from 0 to 1 and falls back to 0 every
      // 12000 samples, so the noise comes in 250 ms bursts at 48 kHz.
      out.far[i] =
          low * static_cast<float>(std::sin(M_PI * static_cast<double>(i % 12000) / 12000.0));
    }
    out.mic.assign(out.far.size(), 0.0f);
    // 48000 * 60 / 1000 = 2880 samples.
    const std::size_t delay = kRate * 60 / 1000;
    // The first 2880 mic samples stay zero. After that, each sample is the far signal from 2880
    // samples earlier, scaled to 0.3.
    for (std::size_t i = delay; i < out.far.size(); ++i) out.mic[i] = 0.3f * out.far[i - delay];
    return out;
  }();
  return s;
}

// At the graph's rate (what the option runs at), and at 16 kHz for comparison.
void BM_EchoCanceller(benchmark::State& state) {
  const Signals& s = signals();
  // The Arg the benchmark was registered with, either 48000 or 16000.
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  // 100 ms of frames at that rate: 4800 at 48 kHz, 1600 at 16 kHz.
  const std::uint32_t buffer10 = rate / 10;
  std::string why;
  // On failure make returns nothing and writes its reason into why; the benchmark is then skipped
  // with that text.
  auto aec = platform::pw::EchoCanceller::make(rate, platform::pw::EchoSettings{}, &why);
  if (!aec) {
    state.SkipWithError(why.c_str());
    return;
  }
  std::vector<float> buffer(buffer10);
  std::size_t at = 0;
  // Time stamps are in nanoseconds. They start at 1 s and advance 100 ms per buffer, the length of
  // one buffer at either rate.
  std::int64_t time = 1'000'000'000;
  for (auto _ : state) {
    // Ten 100 ms buffers per iteration, so the time reported per iteration is the cost of one
    // second of microphone input.
    for (std::uint32_t n = 0; n < 10; ++n) {  // one second
      // Wraps before a read would run past the end. At 48 kHz that is after 100 buffers, which is
      // 10 iterations.
      if (at + buffer10 > s.far.size()) at = 0;
      // The reference for each stretch is passed in before the microphone buffer that has the same
      // time stamp.
      aec->reference(s.far.data() + at, buffer10, time);
      // process works on the buffer in place, and s.mic is const, so each stretch is copied first.
      // The copy is part of the timed work.
      buffer.assign(s.mic.begin() + static_cast<std::ptrdiff_t>(at),
                    s.mic.begin() + static_cast<std::ptrdiff_t>(at + buffer10));
      aec->process(buffer.data(), buffer10, time);
      benchmark::DoNotOptimize(buffer.data());
      at += buffer10;
      time += 100'000'000;
    }
  }
  state.SetLabel("per second of microphone");
}
// Each Arg is a separate run: 48000 is the option's own rate, and 16000 is for comparison.
BENCHMARK(BM_EchoCanceller)->Arg(48000)->Arg(16000)->Unit(benchmark::kMillisecond);

void BM_MicrophoneConversion(benchmark::State& state) {
  using namespace platform;
  const Signals& s = signals();
  // Float mono at 48 kHz in; int16 mono at 16 kHz out, so each 4800-frame buffer should give about
  // 1600 frames.
  const AVAudioFormat in(AVAudioCommonFormat::pcmFormatFloat32, kRate, 1, false);
  const AVAudioFormat out(AVAudioCommonFormat::pcmFormatInt16, 16000, 1, true);
  auto converter = makeResamplingConverter(in, out);
  auto input = AVAudioPCMBuffer::make(in, kBuffer);
  auto output = AVAudioPCMBuffer::make(out, kBuffer);
  // If any of the three cannot be made, the benchmark reports the error and times nothing.
  if (!converter || !input || !output) {
    state.SkipWithError("no converter");
    return;
  }
  std::size_t at = 0;
  for (auto _ : state) {
    for (std::uint32_t n = 0; n < 10; ++n) {
      if (at + kBuffer > s.mic.size()) at = 0;
      std::copy_n(s.mic.begin() + static_cast<std::ptrdiff_t>(at), kBuffer,
                  input->floatChannelData()[0]);
      // Marks all 4800 copied frames as valid input for the converter.
      input->setFrameLength(kBuffer);
      // The input block hands over the buffer on its first call only. Later calls report noDataNow
      // and return null, so each convertToBuffer consumes exactly one buffer.
      bool given = false;
      converter->convertToBuffer(*output, nullptr,
                                 [&](std::uint32_t, AVAudioConverterInputStatus* status) {
                                   *status = given ? AVAudioConverterInputStatus::noDataNow
                                                   : AVAudioConverterInputStatus::haveData;
                                   const bool first = !given;
                                   given = true;
                                   return first ? input.get() : nullptr;
                                 });
      benchmark::DoNotOptimize(output->int16ChannelData());
      at += kBuffer;
    }
  }
  state.SetLabel("per second of microphone");
}
BENCHMARK(BM_MicrophoneConversion)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
