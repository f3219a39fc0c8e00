// SPDX-License-Identifier: MIT
#include "LevelPicture.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>

namespace harkwell::record {
namespace {

constexpr double kRate = 16000.0;
constexpr std::uint32_t kBlock = 1600;  // 100 ms
// Audio that arrives this much later than the audio before it accounts for is a gap.
constexpr double kGapThreshold = 0.2;
// Blocks quieter than -60 dBFS, and silent blocks, are clamped to this; it is also the bottom of
// each lane, so a floor block gets a bar of height 0 and is not drawn.
constexpr double kFloorDb = -60.0;

constexpr int kWidth = 1000;
constexpr int kLeft = 80;
constexpr int kLane = 110;
constexpr int kTop = 30;

// Formats into a 200-byte buffer on the stack, so any text longer than 199 characters comes back
// cut short; the format attribute lets the compiler check the arguments against the format string.
__attribute__((format(printf, 1, 2))) std::string fmt(const char* format, ...) {
  char text[200];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

}  // namespace

// Each pair of bytes is one sample, and an odd last byte is ignored. Gaps are only guessed when an
// arrival time is given and the stream is not trusted; the first such payload fixes when the audio
// began: one of 1600 samples arriving at 0.1 s puts the start at 0.0.
void LevelTrack::add(std::span<const std::uint8_t> payload, std::optional<double> arrival) {
  const std::size_t count = payload.size() / 2;
  if (arrival && !trustStream_) {
    if (!firstArrival_) {
      firstArrival_ = *arrival - static_cast<double>(count) / kRate;
    } else {
      // When this frame's audio should have been complete, going by the audio so far.
      const double due =
          *firstArrival_ + gapSeconds_ + static_cast<double>(samples_ + count) / kRate;
      // Worked case: after 16000 samples a 1600-sample payload arriving at 1.7 is due at 17600 /
      // 16000 = 1.1 s, so 0.6 s is missing. Because `due` counts samples, not the previous
      // arrival, a frame 0.15 s late is no gap and the lateness does not add up.
      if (*arrival - due > kGapThreshold) {
        // The partial block before the gap is closed first, so it keeps its own start and is not
        // averaged with the audio after the gap.
        closeBlock();
        const double missing = *arrival - due;
        gaps_.push_back({static_cast<double>(samples_) / kRate + gapSeconds_, missing});
        // Every later block start and end() are pushed right by this, which is why the block after
        // a 0.6 s gap at 1.0 starts at 1.6.
        gapSeconds_ += missing;
      }
    }
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (blockSamples_ == 0) blockStart_ = static_cast<double>(samples_) / kRate + gapSeconds_;
    const auto s = static_cast<std::int16_t>(payload[2 * i] | (payload[2 * i + 1] << 8));
    blockSquares_ += static_cast<double>(s) * s;
    ++samples_;
    // Only full blocks are closed here, so a trailing partial block never shows in levels() unless
    // a later gap closes it.
    if (++blockSamples_ == kBlock) closeBlock();
  }
}

void LevelTrack::markGap(std::int64_t at, std::int64_t samples) {
  if (at < 0 || samples <= 0) return;
  gaps_.push_back(
      {static_cast<double>(at) / kRate + gapSeconds_, static_cast<double>(samples) / kRate});
}

void LevelTrack::closeBlock() {
  if (blockSamples_ == 0) return;
  // The RMS is taken against full scale 32768: a constant 16384 gives 20 log10(0.5) = -6.02 dBFS;
  // zero RMS goes straight to the floor instead of taking log10 of 0.
  const double rms = std::sqrt(blockSquares_ / blockSamples_);
  levels_.push_back(rms > 0 ? std::max(kFloorDb, 20.0 * std::log10(rms / 32768.0)) : kFloorDb);
  starts_.push_back(blockStart_);
  blockSquares_ = 0;
  blockSamples_ = 0;
}

double LevelTrack::end() const {
  return static_cast<double>(samples_) / kRate + gapSeconds_;
}

std::string levelPicture(const LevelTrack& mic, const LevelTrack& system) {
  const double span = std::max({mic.end(), system.end(), 1.0});
  const double scale = (kWidth - kLeft - 10) / span;
  const int height = kTop + 2 * kLane + 40;
  std::string svg =
      fmt("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" "
          "font-family=\"sans-serif\" font-size=\"12\">\n"
          "<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n",
          kWidth, height);
  svg +=
      fmt("<text x=\"%d\" y=\"18\">Level per 100 ms over %.1f s, -60 to 0 dBFS; audio "
          "missing against the wall clock in red</text>\n",
          kLeft, span);
  const LevelTrack* tracks[] = {&mic, &system};
  const char* names[] = {"mic", "system"};
  const char* colours[] = {"#2b6cb0", "#2f855a"};
  for (int lane = 0; lane < 2; ++lane) {
    const LevelTrack& t = *tracks[lane];
    const double top = kTop + lane * kLane;
    const double base = top + kLane - 15;
    const double full = kLane - 25;
    svg += fmt("<text x=\"8\" y=\"%.0f\">", base - full / 2) + names[lane] + "</text>\n";
    svg += fmt("<line x1=\"%d\" y1=\"%.1f\" x2=\"%d\" y2=\"%.1f\" stroke=\"#999\"/>\n", kLeft, base,
               kWidth - 10, base);
    std::string path;
    for (std::size_t i = 0; i < t.levels().size(); ++i) {
      // Maps -60..0 dBFS onto 0..full pixels (-6.02 dBFS becomes about 76.5 of 85); each bar is a
      // vertical stroke at the middle of its block, 0.05 s after its start.
      const double h = (t.levels()[i] - kFloorDb) / -kFloorDb * full;
      if (h <= 0) continue;
      path += fmt("M%.1f %.1fv%.1f", kLeft + (t.starts()[i] + 0.05) * scale, base, -h);
    }
    // The stroke is as wide as one block on screen, but never under 1 pixel.
    const double bar = std::max(1.0, 0.1 * scale);
    svg += "<path fill=\"none\" stroke=\"" + std::string(colours[lane]) + "\" stroke-width=\"" +
           fmt("%.1f", bar) + "\" d=\"" + path + "\"/>\n";
    for (const LevelTrack::Gap& g : t.gaps()) {
      svg +=
          fmt("<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"#e53e3e\" "
              "fill-opacity=\"0.5\"/>\n",
              kLeft + g.at * scale, base - full, std::max(1.0, g.seconds * scale), full);
      svg += fmt("<text x=\"%.1f\" y=\"%.1f\" fill=\"#c53030\">gap %.2f s</text>\n",
                 kLeft + g.at * scale + 2, base - full - 2, g.seconds);
    }
  }
  // Time axis: ticks at a round step.
  const double steps[] = {0.5, 1, 2, 5, 10, 30, 60, 120, 300, 600, 1800, 3600};
  // Takes the first step that gives at most 12 intervals: 2.6 s gives 5.2 steps of 0.5 s; 30 s
  // skips 0.5, 1 and 2 and takes 5.
  double step = steps[0];
  for (double s : steps)
    if (span / s <= 12) {
      step = s;
      break;
    }
  const double axis = kTop + 2 * kLane + 5;
  // The small tolerance keeps the last tick when span is an exact multiple of the step but the
  // repeated additions come out just above it.
  for (double x = 0; x <= span + 1e-9; x += step)
    svg += fmt("<text x=\"%.1f\" y=\"%.0f\" text-anchor=\"middle\">%g s</text>\n",
               kLeft + x * scale, axis + 12, x);
  svg += "</svg>\n";
  return svg;
}

}  // namespace harkwell::record
