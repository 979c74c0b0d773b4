#include "record_frames.h"

#include <tavo/detail/RT_FidField>

namespace KVN {
namespace kvnbridge {

using natsbus::FrameKind;

FrameKind frame_kind(const RT_Message& msg) {
  if (msg.is_closed()) return FrameKind::CLOSED;
  if (msg.count() == 0 && !msg.is_response()) return FrameKind::STATUS;
  return msg.is_response() ? FrameKind::IMAGE : FrameKind::UPDATE;
}

RT_Message image_message(const RT_Record& rec, const RT_Message* earlier, bool complete) {
  RT_Message m;
  int size = 0;
  const char* key = rec.get_key(&size);
  m.set_key(key, size).set_response_flag(true).set_complete(complete);
  if (rec.is_stale()) {
    const char* reason = rec.get_stale_reason(&size);
    m.set_stale(true, reason, size);
  }
  if (rec.is_permissioned()) {
    const char* perms = rec.get_permissions(&size);
    m.set_permissions(perms, size);
  }
  if (earlier != nullptr)
    for (const RT_FidField& f : *earlier) m.append(f);
  for (const RT_FidField& f : rec) m.set(f);
  return m;
}

bool RecordFrames::next(const RT_Message& msg, const RT_Record* rec, std::string* frame,
                        std::string* stored) {
  const FrameKind kind = frame_kind(msg);
  const uint64_t seq = m_sequence + 1;
  frame->clear();
  stored->clear();
  const RT_Message* earlier = m_in_parts ? &m_parts : nullptr;
  // After this message: whether an image is still arriving in parts.
  const bool in_parts = kind == FrameKind::IMAGE ? !msg.is_complete() : m_in_parts;
  bool ok = true;
  RT_Message image;
  if (rec != nullptr) image = image_message(*rec, earlier, !in_parts);
  if (kind == FrameKind::IMAGE && rec != nullptr) {
    ok = natsbus::encode_frame(kind, seq, image, frame);
    *stored = *frame;
  } else {
    // The tag is the consumer's own business, meaningless on the bus.
    RT_Message copy(msg);
    copy.set_tag(0);
    ok = natsbus::encode_frame(kind, seq, copy, frame);
    if (ok && kind == FrameKind::CLOSED)
      *stored = *frame;
    else if (ok && rec != nullptr)
      ok = natsbus::encode_frame(FrameKind::IMAGE, seq, image, stored);
  }
  if (!ok) return false;
  m_sequence = seq;
  m_in_parts = in_parts;
  if (kind == FrameKind::IMAGE && rec != nullptr) m_had_image = true;
  if (kind == FrameKind::CLOSED) m_had_image = false;
  if (in_parts && rec != nullptr)
    m_parts = image;
  else if (!in_parts)
    m_parts.clear();
  return true;
}

}  // namespace kvnbridge
}  // namespace KVN
