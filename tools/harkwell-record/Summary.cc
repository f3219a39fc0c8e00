// SPDX-License-Identifier: MIT
#include "Summary.h"

#include <cmath>
#include <cstdio>

namespace harkwell::record {
namespace {

// `v` with `decimals` digits after the point, right-aligned in `width` characters.
std::string fixed(double v, int decimals, int width = 0) {
  // A width of 0 means no padding, so fixed(1.5, 2) gives "1.50".
  char text[64];
  std::snprintf(text, sizeof text, "%*.*f", width, decimals, v);
  return text;
}

// Maps -60…0 dBFS linearly onto `width` cells. Example: -30 dBFS with width 30 gives fraction 0.5,
// so 15 '#' and 15 '-'. A value of -inf or below -60 fills nothing, and anything above 0 fills the
// whole bar.
std::string bar(double dbfs, int width) {
  // -60 dBFS ... 0 dBFS across the bar.
  const double fraction = std::isfinite(dbfs) ? (dbfs + 60.0) / 60.0 : 0.0;
  const int filled =
      static_cast<int>(std::lround(std::fmax(0.0, std::fmin(1.0, fraction)) * width));
  return std::string(static_cast<std::size_t>(filled), '#') +
         std::string(static_cast<std::size_t>(width - filled), '-');
}

// Example: 2 reported gaps totalling 8000 samples give "0.50 s in 2 gaps (said)".
std::string gapText(const SourceStats& s) {
  // With the timeline the stream says its gaps (and fills them): those, not a guess.
  if (s.reportedGaps() > 0)
    return fixed(s.reportedGapSeconds(), 2) + " s in " + std::to_string(s.reportedGaps()) +
           (s.reportedGaps() == 1 ? " gap" : " gaps") + " (said)";
  const std::optional<double> missing = s.missingSeconds();
  // Frames without arrival times (a saved stream) are told apart from no frames at all.
  if (!missing) return s.frames() ? "n/a (no wall time)" : "n/a";
  // Frames arrive in bursts; less than this is scheduling jitter, not lost audio.
  if (*missing < 0.1) return "none";
  return fixed(*missing, 2) + " s missing";
}

// The peak, not the RMS, decides. A source with no samples never has sound.
bool hasSound(const SourceStats& s) {
  return s.samples() > 0 && toDbfs(s.total().peak) >= kSilentBelowDbfs;
}

// What a host author or a user can do about an error control message.
const char* hintFor(const std::string& msg) {
  // These prefixes include the space after the colon, so a message needs that space to get a hint.
  if (msg.rfind("mic_start: ", 0) == 0)
    return "the microphone did not start: check that PipeWire runs and has a default source "
           "(wpctl status), and that this user may use it";
  if (msg.rfind("tap_start: ", 0) == 0)
    return "system audio did not start: check that PipeWire runs and has a default sink "
           "(wpctl status)";
  if (msg.rfind("unsupported_os: ", 0) == 0) return "this system cannot capture system audio";
  return nullptr;
}

// The !(>=) form also puts an all-zero source (peak -inf) under "silent". The longest silence is
// converted from samples to seconds: 32000 samples print as 2.00 s. The row is limited to 256
// bytes, and snprintf truncates anything longer.
std::string sourceRow(const char* name, const char* file, const SourceStats& s) {
  const Levels l = s.total();
  const double rms = toDbfs(l.rms);
  const double peak = toDbfs(l.peak);
  std::string verdict;
  if (s.samples() == 0) {
    verdict = "no audio";
  } else if (!(peak >= kSilentBelowDbfs)) {
    verdict = "silent";
  } else {
    verdict = "sound";
  }
  char row[256];
  std::snprintf(row, sizeof row, "%-7s %-11s %8.2f s %9llu %7llu %7s %7s %8.2f s  %-9s %s\n", name,
                file, s.seconds(), static_cast<unsigned long long>(s.samples()),
                static_cast<unsigned long long>(s.frames()), formatDbfs(rms).c_str(),
                formatDbfs(peak).c_str(), static_cast<double>(s.longestSilence()) / kSampleRate,
                verdict.c_str(), gapText(s).c_str());
  return row;
}

}  // namespace

std::string formatDbfs(double dbfs) {
  if (!std::isfinite(dbfs)) return "-inf";
  // Example: -0.04 would otherwise print as "-0.0" with one decimal.
  if (dbfs > -0.05) return "0.0";  // not "-0.0" for a level that rounds to full scale
  return fixed(dbfs, 1);
}

// Elapsed time is split into minutes and seconds: 75.3 prints as "01:15.3". The bar follows the
// window's RMS, not its peak.
std::string formatMeterLine(const char* name, double elapsed, const Levels& window,
                            std::uint64_t frames) {
  const double rms = toDbfs(window.rms);
  const double peak = toDbfs(window.peak);
  const int minutes = static_cast<int>(elapsed / 60.0);
  char line[200];
  std::snprintf(line, sizeof line,
                "%-6s %02d:%04.1f  RMS %6s dBFS  peak %6s dBFS  [%s]  %llu frames", name, minutes,
                elapsed - minutes * 60.0, formatDbfs(rms).c_str(), formatDbfs(peak).c_str(),
                bar(rms, 30).c_str(), static_cast<unsigned long long>(frames));
  return line;
}

// The order is a table header, one row per source, then each control event (its time, or its
// stream offset when there is none), then hints. The silence hints appear only for a source that
// delivered samples; a source with none is already reported as "no audio" in its row.
std::string formatSummary(const Recording& recording) {
  std::string out;
  out +=
      "source  file        duration   samples  frames  RMS     peak    longest    level     gap\n";
  out += "                                                dBFS    dBFS    silence\n";
  out += sourceRow("mic", "mic.wav", recording.mic());
  out += sourceRow("system", "system.wav", recording.system());
  out += "control messages: " + std::to_string(recording.controlFrames());
  bool ready = false;
  for (const ControlEvent& e : recording.controls()) {
    out += "\n  ";
    out += e.time ? fixed(*e.time, 3, 7) + " s  " : "offset " + std::to_string(e.offset) + "  ";
    out += e.type.empty() ? "(no type)" : e.type;
    if (!e.msg.empty()) out += ": " + e.msg;
    if (e.type == "ready") ready = true;
  }
  if (!ready) out += "\n  no \"ready\" message arrived";
  out += "\n";
  // One hint per error message with a known prefix, in arrival order. Repeated errors repeat their
  // hint.
  for (const ControlEvent& e : recording.controls())
    if (e.type == "error")
      if (const char* hint = hintFor(e.msg)) out += std::string("hint: ") + hint + "\n";
  if (recording.mic().samples() > 0 && !hasSound(recording.mic()))
    out +=
        "hint: the microphone is silent: is it muted, or is the default source the right one? "
        "(wpctl status)\n";
  if (recording.system().samples() > 0 && !hasSound(recording.system()))
    out +=
        "hint: system audio is silent: nothing played through the default sink while "
        "recording\n";
  return out;
}

// If either source has no samples, the result is false.
bool bothSourcesHaveSound(const Recording& recording) {
  return hasSound(recording.mic()) && hasSound(recording.system());
}

}  // namespace harkwell::record
