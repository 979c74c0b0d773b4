// What kvnbridge makes of one record's stream: the kind of frame each
// message travels in, one sequence per record, and the image kept in the
// bucket after each message.
#include <record_frames.h>

#include <tavo/detail/RT_Message>
#include <tavo/detail/RT_Record>

#include <gtest/gtest.h>

#include <map>
#include <string>

using namespace KVN;
using namespace KVN::kvnbridge;
using natsbus::BusFrame;
using natsbus::FrameKind;

namespace {

// Records a test failure when the bytes do not decode. It then still returns the default-built
// frame, so the caller's checks fail on that frame instead of crashing.
BusFrame decoded(const std::string& bytes) {
  BusFrame f;
  std::string error;
  EXPECT_TRUE(natsbus::decode_frame(bytes.data(), bytes.size(), &f, &error)) << error;
  return f;
}

// Keys the message's fields by fid so they can be compared regardless of their order in the
// message. A repeated fid keeps its last value.
std::map<int, std::string> fields_of(const RT_Message& m) {
  std::map<int, std::string> f;
  for (const RT_FidField& x : m) f[x.fid] = x.data.to_string();
  return f;
}

// Takes msg, then reads what the bucket is to hold after it (empty when
// nothing), as the bridge does when a write is due after every message.
bool next(RecordFrames& frames, const RT_Message& msg, const RT_Record* rec, std::string* frame,
          std::string* stored) {
  // When the frame cannot be made, the helper returns before touching *stored.
  if (!frames.next(msg, rec, frame)) return false;
  // A null from `stored` (no image yet) is turned into an empty string.
  const std::string* s = frames.stored(rec);
  *stored = s != nullptr ? *s : std::string();
  return true;
}

// Carries the consumer's tag 5 so that the tests can check the tag never reaches a bus frame.
RT_Message update(const char* price) {
  RT_Message m;
  m.set_key("IBM");
  m.set_tag(5);
  m.append(22, price);
  return m;
}

}  // namespace

// A response message is an IMAGE whether complete or not, unless it also closes, which makes it
// CLOSED like a snapshot. A stale message is a STATUS, an error is CLOSED, and plain fields are an
// UPDATE.
TEST(RecordFrames, KindOfEachMessage) {
  RT_Message image;
  image.set_key("IBM").set_response_flag(true).set_complete(true);
  image.append(22, "1");
  RT_Message part(image);
  part.set_complete(false);
  RT_Message stale;
  stale.set_key("IBM").set_stale(true, "down");
  RT_Message refused;
  refused.set_key("NOPE").set_error(RT_E_NOT_FOUND, "unknown");
  RT_Message snapshot(image);
  snapshot.set_close(true);
  EXPECT_EQ(frame_kind(image), FrameKind::IMAGE);
  EXPECT_EQ(frame_kind(part), FrameKind::IMAGE);
  EXPECT_EQ(frame_kind(update("2")), FrameKind::UPDATE);
  EXPECT_EQ(frame_kind(stale), FrameKind::STATUS);
  EXPECT_EQ(frame_kind(refused), FrameKind::CLOSED);
  EXPECT_EQ(frame_kind(snapshot), FrameKind::CLOSED);
}

// Starting at 40, each accepted message takes the next number: the image is 41, the update 42, the
// status 43 and the close 44.
TEST(RecordFrames, NumbersEveryMessageAndStoresTheImageAfterIt) {
  RT_Message first;
  first.set_key("IBM").set_response_flag(true).set_complete(true).set_tag(5);
  first.append(22, "1");
  first.append(25, "2");
  RT_Record rec(first);
  RecordFrames frames("kvn.KVN1.IBM", 40);
  EXPECT_EQ(frames.bucket_key(), "kvn.KVN1.IBM");
  EXPECT_FALSE(frames.holds_image());
  std::string frame, stored;

  ASSERT_TRUE(next(frames, first, &rec, &frame, &stored));
  BusFrame f = decoded(frame);
  EXPECT_EQ(f.kind, FrameKind::IMAGE);
  EXPECT_EQ(f.sequence, 41u);
  // The tag 5 set on the first message is 0 in the frame.
  EXPECT_EQ(f.message.get_tag(), 0);
  EXPECT_EQ(stored, frame) << "an image is published and stored alike";
  EXPECT_TRUE(frames.holds_image());

  const RT_Message upd = update("1.5");
  ASSERT_EQ(rec.apply(upd, true), RT_NO_ERROR);
  ASSERT_TRUE(next(frames, upd, &rec, &frame, &stored));
  f = decoded(frame);
  EXPECT_EQ(f.kind, FrameKind::UPDATE);
  EXPECT_EQ(f.sequence, 42u);
  EXPECT_EQ(f.message.get_tag(), 0) << "the consumer's tag stays off the bus";
  EXPECT_EQ(fields_of(f.message), (std::map<int, std::string>{{22, "1.5"}}));
  // After an update the bucket holds an IMAGE frame numbered like the update (42). It is built
  // from the record, so fid 22 shows the new value and fid 25 is kept.
  BusFrame s = decoded(stored);
  EXPECT_EQ(s.kind, FrameKind::IMAGE);
  EXPECT_EQ(s.sequence, 42u);
  EXPECT_TRUE(s.message.is_response() && s.message.is_complete());
  EXPECT_STREQ(s.message.get_key(), "IBM");
  EXPECT_EQ(fields_of(s.message), (std::map<int, std::string>{{22, "1.5"}, {25, "2"}}));

  RT_Message stale;
  stale.set_key("IBM").set_stale(true, "source down");
  // The stale flag and reason are set on the record. The stored image takes them from the record,
  // not from the status message.
  rec.set_stale(true, "source down", 11);
  ASSERT_TRUE(next(frames, stale, &rec, &frame, &stored));
  EXPECT_EQ(decoded(frame).kind, FrameKind::STATUS);
  s = decoded(stored);
  EXPECT_EQ(s.sequence, 43u);
  EXPECT_TRUE(s.message.is_stale());
  EXPECT_STREQ(s.message.get_stale_reason(), "source down");
  EXPECT_TRUE(frames.holds_image()) << "a stale image is still whole";

  RT_Message closed;
  closed.set_key("IBM").set_error(RT_E_NO_SERV, "service gone");
  // A close has no record. The bucket then holds the close frame itself, and the stream no longer
  // counts as holding an image.
  ASSERT_TRUE(next(frames, closed, nullptr, &frame, &stored));
  f = decoded(frame);
  EXPECT_EQ(f.kind, FrameKind::CLOSED);
  EXPECT_EQ(f.sequence, 44u);
  EXPECT_EQ(f.message.get_error(), RT_E_NO_SERV);
  EXPECT_EQ(stored, frame) << "the bucket tells late joiners the stream ended";
  EXPECT_EQ(frames.sequence(), 44u);
  EXPECT_FALSE(frames.holds_image()) << "the stream ended";
}

// Starts at 0, so the three parts are numbered 1, 2 and 3. Each incomplete part's frame is also
// what is stored.
TEST(RecordFrames, AnImageInPartsIsGatheredAndIncompleteUntilItsLastPart) {
  // As the consumer hands them over: the record of a part that is not the
  // last holds that part alone.
  RT_Message part1;
  part1.set_key("IBM").set_response_flag(true);
  part1.append(22, "1");
  RT_Message part2(part1);
  part2.clear();
  part2.set_key("IBM").set_response_flag(true);
  part2.append(25, "2");
  RT_Message part3(part2);
  part3.clear();
  part3.set_key("IBM").set_response_flag(true).set_complete(true);
  part3.append(30, "3");
  RecordFrames frames("kvn.KVN1.IBM", 0);
  std::string frame, stored;
  const std::map<int, std::string> whole = {{22, "1"}, {25, "2"}, {30, "3"}};

  // Each record holds only its own part. The fields gathered into the second and third frames
  // therefore come from RecordFrames, not from the records.
  const RT_Record rec1(part1), rec2(part2), rec3(part3);
  ASSERT_TRUE(next(frames, part1, &rec1, &frame, &stored));
  BusFrame f = decoded(frame);
  EXPECT_EQ(f.kind, FrameKind::IMAGE);
  EXPECT_FALSE(f.message.is_complete());
  EXPECT_FALSE(frames.holds_image()) << "parts still to come";
  ASSERT_TRUE(next(frames, part2, &rec2, &frame, &stored));
  f = decoded(frame);
  EXPECT_FALSE(f.message.is_complete());
  EXPECT_EQ(fields_of(f.message), (std::map<int, std::string>{{22, "1"}, {25, "2"}}));
  EXPECT_EQ(stored, frame);
  ASSERT_TRUE(next(frames, part3, &rec3, &frame, &stored));
  f = decoded(frame);
  EXPECT_EQ(f.sequence, 3u);
  EXPECT_TRUE(f.message.is_complete());
  EXPECT_EQ(fields_of(f.message), whole);
  EXPECT_TRUE(frames.holds_image());

  // The next image starts afresh; updates keep the image complete.
  RT_Record rec(f.message);
  const RT_Message upd = update("1.5");
  ASSERT_EQ(rec.apply(upd, true), RT_NO_ERROR);
  ASSERT_TRUE(next(frames, upd, &rec, &frame, &stored));
  EXPECT_TRUE(decoded(stored).message.is_complete());
  // After a complete image and an update, part1 starts a new gathering, so its frame holds fid 22
  // alone and no longer counts as a whole image.
  ASSERT_TRUE(next(frames, part1, &rec1, &frame, &stored));
  EXPECT_EQ(fields_of(decoded(frame).message), (std::map<int, std::string>{{22, "1"}}));
  EXPECT_FALSE(frames.holds_image()) << "a new image in parts";
}

// A key too long to encode makes `next` fail. The sequence then stays at 0, so a failed message
// leaves no hole in the numbering.
TEST(RecordFrames, AnUnencodableMessageTakesNoNumber) {
  RecordFrames frames("kvn.S.K", 0);
  RT_Message m;
  const std::string key(70000, 'k');
  m.set_key(key.data(), static_cast<int>(key.size()));
  // The preset values let a failure show whether the helper wrote them.
  std::string frame = "x", stored = "y";
  EXPECT_FALSE(next(frames, m, nullptr, &frame, &stored));
  EXPECT_EQ(frames.sequence(), 0u);
}

// Starts at 10: the image is 11 and the three updates are 12 to 14. The stored image is only built
// when `stored` is called, from the record as it stands, and it carries 14.
TEST(RecordFrames, TheImageIsBuiltWhenAskedForAsOfTheLastMessage) {
  RT_Message first;
  first.set_key("IBM").set_response_flag(true).set_complete(true);
  first.append(22, "1");
  first.append(25, "2");
  RT_Record rec(first);
  RecordFrames frames("kvn.KVN1.IBM", 10);
  std::string frame;
  EXPECT_EQ(frames.stored(&rec), nullptr) << "nothing before the first message";
  ASSERT_TRUE(frames.next(first, &rec, &frame));
  for (const char* price : {"1.5", "1.6", "1.7"}) {
    const RT_Message upd = update(price);
    ASSERT_EQ(rec.apply(upd, true), RT_NO_ERROR);
    ASSERT_TRUE(frames.next(upd, &rec, &frame));
    // Taking the message does not clear the caller's tag; only the frame drops it.
    EXPECT_EQ(upd.get_tag(), 5) << "the consumer's message keeps its tag";
  }
  EXPECT_EQ(frames.stored_sequence(), 14u);
  const std::string* s = frames.stored(&rec);
  ASSERT_NE(s, nullptr);
  const BusFrame image = decoded(*s);
  EXPECT_EQ(image.kind, FrameKind::IMAGE);
  EXPECT_EQ(image.sequence, 14u);
  EXPECT_TRUE(image.message.is_complete());
  EXPECT_EQ(fields_of(image.message), (std::map<int, std::string>{{22, "1.7"}, {25, "2"}}));

  // A message without a record (none from the consumer) leaves the image
  // where it was; the next update moves it on.
  RT_Message stale;
  stale.set_key("IBM").set_stale(true, "down");
  // The status frame takes number 15, but without a record the stored image stays at 14. The next
  // update, numbered 16, moves it on.
  ASSERT_TRUE(frames.next(stale, nullptr, &frame));
  EXPECT_EQ(frames.stored_sequence(), 14u);
  EXPECT_EQ(decoded(*frames.stored(&rec)).sequence, 14u);
  const RT_Message upd = update("1.8");
  ASSERT_EQ(rec.apply(upd, true), RT_NO_ERROR);
  ASSERT_TRUE(frames.next(upd, &rec, &frame));
  EXPECT_EQ(fields_of(decoded(*frames.stored(&rec)).message),
            (std::map<int, std::string>{{22, "1.8"}, {25, "2"}}));
  EXPECT_EQ(decoded(*frames.stored(&rec)).sequence, 16u);
}
