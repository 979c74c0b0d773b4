// The history replay of one record, fed by hand: each case the frames of the
// history stream (recorded time in seconds after a base, pending count) and
// the times that pass, with what the replay delivers written as a trace.
// Delivered messages: kind ('I' image, 'U' update, 'S' stale status, 'C'
// closed, 'E' closed with an error), then the fields (FID=VALUE) and '@'
// the msg time in seconds after the base. Requests of the session: 'F'
// read again from the first message, 'D' done. Also the syntax of the
// history options.
#include <history_options.h>
#include <history_replay.h>

#include <tavo/detail/RT_FidField>
#include <tavo/detail/RT_Message>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using namespace KVN;
using namespace KVN::natsbus;

namespace {

// Each message the replay delivers must carry this tag; render checks it with EXPECT_EQ, so a
// wrongly tagged delivery fails every case that delivers anything.
const int TAG = 3;
const int64_t BASE_S = 1765700000;  // 2025-12-14T08:13:20Z
const int64_t NS = 1000000000;

// Turns seconds after the base into absolute nanoseconds, scaling the fraction before truncating:
// at(6.5) is BASE_S * NS plus 6500000000. Frame times and the options' from and to both go through
// it, so the two scales match.
int64_t at(double s) {
  return (BASE_S * NS) + static_cast<int64_t>(s * NS);
}

// A field list "22=1 25=2" as a message.
RT_Message fields_msg(const std::string& fields) {
  // The key "K" matches the key run gives HistoryReplay. Pieces are split on single spaces; an
  // empty piece (from a double space) or one without '=' is skipped, and a non-numeric fid makes
  // std::stoi throw. For example, "22=1 25=2" appends fid 22 = "1" and then fid 25 = "2".
  RT_Message m;
  m.set_key("K");
  size_t start = 0;
  while (start < fields.size()) {
    size_t end = fields.find(' ', start);
    if (end == std::string::npos) end = fields.size();
    const std::string f = fields.substr(start, end - start);
    const size_t eq = f.find('=');
    if (eq != std::string::npos) m.append(std::stoi(f.substr(0, eq)), f.substr(eq + 1).c_str());
    // Skips the space. After the last piece, end equals size, so start passes the end and the loop
    // stops.
    start = end + 1;
  }
  return m;
}

// One input to the replay. TICK and SUBSCRIBED reuse fields: a TICK keeps the wall time as text in
// fields, and a SUBSCRIBED keeps from_first in t as 1.0 or 0.0 and the held count in pending.
struct In {
  enum Type { FRAME, TICK, SUBSCRIBED } type;
  FrameKind kind;
  uint64_t seq;
  double t;  // recorded time (FRAME), or steady ms since the start (TICK)
  std::string fields;
  int pending;
  std::vector<std::string> followers;
};

// pending defaults to 1, so the replay does not count itself caught up. Cases pass 0 where the
// stream says it holds nothing more.
In img(uint64_t seq, double t, const std::string& fields, int pending = 1,
       std::vector<std::string> followers = {}) {
  return {In::FRAME, FrameKind::IMAGE, seq, t, fields, pending, std::move(followers)};
}
In upd(uint64_t seq, double t, const std::string& fields, int pending = 1) {
  return {In::FRAME, FrameKind::UPDATE, seq, t, fields, pending, {}};
}
In closed(uint64_t seq, double t, int pending = 1) {
  return {In::FRAME, FrameKind::CLOSED, seq, t, "", pending, {}};
}
// Time passes: steady ms since the start, wall clock as recorded time t.
In tick(double ms, double t) {
  // The wall time is written with std::to_string, and run reads it back with std::stod. kind and
  // seq play no part in a tick.
  return {In::TICK, FrameKind::UPDATE, 0, ms, std::to_string(t), 0, {}};
}
// The session's consumer of the stream is in place, holding held frames
// (-1: not known), read from the subject's first message when from_first.
In subscribed(int held, bool from_first = false) {
  // from_first is carried in t as 1.0 or 0.0, because run tests e.t != 0.
  return {In::SUBSCRIBED, FrameKind::UPDATE, 0, from_first ? 1.0 : 0.0, "", held, {}};
}
// The session read the subject again from its first message.
In restarted(int held = -1) {
  return subscribed(held, true);
}

// The kind letter is chosen in order of precedence: closed first (E if an error is set, otherwise
// C), then the response flag as I, then S for a stale message with no fields. Anything else is U,
// so a stale message that carries fields renders as U.
std::string render(const RT_Message& m) {
  std::string out;
  if (m.is_closed())
    out = m.get_error() != RT_NO_ERROR ? "E" : "C";
  else if (m.is_response())
    out = "I";
  else if (m.is_stale() && m.count() == 0)
    out = "S";
  else
    out = "U";
  for (const RT_FidField& f : m) out += " " + std::to_string(f.fid) + "=" + f.data.to_string();
  // The upper 32 bits of the msg time are taken as seconds and the base is subtracted. Any part of
  // a second is dropped, so an update recorded at 6.5 s renders as "@6".
  const int64_t s = static_cast<int64_t>(m.get_msg_time() >> 32) - BASE_S;
  out += " @" + std::to_string(s);
  EXPECT_EQ(m.get_tag(), TAG);
  return out;
}

// out lists the rendered messages, and the 'F' and 'D' requests, in the order they come out across
// all inputs.
struct Case {
  const char* name;
  HistoryOptions opts;  // times in seconds after the base
  bool level2;
  std::vector<In> in;
  std::vector<std::string> out;
};

// A to of 0 leaves to_ns at 0, meaning no end time. As the cases use them, speed 0 is full speed,
// 1 is recorded speed and 2 is double speed.
HistoryOptions opts(double from, double to = 0, double speed = 0, bool live = false) {
  HistoryOptions o;
  o.from_ns = at(from);
  o.to_ns = to == 0 ? 0 : at(to);
  o.speed = speed;
  o.live = live;
  return o;
}

// Feeds the inputs in order to one replay. After each input it collects what the step holds: the
// delivered messages first, then F, then D. It then clears the step, so nothing is counted twice.
std::vector<std::string> run(const Case& c) {
  HistoryReplay r(TAG, "K", c.opts, c.level2, 0);
  std::vector<std::string> out;
  ReplayStep step;
  // Frames and subscriptions take the steady time of the latest tick, and 0 before any tick.
  int64_t now = 0;
  for (const In& e : c.in) {
    switch (e.type) {
      case In::FRAME: {
        BusFrame f;
        f.kind = e.kind;
        f.sequence = e.seq;
        f.message = fields_msg(e.fields);
        // Image frames get the response and complete flags set; render shows 'I' only for a
        // message with the response flag.
        if (e.kind == FrameKind::IMAGE) f.message.set_response_flag(true).set_complete(true);
        if (e.kind == FrameKind::CLOSED) f.message.set_close(true);
        for (const std::string& fl : e.followers) f.followers.push_back(fields_msg(fl));
        // Level-2 followers ride on the frame itself. The pending count is passed as uint64_t.
        r.frame(f, at(e.t), static_cast<uint64_t>(e.pending), now, &step);
        break;
      }
      case In::TICK:
        now = static_cast<int64_t>(e.t);
        r.tick(now, at(std::stod(e.fields)), &step);
        break;
      case In::SUBSCRIBED:
        // e.t != 0 is the from_first flag, and e.pending is the held count, with -1 meaning not
        // known.
        r.subscribed(now, e.t != 0, e.pending);
        break;
    }
    for (const RT_Message& m : step.deliver) out.push_back(render(m));
    if (step.from_first) out.push_back("F");
    if (step.done) out.push_back("D");
    step.clear();
  }
  return out;
}

// Full speed (0) unless a case says otherwise; from = 5 s.
const Case kCases[] = {
    {"ImageBeforeTMergedWithTheUpdatesUpToT",
     opts(5),
     false,
     {img(10, 1, "22=1 25=1"), upd(11, 2, "22=2"), upd(12, 3, "25=3 30=7"), upd(13, 6, "22=4"),
      upd(14, 7, "25=5", 0)},
     {"I 22=2 25=3 30=7 @5", "U 22=4 @6", "U 25=5 @7", "C @7", "D"}},
    {"CheckpointsAndJoinAnswersAreDropped",
     opts(5),
     false,
     {img(10, 1, "22=1"), upd(11, 2, "22=2"), img(11, 3, "22=2"), upd(12, 6, "22=3"),
      img(12, 6.5, "22=3"), upd(13, 7, "22=4", 0)},
     {"I 22=2 @5", "U 22=3 @6", "U 22=4 @7", "C @7", "D"}},
    {"GapBeforeTWaitsForTheNextImage",
     opts(5),
     false,
     {img(10, 1, "22=1"), upd(11, 2, "22=2"), upd(13, 3, "22=3"), upd(14, 3.5, "22=9"),
      img(14, 4, "22=9 25=1"), upd(15, 6, "25=2", 0)},
     {"I 22=9 25=1 @5", "U 25=2 @6", "C @6", "D"}},
    {"GapAfterTIsStaleThenTheNextImage",
     opts(5),
     false,
     {img(10, 1, "22=1"), upd(11, 6, "22=2"), upd(13, 7, "22=3"), upd(14, 8, "22=4"),
      img(14, 9, "22=4"), upd(15, 10, "22=5", 0)},
     {"I 22=1 @5", "U 22=2 @6", "S @7", "I 22=4 @9", "U 22=5 @10", "C @10", "D"}},
    {"Level2ImageWithItsOrdersThenTheUpdatesUpToT",
     opts(5),
     true,
     {img(10, 1, "22=1", 1, {"3=A 4=o1", "3=A 4=o2"}), upd(11, 2, "3=D 4=o1"),
      upd(12, 6, "3=A 4=o3", 0)},
     {"I 22=1 @5", "U 3=A 4=o1 @5", "U 3=A 4=o2 @5", "U 3=D 4=o1 @5", "U 3=A 4=o3 @6", "C @6",
      "D"}},
    {"NoImageInTheWindowStartsOverFromTheFirstMessage",
     opts(5),
     false,
     {upd(11, 2, "22=2"), upd(12, 6, "22=3"), restarted(), img(10, 0.5, "22=1 25=1"),
      upd(11, 2, "22=2"), upd(12, 6, "22=3", 0)},
     {"F", "I 22=2 25=1 @5", "U 22=3 @6", "C @6", "D"}},
    {"FramesTheStreamSaysItHoldsAreWaitedForPastTheIdleTime",
     opts(5),
     false,
     {subscribed(3), tick(3000, 6), img(10, 1, "22=1"), upd(11, 2, "22=2"), upd(12, 6, "22=3", 0)},
     {"I 22=2 @5", "U 22=3 @6", "C @6", "D"}},
    {"AStreamHoldingNothingForTheRecordEndsWithAnError",
     opts(5),
     false,
     {subscribed(0), tick(10, 6), restarted(0), tick(20, 6)},
     {"F", "E @6", "D"}},
    {"NoImageAtAllEndsWithAnError",
     opts(5),
     false,
     {upd(11, 6, "22=2"), restarted(), upd(11, 6, "22=2", 0)},
     {"F", "E @6", "D"}},
    {"RecordStartedAfterTStartsWithItsFirstImage",
     opts(5, 0, 0, true),
     false,
     {upd(3, 6, "22=2"), restarted(), img(20, 6, "22=1"), upd(21, 7, "22=2", 0)},
     {"F", "I 22=1 @6", "U 22=2 @7"}},
    {"EndTimeClosesAtTheFirstFrameAfterIt",
     opts(5, 8),
     false,
     {img(10, 1, "22=1"), upd(11, 6, "22=2"), upd(12, 9, "22=3"), upd(13, 10, "22=4", 0)},
     {"I 22=1 @5", "U 22=2 @6", "C @8", "D"}},
    {"EndTimeClosesOnceCaughtUpAndPassed",
     opts(5, 8),
     false,
     {img(10, 1, "22=1"), upd(11, 6, "22=2", 0), tick(10, 7), tick(20, 8.5)},
     {"I 22=1 @5", "U 22=2 @6", "C @8", "D"}},
    {"LiveGoesOnAfterCatchingUp",
     opts(5, 0, 0, true),
     false,
     {img(10, 1, "22=1"), upd(11, 6, "22=2", 0), tick(10, 20), upd(12, 21, "22=3", 0)},
     {"I 22=1 @5", "U 22=2 @6", "U 22=3 @21"}},
    {"ClosedFrameEndsTheReplay",
     opts(5, 0, 0, true),
     false,
     {img(10, 1, "22=1"), closed(11, 6), upd(12, 7, "22=3")},
     {"I 22=1 @5", "C @6", "D"}},
    {"NothingRecordedUntilIdleThenFromFirstThenNoHistory",
     opts(5),
     false,
     {tick(500, 6), tick(1000, 6), restarted(), tick(1500, 6), tick(2000, 6)},
     {"F", "E @6", "D"}},
    {"CaughtUpBeforeTDeliversTheImageOnceTPasses",
     opts(5, 0, 0, true),
     false,
     {img(10, 1, "22=1"), upd(11, 2, "22=2", 0), tick(5, 4), tick(10, 5.5), upd(12, 6, "22=3", 0)},
     {"I 22=2 @5", "U 22=3 @6"}},
    // Recorded speed: the update 2 s after T is due 2 s after the image.
    {"RecordedSpeedPacesTheUpdates",
     opts(5, 0, 1, true),
     false,
     {img(10, 1, "22=1"), upd(11, 7, "22=2", 0), tick(1999, 20), tick(2000, 20)},
     {"I 22=1 @5", "U 22=2 @7"}},
    {"DoubleSpeedHalvesTheDistance",
     opts(5, 0, 2, true),
     false,
     {img(10, 1, "22=1"), upd(11, 7, "22=2", 0), tick(999, 20), tick(1000, 20)},
     {"I 22=1 @5", "U 22=2 @7"}},
};

// Parameterised over kCases; each Case is one complete input and expected trace.
class HistoryReplayCase : public ::testing::TestWithParam<Case> {};

TEST_P(HistoryReplayCase, Delivers) {
  EXPECT_EQ(run(GetParam()), GetParam().out);
}

// Each instance is named after its case, so case names must be unique and contain only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, HistoryReplayCase, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return i.param.name; });

// Pacing, step by step: nothing is early.
TEST(HistoryReplay, RecordedSpeedDeliversNothingBeforeItsTime) {
  // At recorded speed, with from at 5 s, the image recorded at 1 s goes out at once, stamped 5.
  // The update recorded at 8 s is 8 - 5 = 3 s of recorded time later, so it is due at steady 3000
  // ms.
  HistoryReplay r(TAG, "K", opts(5, 0, 1, true), false, 0);
  ReplayStep step;
  BusFrame f;
  f.kind = FrameKind::IMAGE;
  f.sequence = 10;
  f.message = fields_msg("22=1");
  f.message.set_response_flag(true).set_complete(true);
  r.frame(f, at(1), 1, 0, &step);
  f.kind = FrameKind::UPDATE;
  f.sequence = 11;
  f.message = fields_msg("22=2");
  // A pending count of 0 means the stream holds nothing more. The steady time is still 0, so the
  // update is only queued.
  r.frame(f, at(8), 0, 0, &step);
  ASSERT_EQ(step.deliver.size(), 1u) << "the image at once";
  // next_due_ms is the steady time at which the queued update becomes due.
  EXPECT_EQ(r.next_due_ms(), 3000);
  // One millisecond early, the update stays queued, whatever the wall time.
  r.tick(2999, at(30), &step);
  EXPECT_EQ(step.deliver.size(), 1u);
  r.tick(3000, at(30), &step);
  EXPECT_EQ(step.deliver.size(), 2u);
}

// For an OK row, the values expected from parsing; for NONE and BAD rows the values are not
// compared.
struct OptCase {
  const char* text;
  HistoryParse result;
  int64_t from_ns, to_ns;
  double speed;
  bool live;
};

TEST(HistoryOptionsSyntax, ParsesOrRefuses) {
  const int64_t t = 1765708260LL * NS;  // 2025-12-14T10:31:00Z
  // As the rows show: empty text, or text without from, gives NONE; to without from gives BAD. to
  // must come after from, live=1 with to is refused, and speed takes a number of at least 0,
  // "full" (0) or "recorded" (1). Without a speed, the parsed speed is 1.
  const OptCase cases[] = {
      {"", HistoryParse::NONE, 0, 0, 1, false},
      {"depth=5", HistoryParse::NONE, 0, 0, 1, false},
      {"from=2025-12-14T10:31:00Z", HistoryParse::OK, t, 0, 1, false},
      {"from=1765708260.25 speed=0 live=1", HistoryParse::OK, t + NS / 4, 0, 0, true},
      {"from=2025-12-14T10:31:00.5Z to=2025-12-14T10:32:00Z speed=2.5", HistoryParse::OK,
       t + NS / 2, t + 60 * NS, 2.5, false},
      {"  from=1765708260   speed=full  ", HistoryParse::OK, t, 0, 0, false},
      {"from=1765708260 speed=recorded", HistoryParse::OK, t, 0, 1, false},
      {"to=1765708260", HistoryParse::BAD, 0, 0, 0, false},
      {"from=2025-12-14 10:31:00Z", HistoryParse::BAD, 0, 0, 0, false},
      {"from=2025-12-14T10:31:00", HistoryParse::BAD, 0, 0, 0, false},
      {"from=2025-02-30T10:31:00Z", HistoryParse::BAD, 0, 0, 0, false},
      {"from=2025-12-14T25:31:00Z", HistoryParse::BAD, 0, 0, 0, false},
      {"from=yesterday", HistoryParse::BAD, 0, 0, 0, false},
      {"from=1765708260 to=1765708260", HistoryParse::BAD, 0, 0, 0, false},
      {"from=1765708260 to=1765708200", HistoryParse::BAD, 0, 0, 0, false},
      {"from=1765708260 to=1765708300 live=1", HistoryParse::BAD, 0, 0, 0, false},
      {"from=1765708260 speed=-1", HistoryParse::BAD, 0, 0, 0, false},
      {"from=1765708260 speed=fast", HistoryParse::BAD, 0, 0, 0, false},
      {"from=1765708260 live=yes", HistoryParse::BAD, 0, 0, 0, false},
      {"from=1765708260 depth=5", HistoryParse::BAD, 0, 0, 0, false},
      {"from", HistoryParse::BAD, 0, 0, 0, false},
  };
  for (const OptCase& c : cases) {
    HistoryOptions o;
    std::string error;
    const HistoryParse r = parse_history_options(c.text, &o, &error);
    EXPECT_EQ(r, c.result) << c.text;
    // A refusal must come with a reason.
    if (r == HistoryParse::BAD) {
      EXPECT_FALSE(error.empty()) << c.text;
    }
    // Values are compared only when both the expected and the actual result are OK, so a wrong
    // result is reported once, by the check above.
    if (r != HistoryParse::OK || c.result != HistoryParse::OK) continue;
    EXPECT_EQ(o.from_ns, c.from_ns) << c.text;
    EXPECT_EQ(o.to_ns, c.to_ns) << c.text;
    EXPECT_EQ(o.speed, c.speed) << c.text;
    EXPECT_EQ(o.live, c.live) << c.text;
  }
}

}  // namespace
