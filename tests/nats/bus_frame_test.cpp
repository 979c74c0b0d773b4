// Bus frames: round trips of images, updates, status and close messages of
// every shape a record's stream has, and malformed frames refused without a
// read past their end (each decoded from a buffer of exactly its size, so
// the sanitizer builds see any overrun); image frames followed by messages
// the same.
#include <bus_frame.h>

#include <tavo/detail/RT_Message>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace KVN;
using namespace KVN::natsbus;

namespace {

// The message's whole encoding: equal encodings are equal messages.
std::string body(const RT_Message& m) {
  // The string is sized from the message's own size and filled by serialize, so two messages
  // compare equal exactly when their whole encodings do.
  std::string out(m.size(), '\0');
  unsigned int written = 0;
  EXPECT_EQ(m.serialize(&out[0], &written), RT_NO_ERROR);
  return out;
}

// The frame is copied into a heap buffer of exactly its size, so a decoder read past the end
// leaves the allocation where a sanitizer can see it; an empty frame still gets a one-byte
// allocation, but the length passed stays zero.
bool decode_exact(const std::string& bytes, BusFrame* frame, std::string* error) {
  std::unique_ptr<char[]> copy(new char[bytes.size() ? bytes.size() : 1]);
  memcpy(copy.get(), bytes.data(), bytes.size());
  return decode_frame(copy.get(), bytes.size(), frame, error);
}

// Field i holds i % 256 bytes, byte j being (i * 7 + j) & 0xff, under fid (i * 257) & 0xffff
// except fid 0 for the first; field 2, for instance, is fid 514 with two bytes 14 and 15.
RT_Message image_of(int fields) {
  RT_Message m;
  m.set_key("IBM.N").set_response_flag(true).set_complete(true);
  for (int i = 0; i < fields; ++i) {
    // Values from empty to 255 bytes, with every byte value among them.
    std::string v(static_cast<size_t>(i % 256), '\0');
    for (size_t j = 0; j < v.size(); ++j) v[j] = static_cast<char>((i * 7 + j) & 0xff);
    m.append(i == 0 ? 0 : (i * 257) & 0xffff, v.data(), static_cast<int>(v.size()));
  }
  return m;
}

// One round-trip case: the name shown in the trace, and the kind, sequence and message to encode.
struct FrameCase {
  const char* name;
  FrameKind kind;
  uint64_t sequence;
  RT_Message message;
};

std::vector<FrameCase> frame_cases() {
  std::vector<FrameCase> cases;
  cases.push_back({"empty image", FrameKind::IMAGE, 0, RT_Message()});
  cases.push_back({"image of many fields", FrameKind::IMAGE, 41, image_of(60)});
  // The largest image here: 254 fields of 255 bytes each, built in a lambda called in place.
  cases.push_back({"full image, 254 fields of 255 bytes", FrameKind::IMAGE, 7, [] {
                     RT_Message m;
                     m.set_key("FULL").set_response_flag(true);
                     const std::string v(255, '\xab');
                     for (int f = 1; f <= 254; ++f) m.append(f, v.data(), 255);
                     return m;
                   }()});
  RT_Message update;
  update.set_key("IBM.N").set_aggregatable(false);
  update.append(22, "101.25");
  update.append(25, "101.5");
  // Fid 65535 with an empty value and a value holding a NUL and a 0xff byte test the edges of the
  // field encoding.
  update.append(65535, "");
  update.append(3, "\x00\xff", 2);
  cases.push_back({"update", FrameKind::UPDATE, 42, update});
  // UINT64_MAX makes every one of the eight sequence bytes 0xff.
  cases.push_back({"largest sequence", FrameKind::UPDATE, UINT64_MAX, update});
  RT_Message stale;
  stale.set_key("IBM.N").set_stale(true, "source down").set_permissions("P1 P2");
  cases.push_back({"stale status", FrameKind::STATUS, 0x0102030405060708ull, stale});
  RT_Message closed;
  closed.set_key("GONE").set_error(RT_E_NOT_FOUND, "no such record");
  cases.push_back({"closed with an error", FrameKind::CLOSED, 3, closed});
  return cases;
}

}  // namespace

TEST(BusFrame, RoundTripsEveryKindOfMessage) {
  for (const FrameCase& c : frame_cases()) {
    SCOPED_TRACE(c.name);
    // The frame is appended after whatever the string holds, so the prefix must survive and is
    // then cut off before the checks.
    std::string bytes = "prefix";  // encoding appends
    ASSERT_TRUE(encode_frame(c.kind, c.sequence, c.message, &bytes));
    ASSERT_EQ(bytes.substr(0, 6), "prefix");
    bytes.erase(0, 6);
    // A plain frame is the header followed by the message's own encoding, with nothing between or
    // after.
    ASSERT_EQ(bytes.size(), BUS_FRAME_HEADER_SIZE + c.message.size());
    EXPECT_EQ(static_cast<unsigned char>(bytes[0]), BUS_FRAME_VERSION);
    EXPECT_EQ(static_cast<unsigned char>(bytes[1]), static_cast<unsigned char>(c.kind));
    // The sequence is big-endian, most significant byte first.
    for (int i = 0; i < 8; ++i)
      EXPECT_EQ(static_cast<unsigned char>(bytes[2 + i]),
                static_cast<unsigned char>(c.sequence >> (56 - 8 * i)));

    BusFrame frame;
    std::string error;
    // Both the whole encoding and the key, error, stale reason and each field by index are
    // compared, so a failure names the part that differs.
    ASSERT_TRUE(decode_exact(bytes, &frame, &error)) << error;
    EXPECT_EQ(frame.kind, c.kind);
    EXPECT_EQ(frame.sequence, c.sequence);
    EXPECT_EQ(body(frame.message), body(c.message));
    EXPECT_STREQ(frame.message.get_key(), c.message.get_key());
    EXPECT_EQ(frame.message.get_error(), c.message.get_error());
    EXPECT_STREQ(frame.message.get_stale_reason(), c.message.get_stale_reason());
    ASSERT_EQ(frame.message.count(), c.message.count());
    for (int i = 0; i < c.message.count(); ++i) {
      EXPECT_EQ(frame.message.get_by_idx(i).fid, c.message.get_by_idx(i).fid);
      EXPECT_EQ(frame.message.get_by_idx(i).data.to_string(),
                c.message.get_by_idx(i).data.to_string());
    }
  }
}

TEST(BusFrame, KindNames) {
  EXPECT_STREQ(frame_kind_name(FrameKind::IMAGE), "image");
  EXPECT_STREQ(frame_kind_name(FrameKind::UPDATE), "update");
  EXPECT_STREQ(frame_kind_name(FrameKind::STATUS), "status");
  EXPECT_STREQ(frame_kind_name(FrameKind::CLOSED), "closed");
  // A kind outside the four named ones gives "?".
  EXPECT_STREQ(frame_kind_name(static_cast<FrameKind>(9)), "?");
}

TEST(BusFrame, RefusesMalformedFrames) {
  std::string good;
  RT_Message m;
  m.set_key("K");
  m.append(22, "1.5");
  ASSERT_TRUE(encode_frame(FrameKind::UPDATE, 5, m, &good));
  // Copies the good frame with the byte at one offset replaced.
  const auto with = [&](size_t at, char byte) {
    std::string b = good;
    b[at] = byte;
    return b;
  };
  struct Case {
    const char* name;
    std::string bytes;
    std::string why;
  } cases[] = {
      {"empty", "", "frame of 0 bytes is shorter than its header"},
      {"short header", good.substr(0, 9), "frame of 9 bytes is shorter than its header"},
      {"header alone", good.substr(0, 10), "malformed message in a frame of 10 bytes"},
      {"version 0", with(0, 0), "unknown frame version 0"},
      {"version 2", with(0, 2), "unknown frame version 2"},
      {"kind 0", with(1, 0), "unknown frame kind 0"},
      {"kind 5", with(1, 5), "unknown frame kind 5"},
      {"one byte too many", good + "x",
       "malformed message in a frame of " + std::to_string(good.size() + 1) + " bytes"},
      {"garbage body", good.substr(0, 10) + std::string(20, '\xff'),
       "malformed message in a frame of 30 bytes"},
  };
  // The exact error text is checked; a whole header with no message, or one stray byte after it,
  // reports a malformed message rather than a separate length error.
  for (const Case& c : cases) {
    BusFrame frame;
    std::string error;
    EXPECT_FALSE(decode_exact(c.bytes, &frame, &error)) << c.name;
    EXPECT_EQ(error, c.why) << c.name;
  }
  BusFrame frame;
  std::string error;
  // A null buffer of zero length is refused too.
  EXPECT_FALSE(decode_frame(nullptr, 0, &frame, &error));
}

TEST(BusFrame, EveryTruncationIsRefused) {
  for (const FrameCase& c : frame_cases()) {
    SCOPED_TRACE(c.name);
    std::string bytes;
    ASSERT_TRUE(encode_frame(c.kind, c.sequence, c.message, &bytes));
    // Every cut through the header and the start of the body; past that a
    // sample of cuts (each failed decoding logs the whole body in hex).
    std::vector<size_t> cuts;
    // Every cut from 0 to 63 bytes, then steps of 16411 (64, 16475, 32886, and so on), plus always
    // the cut one byte short of the whole frame.
    for (size_t len = 0; len < bytes.size(); len += len < 64 ? 1 : 16411) cuts.push_back(len);
    cuts.push_back(bytes.size() - 1);
    for (const size_t len : cuts) {
      BusFrame frame;
      std::string error;
      EXPECT_FALSE(decode_exact(bytes.substr(0, len), &frame, &error)) << "cut at " << len;
      EXPECT_FALSE(error.empty());
    }
  }
}

TEST(BusFrame, UnencodableMessageLeavesTheOutputAlone) {
  RT_Message m;
  // 70000 is more than 65535, the most a 16-bit length holds.
  const std::string key(70000, 'k');  // longer than a 16-bit length can state
  m.set_key(key.data(), static_cast<int>(key.size()));
  std::string out = "kept";
  EXPECT_FALSE(encode_frame(FrameKind::IMAGE, 1, m, &out));
  // A failed encoding leaves the output string as it was.
  EXPECT_EQ(out, "kept");
}

namespace {

// An image of a Level 2 record and the order messages after it.
struct Followed {
  RT_Message image;
  std::vector<RT_Message> orders;
};

// An image keyed "VOD-XLON:L2" and one order message per count, each with four fields whose quote
// and size values differ by index.
Followed followed_image(int orders) {
  Followed f;
  f.image.set_key("VOD-XLON:L2").set_response_flag(true).set_complete(true);
  f.image.append(3, "VOD-XLON:L2");
  for (int i = 0; i < orders; ++i) {
    RT_Message o;
    o.append(4147, "A");
    o.append(3426, ("Q" + std::to_string(i)).c_str());
    o.append(22, "101.25");
    o.append(30, std::to_string(100 * (i + 1)).c_str());
    f.orders.push_back(o);
  }
  return f;
}

}  // namespace

TEST(BusFrame, ImageFollowedByMessagesRoundTrips) {
  for (int orders : {1, 2, 300}) {
    SCOPED_TRACE(orders);
    const Followed f = followed_image(orders);
    std::string bytes;
    ASSERT_TRUE(encode_frame(FrameKind::IMAGE, 77, f.image, &bytes, f.orders));
    // A frame with followers keeps the image kind in the kind byte and sets FOLLOWED_FLAG on it.
    EXPECT_EQ(static_cast<unsigned char>(bytes[1]),
              static_cast<unsigned char>(FrameKind::IMAGE) | FOLLOWED_FLAG);
    BusFrame frame;
    std::string error;
    ASSERT_TRUE(decode_exact(bytes, &frame, &error)) << error;
    EXPECT_EQ(frame.kind, FrameKind::IMAGE);
    EXPECT_EQ(frame.sequence, 77u);
    EXPECT_EQ(body(frame.message), body(f.image));
    EXPECT_TRUE(frame.message.is_response());
    ASSERT_EQ(frame.followers.size(), f.orders.size());
    for (size_t i = 0; i < f.orders.size(); ++i)
      EXPECT_EQ(body(frame.followers[i]), body(f.orders[i])) << i;
  }
  // No followers: the plain layout, and a decoded frame reused for it holds
  // none.
  const Followed f = followed_image(2);
  std::string with, plain;
  ASSERT_TRUE(encode_frame(FrameKind::IMAGE, 5, f.image, &with, f.orders));
  // An empty follower list gives the plain layout, header plus image, with no count or lengths.
  ASSERT_TRUE(encode_frame(FrameKind::IMAGE, 5, f.image, &plain, {}));
  EXPECT_EQ(plain.size(), BUS_FRAME_HEADER_SIZE + f.image.size());
  BusFrame frame;
  std::string error;
  ASSERT_TRUE(decode_exact(with, &frame, &error)) << error;
  // The same frame object is decoded twice, so the plain decoding must clear the followers left by
  // the first.
  ASSERT_TRUE(decode_exact(plain, &frame, &error)) << error;
  EXPECT_TRUE(frame.followers.empty());
  // Only an image has followers.
  std::string out = "kept";
  // Any kind but an image is refused when followers are given, and the output is left alone.
  EXPECT_FALSE(encode_frame(FrameKind::UPDATE, 5, f.image, &out, f.orders));
  EXPECT_EQ(out, "kept");
}

TEST(BusFrame, RefusesMalformedFollowedFrames) {
  const Followed f = followed_image(2);
  std::string good;
  ASSERT_TRUE(encode_frame(FrameKind::IMAGE, 9, f.image, &good, f.orders));
  const size_t image_len = f.image.size();
  // After the header comes a 4-byte follower count, then each message, the image first, preceded
  // by a 4-byte big-endian length.
  const size_t image_at = BUS_FRAME_HEADER_SIZE + 4;  // after the count
  const size_t first_follower = image_at + 4 + image_len;
  const auto with = [&](size_t at, char byte) {
    std::string b = good;
    b[at] = byte;
    return b;
  };
  // The whole frame's size as text, used in the expected error messages.
  const std::string n = std::to_string(good.size());
  struct Case {
    const char* name;
    std::string bytes;
    std::string why;
  } cases[] = {
      {"followers on an update",
       with(1, static_cast<char>(static_cast<uint8_t>(FrameKind::UPDATE) | FOLLOWED_FLAG)),
       "messages after a frame of kind update"},
      {"no count", good.substr(0, BUS_FRAME_HEADER_SIZE),
       "a follower count cut short in a frame of 10 bytes"},
      {"no image", good.substr(0, image_at), "a message length cut short in a frame of 14 bytes"},
      {"one follower fewer than counted", good.substr(0, first_follower + 4 + f.orders[0].size()),
       "a message length cut short in a frame of " +
           std::to_string(first_follower + 4 + f.orders[0].size()) + " bytes"},
      {"image length past the end", with(image_at, '\x7f'),
       "a message of " + std::to_string((0x7fu << 24) + image_len) +
           " bytes past the end of a frame of " + n + " bytes"},
      {"image shorter than its length", with(image_at + 3, char(image_len - 1)),
       "malformed message in a frame of " + n + " bytes"},
      {"follower of no bytes", good.substr(0, first_follower) + std::string(4, '\0'),
       "malformed message in a frame of " + std::to_string(first_follower + 4) + " bytes"},
      {"two stray bytes at the end", good + "xy",
       "2 bytes after the last message of a frame of " + std::to_string(good.size() + 2) +
           " bytes"},
  };
  // Each case must be refused with its exact error: the image length's top byte set to 0x7f, for
  // instance, reports a message of (0x7f << 24) + image_len bytes.
  for (const Case& c : cases) {
    BusFrame frame;
    std::string error;
    EXPECT_FALSE(decode_exact(c.bytes, &frame, &error)) << c.name;
    EXPECT_EQ(error, c.why) << c.name;
  }
  // Every cut of the frame is refused.
  for (size_t len = 0; len < good.size(); ++len) {
    // Each shorter prefix is refused, even one ending right after a whole message, because the
    // count still asks for more.
    BusFrame frame;
    std::string error;
    EXPECT_FALSE(decode_exact(good.substr(0, len), &frame, &error)) << "cut at " << len;
  }
}
