/* SPDX-License-Identifier: MIT */
/* The frame reader for hosts in C and in languages with a C foreign-function interface
 * (Rust, Python's ctypes, Node's FFI): the same code as HarkwellCore/FrameReader.h and
 * HarkwellCore/ControlMessage.h. The library is C++ inside: `pkg-config --libs harkwellcore`
 * names the C++ runtime, so a C host links with those flags alone.
 *
 *   harkwell_reader *r = harkwell_reader_new();
 *   harkwell_reader_feed(r, bytes, n);
 *   struct harkwell_frame f;
 *   struct harkwell_control c;
 *   while (harkwell_reader_next(r, &f) == HARKWELL_FRAME) {
 *     if (f.tag != HARKWELL_CONTROL) use(f.tag, f.payload, f.size);
 *     else if (harkwell_reader_control(r, &f, &c) == HARKWELL_FRAME) said(c.type, c.msg);
 *   }
 *   ...
 *   harkwell_reader_free(r);
 */
#ifndef HARKWELL_H
#define HARKWELL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum harkwell_tag { HARKWELL_CONTROL = 1, HARKWELL_MIC = 2, HARKWELL_SYSTEM = 3 };

enum harkwell_status {
  HARKWELL_FRAME = 0,             /* *frame holds the next frame */
  HARKWELL_NEED_MORE = 1,         /* no complete frame: feed more (or the stream ended cleanly) */
  HARKWELL_UNKNOWN_TAG = 2,       /* frame->offset: the byte that names no tag */
  HARKWELL_PAYLOAD_TOO_LARGE = 3, /* frame->offset: the frame with a corrupt length */
  HARKWELL_ENDED_MID_FRAME = 4,   /* after finish: frame->offset, frame->size bytes left over */
  HARKWELL_NO_MEMORY = 5,
  HARKWELL_NOT_CONTROL = 6 /* a control frame whose payload is no control message */
};

struct harkwell_frame {
  uint8_t tag;            /* enum harkwell_tag */
  const uint8_t* payload; /* valid until the next call on the reader */
  uint32_t size;
  uint64_t offset; /* of the frame's tag byte in the stream */
};

typedef struct harkwell_reader harkwell_reader;

/* NULL when out of memory. */
harkwell_reader* harkwell_reader_new(void);
/* Copies the bytes; HARKWELL_NEED_MORE, or HARKWELL_NO_MEMORY. */
int harkwell_reader_feed(harkwell_reader* reader, const uint8_t* bytes, size_t size);
/* The input has ended: bytes left over make HARKWELL_ENDED_MID_FRAME. */
void harkwell_reader_finish(harkwell_reader* reader);
/* An enum harkwell_status; fills *frame for HARKWELL_FRAME and the errors. */
int harkwell_reader_next(harkwell_reader* reader, struct harkwell_frame* frame);
/* Why the stream is broken, in words; "" while it is not. Valid until the next call. */
const char* harkwell_reader_error(const harkwell_reader* reader);
void harkwell_reader_free(harkwell_reader* reader);

struct harkwell_control {
  const char* type; /* "ready", "error", or a type a later version adds */
  const char* msg;  /* the error's text; NULL when the message has no string "msg" */
};

/* The control message in a control frame that harkwell_reader_next gave: HARKWELL_FRAME with
 * *control filled (its strings valid until the next call on the reader), HARKWELL_NOT_CONTROL
 * when the frame is not a control frame or its payload is not a control message (the stream itself
 * is not broken: go on reading), or
 * HARKWELL_NO_MEMORY. */
int harkwell_reader_control(harkwell_reader* reader, const struct harkwell_frame* frame,
                            struct harkwell_control* control);

#ifdef __cplusplus
}
#endif

#endif
