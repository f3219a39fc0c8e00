// SPDX-License-Identifier: MIT
// The echo canceller on synthetic rooms: a far end whose echo reaches the microphone, a near
// end with no echo path, and a reference lined up by time.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "Platform/backends/pipewire/EchoCanceller.h"

namespace platform::pw {
namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::int64_t kStart = 5'000'000'000;  // monotonic ns of the first sample

// Speech-like far end: noise shaped into syllables of about 200 ms, with pauses.
std::vector<float> talker(std::uint32_t seconds, unsigned seed) {
  std::mt19937 random(seed);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  std::vector<float> out(std::size_t{kRate} * seconds);
  float low = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    low = 0.7f * low + 0.3f * noise(random);
    const double syllable = std::sin(M_PI * static_cast<double>(i % 12000) / 12000.0);
    out[i] = static_cast<float>(static_cast<double>(low) * syllable *
                                ((i / 12000) % 4 == 3 ? 0.0 : 1.0));
  }
  return out;
}

// A voiced near end: a 140 Hz voice with its harmonics, in syllables of its own rhythm.
std::vector<float> voice(std::uint32_t seconds) {
  std::vector<float> out(std::size_t{kRate} * seconds);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double t = static_cast<double>(i) / kRate;
    double v = 0;
    for (int h = 1; h <= 12; ++h) v += std::sin(2 * M_PI * 140.0 * h * t) / h;
    out[i] = static_cast<float>(0.05 * v * std::fabs(std::sin(M_PI * t / 0.3)));
  }
  return out;
}

// The room: the far end, 40 ms (or `delayMs`) later and 10 dB down, with a short tail.
std::vector<float> echoOf(const std::vector<float>& far, std::size_t delayMs = 40) {
  const std::size_t delay = kRate * delayMs / 1000;
  std::vector<float> out(far.size(), 0.0f);
  for (std::size_t i = delay; i < far.size(); ++i) {
    const std::size_t j = i - delay;
    out[i] = 0.316f * far[j] + (j >= 96 ? 0.1f * far[j - 96] : 0.0f) +
             (j >= 480 ? 0.05f * far[j - 480] : 0.0f);
  }
  return out;
}

double powerDb(const std::vector<float>& s, std::size_t from, std::size_t to) {
  double sum = 1e-20;
  for (std::size_t i = from; i < to; ++i) {
    const auto v = static_cast<double>(s[i]);
    sum += v * v;
  }
  return 10.0 * std::log10(sum / static_cast<double>(to - from));
}

// Runs the canceller as the engine does: per 100 ms, the reference that came, then the
// microphone, both stamped with the time of their first sample.
std::vector<float> run(EchoCanceller& aec, const std::vector<float>& far, std::vector<float> mic) {
  const std::uint32_t chunk = kRate / 10;
  for (std::size_t at = 0; at + chunk <= mic.size(); at += chunk) {
    const auto time = kStart + static_cast<std::int64_t>(at * 1'000'000'000 / kRate);
    aec.reference(far.data() + at, chunk, time);
    aec.process(mic.data() + at, chunk, time);
  }
  return mic;
}

std::unique_ptr<EchoCanceller> canceller() {
  std::string why;
  auto aec = EchoCanceller::make(kRate, EchoSettings{}, &why);
  EXPECT_NE(aec, nullptr) << why;
  return aec;
}

TEST(EchoCancellerTest, RemovesTheFarEndFromTheMicrophone) {
  const std::vector<float> far = talker(8, 1);
  const std::vector<float> mic = echoOf(far);
  auto aec = canceller();
  ASSERT_NE(aec, nullptr);
  const std::vector<float> out = run(*aec, far, mic);
  // After two seconds to converge, the echo is at least 25 dB down.
  const std::size_t from = std::size_t{kRate} * 2;
  EXPECT_GT(powerDb(mic, from, mic.size()) - powerDb(out, from, out.size()), 25.0);
  EXPECT_GT(aec->stats().farSeconds, 5.0);
  EXPECT_GT(aec->stats().inputEnergy, aec->stats().outputEnergy * 100);
}

TEST(EchoCancellerTest, FindsALongDelayItselfAndCancelsThere) {
  // 180 ms: further than webrtc's own search goes in seconds.
  const std::vector<float> far = talker(10, 8);
  const std::vector<float> mic = echoOf(far, 180);
  auto aec = canceller();
  ASSERT_NE(aec, nullptr);
  const std::vector<float> out = run(*aec, far, mic);
  EXPECT_NEAR(aec->stats().delayMs, 180, 20);
  EXPECT_NEAR(aec->delayHintMs(), 180, 20);
  const std::size_t from = std::size_t{kRate} * 6;
  EXPECT_GT(powerDb(mic, from, mic.size()) - powerDb(out, from, out.size()), 25.0);
}

TEST(EchoCancellerTest, WithTheSpeakersSilentTheMicrophonePassesUnchangedInLevel) {
  const std::vector<float> near = talker(4, 2);
  const std::vector<float> silence(near.size(), 0.0f);
  auto aec = canceller();
  ASSERT_NE(aec, nullptr);
  const std::vector<float> out = run(*aec, silence, near);
  const std::size_t from = kRate;
  EXPECT_NEAR(powerDb(out, from, out.size()), powerDb(near, from, near.size()), 1.0);
  EXPECT_EQ(aec->stats().farSeconds, 0.0);
}

TEST(EchoCancellerTest, KeepsTheNearEndWhileBothTalk) {
  const std::vector<float> far = talker(8, 3);
  std::vector<float> near = voice(8);
  std::vector<float> mic = echoOf(far);
  // The near end talks in the last three seconds only.
  const std::size_t from = std::size_t{kRate} * 5;
  for (std::size_t i = 0; i < from; ++i) near[i] = 0.0f;
  for (std::size_t i = from; i < mic.size(); ++i) mic[i] += near[i];
  auto aec = canceller();
  ASSERT_NE(aec, nullptr);
  const std::vector<float> out = run(*aec, far, mic);
  // The near end comes out within 3 dB of its own level (the echo it carried is gone).
  EXPECT_NEAR(powerDb(out, from, out.size()), powerDb(near, from, near.size()), 3.0);
}

// Headphones: the speakers play, the microphone hears only the near end. Once the speakers
// have played a while with no echo found, the microphone passes exactly as it came; an echo
// that appears later (the headphones taken off) is cancelled again within seconds.
TEST(EchoCancellerTest, WithoutAnEchoPathTheMicrophonePassesAsItIsUntilAnEchoIsHeard) {
  const std::vector<float> far = talker(20, 4);
  const std::vector<float> near = voice(20);
  const std::vector<float> echo = echoOf(far);
  const std::size_t off = std::size_t{kRate} * 12;  // the echo path from here on
  std::vector<float> mic = near;
  for (std::size_t i = off; i < mic.size(); ++i) mic[i] = echo[i];
  auto aec = canceller();
  ASSERT_NE(aec, nullptr);

  const std::uint32_t chunk = kRate / 10;
  std::vector<float> out = mic;
  bool passedBeforeTheEcho = false;
  for (std::size_t at = 0; at + chunk <= mic.size(); at += chunk) {
    const auto time = kStart + static_cast<std::int64_t>(at * 1'000'000'000 / kRate);
    aec->reference(far.data() + at, chunk, time);
    aec->process(out.data() + at, chunk, time);
    if (at + chunk == off) passedBeforeTheEcho = aec->passingThrough();
  }
  EXPECT_TRUE(passedBeforeTheEcho);
  // From 9 s (the speakers played 6 s, then the fade) to the echo: the input, sample for sample.
  for (std::size_t i = std::size_t{kRate} * 9; i < off; ++i) ASSERT_EQ(out[i], mic[i]) << i;
  EXPECT_FALSE(aec->passingThrough());
  const std::size_t from = off + std::size_t{kRate} * 5;
  EXPECT_GT(powerDb(mic, from, mic.size()) - powerDb(out, from, out.size()), 20.0);
}

// Which part of the reference meets the microphone is decided by time, not by arrival.
struct Alignment {
  const char* name;
  bool stamped;
  std::int64_t referenceStart;  // ns after the microphone's first sample
  double overlap;               // seconds of the microphone's 1.5 s that meet the reference
};

class EchoCancellerAlignmentTest : public testing::TestWithParam<Alignment> {};

TEST_P(EchoCancellerAlignmentTest, MeetsTheReferenceOfItsOwnTime) {
  const Alignment& a = GetParam();
  auto aec = canceller();
  ASSERT_NE(aec, nullptr);
  const std::vector<float> far = talker(2, 5);
  const std::uint32_t chunk = kRate / 10;
  const std::size_t length = std::size_t{chunk} * 15;
  std::vector<float> mic(length, 0.0f);
  auto stamp = [&](std::int64_t start, std::size_t at) -> std::int64_t {
    return a.stamped ? kStart + start + static_cast<std::int64_t>(at * 1'000'000'000 / kRate) : 0;
  };
  // The whole reference comes first, as if it had arrived early; only its stamps place it.
  for (std::size_t at = 0; at < length; at += chunk)
    aec->reference(far.data() + at, chunk, stamp(a.referenceStart, at));
  for (std::size_t at = 0; at < length; at += chunk)
    aec->process(mic.data() + at, chunk, stamp(0, at));
  // The talker pauses a quarter of its time; those blocks do not count as the speakers playing.
  EXPECT_NEAR(aec->stats().farSeconds, a.overlap * 0.75, 0.15) << a.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, EchoCancellerAlignmentTest,
                         testing::Values(Alignment{"Together", true, 0, 1.5},
                                         Alignment{"ReferenceLater", true, 500'000'000, 1.0},
                                         Alignment{"ReferenceEarlier", true, -500'000'000, 1.0},
                                         Alignment{"UnstampedInOrder", false, 0, 1.5}),
                         [](const testing::TestParamInfo<Alignment>& param) {
                           return std::string(param.param.name);
                         });

TEST(EchoSettingsTest, TextChangesOnlyWhatItNames) {
  const struct {
    const char* text;
    const char* described;
  } cases[] = {
      {"",
       "low suppression, extended filter, delay-agnostic, echo looked for from 0 ms, no noise "
       "suppression, no gain control, no high-pass filter"},
      {"suppression=high,extended=0,agnostic=0,noise=1,gain=1,highpass=1,delay=170",
       "high suppression, standard filter, reported delay, echo looked for from 170 ms, noise "
       "suppression, gain control, high-pass filter"},
      {"suppression=moderate,noise=yes,bogus=1,extended,delay=501,delay=-3,delay=",
       "moderate suppression, extended filter, delay-agnostic, echo looked for from 0 ms, no "
       "noise suppression, no gain control, no high-pass filter"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(EchoSettings{}.with(c.text).describe(), c.described) << c.text;
}

TEST(EchoCancellerTest, RefusesRatesItCannotProcess) {
  std::string why;
  EXPECT_EQ(EchoCanceller::make(44100, EchoSettings{}, &why), nullptr);
  EXPECT_EQ(why, "echo cancellation runs at 16000, 32000 or 48000 Hz, not 44100 Hz");
}

}  // namespace
}  // namespace platform::pw
