// Serving a capture, on a clock the tests set: what a watch and a snapshot
// are answered with, which records are served at all, when each message
// is due at the recorded pace, faster, as fast as possible, for a record
// asked for before or after its image was recorded, and for clients that
// start at different times; a captured close, a cancel and a service that
// goes end a stream; a connection that takes no more holds the rest back in
// order.
#include <capture_replay.h>

#include <tavo/detail/RT_Message>
#include <tavo/rt_fields>

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace {

using namespace KVN;
using namespace KVN::kvnfeed;

const uint64_t T0 = 1700000000000000ull;  // the capture's first message, microseconds

struct Sent {
  int tag;
  std::string key;
  std::string seq;  // the SEQUENCE field
  bool response, complete, closed, stale;
};

RT_Message msg(const char* key, int seq, bool response = false, bool complete = false) {
  RT_Message m;
  m.set_key(key);
  m.set_response_flag(response).set_complete(complete);
  m.append(FIDS::SEQUENCE, std::to_string(seq).c_str());
  return m;
}

// The capture, in the order received:
//   A: a stale notice, then an image in two parts (the last one closed, as
//      a snapshot answer is), updates at +100 and +300 ms, a close at
//      +500 ms, an update after it;
//   d (service KVN2): an image at +50 ms;
//   B: an image at +1000 ms, updates at +1100 and +1200 ms;
//   C: an error close alone.
std::shared_ptr<const ServedCapture> sample(std::vector<std::string>* notes = nullptr) {
  std::string bytes;
  CaptureEncoder enc(0, "", &bytes);
  const uint32_t a = static_cast<uint32_t>(enc.record("KVN1", "A", &bytes));
  const uint32_t d = static_cast<uint32_t>(enc.record("KVN2", "d", &bytes));
  const uint32_t b = static_cast<uint32_t>(enc.record("KVN1", "B", &bytes));
  const uint32_t c = static_cast<uint32_t>(enc.record("KVN1", "C", &bytes));
  RT_Message stale;
  stale.set_key("A");
  stale.set_stale(true, "Service Closed Connection");
  enc.message(a, T0, stale, &bytes);
  enc.message(a, T0, msg("A", 0, true, false), &bytes);
  RT_Message last = msg("A", 0, true, true);
  last.set_close(true);
  enc.message(a, T0, last, &bytes);
  enc.message(d, T0 + 50000, msg("d", 0, true, true), &bytes);
  enc.message(a, T0 + 100000, msg("A", 1), &bytes);
  enc.message(a, T0 + 300000, msg("A", 2), &bytes);
  RT_Message close;
  close.set_key("A");
  close.set_close(true);
  enc.message(a, T0 + 500000, close, &bytes);
  enc.message(a, T0 + 600000, msg("A", 3), &bytes);
  enc.message(b, T0 + 1000000, msg("B", 0, true, true), &bytes);
  enc.message(b, T0 + 1100000, msg("B", 1), &bytes);
  enc.message(b, T0 + 1200000, msg("B", 2), &bytes);
  RT_Message error;
  error.set_key("C");
  error.set_response_flag(true);
  error.set_error(RT_E_NOT_FOUND, "Unknown key");
  enc.message(c, T0 + 1300000, error, &bytes);
  enc.finish(&bytes);
  Capture cap;
  std::string why;
  EXPECT_TRUE(decode_capture(bytes.data(), bytes.size(), &cap, &why)) << why;
  std::vector<std::string> ignored;
  auto served = ServedCapture::make(std::move(cap), &why, notes ? notes : &ignored);
  EXPECT_TRUE(served) << why;
  return served;
}

class CaptureReplayTest : public ::testing::Test {
 protected:
  CaptureReplay::Send sink() {
    return [this](const RT_Message& m) {
      sent.push_back(Sent{m.get_tag(), m.get_key(), m.get(FIDS::SEQUENCE).to_string(),
                          m.is_response(), m.is_complete(), m.is_closed(), m.is_stale()});
    };
  }
  // "KEY:SEQUENCE" of what was sent since the last call, then forgotten.
  std::vector<std::string> take() {
    std::vector<std::string> out;
    for (const Sent& s : sent) out.push_back(s.key + ":" + (s.closed ? "close" : s.seq));
    sent.clear();
    return out;
  }
  size_t pump(CaptureReplay& r, int conn, int64_t now) {
    return r.pump(
        conn, now, [] { return true; }, sink());
  }
  using V = std::vector<std::string>;

  std::vector<Sent> sent;
};

TEST_F(CaptureReplayTest, WatchAndSnapshotAnswersAndWhatIsNotServed) {
  std::vector<std::string> notes;
  const auto cap = sample(&notes);
  ASSERT_TRUE(cap);
  EXPECT_EQ(notes, V{"KVN1 C: no image captured, not served"});
  EXPECT_EQ(cap->records().size(), 3u);
  EXPECT_EQ(cap->services(), (V{"KVN1", "KVN2"}));
  EXPECT_EQ(cap->start_us(), T0);
  EXPECT_EQ(cap->span_us(), 1300000u);
  EXPECT_NE(cap->find("KVN1", "a"), nullptr) << "keys without regard to case";
  EXPECT_NE(cap->find("KVN2", "D"), nullptr);
  EXPECT_EQ(cap->find("KVN2", "A"), nullptr) << "the service must match";
  EXPECT_EQ(cap->find("KVN1", "C"), nullptr);

  CaptureReplay r(cap, 1);
  // A watch: the image's two parts with the client's tag, the stale notice
  // before them left out, the captured snapshot's close cleared.
  ASSERT_TRUE(r.open(1, 5, "KVN1", "a", false, 10000, sink()));
  ASSERT_EQ(sent.size(), 2u);
  for (const Sent& s : sent) {
    EXPECT_EQ(s.tag, 5);
    EXPECT_EQ(s.key, "A");
    EXPECT_TRUE(s.response);
    EXPECT_FALSE(s.closed);
    EXPECT_FALSE(s.stale);
  }
  EXPECT_FALSE(sent[0].complete);
  EXPECT_TRUE(sent[1].complete);
  sent.clear();
  // A snapshot: the image, closed, and no stream.
  ASSERT_TRUE(r.open(1, 6, "KVN1", "B", true, 10000, sink()));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].tag, 6);
  EXPECT_TRUE(sent[0].complete && sent[0].closed);
  sent.clear();
  EXPECT_EQ(r.streams(1), 1u);
  // Not served: an error alone, a key never captured, another service.
  EXPECT_FALSE(r.open(1, 7, "KVN1", "C", false, 10000, sink()));
  EXPECT_FALSE(r.open(1, 8, "KVN1", "Z", false, 10000, sink()));
  EXPECT_FALSE(r.open(1, 9, "KVN2", "B", true, 10000, sink()));
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(r.streams(1), 1u);
}

TEST_F(CaptureReplayTest, RecordedPaceForEachClientFromItsOwnStart) {
  CaptureReplay r(sample(), 1);
  // Client 1 asks for A and B together at 10000 ms. A's messages keep their
  // recorded spacing; B, asked for before its image's time, starts from
  // its image (its first update 100 ms after it).
  ASSERT_TRUE(r.open(1, 1, "KVN1", "A", false, 10000, sink()));
  ASSERT_TRUE(r.open(1, 2, "KVN1", "B", false, 10000, sink()));
  take();
  EXPECT_EQ(r.next_due(1), 10100);
  EXPECT_EQ(pump(r, 1, 10099), 0u);
  EXPECT_EQ(pump(r, 1, 10100), 2u);
  EXPECT_EQ(take(), (V{"A:1", "B:1"})) << "due together: in captured order";
  EXPECT_EQ(r.next_due(1), 10200);
  pump(r, 1, 10250);
  EXPECT_EQ(take(), V{"B:2"});
  pump(r, 1, 10300);
  EXPECT_EQ(take(), V{"A:2"});
  // The captured close ends A's stream; the update after it never goes.
  pump(r, 1, 10500);
  EXPECT_EQ(take(), V{"A:close"});
  EXPECT_EQ(r.streams(1), 1u) << "B stays open after its last message";
  EXPECT_EQ(r.next_due(1), INT64_MAX);
  EXPECT_EQ(pump(r, 1, 99999), 0u);

  // Client 2 starts later: its own replay, from its own start.
  ASSERT_TRUE(r.open(2, 1, "KVN1", "A", false, 50000, sink()));
  take();
  EXPECT_EQ(r.next_due(2), 50100);
  EXPECT_EQ(pump(r, 1, 50100), 0u) << "client 1 has nothing more";
  pump(r, 2, 50100);
  EXPECT_EQ(take(), V{"A:1"});

  // Client 3 asks for B after its clock passed B's image: B joins that
  // clock, and what it has passed goes at once, with A's, in order.
  ASSERT_TRUE(r.open(3, 4, "KVN1", "A", false, 1000, sink()));
  ASSERT_TRUE(r.open(3, 5, "KVN1", "B", false, 2150, sink()));
  take();
  pump(r, 3, 2150);
  EXPECT_EQ(take(), (V{"A:1", "A:2", "A:close", "B:1"}));
  EXPECT_EQ(r.next_due(3), 2200);
  pump(r, 3, 2200);
  EXPECT_EQ(take(), V{"B:2"});
}

TEST_F(CaptureReplayTest, FasterAndAsFastAsPossible) {
  {
    CaptureReplay r(sample(), 2);
    ASSERT_TRUE(r.open(1, 1, "KVN1", "A", false, 0, sink()));
    take();
    EXPECT_EQ(r.next_due(1), 50) << "100 ms recorded, at twice the pace";
    pump(r, 1, 149);
    EXPECT_EQ(take(), V{"A:1"});
    pump(r, 1, 150);
    EXPECT_EQ(take(), V{"A:2"});
  }
  {
    CaptureReplay r(sample(), 0);
    ASSERT_TRUE(r.open(1, 1, "KVN1", "B", false, 7, sink()));
    ASSERT_TRUE(r.open(1, 2, "KVN1", "A", false, 7, sink()));
    take();
    EXPECT_EQ(r.next_due(1), 7);
    EXPECT_EQ(pump(r, 1, 7), 5u);
    EXPECT_EQ(take(), (V{"A:1", "A:2", "A:close", "B:1", "B:2"})) << "in captured order";
  }
}

TEST_F(CaptureReplayTest, CancelServiceGoneFullConnectionAndForget) {
  CaptureReplay r(sample(), 0);
  ASSERT_TRUE(r.open(1, 5, "KVN1", "A", false, 0, sink()));
  ASSERT_TRUE(r.open(1, 6, "KVN2", "d", false, 0, sink()));
  ASSERT_TRUE(r.open(1, 7, "KVN1", "B", false, 0, sink()));
  take();
  RT_Message close;
  ASSERT_TRUE(r.cancel(1, 5, &close));
  EXPECT_EQ(close.get_tag(), 5);
  EXPECT_EQ(std::string(close.get_key()), "A");
  EXPECT_TRUE(close.is_closed());
  EXPECT_FALSE(close.is_error());
  EXPECT_FALSE(r.cancel(1, 5, &close)) << "nothing open on the tag any more";
  EXPECT_FALSE(r.cancel(2, 6, &close)) << "another client's tag";
  r.end_service(1, "KVN2");
  EXPECT_EQ(r.streams(1), 1u);

  // Room for one message at a time: the rest waits, in order.
  int room = 1;
  EXPECT_EQ(r.pump(
                1, 0, [&] { return room-- > 0; }, sink()),
            1u);
  EXPECT_EQ(take(), V{"B:1"}) << "A's messages went with its cancel";
  room = 1;
  EXPECT_EQ(r.pump(
                1, 0, [&] { return room-- > 0; }, sink()),
            1u);
  EXPECT_EQ(take(), V{"B:2"});

  r.forget(1);
  EXPECT_EQ(r.streams(1), 0u);
  EXPECT_EQ(r.next_due(1), INT64_MAX);
  EXPECT_FALSE(r.cancel(1, 7, &close));
}

}  // namespace
