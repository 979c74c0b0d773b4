#include "history_replay.h"

#include "record_image.h"
#include "record_join.h"

#include <tavo/detail/RT_Record>

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

namespace KVN {
namespace natsbus {

namespace {

const char* const NO_HISTORY = "No history of the record";

// m with its msg time set to stamp: the message's time is set by decoding
// only, so it is encoded and decoded again.
void restamp(RT_Message* m, uint64_t stamp) {
  std::string buf(m->size(), '\0');
  unsigned int written = 0;
  if (m->serialize(&buf[0], &written) != RT_NO_ERROR) return;
  RT_Message back;
  const int tag = m->get_tag();
  if (back.deserialize(buf.data(), written, stamp) != RT_NO_ERROR) return;
  back.set_tag(tag);
  *m = std::move(back);
}

}  // namespace

uint64_t msg_time_of_ns(int64_t ns) {
  if (ns < 0) ns = 0;
  const uint64_t s = static_cast<uint64_t>(ns / 1000000000);
  const uint64_t us = static_cast<uint64_t>((ns % 1000000000) / 1000);
  return (s << 32) | us;
}

HistoryReplay::HistoryReplay(int tag, std::string key, const HistoryOptions& opts, bool level2,
                             int64_t now_ms)
    : m_tag(tag), m_key(std::move(key)), m_opts(opts), m_level2(level2), m_last_frame_ms(now_ms) {}

void HistoryReplay::restart_seek(int64_t now_ms) {
  m_from_first = true;
  m_state = SEEKING;
  m_have_base = false;
  m_base_updates.clear();
  m_seq = 0;
  // Nothing is known of the new read until its consumer is in place.
  m_caught_up = false;
  m_expecting = true;
  m_last_frame_ms = now_ms;
}

void HistoryReplay::subscribed(int64_t now_ms, bool from_first, int64_t held) {
  if (from_first) restart_seek(now_ms);
  m_last_frame_ms = now_ms;
  // Frames said to be there come, however long the server takes: many
  // replays started at once on a busy server can wait seconds for theirs.
  m_expecting = held > 0;
  if (held == 0) m_caught_up = true;
}

int64_t HistoryReplay::idle_limit_ms() const {
  return m_expecting ? STALLED_MS : IDLE_MS;
}

int64_t HistoryReplay::next_due_ms() const {
  if (m_state == ENDED) return std::numeric_limits<int64_t>::max();
  if (m_state == SEEKING) return m_caught_up ? m_last_frame_ms : m_last_frame_ms + idle_limit_ms();
  int64_t next = std::numeric_limits<int64_t>::max();
  if (!m_queue.empty()) next = m_queue.front().due_ms;
  if (m_state != ENDING) next = std::min(next, m_next_check_ms);
  return next;
}

RT_Message HistoryReplay::tagged(const RT_Message& m, int64_t time_ns) const {
  RT_Message c(m);
  c.set_tag(m_tag);
  c.set_key(m_key.data(), static_cast<int>(m_key.size()));
  restamp(&c, msg_time_of_ns(time_ns));
  return c;
}

int64_t HistoryReplay::due_of(int64_t time_ns) const {
  if (m_opts.speed <= 0) return 0;
  const double ms = static_cast<double>(time_ns - m_opts.from_ns) / 1e6 / m_opts.speed;
  return m_play_start_ms + std::max<int64_t>(0, static_cast<int64_t>(ms));
}

void HistoryReplay::queue(RT_Message m, int64_t time_ns, bool last) {
  // Never before what is queued already: the order stays the recorded one.
  int64_t due = due_of(time_ns);
  if (!m_queue.empty()) due = std::max(due, m_queue.back().due_ms);
  m_queue.push_back(Due{std::move(m), due, last});
}

void HistoryReplay::queue_end(int64_t time_ns, rt_errno err, const char* text) {
  RT_Message m;
  m.set_tag(m_tag);
  m.set_key(m_key.data(), static_cast<int>(m_key.size()));
  m.set_close(true);
  if (err != RT_NO_ERROR) m.set_response_flag(true).set_error(err, text);
  restamp(&m, msg_time_of_ns(time_ns));
  queue(std::move(m), time_ns, true);
  m_state = ENDING;
}

void HistoryReplay::queue_image(const BusFrame& f, int64_t time_ns) {
  RT_Message image = tagged(f.message, time_ns);
  image.set_response_flag(true);
  queue(std::move(image), time_ns);
  for (const RT_Message& m : f.followers) queue(tagged(m, time_ns), time_ns);
  m_seq = f.sequence;
  m_had_image = true;
}

void HistoryReplay::seek_frame(const BusFrame& f) {
  if (f.kind == FrameKind::IMAGE && f.message.is_complete()) {
    if (m_have_base && f.sequence <= m_seq) return;  // a checkpoint of what is held
    m_have_base = true;
    m_base = f;
    m_base_updates.clear();
    m_seq = f.sequence;
    return;
  }
  if (!m_have_base) return;
  if (f.sequence <= m_seq) return;
  if (f.sequence > m_seq + 1 || f.kind == FrameKind::CLOSED) {
    // Lost frames, or the record's stream ended: no image before the next
    // image frame.
    m_have_base = false;
    m_base_updates.clear();
    m_seq = f.sequence;
    return;
  }
  if (f.kind == FrameKind::IMAGE) {  // an image still arriving in parts
    m_base_updates.clear();
    m_base = f;
  } else {
    m_base_updates.push_back(f);
  }
  m_seq = f.sequence;
}

void HistoryReplay::finish_seek(int64_t now_ms, ReplayStep* out) {
  if (!m_have_base && !m_from_first) {
    // The window read may have started after the last image before the
    // start time: once more from the subject's first message.
    out->from_first = true;
    restart_seek(now_ms);
    return;
  }
  m_play_start_ms = now_ms;
  const int64_t from = m_opts.from_ns;
  if (!m_have_base) {
    // No image up to the start time: the first one after it starts the replay.
    m_state = AWAIT_IMAGE;
    return;
  }
  m_state = PLAYING;
  if (m_level2) {
    // The book as it was in the image frame, then its orders and the updates
    // since, which the consumer's own book filter applies.
    queue_image(m_base, from);
    for (const BusFrame& u : m_base_updates) queue(tagged(u.message, from), from);
  } else {
    RT_Record rec(m_base.message);
    for (const BusFrame& u : m_base_updates) rec.apply(u.message, true);
    BusFrame merged;
    merged.kind = FrameKind::IMAGE;
    merged.sequence = m_base.sequence;
    merged.message = image_message(rec, nullptr, true);
    queue_image(merged, from);
  }
  if (!m_base_updates.empty()) m_seq = m_base_updates.back().sequence;
  m_have_base = false;
  m_base = BusFrame();
  m_base_updates.clear();
}

void HistoryReplay::play_frame(const BusFrame& f, int64_t time_ns) {
  if (m_opts.to_ns != 0 && time_ns > m_opts.to_ns) {
    queue_end(m_opts.to_ns, RT_NO_ERROR, nullptr);
    return;
  }
  if (m_state == AWAIT_IMAGE) {
    if (f.kind == FrameKind::IMAGE && f.message.is_complete() &&
        (!m_had_image || f.sequence > m_seq)) {
      queue_image(f, time_ns);
      m_state = PLAYING;
    } else if (f.kind == FrameKind::CLOSED && (!m_had_image || f.sequence > m_seq)) {
      queue(tagged(f.message, time_ns), time_ns, true);
      m_state = ENDING;
    }
    return;
  }
  if (f.sequence <= m_seq) return;  // a checkpoint, a join's answer, a duplicate
  if (f.sequence > m_seq + 1) {
    // Frames lost before they were stored: the record is stale until the
    // next image.
    RT_Message stale;
    stale.set_tag(m_tag);
    stale.set_key(m_key.data(), static_cast<int>(m_key.size()));
    stale.set_stale(true, STALE_GAP);
    restamp(&stale, msg_time_of_ns(time_ns));
    queue(std::move(stale), time_ns);
    m_state = AWAIT_IMAGE;
    play_frame(f, time_ns);
    return;
  }
  m_seq = f.sequence;
  switch (f.kind) {
    case FrameKind::IMAGE:
      queue_image(f, time_ns);
      break;
    case FrameKind::CLOSED:
      queue(tagged(f.message, time_ns), time_ns, true);
      m_state = ENDING;
      break;
    default:
      queue(tagged(f.message, time_ns), time_ns);
      break;
  }
}

void HistoryReplay::frame(const BusFrame& f, int64_t time_ns, uint64_t pending, int64_t now_ms,
                          ReplayStep* out) {
  if (m_state == ENDED || m_state == ENDING) return;
  m_last_frame_ms = now_ms;
  m_caught_up = pending == 0;
  if (m_caught_up && m_opts.to_ns != 0) m_next_check_ms = now_ms;
  if (m_state == SEEKING) {
    if (time_ns <= m_opts.from_ns) {
      seek_frame(f);
      m_last_time_ns = time_ns;
      // Caught up before the start time: the image as of then is known once
      // it has passed (tick).
      release(now_ms, out);
      return;
    }
    finish_seek(now_ms, out);
    if (out->from_first) return;
  }
  play_frame(f, time_ns);
  m_last_time_ns = std::max(m_last_time_ns, time_ns);
  if (m_caught_up && m_state != ENDING && !m_opts.live && m_opts.to_ns == 0) {
    if (!m_had_image)
      queue_end(m_last_time_ns, RT_E_NOT_FOUND, NO_HISTORY);
    else
      queue_end(m_last_time_ns, RT_NO_ERROR, nullptr);
  }
  release(now_ms, out);
}

void HistoryReplay::tick(int64_t now_ms, int64_t wall_ns, ReplayStep* out) {
  if (m_state == ENDED) return;
  if (m_state == SEEKING && wall_ns >= m_opts.from_ns &&
      (m_caught_up || now_ms - m_last_frame_ms >= idle_limit_ms())) {
    finish_seek(now_ms, out);
    if (out->from_first) return;
    // Caught up: nothing follows the image yet.
    m_caught_up = true;
  }
  if (m_state != SEEKING && m_state != ENDING && m_caught_up) {
    if (m_opts.to_ns != 0 && wall_ns >= m_opts.to_ns + END_MARGIN_NS) {
      queue_end(m_opts.to_ns, m_had_image ? RT_NO_ERROR : RT_E_NOT_FOUND,
                m_had_image ? nullptr : NO_HISTORY);
    } else if (m_opts.to_ns != 0) {
      // The end time is looked at again shortly.
      m_next_check_ms = now_ms + END_CHECK_MS;
    } else if (m_opts.to_ns == 0 && !m_opts.live) {
      queue_end(m_had_image ? m_last_time_ns : wall_ns, m_had_image ? RT_NO_ERROR : RT_E_NOT_FOUND,
                m_had_image ? nullptr : NO_HISTORY);
    }
  }
  release(now_ms, out);
}

void HistoryReplay::release(int64_t now_ms, ReplayStep* out) {
  while (!m_queue.empty() && m_queue.front().due_ms <= now_ms) {
    const bool last = m_queue.front().last;
    out->deliver.push_back(std::move(m_queue.front().msg));
    m_queue.pop_front();
    if (last) {
      m_queue.clear();
      m_state = ENDED;
      out->done = true;
      return;
    }
  }
}

}  // namespace natsbus
}  // namespace KVN
