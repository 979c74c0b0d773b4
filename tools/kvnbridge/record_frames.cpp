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

RT_Message image_message(const RT_Record& rec, bool complete) {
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
  for (const RT_FidField& f : rec) m.append(f);
  return m;
}

bool RecordFrames::next(const RT_Message& msg, const RT_Record* rec, std::string* frame,
                        std::string* stored) {
  const FrameKind kind = frame_kind(msg);
  const uint64_t seq = m_sequence + 1;
  frame->clear();
  stored->clear();
  bool ok = true;
  const bool complete = kind == FrameKind::IMAGE ? msg.is_complete() : m_complete;
  if (kind == FrameKind::IMAGE && rec != nullptr) {
    ok = natsbus::encode_frame(kind, seq, image_message(*rec, complete), frame);
    *stored = *frame;
  } else {
    // The tag is the consumer's own business, meaningless on the bus.
    RT_Message copy(msg);
    copy.set_tag(0);
    ok = natsbus::encode_frame(kind, seq, copy, frame);
    if (ok && kind == FrameKind::CLOSED)
      *stored = *frame;
    else if (ok && rec != nullptr)
      ok = natsbus::encode_frame(FrameKind::IMAGE, seq, image_message(*rec, complete), stored);
  }
  if (!ok) return false;
  m_sequence = seq;
  m_complete = complete;
  return true;
}

}  // namespace kvnbridge
}  // namespace KVN
