// The consumer's side of a record's history, apart from any I/O: a
// HistoryReplay is fed the record's frames as the history stream holds them
// (each with its recorded time, the JetStream timestamp, and the number of
// messages the stream still holds for the consumer after it) and the passing
// of time, and says what to deliver to the application and when.
//
// The rules: frames recorded at or before the start time T build the image
// as of T from the last image frame then (a checkpoint, a join's answer or
// an image from upstream) and the updates after it. The first frame after T
// (or having caught up with the stream, or no frame for IDLE_MS) delivers
// that image, flagged as an image with msg time T; a Level 2 book's image
// comes as it was in its frame, then its resting orders and the updates
// since it, so that the consumer's own Level 2 filter rebuilds the book as
// of T; any other record's image has those updates merged into it. Then
// every later frame in sequence, each with its recorded time as msg time,
// due at T's replay start plus its distance from T divided by the speed (at
// once for full speed). Duplicates (checkpoints, join answers, older
// sequences) are dropped; a gap is reported as the live path does (a stale
// status "Updates lost on NATS") and the replay goes on from the next image
// frame. No image at or before T within the window read: the session is
// asked once to start over from the subject's first message; none there
// either: the first image after T starts the replay. The end: a frame
// recorded after the end time, or the end time passing once the stream is
// caught up, queues the closing message (closed, no error, msg time the end
// time); without an end time and without live, catching up with the stream
// does (msg time the last frame's); live, the frames simply go on. A closed
// frame ends the replay as it ends a live record. A record with no history
// at all ends with a closing error RT_E_NOT_FOUND "No history of the
// record".
//
// Threads: a HistoryReplay belongs to whoever holds its session's lock;
// plain state, no locks of its own.
#ifndef KVN_NATS_HISTORY_REPLAY_H
#define KVN_NATS_HISTORY_REPLAY_H

#include "bus_frame.h"
#include "history_options.h"

#include <tavo/detail/RT_Message>

#include <cstdint>
#include <deque>
#include <limits>
#include <string>
#include <vector>

namespace KVN {
namespace natsbus {

// What one call asks of the session. Accumulates over calls until cleared.
struct ReplayStep {
  std::vector<RT_Message> deliver;  // to the application, in order
  bool from_first = false;          // read the subject again from its first message
  bool done = false;                // the replay ended: unsubscribe, forget it

  void clear() {
    deliver.clear();
    from_first = done = false;
  }
};

// RT_Message's msg time ((seconds << 32) | microseconds) of a time in
// nanoseconds since 1970.
uint64_t msg_time_of_ns(int64_t ns);

class HistoryReplay {
 public:
  // Without a frame for this long while looking for the image as of the
  // start time, the stream holds nothing more before it: when how much the
  // stream holds for the replay is not known (or nothing was), and, as a
  // safety net, when it said it holds frames but delivers none.
  static const int64_t IDLE_MS = 1000;
  static const int64_t STALLED_MS = 15000;
  // Once caught up, the end time is taken as passed this long after it
  // (frames recorded just before it are still on their way).
  static const int64_t END_MARGIN_NS = 300 * 1000 * 1000;
  // How often the end time is looked at once caught up.
  static const int64_t END_CHECK_MS = 100;

  // tag: the server tag of the client's request; key: the record's key, set
  // on what is delivered; level2: the record is a Level 2 book.
  HistoryReplay(int tag, std::string key, const HistoryOptions& opts, bool level2, int64_t now_ms);

  // A frame of the history stream, recorded at time_ns, with pending
  // messages after it in the stream.
  void frame(const BusFrame& f, int64_t time_ns, uint64_t pending, int64_t now_ms, ReplayStep* out);
  // Time passed (steady now_ms, wall clock wall_ns): delivers what is due.
  void tick(int64_t now_ms, int64_t wall_ns, ReplayStep* out);
  // The session's consumer of the stream is in place (from the subject's
  // first message when from_first), holding held frames for the replay
  // (negative: not known). Time without frames counts from now_ms.
  void subscribed(int64_t now_ms, bool from_first, int64_t held);

  int tag() const { return m_tag; }
  const std::string& key() const { return m_key; }
  bool ended() const { return m_state == ENDED; }
  // When tick() next has something to do (INT64_MAX: never).
  int64_t next_due_ms() const;

 private:
  enum State {
    SEEKING,      // building the image as of the start time
    PLAYING,      // delivering frames in sequence
    AWAIT_IMAGE,  // after a gap (or with no image yet): waiting for an image frame
    ENDING,       // the end is queued; frames are ignored
    ENDED,
  };
  struct Due {
    RT_Message msg;
    int64_t due_ms;
    bool last;  // the replay ends once it is delivered
  };

  // Seeks again from the subject's first message, once the session has
  // read it anew.
  void restart_seek(int64_t now_ms);
  // How long the seek waits for a frame before it takes the stream as
  // holding nothing more before the start time.
  int64_t idle_limit_ms() const;
  RT_Message tagged(const RT_Message& m, int64_t time_ns) const;
  int64_t due_of(int64_t time_ns) const;
  void queue(RT_Message m, int64_t time_ns, bool last = false);
  void queue_end(int64_t time_ns, rt_errno err, const char* text);
  // The image as of the start time is known (or known to be missing).
  void finish_seek(int64_t now_ms, ReplayStep* out);
  void seek_frame(const BusFrame& f);
  void play_frame(const BusFrame& f, int64_t time_ns);
  // Queues the image of f (and its followers) recorded at time_ns.
  void queue_image(const BusFrame& f, int64_t time_ns);
  void release(int64_t now_ms, ReplayStep* out);

  const int m_tag;
  const std::string m_key;
  const HistoryOptions m_opts;
  const bool m_level2;
  State m_state = SEEKING;
  bool m_from_first = false;   // reading from the subject's first message
  bool m_caught_up = false;    // the stream held nothing more after a frame
  bool m_expecting = false;    // the stream said it holds frames for the replay
  bool m_had_image = false;    // an image was queued
  uint64_t m_seq = 0;          // the sequence of the last frame taken
  int64_t m_last_frame_ms;     // steady time of the last frame (or the subscription)
  int64_t m_last_time_ns = 0;  // recorded time of the last frame taken
  // While seeking: the last image frame at or before the start time and
  // the frames after it up to then.
  bool m_have_base = false;
  BusFrame m_base;
  std::vector<BusFrame> m_base_updates;
  int64_t m_next_check_ms = std::numeric_limits<int64_t>::max();  // next look at the end time
  int64_t m_play_start_ms = 0;  // steady time the image as of the start time was queued
  std::deque<Due> m_queue;
};

}  // namespace natsbus
}  // namespace KVN

#endif
