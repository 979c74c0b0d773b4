#include "record_frames.h"

namespace KVN {
namespace kvnbridge {

using natsbus::FrameKind;
using natsbus::image_message;

FrameKind frame_kind(const RT_Message& msg) {
  if (msg.is_closed()) return FrameKind::CLOSED;
  if (msg.count() == 0 && !msg.is_response()) return FrameKind::STATUS;
  return msg.is_response() ? FrameKind::IMAGE : FrameKind::UPDATE;
}

bool RecordFrames::next(const RT_Message& msg, const RT_Record* rec, std::string* frame) {
  const FrameKind kind = frame_kind(msg);
  const uint64_t seq = m_sequence + 1;
  frame->clear();
  // After this message: whether an image is still arriving in parts.
  const bool in_parts = kind == FrameKind::IMAGE ? !msg.is_complete() : m_in_parts;
  // The image is built at once only when it is the frame, or while parts
  // are being gathered (the parts so far live in it).
  const bool build = rec != nullptr && (kind == FrameKind::IMAGE || m_in_parts);
  RT_Message image;
  if (build) image = image_message(*rec, m_in_parts ? &m_parts : nullptr, !in_parts);
  std::string gathered;  // the image to store while parts arrive
  bool ok = true;
  if (kind == FrameKind::IMAGE && rec != nullptr) {
    ok = natsbus::encode_frame(kind, seq, image, frame);
  } else {
    // The tag is the consumer's own business, meaningless on the bus: off
    // for the encoding (a const message's tag may change), then put back.
    const int tag = msg.get_tag();
    msg.set_tag(0);
    ok = natsbus::encode_frame(kind, seq, msg, frame);
    msg.set_tag(tag);
    if (ok && build && kind != FrameKind::CLOSED)
      ok = natsbus::encode_frame(FrameKind::IMAGE, seq, image, &gathered);
  }
  if (!ok) return false;
  m_sequence = seq;
  if (kind == FrameKind::CLOSED || (kind == FrameKind::IMAGE && rec != nullptr)) {
    m_stored = *frame;
    m_stored_built = true;
    m_stored_sequence = seq;
  } else if (build) {
    m_stored.swap(gathered);
    m_stored_built = true;
    m_stored_sequence = seq;
  } else if (rec != nullptr) {
    m_stored_built = false;
    m_stored_sequence = seq;
  }
  if (kind == FrameKind::IMAGE && rec != nullptr) m_had_image = true;
  if (kind == FrameKind::CLOSED) m_had_image = false;
  if (in_parts && rec != nullptr)
    m_parts = std::move(image);
  else if (!in_parts && m_in_parts)
    m_parts.clear();
  m_in_parts = in_parts;
  return true;
}

const std::string* RecordFrames::stored(const RT_Record* rec) {
  if (m_stored_sequence == 0) return nullptr;
  if (!m_stored_built) {
    if (rec == nullptr) return nullptr;
    m_stored.clear();
    if (!natsbus::encode_frame(FrameKind::IMAGE, m_stored_sequence,
                               image_message(*rec, nullptr, true), &m_stored))
      return nullptr;
    m_stored_built = true;
  }
  return &m_stored;
}

}  // namespace kvnbridge
}  // namespace KVN
