// SPDX-License-Identifier: MIT
#include "Recording.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string_view>
#include <variant>

#include "HarkwellCore/Json.h"
#include "HarkwellCore/JsonParse.h"

namespace harkwell::record {
namespace {

// Formats a time with three decimals (millisecond precision), so 1.23456 becomes "1.235"; it is
// used for the "time" field of events.jsonl.
std::string seconds3(double t) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", t);
  return text;
}

// Turns text into a quoted, escaped JSON string literal; if serialization fails it falls back to
// the empty literal, so the event line still parses as JSON.
std::string jsonString(std::string_view text) {
  return json::serialize(Value(text)).value_or("\"\"");
}

}  // namespace

// A requested folder is refused only if one of the four output files is already in it; a missing
// or empty folder is accepted because open() creates it. An error from exists() is treated as
// "absent". Without a request, the name is built from the local time and a suffix is added until
// the name is free.
std::optional<std::string> Recording::chooseFolder(const std::string& requested,
                                                   std::string& error) {
  std::error_code ec;
  if (!requested.empty()) {
    for (const char* name : {"mic.wav", "system.wav", "events.jsonl", "levels.svg"}) {
      const std::string path = requested + "/" + name;
      if (std::filesystem::exists(path, ec)) {
        error = requested + " already holds a recording (" + path +
                "); name a new folder with --out, or move that one away";
        return std::nullopt;
      }
    }
    return requested;
  }
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  const std::string base = std::string("harkwell-recording-") + stamp;
  std::string dir = base;
  // Starts at 2, so the second folder created within the same second gets "-2", the third "-3",
  // and so on.
  for (int n = 2; std::filesystem::exists(dir, ec); ++n) dir = base + "-" + std::to_string(n);
  return dir;
}

// Returns messages only when neither source produced a single frame and both a microphone error
// and a system-audio error were seen. If several messages of one kind arrive, the last one is
// kept.
std::optional<std::string> Recording::noCapturePath() const {
  if (mic_.frames() > 0 || system_.frames() > 0) return std::nullopt;
  std::string micError;
  std::string systemError;
  for (const ControlEvent& e : controls_) {
    if (e.type != "error") continue;
    // rfind(prefix, 0) == 0 is a prefix test. Here the prefixes end at the colon, with no space
    // after it.
    if (e.msg.rfind("mic_start:", 0) == 0) micError = e.msg;
    if (e.msg.rfind("tap_start:", 0) == 0 || e.msg.rfind("unsupported_os:", 0) == 0)
      systemError = e.msg;
  }
  if (micError.empty() || systemError.empty()) return std::nullopt;
  return micError + "; " + systemError;
}

// Finishes the files even when the caller never called close(). The picture is guarded by
// pictureWritten_ and events_ is reset to null, so those two steps are not repeated on a second
// close.
Recording::~Recording() {
  close();
}

// dir_ is set first so that a later close() still writes levels.svg into the folder. The steps run
// in order (folder, mic.wav, system.wav, events.jsonl) and stop at the first failure; files
// already opened stay open until close(). "e" is the glibc close-on-exec flag.
bool Recording::open(const std::string& dir, std::string& error) {
  dir_ = dir;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    error = "cannot create the output folder " + dir + ": " + ec.message();
    return false;
  }
  if (!micWav_.open(dir + "/mic.wav", error)) return false;
  if (!systemWav_.open(dir + "/system.wav", error)) return false;
  const std::string eventsPath = dir + "/events.jsonl";
  events_ = std::fopen(eventsPath.c_str(), "we");
  if (!events_) {
    error = eventsPath + ": cannot create: " + std::strerror(errno);
    return false;
  }
  return true;
}

// Each line is flushed at once, so events.jsonl is complete up to the last event if the process
// dies. Only the first write failure is kept. Does nothing before open() or after close().
void Recording::writeEvent(const std::string& line) {
  if (!events_) return;
  if (std::fputs(line.c_str(), events_) < 0 || std::fputc('\n', events_) == EOF ||
      std::fflush(events_) != 0) {
    if (eventsError_.empty())
      eventsError_ = dir_ + "/events.jsonl: cannot write: " + std::strerror(errno);
  }
}

// Any tag other than control is treated as PCM: micPCM goes to the mic, every other tag to system.
// Example: a 641-byte mic payload adds 640 bytes (320 samples) to mic.wav and returns a problem
// about the odd byte.
std::optional<std::string> Recording::handle(const StreamFrame& frame, std::optional<double> time) {
  const auto& payload = frame.frame.payload;
  const std::string where = "the frame at offset " + std::to_string(frame.offset);
  if (frame.frame.tag != FrameTag::control) {
    const bool isMic = frame.frame.tag == FrameTag::micPCM;
    (isMic ? mic_ : system_).add(payload, time);
    (isMic ? micLevels_ : systemLevels_).add(payload, time);
    WavWriter& wav = isMic ? micWav_ : systemWav_;
    // Clearing bit 0 rounds the size down to an even count, so the WAV only ever gets whole int16
    // samples.
    wav.append(std::span(payload.data(), payload.size() & ~std::size_t{1}));
    if (payload.size() % 2 != 0)
      return where + " (" + (isMic ? "mic" : "system") + ") carries " +
             std::to_string(payload.size()) +
             " bytes, not a whole number of 16-bit samples; the odd last byte was dropped";
    return std::nullopt;
  }

  // This counts every control frame, including invalid or non-object ones. controls_ only receives
  // JSON objects, so the two counts can differ.
  ++controlFrames_;
  std::string line = "{";
  // The prefix so far is {"time":…,"offset":N, and time is left out for a saved stream. Each
  // branch below closes the object.
  if (time) line += "\"time\":" + seconds3(*time) + ",";
  line += "\"offset\":" + std::to_string(frame.offset) + ",";
  const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  auto parsed = json::parse(text);
  if (auto* bad = std::get_if<json::ParseError>(&parsed)) {
    // The raw payload is stored as a JSON string under "invalid", so the line stays valid JSON.
    // The returned problem quotes only the first 80 bytes.
    writeEvent(line + "\"invalid\":" + jsonString(text) + "}");
    return where + ": the control payload is not valid JSON (" + bad->reason + " at byte " +
           std::to_string(bad->offset) + " of " + std::to_string(payload.size()) +
           "): " + jsonString(text.substr(0, 80));
  }
  const Value& message = std::get<Value>(parsed);
  writeEvent(line + "\"message\":" + json::serialize(message).value_or("null") + "}");
  // A non-object message is still written to events.jsonl, but it is not added to controls_ and it
  // does not count as a gap.
  if (!message.isObject()) return where + ": the control message is JSON but not an object";
  ControlEvent event{time, frame.offset, {}, {}};
  if (const Value* type = message.find("type"); type && type->isString())
    event.type = type->asString();
  if (const Value* msg = message.find("msg"); msg && msg->isString()) event.msg = msg->asString();
  if (event.type == "gap") {
    const Value* source = message.find("source");
    const Value* at = message.find("at");
    const Value* samples = message.find("samples");
    const Value* reason = message.find("reason");
    // The silence before a source's first sample is no loss: capture had not begun.
    const bool leading = at && at->isInt() && at->asInt() == 0 && reason && reason->isString() &&
                         reason->asString() == "start";
    // Every field must have the right JSON type, or the gap is ignored. Any source other than
    // "mic" is counted against system.
    if (!leading && source && source->isString() && at && at->isInt() && samples &&
        samples->isInt()) {
      const bool isMic = source->asString() == "mic";
      (isMic ? micLevels_ : systemLevels_).markGap(at->asInt(), samples->asInt());
      (isMic ? mic_ : system_).addReportedGap(samples->asInt());
    }
  }
  // Read before the move below, because the moved-from event can no longer be relied on.
  const bool noType = event.type.empty();
  controls_.push_back(std::move(event));
  if (noType) return where + ": the control message has no \"type\" text";
  return std::nullopt;
}

void Recording::setTimeline(bool on) {
  micLevels_.trustStream(on);
  systemLevels_.trustStream(on);
}

// Both headers are updated into separate variables, so a failure on mic.wav does not skip
// system.wav, as && would.
bool Recording::sync() {
  const bool a = micWav_.updateHeader();
  const bool b = systemWav_.updateHeader();
  return a && b;
}

// The picture is written once. The flag is set before the attempt, so a failed write is not
// retried on a later close. A picture failure is recorded only if no events error came first. The
// WAVs and events.jsonl are closed whatever happened before. Any failure, including an earlier
// write error, makes the result false.
bool Recording::close() {
  bool d = true;
  if (!dir_.empty() && !pictureWritten_) {
    pictureWritten_ = true;
    const std::string path = dir_ + "/levels.svg";
    if (std::FILE* f = std::fopen(path.c_str(), "we")) {
      const std::string svg = levelPicture(micLevels_, systemLevels_);
      d = std::fwrite(svg.data(), 1, svg.size(), f) == svg.size();
      d = std::fclose(f) == 0 && d;
    } else {
      d = false;
    }
    if (!d && eventsError_.empty()) eventsError_ = path + ": cannot write: " + std::strerror(errno);
  }
  const bool a = micWav_.close();
  const bool b = systemWav_.close();
  bool c = true;
  if (events_) {
    c = std::fclose(events_) == 0;
    events_ = nullptr;
  }
  return a && b && c && d && eventsError_.empty();
}

// Precedence is mic.wav, then system.wav, then events.jsonl or levels.svg.
std::string Recording::fileError() const {
  if (!micWav_.lastError().empty()) return micWav_.lastError();
  if (!systemWav_.lastError().empty()) return systemWav_.lastError();
  return eventsError_;
}

}  // namespace harkwell::record
