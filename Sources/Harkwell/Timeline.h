// SPDX-License-Identifier: MIT
// One timeline for both sources (--timeline): sample N of the microphone and of system audio
// is the instant t0 + N / 16000 s on the dispatch clock, t0 being the moment capture started.
//
// Each path hands what its converter made to its SourceTimeline together with when the input
// behind it was heard. The timeline puts it in place:
//  - a stretch the source did not deliver (it was starting, had no device, changed device, the
//    server restarted, the backlog overflowed, a conversion failed) becomes silence, written
//    after a "gap" control message that says where it starts, how long it is and why;
//  - output that would overlap what was already written is cut;
//  - drift between the device's clock and the dispatch clock is taken up one sample at a time
//    (a sample repeated or left out), never more than one per piece; a step of a few ms that
//    pieces in a row agree on is taken up at once (silence put in, or output cut);
//  - a piece that jumps ahead by about its own length for no reason anyone gave waits for the
//    next one: a cycle that ran late (after the graph's clock had moved on) carries the next
//    cycle's time, and the next cycle then comes with that same time. It is then placed right
//    after what was written; otherwise the jump stands as a gap.
// A "device" message says where audio from another device begins. Nothing is written before
// the timeline opens (after "ready"), so every message comes after it. Without the option no
// SourceTimeline exists and every path writes its frames as they come.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "HarkwellCore/Frame.h"

namespace harkwell {

enum class GapReason : std::uint8_t {
  start,          // the source was still starting
  noDevice,       // no device to capture from
  deviceChange,   // the source moved to another device, or was rebuilt
  serverRestart,  // the audio server went away
  backlog,        // the host did not read and the backlog overflowed
  convertError,   // the converter failed on this input
  dropout,        // the audio system delivered nothing, for no reason it gave
};
std::string_view gapReasonName(GapReason reason);

namespace timeline {
// Turns the timeline on, with its origin on the dispatch clock (ns). Once, before either path
// starts.
void enable(std::int64_t origin);
bool enabled();
std::int64_t origin();
// Lets the sources write (called right after "ready"); until then a source's first write
// waits.
void open();
}  // namespace timeline

// When the input behind a piece of output was heard.
struct InputStamp {
  std::int64_t hostTime = 0;  // dispatch clock (ns) of its first frame
  double deviceFrame = 0;     // that frame's position in the device's frames, lost ones counted
  double rate = 0;            // the device's frames a second; 0: no timing known
  std::uint32_t frames = 0;   // input frames converted
};

class SourceTimeline {
 public:
  // `source` names the source in messages ("mic", "system").
  SourceTimeline(FrameTag tag, std::string_view source);
  SourceTimeline(const SourceTimeline&) = delete;
  SourceTimeline& operator=(const SourceTimeline&) = delete;

  // What explains a gap that begins with the next input heard after `since` (dispatch clock).
  // A stronger cause pending is kept (no device over a device change over a conversion
  // error). Any thread.
  void expect(GapReason reason, std::int64_t since);
  // The device audio comes from from the next input on; said once it arrives, when it differs
  // from the last one said. On the writing thread, or while it cannot write.
  void device(const std::string& name);

  // Writes `samples`, converted from `input`, in their place. On the writing thread.
  void write(std::span<const std::int16_t> samples, const InputStamp& input);
  // Writes output that has no input of its own (what a converter held, flushed) right after
  // what was written.
  void writeTail(std::span<const std::int16_t> samples);
  // The converter was replaced; what the old one held is gone.
  void converterReplaced() { held_ = 0; }

  // Samples written so far, silence included.
  std::uint64_t position() const { return written_; }

 private:
  void place(std::span<const std::int16_t> samples, const InputStamp& input);
  bool mayBeLateStamp(const InputStamp& input) const;
  void placeWaiting(const InputStamp* next);
  GapReason reasonFor(const InputStamp& input, bool first);
  void noticeRestart();
  void expireCauses(const InputStamp& input);
  void writeGap(std::uint64_t samples, GapReason reason);
  void writeSilence(std::uint64_t samples);
  void writeDevice();
  void writeSamples(std::span<const std::int16_t> samples);

  const FrameTag tag_;
  const std::string source_;
  std::uint64_t written_ = 0;
  double held_ = 0;     // output samples the converter still holds for its input
  double drift_ = 0;    // smoothed distance between where output belongs and where it goes
  int stepPieces_ = 0;  // pieces in a row that stood a step off, on one side
  int stepSide_ = 0;
  bool started_ = false;         // a piece with timing has been placed
  std::uint64_t startedAt_ = 0;  // where the first one went
  double nextFrame_ = 0;         // the device frame that follows the last input
  std::uint64_t restarts_ = 0;
  // The cause of the last gap that made the stream anew, and where its audio began.
  bool settling_ = false;
  GapReason settleReason_ = GapReason::dropout;
  std::uint64_t settledFrom_ = 0;
  std::int64_t lastHeard_ = 0;  // when the last input was heard
  // A piece that waits for the next one to tell a late stamp from lost input.
  bool waiting_ = false;
  std::vector<std::int16_t> waitingSamples_;
  InputStamp waitingInput_;
  std::string pendingDevice_;
  std::string saidDevice_;
  std::atomic<int> pendingReason_{-1};
  std::atomic<std::int64_t> pendingSince_{0};
};

}  // namespace harkwell
