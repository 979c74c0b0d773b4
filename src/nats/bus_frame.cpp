#include "bus_frame.h"

#include <limits>

namespace KVN {
namespace natsbus {

namespace {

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
  return "?";
}

bool encode_frame(FrameKind kind, uint64_t sequence, const RT_Message& message, std::string* out) {
  const size_t start = out->size();
  const size_t body = message.size();
  out->resize(start + BUS_FRAME_HEADER_SIZE + body);
  unsigned char* p = reinterpret_cast<unsigned char*>(&(*out)[start]);
  p[0] = BUS_FRAME_VERSION;
  p[1] = static_cast<unsigned char>(kind);
  for (int i = 0; i < 8; ++i) p[2 + i] = static_cast<unsigned char>(sequence >> (56 - 8 * i));
  unsigned int written = 0;
  if (message.serialize(p + BUS_FRAME_HEADER_SIZE, &written) != RT_NO_ERROR || written != body) {
    out->resize(start);
    return false;
  }
  return true;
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
  if (!known_kind(p[1])) {
    *error = "unknown frame kind " + std::to_string(p[1]);
    return false;
  }
  const size_t body = len - BUS_FRAME_HEADER_SIZE;
  if (body > std::numeric_limits<unsigned int>::max()) {
    *error = "frame of " + std::to_string(len) + " bytes is too long";
    return false;
  }
  uint64_t seq = 0;
  for (int i = 0; i < 8; ++i) seq = (seq << 8) | p[2 + i];
  if (frame->message.deserialize(p + BUS_FRAME_HEADER_SIZE, static_cast<unsigned int>(body)) !=
      RT_NO_ERROR) {
    *error = "malformed message in a frame of " + std::to_string(len) + " bytes";
    return false;
  }
  frame->kind = static_cast<FrameKind>(p[1]);
  frame->sequence = seq;
  return true;
}

}  // namespace natsbus
}  // namespace KVN
