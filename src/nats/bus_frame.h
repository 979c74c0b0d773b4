// Bus frames: what one NATS message of the fan-out carries for one record.
// A frame is a version byte, a kind byte, the record's 64-bit sequence
// number (big-endian) and then the message in the library's own wire
// encoding. The sequence numbers one record's updates on the bus: a receiver
// that holds an image of sequence n applies exactly the updates after n, so
// it joins without a gap or a duplicate. The sequence lives in the frame, not
// in a NATS message header, so that a frame is whole wherever it is kept (the
// image bucket's values are frames too) and is read with one bounded decoder.
//
// Threads: plain functions over their arguments; any thread.
#ifndef KVN_NATS_BUS_FRAME_H
#define KVN_NATS_BUS_FRAME_H

#include <tavo/detail/RT_Message>

#include <cstddef>
#include <cstdint>
#include <string>

namespace KVN {
namespace natsbus {

// The frame layout this code writes and reads.
constexpr uint8_t BUS_FRAME_VERSION = 1;
// Version, kind and sequence: the bytes before the message.
constexpr size_t BUS_FRAME_HEADER_SIZE = 10;

enum class FrameKind : uint8_t {
  IMAGE = 1,   // a full image of the record; its sequence is that of the last update it holds
  UPDATE = 2,  // changed fields
  STATUS = 3,  // a status change without data (stale, no longer stale)
  CLOSED = 4,  // the record's stream ended (the message says why)
};

// The name of a kind ("image", "update", "status", "closed"), "?" for others.
const char* frame_kind_name(FrameKind kind);

struct BusFrame {
  FrameKind kind = FrameKind::UPDATE;
  uint64_t sequence = 0;
  RT_Message message;
};

// Appends the frame of (kind, sequence, message) to *out. false, with *out
// as it was, when the message cannot be encoded (a key or text longer than
// its length prefix can state).
bool encode_frame(FrameKind kind, uint64_t sequence, const RT_Message& message, std::string* out);

// Decodes exactly len bytes into *frame. false with the reason in *error for
// anything but one whole frame of this version: a short header, an unknown
// version or kind, a message body that does not decode to exactly the rest.
bool decode_frame(const void* data, size_t len, BusFrame* frame, std::string* error);

}  // namespace natsbus
}  // namespace KVN

#endif
