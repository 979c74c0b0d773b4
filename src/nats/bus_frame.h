// Bus frames: what one NATS message of the fan-out carries for one record.
// A frame is a version byte, a kind byte, the record's 64-bit sequence
// number (big-endian) and then the message in the library's own wire
// encoding. An image frame may carry after its image the messages that bring
// a new receiver up to date beyond the record's fields, as a feed server
// sends them after an image (one "A" per resting order of a Level 2 book):
// the kind byte then has FOLLOWED_FLAG set, the header is followed by the
// number of those messages, and the image and each message after it are
// prefixed with their length (32-bit big-endian numbers). Such a frame
// is one NATS message, so a receiver that drops it drops all of it. The
// sequence numbers one record's updates on the bus: a receiver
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
#include <vector>

namespace KVN {
namespace natsbus {

// The frame layout this code writes and reads.
constexpr uint8_t BUS_FRAME_VERSION = 1;
// Version, kind and sequence: the bytes before the message.
constexpr size_t BUS_FRAME_HEADER_SIZE = 10;
// Set in the kind byte of an image frame whose image is followed by
// messages (length-prefixed, as is the image then).
constexpr uint8_t FOLLOWED_FLAG = 0x80;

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
  // Image frames only: the messages after the image, delivered after it as
  // updates of the record.
  std::vector<RT_Message> followers;
};

// Appends the frame of (kind, sequence, message) to *out, followed (image
// frames only) by followers when not empty. false, with *out as it was, when
// a message cannot be encoded (a key or text longer than its length prefix
// can state) or followers are given for another kind.
bool encode_frame(FrameKind kind, uint64_t sequence, const RT_Message& message, std::string* out,
                  const std::vector<RT_Message>& followers = {});

// Decodes exactly len bytes into *frame. false with the reason in *error for
// anything but one whole frame of this version: a short header, an unknown
// version or kind, a message body that does not decode to exactly the rest
// (or, with followers, a count or length cut short, a length past the end,
// a message that does not decode to exactly its length, bytes after the
// last message, followers on a frame that is not an image).
bool decode_frame(const void* data, size_t len, BusFrame* frame, std::string* error);

}  // namespace natsbus
}  // namespace KVN

#endif
