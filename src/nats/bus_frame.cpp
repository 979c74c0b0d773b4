/*
 * Encodes and decodes bus frames: a ten-byte header of version, kind and big-endian sequence, then
 * the message, or for a followed image a follower count and length-prefixed messages. encode_frame
 * writes the header in place at the end of the caller's string and appends each message through
 * put_message, cutting the string back to its old size on any failure. decode_frame checks version
 * and kind, then walks the bytes with a running offset, checking each count and length against
 * what remains before reading it, and sets kind, sequence and followers only after the last check.
 */
#include "bus_frame.h"

#include <limits>
#include <utility>

namespace KVN {
namespace natsbus {

namespace {

// The enum numbers its kinds 1 to 4, so this range accepts exactly those four; 0 and 5 and above
// are refused.
bool known_kind(uint8_t k) {
  return k >= static_cast<uint8_t>(FrameKind::IMAGE) &&
         k <= static_cast<uint8_t>(FrameKind::CLOSED);
}

}  // namespace

const char* frame_kind_name(FrameKind kind) {
  switch (kind) {
    case FrameKind::IMAGE:
      return "image";
    case FrameKind::UPDATE:
      return "update";
    case FrameKind::STATUS:
      return "status";
    case FrameKind::CLOSED:
      return "closed";
  }
  // Reached for a value cast from a byte that names no kind, such as 0.
  return "?";
}

namespace {

void put_u32(unsigned char* p, uint32_t v) {
  // Big-endian: byte 0 gets bits 31 to 24, so 0x01020304 is written 01 02 03 04.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}

uint32_t get_u32(const unsigned char* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | p[i];
  return v;
}

// Appends msg to *out, with its length first when prefixed. false when it
// cannot be encoded.
bool put_message(const RT_Message& msg, bool prefixed, std::string* out) {
  const size_t body = msg.size();
  // The size must fit the 32-bit prefix; this is checked without a prefix too, so both paths
  // refuse the same sizes.
  if (body > std::numeric_limits<uint32_t>::max()) return false;
  const size_t start = out->size();
  const size_t prefix = prefixed ? 4 : 0;
  // p is taken after the resize, which may move the buffer; the message is then serialized
  // straight into the new space.
  out->resize(start + prefix + body);
  unsigned char* p = reinterpret_cast<unsigned char*>(&(*out)[start]);
  if (prefixed) put_u32(p, static_cast<uint32_t>(body));
  unsigned int written = 0;
  // A short write counts as a failure, since the rest of the reserved space would hold zero bytes.
  return msg.serialize(p + prefix, &written) == RT_NO_ERROR && written == body;
}

// Decodes exactly len bytes at p into *msg.
bool get_message(const unsigned char* p, size_t len, RT_Message* msg) {
  return len <= std::numeric_limits<unsigned int>::max() &&
         msg->deserialize(p, static_cast<unsigned int>(len)) == RT_NO_ERROR;
}

}  // namespace

bool encode_frame(FrameKind kind, uint64_t sequence, const RT_Message& message, std::string* out,
                  const std::vector<RT_Message>& followers) {
  const bool followed = !followers.empty();
  // Refused before anything is appended, so *out is untouched.
  if (followed && kind != FrameKind::IMAGE) return false;
  const size_t start = out->size();
  out->resize(start + BUS_FRAME_HEADER_SIZE);
  unsigned char* p = reinterpret_cast<unsigned char*>(&(*out)[start]);
  p[0] = BUS_FRAME_VERSION;
  // An image with followers gives kind byte 1 | 0x80 = 0x81.
  p[1] = static_cast<unsigned char>(static_cast<uint8_t>(kind) | (followed ? FOLLOWED_FLAG : 0));
  for (int i = 0; i < 8; ++i) p[2 + i] = static_cast<unsigned char>(sequence >> (56 - 8 * i));
  if (followed) {
    // A count beyond its 32-bit field: the header already written is taken back.
    if (followers.size() > std::numeric_limits<uint32_t>::max()) {
      out->resize(start);
      return false;
    }
    out->resize(start + BUS_FRAME_HEADER_SIZE + 4);
    put_u32(reinterpret_cast<unsigned char*>(&(*out)[start + BUS_FRAME_HEADER_SIZE]),
            static_cast<uint32_t>(followers.size()));
  }
  // With followers the image is length-prefixed like them; without, the message runs unprefixed to
  // the end of the frame.
  bool ok = put_message(message, followed, out);
  for (size_t i = 0; ok && i < followers.size(); ++i) ok = put_message(followers[i], true, out);
  // Cuts *out back to its size on entry, so no partial frame is left behind.
  if (!ok) out->resize(start);
  return ok;
}

bool decode_frame(const void* data, size_t len, BusFrame* frame, std::string* error) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  if (p == nullptr || len < BUS_FRAME_HEADER_SIZE) {
    *error = "frame of " + std::to_string(len) + " bytes is shorter than its header";
    return false;
  }
  if (p[0] != BUS_FRAME_VERSION) {
    *error = "unknown frame version " + std::to_string(p[0]);
    return false;
  }
  const bool followed = (p[1] & FOLLOWED_FLAG) != 0;
  // The flag is stripped before the range check, so 0x81 reads as kind 1 with followers; the error
  // reports the raw byte.
  const uint8_t kind = static_cast<uint8_t>(p[1] & ~FOLLOWED_FLAG);
  if (!known_kind(kind)) {
    *error = "unknown frame kind " + std::to_string(p[1]);
    return false;
  }
  if (followed && kind != static_cast<uint8_t>(FrameKind::IMAGE)) {
    *error = std::string("messages after a frame of kind ") +
             frame_kind_name(static_cast<FrameKind>(kind));
    return false;
  }
  uint64_t seq = 0;
  for (int i = 0; i < 8; ++i) seq = (seq << 8) | p[2 + i];
  const std::string malformed = "malformed message in a frame of " + std::to_string(len) + " bytes";
  std::vector<RT_Message> followers;
  size_t at = BUS_FRAME_HEADER_SIZE;
  if (!followed) {
    // Without followers, all bytes after the header go to the one message.
    if (!get_message(p + at, len - at, &frame->message)) {
      *error = malformed;
      return false;
    }
  } else {
    // The number of followers, then the image and each follower with its
    // length, ending exactly at the end: a frame cut short at a message's
    // boundary is refused as well.
    if (len - at < 4) {
      *error = "a follower count cut short in a frame of " + std::to_string(len) + " bytes";
      return false;
    }
    const uint32_t count = get_u32(p + at);
    at += 4;
    // Message 0 is the image and 1 to count are followers, so count 2 reads three messages; a
    // 64-bit i keeps i <= count finite when count is UINT32_MAX.
    for (uint64_t i = 0; i <= count; ++i) {
      // at never passes len, since each advance is checked first, so len - at cannot wrap.
      if (len - at < 4) {
        *error = "a message length cut short in a frame of " + std::to_string(len) + " bytes";
        return false;
      }
      const uint32_t n = get_u32(p + at);
      at += 4;
      // Compared with the bytes left rather than at + n with len, so the sum cannot overflow.
      if (n > len - at) {
        *error = "a message of " + std::to_string(n) + " bytes past the end of a frame of " +
                 std::to_string(len) + " bytes";
        return false;
      }
      RT_Message m;
      if (!get_message(p + at, n, i == 0 ? &frame->message : &m)) {
        *error = malformed;
        return false;
      }
      if (i > 0) followers.push_back(std::move(m));
      at += n;
    }
    // Trailing bytes after the last message make the frame bad.
    if (at != len) {
      *error = std::to_string(len - at) + " bytes after the last message of a frame of " +
               std::to_string(len) + " bytes";
      return false;
    }
  }
  frame->kind = static_cast<FrameKind>(kind);
  frame->sequence = seq;
  frame->followers = std::move(followers);
  return true;
}

}  // namespace natsbus
}  // namespace KVN
