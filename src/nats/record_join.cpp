/*
 * Tracks one record's subscription on the bus, and separately tracks whether the bridge is still
 * heard. A RecordJoin moves from WAITING to LIVE to ENDED. In WAITING it keeps frames until an
 * image is accepted, and deliver_image then replays them through frame(). In LIVE, a sequence gap
 * sends it back to WAITING through lose(). Every call adds its requests to the caller's JoinStep,
 * and start() must come first so that the initial join is requested. BridgeWatch turns heartbeat
 * times into LOST and BACK events, which the owner passes to bridge_lost() and bridge_back() on
 * each record.
 */
#include "record_join.h"

#include <limits>
#include <utility>

namespace KVN {
namespace natsbus {

const char* const STALE_NO_BRIDGE = "No bridge on NATS";
const char* const STALE_NO_ANSWER = "No answer from the bridge";
const char* const STALE_GAP = "Updates lost on NATS";

// ---- RecordJoin -------------------------------------------------------------

RecordJoin::RecordJoin(int tag, std::string key, bool snapshot, int join_timeout_ms)
    : m_tag(tag), m_key(std::move(key)), m_snapshot(snapshot), m_join_timeout_ms(join_timeout_ms) {}

void RecordJoin::start(int64_t now_ms, JoinStep* out) {
  join(now_ms, out);
}

int64_t RecordJoin::next_due_ms() const {
  // Only a waiting record has a deadline. Returning INT64_MAX for LIVE and ENDED lets an owner
  // take the minimum over all records to know when to call tick() next.
  return m_state == WAITING ? m_next_join_ms : std::numeric_limits<int64_t>::max();
}

// Copies the message and then overwrites its tag and key, so the application sees the client's tag
// whatever the bus frame carried.
RT_Message RecordJoin::tagged(const RT_Message& m) const {
  RT_Message c(m);
  c.set_tag(m_tag);
  c.set_key(m_key.data(), static_cast<int>(m_key.size()));
  return c;
}

RT_Message RecordJoin::stale_status(const char* reason) const {
  RT_Message m;
  m.set_tag(m_tag);
  m.set_key(m_key.data(), static_cast<int>(m_key.size()));
  m.set_stale(true, reason);
  return m;
}

void RecordJoin::join(int64_t now_ms, JoinStep* out) {
  out->join = true;
  // Each join pushes the deadline a full join timeout ahead. tick() compares against it, so a join
  // sent by bridge_back() also postpones the next bucket read.
  m_next_join_ms = now_ms + m_join_timeout_ms;
}

void RecordJoin::end(JoinStep* out) {
  m_state = ENDED;
  // Once ENDED, frame(), tick(), bucket_image() and bridge_lost() all return without effect. The
  // kept frames are dropped because nothing will replay them.
  m_kept.clear();
  out->done = true;
}

void RecordJoin::frame(const BusFrame& f, int64_t now_ms, JoinStep* out) {
  switch (m_state) {
    case ENDED:
      return;
    case LIVE:
      live_frame(f, now_ms, out);
      return;
    case WAITING:
      break;
  }
  // An image is taken when none was delivered yet, or when it is at least m_min_image. For
  // example, after a gap found at sequence 10, m_min_image is 11: an image of 10 falls through to
  // the drop at the next checks, and an image of 11 is delivered.
  if (f.kind == FrameKind::IMAGE && (!m_has_image || f.sequence >= m_min_image)) {
    deliver_image(f.message, f.sequence, nullptr, now_ms, out);
    return;
  }
  // A closed frame older than or equal to the delivered state is stale and falls through to the
  // drop below.
  if (f.kind == FrameKind::CLOSED && (!m_has_image || f.sequence > m_seq)) {
    // The answer to a join for a record the bridge cannot carry (an unknown
    // service, a refused key), or the end of one it carried.
    m_seq = f.sequence;
    out->deliver.push_back(tagged(f.message));
    end(out);
    return;
  }
  // Before any image every frame is kept, whatever its sequence, because the image that comes
  // later decides which of them follow it.
  if (m_has_image && f.sequence <= m_seq) return;
  // Past MAX_KEPT_FRAMES the oldest frame is dropped. If the image is older than that frame, the
  // replay sees a gap and goes stale.
  if (m_kept.size() >= MAX_KEPT_FRAMES) m_kept.pop_front();
  m_kept.push_back(f);
}

void RecordJoin::deliver_image(const RT_Message& image, uint64_t seq, const char* stale_reason,
                               int64_t now_ms, JoinStep* out) {
  RT_Message m = tagged(image);
  m.set_response_flag(true);
  if (stale_reason != nullptr) m.set_stale(true, stale_reason);
  m_seq = seq;
  m_has_image = true;
  // For a snapshot, a complete image ends the stream at once. An incomplete one goes on to LIVE so
  // that the remaining parts arrive as image frames in live_frame.
  if (m_snapshot && m.is_complete()) {
    m.set_close(true);
    out->deliver.push_back(std::move(m));
    end(out);
    return;
  }
  out->deliver.push_back(std::move(m));
  // A stale image leaves the record WAITING. Setting m_min_image to seq lets the bridge's own
  // image of that same sequence replace it, and kept frames it already covers are discarded.
  if (stale_reason != nullptr) {
    // Not up to date with the bus: an image frame of this sequence or later
    // freshens it.
    m_min_image = seq;
    while (!m_kept.empty() && m_kept.front().sequence <= seq) m_kept.pop_front();
    return;
  }
  // The kept frames are swapped out before the replay. frame() may call lose() and push into
  // m_kept again, or call end() and clear it, so iterating m_kept directly would break. A gap
  // among the replayed frames returns to WAITING, and the rest are kept again.
  m_state = LIVE;
  std::deque<BusFrame> kept;
  kept.swap(m_kept);
  for (const BusFrame& f : kept) frame(f, now_ms, out);
}

void RecordJoin::live_frame(const BusFrame& f, int64_t now_ms, JoinStep* out) {
  // For example, with m_seq at 5, frame 6 is delivered, frames 5 and below are ignored, and frame
  // 8 triggers lose(STALE_GAP, 6) and is kept for the next image.
  if (f.sequence <= m_seq) return;  // a duplicate, or another consumer's join image
  if (f.sequence > m_seq + 1) {
    lose(STALE_GAP, m_seq + 1, now_ms, out);
    m_kept.push_back(f);
    return;
  }
  m_seq = f.sequence;
  RT_Message m = tagged(f.message);
  if (f.kind == FrameKind::CLOSED) {
    out->deliver.push_back(std::move(m));
    end(out);
    return;
  }
  // A snapshot still live is receiving an image in parts: the complete one
  // ends it.
  if (f.kind == FrameKind::IMAGE && m_snapshot && m.is_complete()) {
    m.set_close(true);
    out->deliver.push_back(std::move(m));
    end(out);
    return;
  }
  out->deliver.push_back(std::move(m));
}

void RecordJoin::lose(const char* reason, uint64_t min_image, int64_t now_ms, JoinStep* out) {
  if (m_has_image) {
    out->deliver.push_back(stale_status(reason));
  } else {
    // Nothing delivered yet: an empty image flagged stale says so rather
    // than silence (a snapshot ends with it, as with any image).
    RT_Message m = stale_status(reason);
    // These setters return the message, so they can be chained. The empty image is marked complete
    // so that a snapshot can end with it.
    m.set_response_flag(true).set_complete(true);
    m_has_image = true;
    if (m_snapshot) {
      m.set_close(true);
      out->deliver.push_back(std::move(m));
      end(out);
      return;
    }
    out->deliver.push_back(std::move(m));
  }
  // min_image is the oldest image sequence that may make the record live again.
  m_state = WAITING;
  m_min_image = min_image;
  join(now_ms, out);
}

void RecordJoin::bucket_image(const BusFrame* f, int64_t now_ms, JoinStep* out) {
  if (m_state != WAITING) return;
  if (f == nullptr) {
    // An empty bucket matters only when the application has seen nothing yet. lose() sets
    // m_has_image, so later empty answers add nothing.
    if (!m_has_image) lose(STALE_NO_ANSWER, 0, now_ms, out);
    return;
  }
  // A bucket entry no newer than what was delivered is ignored.
  if (m_has_image && f->sequence <= m_seq) return;
  if (f->kind == FrameKind::IMAGE) {
    // An image from the bucket is delivered flagged stale and the record stays WAITING, because it
    // came from storage and not from a join answer.
    deliver_image(f->message, f->sequence, STALE_NO_ANSWER, now_ms, out);
  } else if (f->kind == FrameKind::CLOSED) {
    m_seq = f->sequence;
    out->deliver.push_back(tagged(f->message));
    end(out);
  }
}

void RecordJoin::tick(int64_t now_ms, JoinStep* out) {
  // A due timeout asks for both a bucket read and a new join. The join resets the deadline, so
  // this repeats once per join timeout while waiting.
  if (m_state != WAITING || now_ms < m_next_join_ms) return;
  out->bucket_get = true;
  join(now_ms, out);
}

void RecordJoin::bridge_lost(int64_t now_ms, JoinStep* out) {
  if (m_state == ENDED) return;
  // With an image delivered, m_seq becomes the minimum, so an image of the same sequence or newer
  // makes the record live again. Without one, any image does.
  lose(STALE_NO_BRIDGE, m_has_image ? m_seq : 0, now_ms, out);
}

void RecordJoin::bridge_back(int64_t now_ms, JoinStep* out) {
  // Live records are left alone. Only waiting ones repeat their join demand.
  if (m_state == WAITING) join(now_ms, out);
}

// ---- BridgeWatch ------------------------------------------------------------

namespace {
const int64_t FIRST_HEARTBEAT_WAIT_MS = 5000;
const int64_t MISSED_HEARTBEATS = 3;
}  // namespace

BridgeWatch::Event BridgeWatch::heard(uint64_t instance, uint32_t interval_ms, int64_t now_ms) {
  // m_instance is 0 until the first heartbeat, so that heartbeat never counts as a restart. A
  // change of instance after it does, even with no silence in between.
  const bool restarted = m_instance != 0 && instance != m_instance;
  const bool was_lost = !m_alive;
  m_last_ms = now_ms;
  m_interval_ms = interval_ms;
  m_instance = instance;
  m_alive = true;
  return was_lost || restarted ? BACK : NONE;
}

int64_t BridgeWatch::deadline_ms() const {
  // For example, with a 1000 ms interval the deadline is 3000 ms after the last heartbeat. Before
  // any heartbeat, it is 5000 ms after the start_ms given to the constructor.
  return m_last_ms +
         (m_interval_ms == 0 ? FIRST_HEARTBEAT_WAIT_MS : MISSED_HEARTBEATS * m_interval_ms);
}

BridgeWatch::Event BridgeWatch::check(int64_t now_ms) {
  // LOST is reported once. m_alive stays false and later checks return NONE until heard() reports
  // BACK.
  if (!m_alive || now_ms < deadline_ms()) return NONE;
  m_alive = false;
  return LOST;
}

}  // namespace natsbus
}  // namespace KVN
