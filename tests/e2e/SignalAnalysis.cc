// SPDX-License-Identifier: MIT
#include "SignalAnalysis.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <vector>

namespace harkwell::test {

// Goertzel's recurrence runs over Hann-windowed samples scaled to -1..1. The last two states then
// give the squared magnitude at angular frequency w. A sine of amplitude A yields a magnitude of
// about A·windowSum/2, so doubling and dividing by windowSum returns A.
double toneAmplitude(std::span<const std::int16_t> samples, double frequency, double sampleRate) {
  const std::size_t n = samples.size();
  // A single sample would make the window's denominator n - 1 zero.
  if (n < 2) return 0.0;
  const double w = 2.0 * std::numbers::pi * frequency / sampleRate;
  const double coeff = 2.0 * std::cos(w);
  double s1 = 0.0;
  double s2 = 0.0;
  double windowSum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double hann = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) /
                                             static_cast<double>(n - 1));
    windowSum += hann;
    const double x = hann * samples[i] / 32768.0;
    const double s0 = x + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  // Rounding can push this slightly below zero, so it is clamped before the square root.
  const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  return 2.0 * std::sqrt(std::max(power, 0.0)) / windowSum;
}

double steadyToneAmplitude(std::span<const std::int16_t> samples, double frequency,
                           double sampleRate) {
  // A tenth of a second is 1600 samples at 16 kHz. A tail shorter than a block is ignored. Input
  // with no whole block falls back to one measurement over everything.
  const auto block = static_cast<std::size_t>(sampleRate / 10.0);
  std::vector<double> levels;
  for (std::size_t at = 0; at + block <= samples.size(); at += block)
    levels.push_back(toneAmplitude(samples.subspan(at, block), frequency, sampleRate));
  if (levels.empty()) return toneAmplitude(samples, frequency, sampleRate);
  // With an even count this takes the upper of the two middle levels: for 4 levels, index 2 after
  // partial sorting.
  const auto middle = levels.begin() + static_cast<std::ptrdiff_t>(levels.size() / 2);
  std::nth_element(levels.begin(), middle, levels.end());
  return *middle;
}

double dbfs(double amplitude) {
  // Zero or negative amplitude has no logarithm, so -200 stands for nothing.
  return amplitude > 0 ? 20.0 * std::log10(amplitude) : -200.0;
}

double powerDbfs(std::span<const std::int16_t> samples) {
  if (samples.empty()) return -200.0;
  double sum = 0;
  for (const std::int16_t s : samples) sum += static_cast<double>(s) * s;
  // Dividing by 32768² makes a full-scale square wave come out near 1, that is 0 dB. For example,
  // 800 zeros and 800 threes give 4.5/32768², about -83.8 dB.
  const double mean = sum / static_cast<double>(samples.size()) / (32768.0 * 32768.0);
  return mean > 0 ? 10.0 * std::log10(mean) : -200.0;
}

int peak(std::span<const std::int16_t> samples) {
  int p = 0;
  for (std::int16_t s : samples) p = std::max(p, std::abs(static_cast<int>(s)));
  return p;
}

std::size_t clicks(std::span<const std::int16_t> samples, int maxStep) {
  std::size_t n = 0;
  for (std::size_t i = 1; i < samples.size(); ++i)
    n += std::abs(int{samples[i]} - int{samples[i - 1]}) > maxStep ? 1 : 0;
  return n;
}

std::size_t breaks(std::span<const std::int16_t> samples, int maxStep) {
  constexpr std::size_t kSameBreak = 16;
  std::size_t n = 0;
  std::size_t lastStep = 0;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    if (std::abs(int{samples[i]} - int{samples[i - 1]}) <= maxStep) continue;
    // lastStep moves on every large step, so a chain of steps each within 16 samples of the
    // previous one is a single break. Steps at 100, 110 and 125 make one break; a step at 150
    // starts a second.
    if (n == 0 || i - lastStep > kSameBreak) ++n;
    lastStep = i;
  }
  return n;
}

std::size_t longestQuietRun(std::span<const std::int16_t> samples, int threshold) {
  std::size_t longest = 0;
  std::size_t run = 0;
  for (std::int16_t s : samples) {
    // Any sample louder than threshold resets the run. longest keeps the maximum seen.
    run = std::abs(int{s}) <= threshold ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

}  // namespace harkwell::test
