// A consumer's join of one record, fed by hand: each case a sequence of
// frames, time, bucket answers and bridge events, with what the record
// delivers to the application and asks of NATS after each, written as a
// trace. Delivered messages: kind ('I' image, 'U' update, 'S' status, 'C'
// closed), the sequence the frame's message carries, '!' when flagged
// stale, 'x' when an image closes the stream (a snapshot). Requests: 'J'
// join, 'B' bucket read, 'D' done. The heartbeat watch after it.
#include <record_join.h>

#include <tavo/detail/RT_Message>

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

using namespace KVN;
using namespace KVN::natsbus;

namespace {

// Checked on every delivered message: the join puts its own tag on each one.
const int TAG = 7;
const int TIMEOUT_MS = 3000;
// Frames carry their own sequence as text in this field, so that `render` can show which frame a
// delivered message came from.
const int SEQ_FID = 6;

// One input to the join. Fields that an event's type does not use keep their defaults.
struct Ev {
  enum Type { FRAME, TICK, BUCKET, NO_BUCKET, LOST, BACK } type;
  FrameKind kind = FrameKind::UPDATE;
  uint64_t seq = 0;
  int64_t at_ms = 0;
  bool complete = true;  // an image frame's message is the complete image
};

Ev img(uint64_t seq, bool complete = true) {
  return {Ev::FRAME, FrameKind::IMAGE, seq, 0, complete};
}
Ev upd(uint64_t seq) {
  return {Ev::FRAME, FrameKind::UPDATE, seq};
}
Ev sta(uint64_t seq) {
  return {Ev::FRAME, FrameKind::STATUS, seq};
}
Ev clo(uint64_t seq) {
  return {Ev::FRAME, FrameKind::CLOSED, seq};
}
// Time-only events set the kind only because `run` builds a frame for every event, and that frame
// is unused here.
Ev tick(int64_t at) {
  return {Ev::TICK, FrameKind::UPDATE, 0, at};
}
// The bucket's answer is an image frame of the given sequence, read at the given time.
Ev bucket(uint64_t seq, int64_t at) {
  return {Ev::BUCKET, FrameKind::IMAGE, seq, at};
}
Ev no_bucket(int64_t at) {
  return {Ev::NO_BUCKET, FrameKind::IMAGE, 0, at};
}
Ev lost(int64_t at) {
  return {Ev::LOST, FrameKind::UPDATE, 0, at};
}
Ev back(int64_t at) {
  return {Ev::BACK, FrameKind::UPDATE, 0, at};
}

// A status frame gets no sequence field, so its delivery renders as "S" followed only by its stale
// mark. Images and updates render their sequence.
BusFrame frame_of(const Ev& e) {
  BusFrame f;
  f.kind = e.kind;
  f.sequence = e.seq;
  f.message.set_key("OTHER");  // the bridge's key: the request's replaces it
  if (e.kind == FrameKind::IMAGE) f.message.set_response_flag(true).set_complete(e.complete);
  if (e.kind == FrameKind::CLOSED) f.message.set_close(true);
  if (e.kind == FrameKind::STATUS)
    f.message.set_stale(true, "upstream");
  else
    f.message.append(SEQ_FID, std::to_string(e.seq).c_str());
  return f;
}

// The order of the checks matters. A closing response is still an "I" (marked "x" below), and a
// response with no fields is "I", not "S". An empty stale image therefore renders as "I!".
std::string render(const RT_Message& m) {
  std::string s;
  if (m.is_closed() && !m.is_response())
    s = "C";
  else if (m.is_response())
    s = "I";
  else if (m.count() == 0)
    s = "S";
  else
    s = "U";
  s += m.get(SEQ_FID).to_string();
  if (m.is_stale()) s += "!";
  if (m.is_closed() && m.is_response()) s += "x";
  return s;
}

// Every delivered message must carry the request's tag and the key "K", although each frame was
// built with the key "OTHER".
std::string render(const JoinStep& step) {
  std::string s;
  for (const RT_Message& m : step.deliver) {
    EXPECT_EQ(m.get_tag(), TAG);
    int ksz = 0;
    const char* key = m.get_key(&ksz);
    EXPECT_EQ(std::string(key, static_cast<size_t>(ksz)), "K");
    s += " " + render(m);
  }
  if (step.join) s += " J";
  if (step.bucket_get) s += " B";
  if (step.done) s += " D";
  return s;
}

// `start` at time 0 gives the first segment (normally " J"). Each event then adds " |" and what it
// caused. For NO_BUCKET, the built frame is unused and a null is passed in its place.
std::string run(const std::vector<Ev>& events, bool snapshot = false) {
  RecordJoin r(TAG, "K", snapshot, TIMEOUT_MS);
  JoinStep step;
  r.start(0, &step);
  std::string trace = render(step);
  for (const Ev& e : events) {
    // The same step is reused for every event. Clearing it keeps one event's outputs out of the
    // next segment.
    step.clear();
    BusFrame f = frame_of(e);
    switch (e.type) {
      case Ev::FRAME:
        r.frame(f, e.at_ms, &step);
        break;
      case Ev::TICK:
        r.tick(e.at_ms, &step);
        break;
      case Ev::BUCKET:
        r.bucket_image(&f, e.at_ms, &step);
        break;
      case Ev::NO_BUCKET:
        r.bucket_image(nullptr, e.at_ms, &step);
        break;
      case Ev::LOST:
        r.bridge_lost(e.at_ms, &step);
        break;
      case Ev::BACK:
        r.bridge_back(e.at_ms, &step);
        break;
    }
    trace += " |" + render(step);
  }
  return trace;
}

struct Case {
  const char* name;
  std::vector<Ev> events;
  const char* trace;
  bool snapshot;
};

// Example: in "frames before the image are kept", updates 4 to 6 arrive before image 5. Updates 4
// and 5 are not newer than the image and are dropped, so the image's segment reads "I5 U6".
TEST(RecordJoin, FrameSequences) {
  const std::vector<Case> cases = {
      {"image then updates in order", {img(5), upd(6), upd(7)}, " J | I5 | U6 | U7", false},
      {"frames before the image are kept and follow it",
       {upd(4), upd(5), upd(6), img(5), upd(7)},
       " J | | | | I5 U6 | U7",
       false},
      {"duplicates and older frames dropped",
       {img(5), upd(6), upd(6), upd(4), img(6), upd(7)},
       " J | I5 | U6 | | | | U7",
       false},
      {"another consumer's join image at the current sequence is dropped",
       {img(5), img(5), upd(6)},
       " J | I5 | | U6",
       false},
      {"gap: stale, join again, the next newer image freshens",
       {img(5), upd(6), upd(9), upd(10), img(10), upd(11)},
       " J | I5 | U6 | S! J | | I10 | U11",
       false},
      {"gap: an image older than the gap does not freshen; kept frames follow",
       {img(5), upd(8), img(5), img(8), upd(9)},
       " J | I5 | S! J | | I8 | U9",
       false},
      {"image in parts delivered part by part",
       {img(5, false), img(6), upd(7)},
       " J | I5 | I6 | U7",
       false},
      {"status frame delivered in order", {img(5), sta(6), upd(7)}, " J | I5 | S! | U7", false},
      {"closed ends the record", {img(5), clo(6), upd(7)}, " J | I5 | C6 D |", false},
      {"closed before any image (a refused record)", {clo(3)}, " J | C3 D", false},
      {"join timeout: bucket image flagged stale, then a join image freshens",
       {tick(2999), tick(3000), bucket(4, 3001), upd(5), img(5), upd(6)},
       " J | | J B | I4! | | I5 | U6",
       false},
      {"bucket image at the current sequence: the join image of that sequence freshens",
       {tick(3000), bucket(4, 3001), img(4), upd(5)},
       " J | J B | I4! | I4 | U5",
       false},
      {"join timeout without a bucket entry: an empty stale image, joins go on",
       {tick(3000), no_bucket(3001), tick(6001), no_bucket(6002), img(2)},
       " J | J B | I! J | J B | | I2",
       false},
      {"bucket answer after the image came is ignored",
       {tick(3000), img(6), bucket(4, 3001)},
       " J | J B | I6 |",
       false},
      {"bridge silent: stale; its return joins again; an image of the same sequence freshens",
       {img(5), lost(10000), back(12000), img(5), upd(6)},
       " J | I5 | S! J | J | I5 | U6",
       false},
      {"bridge silent before any image: an empty stale image",
       {lost(5000), img(3)},
       " J | I! J | I3",
       false},
      {"live records do not join on the bridge's return", {img(5), back(1000)}, " J | I5 |", false},
      {"snapshot: the complete image closes it", {img(5), upd(6)}, " J | I5x D |", true},
      {"snapshot: parts then the complete image", {img(5, false), img(6)}, " J | I5 | I6x D", true},
      {"snapshot without a bridge: an empty stale closing image", {lost(5000)}, " J | I!x D", true},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.events, c.snapshot), c.trace) << c.name;
}

// Sends MAX_KEPT_FRAMES+10 updates numbered from 2 before any image. The oldest ten (2 to 11) are
// dropped, so after image 1 the first kept frame is 12. That is a gap, which gives a stale status
// and a new join.
TEST(RecordJoin, KeptFramesAreBounded) {
  RecordJoin r(TAG, "K", false, TIMEOUT_MS);
  JoinStep step;
  r.start(0, &step);
  const uint64_t n = MAX_KEPT_FRAMES + 10;
  for (uint64_t s = 2; s < 2 + n; ++s) r.frame(frame_of(upd(s)), 0, &step);
  step.clear();
  // The oldest kept frames were dropped: after an image of sequence 1 the
  // first kept one is a gap.
  r.frame(frame_of(img(1)), 0, &step);
  EXPECT_EQ(render(step), " I1 S! J");
  EXPECT_FALSE(r.live());
}

// Joining at 100 is due at 100+3000. A whole image removes any deadline. An update of 3 after
// image 1 is a gap, which waits again from 300.
TEST(RecordJoin, NextDueFollowsTheJoins) {
  RecordJoin r(TAG, "K", false, TIMEOUT_MS);
  JoinStep step;
  r.start(100, &step);
  EXPECT_EQ(r.next_due_ms(), 100 + TIMEOUT_MS);
  r.frame(frame_of(img(1)), 200, &step);
  EXPECT_EQ(r.next_due_ms(), std::numeric_limits<int64_t>::max());
  r.frame(frame_of(upd(3)), 300, &step);  // a gap: waiting again
  EXPECT_EQ(r.next_due_ms(), 300 + TIMEOUT_MS);
}

// The watch starts at 0 and reports LOST at 5000, only once. The middle argument of `heard` acts
// as the interval: after the heartbeat at 7500, three intervals run to 10500, so 10499 is quiet. A
// new instance number (12) is reported as BACK, and 10000 + 3000 makes 13000 LOST.
TEST(BridgeWatch, SilenceAndReturn) {
  BridgeWatch w(0);
  EXPECT_EQ(w.check(4999), BridgeWatch::NONE);  // 5 s before the first heartbeat
  EXPECT_EQ(w.check(5000), BridgeWatch::LOST);
  EXPECT_EQ(w.check(6000), BridgeWatch::NONE);  // reported once
  EXPECT_EQ(w.heard(11, 1000, 6500), BridgeWatch::BACK);
  EXPECT_EQ(w.heard(11, 1000, 7500), BridgeWatch::NONE);
  EXPECT_EQ(w.check(10499), BridgeWatch::NONE);            // three intervals
  EXPECT_EQ(w.heard(12, 1000, 10000), BridgeWatch::BACK);  // a new instance: a restart
  EXPECT_EQ(w.check(13000), BridgeWatch::LOST);
  EXPECT_FALSE(w.alive());
}

}  // namespace
