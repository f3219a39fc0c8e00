// SPDX-License-Identifier: MIT
// The C API over FrameReader: no exception crosses it.
#include "HarkwellCore/harkwell.h"

#include <new>
#include <optional>
#include <string>
#include <variant>

#include "HarkwellCore/ControlMessage.h"
#include "HarkwellCore/FrameReader.h"

// Owns the reader and the storage that the pointers handed to C point into, so a payload or
// control string stays readable only until a later call overwrites the field it points into.
struct harkwell_reader {
  harkwell::FrameReader reader;
  std::optional<harkwell::StreamFrame> current;  // what the last frame's payload points into
  std::string controlType;                       // what the last control message points into
  // Empty when the last parsed control message had no string "msg"; harkwell_reader_control then
  // hands out a null msg.
  std::optional<std::string> controlMsg;
};

namespace {

// Clears the frame first so no stale payload is left, then maps the reader's status. For a stream
// that ended mid-frame, size carries the count of leftover bytes instead of a payload size. A
// status outside the four cases reads as HARKWELL_NEED_MORE.
int statusOf(const harkwell::FrameReader& r, harkwell_frame* frame) {
  using harkwell::ReadStatus;
  frame->tag = 0;
  frame->payload = nullptr;
  frame->size = 0;
  frame->offset = r.errorOffset();
  switch (r.status()) {
    case ReadStatus::needMoreBytes:
      return HARKWELL_NEED_MORE;
    case ReadStatus::unknownTag:
      return HARKWELL_UNKNOWN_TAG;
    case ReadStatus::payloadTooLarge:
      return HARKWELL_PAYLOAD_TOO_LARGE;
    case ReadStatus::endedMidFrame:
      frame->size = static_cast<std::uint32_t>(r.leftoverBytes());
      return HARKWELL_ENDED_MID_FRAME;
  }
  return HARKWELL_NEED_MORE;
}

}  // namespace

extern "C" {

harkwell_reader* harkwell_reader_new(void) {
  // The nothrow form gives null on allocation failure instead of throwing.
  return new (std::nothrow) harkwell_reader();
}

int harkwell_reader_feed(harkwell_reader* reader, const uint8_t* bytes, size_t size) {
  // A null buffer is accepted only with size 0, which feeds an empty span.
  if (reader == nullptr || (bytes == nullptr && size > 0)) return HARKWELL_NEED_MORE;
  try {
    reader->reader.feed(std::span(bytes, size));
  } catch (const std::bad_alloc&) {
    return HARKWELL_NO_MEMORY;
  }
  return HARKWELL_NEED_MORE;
}

void harkwell_reader_finish(harkwell_reader* reader) {
  if (reader == nullptr) return;
  try {
    reader->reader.finish();
  } catch (const std::bad_alloc&) {
  }
}

int harkwell_reader_next(harkwell_reader* reader, harkwell_frame* frame) {
  if (reader == nullptr || frame == nullptr) return HARKWELL_NEED_MORE;
  try {
    // Kept in the handle because the payload view points into it; on allocation failure it is
    // cleared so no earlier frame's view lingers.
    reader->current = reader->reader.next();
  } catch (const std::bad_alloc&) {
    reader->current.reset();
    return HARKWELL_NO_MEMORY;
  }
  if (!reader->current) return statusOf(reader->reader, frame);
  const harkwell::DecodedFrame& f = reader->current->frame;
  frame->tag = static_cast<std::uint8_t>(f.tag);
  frame->payload = f.payload.data();
  frame->size = static_cast<std::uint32_t>(f.payload.size());
  frame->offset = reader->current->offset;
  return HARKWELL_FRAME;
}

const char* harkwell_reader_error(const harkwell_reader* reader) {
  // A string literal, so the empty answer never dangles.
  if (reader == nullptr || !reader->reader.error()) return "";
  return reader->reader.error()->c_str();
}

int harkwell_reader_control(harkwell_reader* reader, const harkwell_frame* frame,
                            harkwell_control* control) {
  if (reader == nullptr || frame == nullptr || control == nullptr) return HARKWELL_NOT_CONTROL;
  control->type = nullptr;
  control->msg = nullptr;
  // A null payload with size 0 goes on and is parsed as an empty message.
  if (frame->tag != HARKWELL_CONTROL || (frame->payload == nullptr && frame->size > 0))
    return HARKWELL_NOT_CONTROL;
  try {
    auto parsed = harkwell::parseControlMessage(std::span(frame->payload, frame->size));
    // Any parse result other than a ControlMessage leaves the stream readable and only reports
    // this frame.
    auto* message = std::get_if<harkwell::ControlMessage>(&parsed);
    if (message == nullptr) return HARKWELL_NOT_CONTROL;
    // Moved into the handle so the C strings handed out below outlive this call.
    reader->controlType = std::move(message->type);
    reader->controlMsg = std::move(message->msg);
  } catch (const std::bad_alloc&) {
    return HARKWELL_NO_MEMORY;
  }
  control->type = reader->controlType.c_str();
  control->msg = reader->controlMsg ? reader->controlMsg->c_str() : nullptr;
  return HARKWELL_FRAME;
}

void harkwell_reader_free(harkwell_reader* reader) {
  // Deleting null does nothing, so freeing a failed new is harmless.
  delete reader;
}

}  // extern "C"
