// The capture codec: a capture of several records (quotes, a Level 2 book
// with its order messages, stale notices and closes) comes back exactly as
// it went in; the encoder keeps one record per (service, key) and refuses
// what cannot be written; and the decoder refuses, with its reason, every
// input that is not one whole capture: each prefix of a good capture, each
// byte of it changed, and crafted entries whose checksums are right but whose
// content is wrong.
#include <capture_format.h>

#include <tavo/detail/RT_Message>
#include <tavo/rt_fields>

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using namespace KVN;
using namespace KVN::kvnfeed;

using Fields = std::vector<std::pair<int, std::string>>;

// Flattens a message into (fid, text) pairs in its iteration order, so two messages compare equal
// only when they have the same fids in the same order with the same text.
Fields fields_of(const RT_Message& m) {
  Fields f;
  for (const RT_FidField& x : m) f.emplace_back(x.fid, x.data.to_string());
  return f;
}

// Every sample message gets tag 7, which RoundTrip checks after decoding. Fields are appended in
// the order given, and that order is what fields_of later compares.
RT_Message make(const char* key, const Fields& fields, bool response = false,
                bool complete = false) {
  RT_Message m;
  m.set_key(key);
  m.set_tag(7);
  m.set_response_flag(response).set_complete(complete);
  for (const auto& f : fields) m.append(f.first, f.second.c_str());
  return m;
}

// One captured message: the (service, key) record it belongs to, its time in microseconds and the
// message itself.
struct Item {
  std::string service, key;
  uint64_t time_us;
  RT_Message msg;
};

// Quotes of two services, a Level 2 book (image, one "A" per resting
// order, an update, a delete), a stale notice, a fresh image, an error close.
std::vector<Item> sample_items() {
  // Times are microseconds and never decrease across the list; two items share t0 + 10.
  const uint64_t t0 = 1700000000000000ull;
  std::vector<Item> items;
  items.push_back({"KVN1", "SIM0001", t0,
                   make("SIM0001", {{FIDS::SEQUENCE, "0"}, {FIDS::BID_1, "10.50"}}, true, true)});
  items.push_back(
      {"KVN1", "VOD-XLON:L2", t0 + 10,
       make("VOD-XLON:L2", {{FIDS::SEQUENCE, "0"}, {FIDS::SYMBOL, "VOD"}}, true, true)});
  items.push_back({"KVN1", "VOD-XLON:L2", t0 + 10,
                   make("VOD-XLON:L2", {{FIDS::MSG_TYPE, "A"},
                                        {FIDS::ORDER_CODE, "Q1"},
                                        {FIDS::BID_1, "13.40"},
                                        {FIDS::BID_VOL_1, "400"}})});
  items.push_back({"KVN1", "VOD-XLON:L2", t0 + 11,
                   make("VOD-XLON:L2", {{FIDS::MSG_TYPE, "A"},
                                        {FIDS::ORDER_CODE, "Q2"},
                                        {FIDS::ASK_1, "13.90"},
                                        {FIDS::MARKET_MAKER_ID, "bar"}})});
  // The same key under KVN2 becomes a record separate from KVN1 SIM0001, because records are kept
  // per (service, key); RoundTrip expects it as the third record.
  items.push_back({"KVN2", "SIM0001", t0 + 500,
                   make("SIM0001", {{FIDS::SEQUENCE, "0"}, {FIDS::BID_1, "99.00"}}, true, true)});
  // An empty BID_1 value has to survive the round trip as an empty field.
  items.push_back({"KVN1", "SIM0001", t0 + 100000,
                   make("SIM0001", {{FIDS::SEQUENCE, "1"}, {FIDS::BID_1, ""}})});
  items.push_back({"KVN1", "VOD-XLON:L2", t0 + 150000,
                   make("VOD-XLON:L2", {{FIDS::MSG_TYPE, "D"}, {FIDS::ORDER_CODE, "Q1"}})});
  // A stale notice with no fields; RoundTrip compares its stale flag and reason.
  RT_Message stale = make("SIM0001", {});
  stale.set_stale(true, "Service Closed Connection");
  items.push_back({"KVN1", "SIM0001", t0 + 200000, stale});
  items.push_back({"KVN1", "SIM0001", t0 + 900000,
                   make("SIM0001", {{FIDS::SEQUENCE, "0"}, {FIDS::BID_1, "10.70"}}, true, true)});
  // An error close for an unknown key; RoundTrip compares is_closed, the error code and its
  // description.
  RT_Message closed = make("NOPE", {});
  closed.set_response_flag(true);
  closed.set_error(RT_E_NOT_FOUND, "Unknown key");
  items.push_back({"KVN1", "NOPE", t0 + 900001, closed});
  return items;
}

// The encoder constructor writes the preamble and header into out. record returns the id already
// given to a known (service, key) and declares a new one only on its first use. finish writes the
// end entry with the counts.
std::string encode(const std::vector<Item>& items, uint64_t start_us = 0) {
  std::string out;
  CaptureEncoder enc(start_us, "the tests", &out);
  for (const Item& it : items) {
    const int64_t id = enc.record(it.service, it.key, &out);
    EXPECT_GE(id, 0);
    EXPECT_TRUE(enc.message(static_cast<uint32_t>(id), it.time_us, it.msg, &out));
  }
  enc.finish(&out);
  return out;
}

// Records come back in order of first use: KVN1 SIM0001 (item 0), KVN1 VOD-XLON:L2 (item 1), KVN2
// SIM0001 (item 4), KVN1 NOPE (last item). That makes 4 records for 10 messages.
TEST(CaptureFormat, RoundTrip) {
  const std::vector<Item> items = sample_items();
  const std::string bytes = encode(items, 1699999999000000ull);
  Capture cap;
  std::string error;
  ASSERT_TRUE(decode_capture(bytes.data(), bytes.size(), &cap, &error)) << error;
  EXPECT_EQ(cap.start_us, 1699999999000000ull);
  EXPECT_EQ(cap.origin, "the tests");
  ASSERT_EQ(cap.records.size(), 4u);
  EXPECT_EQ(cap.records[0].service + " " + cap.records[0].key, "KVN1 SIM0001");
  EXPECT_EQ(cap.records[1].service + " " + cap.records[1].key, "KVN1 VOD-XLON:L2");
  EXPECT_EQ(cap.records[2].service + " " + cap.records[2].key, "KVN2 SIM0001");
  EXPECT_EQ(cap.records[3].service + " " + cap.records[3].key, "KVN1 NOPE");
  ASSERT_EQ(cap.messages.size(), items.size());
  // Decoded messages are matched to the inputs by index, so the decoder must keep their order.
  // Each body is deserialized and compared flag by flag and field by field.
  for (size_t i = 0; i < items.size(); ++i) {
    const CaptureMessage& cm = cap.messages[i];
    const Item& want = items[i];
    EXPECT_EQ(cap.records[cm.record].service, want.service) << i;
    EXPECT_EQ(cap.records[cm.record].key, want.key) << i;
    EXPECT_EQ(cm.time_us, want.time_us) << i;
    RT_Message got;
    ASSERT_EQ(got.deserialize(cm.body.data(), static_cast<unsigned>(cm.body.size())), RT_NO_ERROR);
    EXPECT_EQ(std::string(got.get_key()), want.msg.get_key()) << i;
    EXPECT_EQ(got.get_tag(), 7) << i;
    EXPECT_EQ(got.is_response(), want.msg.is_response()) << i;
    EXPECT_EQ(got.is_complete(), want.msg.is_complete()) << i;
    EXPECT_EQ(got.is_stale(), want.msg.is_stale()) << i;
    EXPECT_EQ(got.is_closed(), want.msg.is_closed()) << i;
    EXPECT_EQ(got.get_error(), want.msg.get_error()) << i;
    EXPECT_EQ(std::string(got.get_stale_reason()), want.msg.get_stale_reason()) << i;
    EXPECT_EQ(std::string(got.get_error_description()), want.msg.get_error_description()) << i;
    EXPECT_EQ(fields_of(got), fields_of(want.msg)) << i;
  }
}

TEST(CaptureFormat, EncoderKeepsOneRecordPerNameAndRefusesWhatItCannotWrite) {
  std::string out;
  CaptureEncoder enc(0, "", &out);
  // The constructor has already written the preamble and header, so the first record declaration
  // must make out grow past this size.
  const size_t after_header = out.size();
  EXPECT_EQ(enc.record("KVN1", "A", &out), 0);
  const size_t after_a = out.size();
  EXPECT_GT(after_a, after_header);
  // Asking for a known (service, key) again returns its id and appends nothing.
  EXPECT_EQ(enc.record("KVN1", "A", &out), 0) << "the same record again";
  EXPECT_EQ(out.size(), after_a) << "declared once";
  EXPECT_EQ(enc.record("KVN2", "A", &out), 1) << "another service, another record";
  // Names are refused when empty or longer than 255 bytes, since a record entry stores each name's
  // length in one byte. 255 bytes is accepted as record 2.
  EXPECT_EQ(enc.record("KVN1", "", &out), -1);
  EXPECT_EQ(enc.record("KVN1", std::string(256, 'k'), &out), -1);
  EXPECT_EQ(enc.record(std::string(256, 's'), "A", &out), -1);
  EXPECT_EQ(enc.record("KVN1", std::string(255, 'k'), &out), 2) << "255 bytes fit";
  // Refused messages must leave out untouched, which the size check below confirms.
  const size_t before = out.size();
  // Only ids 0 to 2 have been handed out, so record 3 does not exist.
  EXPECT_FALSE(enc.message(3, 1, make("A", {}), &out)) << "no record 3";
  RT_Message unencodable = make("A", {});
  // A 70000-byte key makes the message one the encoder refuses.
  unencodable.set_key(std::string(70000, 'x').c_str());
  EXPECT_FALSE(enc.message(0, 1, unencodable, &out));
  EXPECT_EQ(out.size(), before) << "nothing written for a refused message";
  EXPECT_TRUE(enc.message(0, 1, make("A", {{FIDS::BID_1, "1"}}), &out));
  enc.finish(&out);
  // Three distinct (service, key) pairs were declared; the repeated KVN1 A is not counted, and
  // only the one accepted message is.
  EXPECT_EQ(enc.records(), 3u);
  EXPECT_EQ(enc.messages(), 1u);
  Capture cap;
  std::string error;
  ASSERT_TRUE(decode_capture(out.data(), out.size(), &cap, &error)) << error;
  EXPECT_EQ(cap.records.size(), 3u);
  EXPECT_EQ(cap.records[2].key.size(), 255u);
}

// A cut or a changed byte anywhere is refused; the decoder reads only the
// bytes it is given (run under AddressSanitizer, each prefix is a copy of
// its own size).
TEST(CaptureFormat, EveryPrefixAndEveryChangedByteIsRefused) {
  // Prefix lengths run from 0 up to one short of the whole, so the empty input is covered. Each
  // prefix is its own vector of exactly n bytes, so a read past its end is caught.
  const std::string good = encode(sample_items());
  for (size_t n = 0; n < good.size(); ++n) {
    const std::vector<unsigned char> cut(good.begin(), good.begin() + static_cast<long>(n));
    Capture cap;
    std::string error;
    EXPECT_FALSE(decode_capture(cut.data(), cut.size(), &cap, &error)) << "prefix " << n;
    EXPECT_FALSE(error.empty()) << "prefix " << n;
  }
  for (size_t i = 0; i < good.size(); ++i) {
    std::vector<unsigned char> bad(good.begin(), good.end());
    // Flipping one bit of a preamble byte breaks the magic or the version. Flipping any byte of an
    // entry, including its kind, length or checksum, breaks that entry's CRC match or a check
    // after it.
    bad[i] ^= 0x20;
    Capture cap;
    std::string error;
    EXPECT_FALSE(decode_capture(bad.data(), bad.size(), &cap, &error)) << "byte " << i;
    EXPECT_FALSE(error.empty()) << "byte " << i;
  }
}

// ---- Crafted inputs: right checksums, wrong content ------------------------------

void u8(std::string* s, unsigned v) {
  // Writes only the low 8 bits. u16, u32 and u64 below write big-endian, most significant byte
  // first; u16(s, 0x0102) appends 01 02.
  s->push_back(static_cast<char>(v));
}
void u16(std::string* s, unsigned v) {
  u8(s, v >> 8);
  u8(s, v);
}
void u32(std::string* s, uint32_t v) {
  // Shifts by 24, 16, 8 and 0 in turn.
  for (int i = 3; i >= 0; --i) u8(s, (v >> (8 * i)) & 0xFF);
}
void u64(std::string* s, uint64_t v) {
  u32(s, static_cast<uint32_t>(v >> 32));
  u32(s, static_cast<uint32_t>(v));
}

// One entry as the format describes it, checksum computed here with zlib.
std::string entry(char kind, const std::string& payload) {
  std::string e(1, kind);
  u32(&e, static_cast<uint32_t>(payload.size()));
  e += payload;
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(e.data()), static_cast<uInt>(e.size()));
  u32(&e, static_cast<uint32_t>(crc));
  return e;
}

// A 6-byte magic followed by a 2-byte version. The "another magic" case keeps the version bytes
// through substr(6).
std::string preamble(unsigned version = 1) {
  std::string s = "KVNCAP";
  u16(&s, version);
  return s;
}

// The payload is a start time of 0 (8 bytes), an origin length of 2 (2 bytes) and "me", 12 bytes
// in all. The wrong-size case gives 9.
std::string header_entry() {
  std::string p;
  u64(&p, 0);
  u16(&p, 2);
  p += "me";
  return entry('H', p);
}

// For ("KVN1", "A") the payload is 4 + 1 + 4 + 1 + 1 = 11 bytes. The crafted case takes substr(5,
// 11) to skip the kind and length bytes, then adds "x" to make a 12-byte payload.
std::string record_entry(uint32_t id, const std::string& service, const std::string& key) {
  std::string p;
  u32(&p, id);
  u8(&p, static_cast<unsigned>(service.size()));
  p += service;
  u8(&p, static_cast<unsigned>(key.size()));
  p += key;
  return entry('R', p);
}

// A record id (4 bytes) and a time (8 bytes) come before the body. An empty body leaves 12 bytes,
// while the "cut in its header" case supplies only 3.
std::string message_entry(uint32_t record, const std::string& body) {
  std::string p;
  u32(&p, record);
  u64(&p, 1700000000000000ull);
  p += body;
  return entry('M', p);
}

// A 4-byte record count plus an 8-byte message count makes 12 bytes; the wrong-size case gives 11.
std::string end_entry(uint32_t records, uint64_t messages) {
  std::string p;
  u32(&p, records);
  u64(&p, messages);
  return entry('E', p);
}

// The buffer is sized from m.size() and then filled by serialize.
std::string body_of(const RT_Message& m) {
  std::string b(m.size(), '\0');
  unsigned n = 0;
  EXPECT_EQ(m.serialize(&b[0], &n), RT_NO_ERROR);
  return b;
}

// The case "a length past any entry" claims a 0x7FFFFFFF payload length. "kind and length cut
// short" supplies 3 of the 5 bytes that open an entry.
TEST(CaptureFormat, RefusesCraftedInputsWithTheirReason) {
  const std::string body = body_of(make("A", {{FIDS::BID_1, "1.00"}}, true, true));
  const std::string rec0 = record_entry(0, "KVN1", "A");
  struct Case {
    const char* what;
    std::string bytes;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"whole", preamble() + header_entry() + rec0 + message_entry(0, body) + end_entry(1, 1), ""},
      {"empty input", "", "not a capture"},
      {"another magic", "KVNCAX" + preamble().substr(6) + header_entry() + end_entry(0, 0),
       "not a capture"},
      {"a newer version", preamble(2) + header_entry() + end_entry(0, 0), "capture version 2"},
      {"version cut short", "KVNCAP\x01", "cut short in the version"},
      {"preamble alone", preamble(), "no header entry"},
      {"a record first", preamble() + rec0 + header_entry() + end_entry(1, 0),
       "header entry must come first"},
      {"two headers", preamble() + header_entry() + header_entry() + end_entry(0, 0),
       "a second header entry"},
      {"header of the wrong size", preamble() + entry('H', std::string(9, '\0')) + end_entry(0, 0),
       "wrong size"},
      {"an unknown kind", preamble() + header_entry() + entry('X', "") + end_entry(0, 0),
       "unknown kind"},
      {"a length past any entry", preamble() + header_entry() + "M\x7f\xff\xff\xff",
       "more than an entry holds"},
      {"kind and length cut short", preamble() + header_entry() + "M\x00\x00", "kind and length"},
      {"record out of order",
       preamble() + header_entry() + record_entry(1, "KVN1", "A") + end_entry(1, 0),
       "out of order"},
      {"record declared twice",
       preamble() + header_entry() + rec0 + record_entry(1, "KVN1", "A") + end_entry(2, 0),
       "declared twice"},
      {"record with an empty key",
       preamble() + header_entry() + record_entry(0, "KVN1", "") + end_entry(1, 0), "empty key"},
      {"record longer than its names",
       preamble() + header_entry() + entry('R', record_entry(0, "KVN1", "A").substr(5, 11) + "x") +
           end_entry(1, 0),
       "wrong size"},
      {"message of an undeclared record",
       preamble() + header_entry() + rec0 + message_entry(1, body) + end_entry(1, 1),
       "not declared"},
      {"message without a body",
       preamble() + header_entry() + rec0 + message_entry(0, "") + end_entry(1, 1),
       "does not decode"},
      {"message body that does not decode",
       preamble() + header_entry() + rec0 + message_entry(0, body.substr(0, body.size() - 2)) +
           end_entry(1, 1),
       "does not decode"},
      {"message cut in its header",
       preamble() + header_entry() + rec0 + entry('M', std::string(3, '\0')) + end_entry(1, 1),
       "wrong size"},
      {"no end entry", preamble() + header_entry() + rec0 + message_entry(0, body), "no end entry"},
      {"end with other counts",
       preamble() + header_entry() + rec0 + message_entry(0, body) + end_entry(1, 2),
       "the end states 1 records and 2 messages"},
      {"end of the wrong size", preamble() + header_entry() + entry('E', std::string(11, '\0')),
       "wrong size"},
      {"bytes after the end", preamble() + header_entry() + end_entry(0, 0) + "x",
       "after the end entry"},
  };
  // Each case's bytes are decoded on their own into a fresh Capture and error string.
  for (const Case& c : cases) {
    Capture cap;
    std::string error;
    const bool ok = decode_capture(c.bytes.data(), c.bytes.size(), &cap, &error);
    // An empty reason marks the one whole capture, which must decode to its single message. Every
    // other case must fail with its reason somewhere in the error text.
    if (*c.reason == '\0') {
      EXPECT_TRUE(ok) << c.what << ": " << error;
      EXPECT_EQ(cap.messages.size(), 1u) << c.what;
      continue;
    }
    EXPECT_FALSE(ok) << c.what;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.what << ": " << error;
  }
}

}  // namespace
