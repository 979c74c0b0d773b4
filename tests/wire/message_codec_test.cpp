// RT_Message wire encoding: hand-written golden bodies for each optional
// block, the dead-space walk after in-place shrinks, round trips up to 254
// fields of 255 bytes, and malformed bodies: every truncation, bad counts,
// values that do not fill the area exactly, trailing bytes, with the logged
// reports.
#include <tavo/detail/RT_Message>
#include <tavo/sys/time>

#include <gtest/gtest.h>

#include "wire_util.h"

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace KVN {
namespace {

const int FLAG_ERR = RT_Message::MSG_ERROR | RT_Message::MSG_CLOSED;

std::string value_of(const RT_Message& m, int fid) {
  int n = -1;
  const char* p = m.get(fid, &n);
  return p ? std::string(p, n) : "<absent>";
}

// Everything an encoding carries, as text, so that two messages compare in
// one assertion.
std::string contents(const RT_Message& m) {
  std::string s = "tag=" + std::to_string(m.get_tag()) + " flags=";
  const bool f[] = {m.is_error(),        m.is_closed(),        m.is_complete(), m.is_stale(),
                    m.is_permissioned(), !m.is_aggregatable(), m.is_response(), m.is_aggregated()};
  for (bool b : f) s += b ? '1' : '0';
  int n;
  const char* t = m.get_key(&n);
  s += " key=" + std::string(t, n) + " err=" + std::to_string(m.get_error());
  t = m.get_error_description(&n);
  s += " desc=" + std::string(t, n);
  t = m.get_stale_reason(&n);
  s += " stale=" + std::string(t, n);
  t = m.get_permissions(&n);
  s += " perms=" + std::string(t, n) + " fields:";
  for (const RT_FidField& fld : m)
    s += " " + std::to_string(fld.fid) + "=" + std::string(fld.data.ptr, fld.data.size);
  return s;
}

rt_errno decode(RT_Message& m, const Bytes& b) {
  return m.deserialize(b.data(), static_cast<unsigned int>(b.size()));
}

// The golden message of the wire documentation: key 'AB', 1 = 'x', 513 = ''.
RT_Message ab_message() {
  RT_Message m;
  m.set_key("AB").set_tag(0x01020304);
  m.append(1, "x");
  m.append(513, "", 0);
  return m;
}
const Bytes kAbBody =
    wire({1, 2, 3, 4, 0x00, 0x66, 0, 2, 'A', 'B', 0, 8, 2, 0x01, 0x00, 0x01, 0x02, 1, 'x', 0});

typedef WireLog MessageDecode;

TEST(MessageCodec, GoldenBodies) {
  struct Case {
    const char* what;
    RT_Message msg;
    Bytes body;
  };
  std::vector<Case> cases;
  cases.push_back({"empty message", RT_Message(), wire({0, 0, 0, 0, 0, 0x66, 0, 0, 0, 1, 0})});
  cases.push_back({"key AB, 1='x', 513=''", ab_message(), kAbBody});
  {
    RT_Message m;
    m.set_tag(-2);
    m.set_error(RT_E_NOT_FOUND, "gone");
    cases.push_back(
        {"error -53", m,
         wire({0xFF, 0xFF, 0xFF, 0xFE, FLAG_ERR, 0x66, 0, 0, 0xFF, 0xCB, 0, 4, "gone", 0, 1, 0})});
  }
  {
    RT_Message m;
    m.set_stale(true, "late").set_key("K");
    cases.push_back({"stale", m, wire({0, 0, 0, 0, 0x10, 0x66, 0, 1, 'K', 0, 4, "late", 0, 1, 0})});
  }
  {
    RT_Message m;
    m.set_permissions("p1").set_complete(true).set_response_flag(true);
    cases.push_back({"permissions", m,
                     wire({0, 0, 0, 0, 0x08 | 0x20 | 0x02, 0x66, 0, 0, 0, 2, "p1", 0, 1, 0})});
  }
  {
    // All three blocks, in the order error, stale, permissions, then a field
    // with a big FID (little-endian on the wire) and an empty description.
    RT_Message m;
    m.set_key("Q").set_tag(7);
    m.set_permissions("P").set_stale(true, "S").set_error(RT_E_PROTOCOL, "");
    m.set_aggregatable(false).set_aggregated(true);
    m.append(0xABCD, "vv");
    cases.push_back(
        {"all blocks", m, wire({0,    0,  0,    7,    0x80 | 0x40 | 0x10 | 0x08 | 0x04 | 0x01,
                                0x66, 0,  1,    'Q',  0xFF,
                                0xC6, 0,  0,    0,    1,
                                'S',  0,  1,    'P',  0,
                                6,    1,  0xCD, 0xAB, 2,
                                'v',  'v'})});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.msg.size(), c.body.size());
    EXPECT_EQ(hex(encode(c.msg)), hex(c.body));
    RT_Message back;
    ASSERT_EQ(decode(back, c.body), RT_NO_ERROR);
    EXPECT_EQ(contents(back), contents(c.msg));
    EXPECT_EQ(hex(encode(back)), hex(c.body));
  }
}

TEST(MessageCodec, DecodedMessageIsUsable) {
  RT_Message m;
  m.set_key("old-key").set_error(RT_E_LIMIT, "old");
  m.append(9, "old");
  ASSERT_EQ(decode(m, kAbBody), RT_NO_ERROR);
  EXPECT_EQ(m.get_tag(), 0x01020304);
  EXPECT_STREQ(m.get_key(), "AB");
  EXPECT_EQ(m.get_error(), RT_NO_ERROR);
  EXPECT_FALSE(m.is_error() || m.is_closed());
  EXPECT_EQ(m.count(), 2);
  // 1 and 513 share an index slot: both found through the rebuilt index.
  EXPECT_EQ(value_of(m, 1), "x");
  EXPECT_EQ(value_of(m, 513), "");
  EXPECT_FALSE(m.exists(9));
  EXPECT_FALSE(m.exists(1025));
  // Decoded values can be edited like appended ones.
  ASSERT_EQ(m.set(1, "longer"), RT_NO_ERROR);
  ASSERT_EQ(m.append(2, "y"), RT_NO_ERROR);
  RT_Message again;
  ASSERT_EQ(decode(again, encode(m)), RT_NO_ERROR);
  EXPECT_EQ(contents(again), contents(m));
}

TEST_F(MessageDecode, StampsArrivalTime) {
  RT_Message m;
  sys_time_t s0, s1;
  unsigned u0, u1;
  ASSERT_EQ(sys_gettimeofday(&s0, &u0), 0);
  ASSERT_EQ(decode(m, kAbBody), RT_NO_ERROR);
  ASSERT_EQ(sys_gettimeofday(&s1, &u1), 0);
  const uint64_t t = m.get_msg_time();
  EXPECT_GE(t, uint64_t(s0) << 32 | u0);
  EXPECT_LE(t, uint64_t(s1) << 32 | u1);
  EXPECT_LT(t & 0xFFFFFFFFu, 1000000u);
  // A copy keeps the stamp; a failed decode leaves it 0.
  EXPECT_EQ(RT_Message(m).get_msg_time(), t);
  Bytes longer = kAbBody;
  longer.push_back(0);
  EXPECT_EQ(decode(m, longer), RT_E_PROTOCOL);
  EXPECT_EQ(m.get_msg_time(), 0u);
}

// A reader decoding the messages of one read passes one stamp for all: a
// message decoded into again takes that stamp and the new key, whether the
// key is as long as the old one, longer, shorter or empty.
TEST_F(MessageDecode, GivenStampAndKeyReplaceTheOld) {
  RT_Message m;
  ASSERT_EQ(decode(m, kAbBody), RT_NO_ERROR);
  uint64_t stamp = uint64_t(1700000000) << 32 | 123456;
  for (const char* key : {"CD", "LONGER KEY, PAST THE SHORT STRING", "EF", "", "GH"}) {
    SCOPED_TRACE(key);
    RT_Message src = ab_message();
    src.set_key(key);
    const Bytes body = encode(src);
    ASSERT_EQ(m.deserialize(body.data(), static_cast<unsigned>(body.size()), ++stamp),
              RT_NO_ERROR);
    EXPECT_EQ(m.get_msg_time(), stamp);
    EXPECT_EQ(contents(m), contents(src));
  }
  Bytes longer = kAbBody;
  longer.push_back(0);
  EXPECT_EQ(m.deserialize(longer.data(), static_cast<unsigned>(longer.size()), stamp),
            RT_E_PROTOCOL);
  EXPECT_EQ(m.get_msg_time(), 0u);
}

// Shrinking values in place leaves dead bytes in their slots; the encoder
// must emit exactly what a message built with the short values gives.
TEST(MessageCodec, DeadSpaceIsNotEncoded) {
  struct Case {
    const char* what;
    std::vector<std::pair<int, std::string>> shrink;  // applied with set
    std::vector<int> erase;
  };
  const Case cases[] = {
      {"first", {{1, "h"}}, {}},
      {"middle", {{2, ""}}, {}},
      {"last", {{4, "d"}}, {}},
      {"two runs", {{1, "h"}, {3, "c"}}, {}},
      {"all", {{1, ""}, {2, "w"}, {3, ""}, {4, "d"}}, {}},
      {"shrink then erase", {{2, "w"}, {3, "c"}}, {2}},
      {"shrink then erase the last", {{1, "h"}, {4, "d"}}, {4}},
  };
  const std::vector<std::pair<int, std::string>> base = {
      {1, "hello"}, {2, "world"}, {3, "cheers"}, {4, "dear"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RT_Message shrunk, direct;
    shrunk.set_key("K");
    direct.set_key("K");
    for (const auto& f : base) shrunk.append(f.first, f.second.c_str());
    for (const auto& f : c.shrink) ASSERT_EQ(shrunk.set(f.first, f.second.c_str()), RT_NO_ERROR);
    for (int fid : c.erase) shrunk.erase(fid);
    for (const auto& f : base) {
      bool erased = false;
      for (int fid : c.erase) erased |= fid == f.first;
      if (erased) continue;
      std::string v = f.second;
      for (const auto& s : c.shrink)
        if (s.first == f.first) v = s.second;
      direct.append(f.first, v.c_str());
    }
    ASSERT_EQ(shrunk.size(), direct.size());
    EXPECT_EQ(hex(encode(shrunk)), hex(encode(direct)));
  }
}

TEST(MessageCodec, LargestMessageRoundTrips) {
  RT_Message m;
  m.set_key(std::string(255, 'k').c_str()).set_tag(-1);
  m.set_error(RT_E_ACCESS, std::string(300, 'e').c_str());
  std::string value(255, '\0');
  for (int i = 0; i < MAX_FIDS_PER_MSG; ++i) {
    for (size_t j = 0; j < value.size(); ++j) value[j] = static_cast<char>(i * 7 + j);
    ASSERT_EQ(m.append(65535 - i * 13, value.data(), 255), RT_NO_ERROR);
  }
  const Bytes body = encode(m);
  ASSERT_EQ(body.size(), m.size());
  // The data length sits after tag, flags, format, key and the error block.
  const size_t at = 4 + 1 + 1 + 2 + 255 + 2 + 2 + 300;
  EXPECT_EQ(hex(Bytes(body.begin() + at, body.begin() + at + 3)), "ff fd fe");  // 65533, 254
  RT_Message back;
  ASSERT_EQ(decode(back, body), RT_NO_ERROR);
  EXPECT_EQ(contents(back), contents(m));
  EXPECT_EQ(encode(back), body);
}

// Messages with random headers, fields, repeated FIDs and in-place edits:
// decode(encode(m)) holds what m holds and encodes to the same bytes.
TEST(MessageCodec, RandomMessagesRoundTrip) {
  std::mt19937 rng(20240611);
  auto text = [&](size_t max) {
    std::string s(rng() % (max + 1), '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
  };
  RT_Message reused;
  for (int round = 0; round < 300; ++round) {
    RT_Message m;
    m.set_tag(static_cast<int>(rng()));
    const std::string key = text(40);
    m.set_key(key.data(), static_cast<int>(key.size()));
    if (rng() % 3 == 0) {
      const std::string d = text(20);
      m.set_error(static_cast<rt_errno>(-static_cast<int>(rng() % 16) - 50), d.data(),
                  static_cast<int>(d.size()));
    }
    if (rng() % 3 == 0) {
      const std::string r = text(20);
      m.set_stale(true, r.data(), static_cast<int>(r.size()));
    }
    if (rng() % 3 == 0) {
      const std::string p = text(20);
      m.set_permissions(p.data(), static_cast<int>(p.size()));
    }
    m.set_response_flag(rng() % 2).set_complete(rng() % 2).set_aggregated(rng() % 2);
    const int n = static_cast<int>(rng() % (MAX_FIDS_PER_MSG + 1));
    for (int i = 0; i < n; ++i) {
      const std::string v = text(rng() % 4 ? 12 : 255);
      ASSERT_EQ(m.append(static_cast<int>(rng() % 1200), v.data(), static_cast<int>(v.size())),
                RT_NO_ERROR);
    }
    for (int i = 0; i < n / 3; ++i) {
      int fid = 0, size = 0;
      m.get_by_idx(static_cast<int>(rng() % n), &fid, &size);
      const std::string v = text(size);  // fits its slot: stays in place
      m.set(fid, v.data(), static_cast<int>(v.size()));
    }
    const Bytes body = encode(m);
    RT_Message back;
    ASSERT_EQ(decode(back, body), RT_NO_ERROR) << "round " << round;
    EXPECT_EQ(contents(back), contents(m)) << "round " << round;
    EXPECT_EQ(encode(back), body) << "round " << round;
    // Decoding over the previous round's message finds every FID as a fresh
    // decode does, whatever the old fields left in the index.
    ASSERT_EQ(decode(reused, body), RT_NO_ERROR) << "round " << round;
    EXPECT_EQ(contents(reused), contents(back)) << "round " << round;
    for (int fid = 0; fid < 1300; ++fid)
      ASSERT_EQ(value_of(reused, fid), value_of(back, fid)) << "round " << round << " fid " << fid;
  }
}

// A body may carry MSG_ERROR with code 0: encoder, size() and decoder must
// all count the error block for it, or the re-encoding would be short.
TEST(MessageCodec, ErrorFlagWithZeroCodeKeepsItsBlock) {
  const Bytes body = wire({0, 0, 0, 5, 0x80, 0x66, 0, 0, 0, 0, 0, 2, "hi", 0, 1, 0});
  RT_Message m;
  ASSERT_EQ(decode(m, body), RT_NO_ERROR);
  EXPECT_TRUE(m.is_error());
  EXPECT_EQ(m.get_error(), RT_NO_ERROR);
  EXPECT_STREQ(m.get_error_description(), "hi");
  EXPECT_EQ(m.size(), body.size());
  EXPECT_EQ(hex(encode(m)), hex(body));
}

// A 16-bit length cannot state more than 65535 bytes: such a text makes
// serialize refuse and write nothing, unless its flag keeps it off the wire.
TEST(MessageCodec, OversizedTextsAreRefused) {
  const std::string big(65536, 'b'), max(65535, 'm');
  struct Case {
    const char* what;
    RT_Message msg;
    bool ok;
  };
  std::vector<Case> cases;
  RT_Message m;
  m.set_key(big.data(), static_cast<int>(big.size()));
  cases.push_back({"key", m, false});
  m.set_key(max.data(), static_cast<int>(max.size()));
  cases.push_back({"key of 65535", m, true});
  m.set_key("k").set_error(RT_E_UNKNOWN, big.c_str());
  cases.push_back({"error description", m, false});
  m.set_error(RT_NO_ERROR, big.c_str());  // kept but not encoded
  cases.push_back({"description without MSG_ERROR", m, true});
  m = RT_Message();
  m.set_stale(true, big.c_str());
  cases.push_back({"stale reason", m, false});
  m.set_stale(false, "");
  cases.push_back({"stale reason without MSG_STALE", m, true});
  m = RT_Message();
  m.set_permissions(big.c_str());
  cases.push_back({"permissions", m, false});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes out(c.msg.size() + 8, 0xEE);
    unsigned int written = 777;
    const rt_errno e = c.msg.serialize(out.data(), &written);
    if (c.ok) {
      EXPECT_EQ(e, RT_NO_ERROR);
      EXPECT_EQ(written, c.msg.size());
      RT_Message back;
      ASSERT_EQ(back.deserialize(out.data(), written), RT_NO_ERROR);
      EXPECT_EQ(contents(back), contents(c.msg));
    } else {
      EXPECT_EQ(e, RT_E_INVAL);
      EXPECT_EQ(written, 0u);
      EXPECT_EQ(out, Bytes(out.size(), 0xEE)) << "wrote into dest";
    }
  }
}

TEST_F(MessageDecode, NullSourceIsInvalid) {
  RT_Message m;
  EXPECT_EQ(m.deserialize(nullptr, 20), RT_E_INVAL);
  EXPECT_EQ(m.deserialize(nullptr, 0), RT_E_INVAL);
}

TEST_F(MessageDecode, TrailingByteIsUnderflow) {
  Bytes body = kAbBody;
  body.push_back(0x99);
  RT_Message m;
  EXPECT_EQ(decode(m, body), RT_E_PROTOCOL);
  EXPECT_TRUE(has_entry("WARN", "Parse underflow! 20 < 21 Buf: ", &body));
  // The fields are decoded all the same.
  EXPECT_EQ(m.count(), 2);
  EXPECT_EQ(value_of(m, 1), "x");
}

TEST_F(MessageDecode, BadDataLengthOrCount) {
  const struct {
    const char* what;
    Bytes body;
  } cases[] = {
      {"data length 0", wire({0, 0, 0, 1, 0, 0x66, 0, 0, 0, 0})},
      {"FIDs do not fit the data length", wire({0, 0, 0, 1, 0, 0x66, 0, 0, 0, 4, 2, 1, 0, 2})},
      {"count 255",
       [] {
         Bytes b = wire({0, 0, 0, 1, 0, 0x66, 0, 0, 0x02, 0x00, 255});
         b.resize(b.size() + 511, 0);  // room for 255 FIDs and as many empty values
         return b;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RT_Message m;
    EXPECT_EQ(decode(m, c.body), RT_E_PROTOCOL);
    EXPECT_TRUE(has_entry("ERROR", "msg deserialzation data_len == 0 for msg: ", &c.body));
    EXPECT_EQ(m.count(), 0);
  }
}

// Values that do not make up exactly `count` fields ending at the end of the
// area. A small count with many empty values once walked past the arrays.
TEST_F(MessageDecode, ValuesMustMatchTheCount) {
  auto body = [](int count, Bytes fids_and_values) {
    Bytes b = wire({0, 0, 0, 1, 0, 0x66, 0, 0});
    const size_t data_len = 1 + fids_and_values.size();
    b.push_back(static_cast<unsigned char>(data_len >> 8));
    b.push_back(static_cast<unsigned char>(data_len));
    b.push_back(static_cast<unsigned char>(count));
    b.insert(b.end(), fids_and_values.begin(), fids_and_values.end());
    return b;
  };
  Bytes many_empty = wire({1, 0});
  many_empty.resize(many_empty.size() + 600, 0);  // 600 empty values for one field
  const struct {
    const char* what;
    Bytes body;
  } cases[] = {
      {"one field, 600 empty values", body(1, many_empty)},
      {"no field, one value", body(0, wire({0}))},
      {"two fields, one value", body(2, wire({1, 0, 2, 0, 1, 'x'}))},
      {"value runs past the area", body(1, wire({1, 0, 5, 'a', 'b'}))},
      {"one byte left after the values", body(1, wire({1, 0, 1, 'a', 7}))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RT_Message m;
    m.append(77, "kept");
    const size_t before = log_size();
    EXPECT_EQ(decode(m, c.body), RT_E_PROTOCOL);
    EXPECT_EQ(log_size(), before) << "logged:\n" << logged();
    EXPECT_EQ(value_of(m, 77), "kept") << "contents replaced";
  }
}

// Every proper prefix of a valid body runs out of input somewhere; decoding
// reports the overflow with the position the cut item would have reached.
TEST_F(MessageDecode, EveryTruncationIsOverflow) {
  RT_Message full;
  full.set_key("KEY").set_tag(3);
  full.set_error(RT_E_NOT_FOUND, "nf").set_stale(true, "st").set_permissions("pm");
  full.append(10, "ten");
  full.append(11, "", 0);
  const Bytes body = encode(full);
  for (size_t len = 0; len < body.size(); ++len) {
    SCOPED_TRACE(len);
    // An exact-size heap copy (not null even when empty): overreads are caught.
    std::unique_ptr<unsigned char[]> cut(new unsigned char[len]);
    std::copy(body.begin(), body.begin() + len, cut.get());
    RT_Message m;
    EXPECT_EQ(m.deserialize(cut.get(), static_cast<unsigned int>(len)), RT_E_PROTOCOL);
    EXPECT_EQ(m.get_msg_time(), 0u);
  }
  // One cut checked in full: the key announced as 3 bytes with 1 present.
  const Bytes cut(body.begin(), body.begin() + 9);
  RT_Message m;
  ASSERT_EQ(decode(m, cut), RT_E_PROTOCOL);
  EXPECT_TRUE(has_entry("ERROR", "Parse overflow! 11 > 9 Buf: ", &cut));
}

}  // namespace
}  // namespace KVN
