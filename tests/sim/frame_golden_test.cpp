// Golden bytes of the stream framing, written out by hand: block headers
// (11-bit length, compression bit, high bits ignored), the 24-bit message
// lengths, whole 'C', 'Q' and 'V' frames as the writer makes them (the 'V'
// version word outside the stated length), the 2047-byte cut, and the
// simulator reading hand-made frames and writing its first frame. The codec
// on both ends is the library's; these vectors keep a mistake shared by
// both ends from passing unseen.
#include "sim_fixture.h"

#include <tavo/private/StreamCodec>
#include <tavo/private/rt_msg_types>

#include <zlib.h>

#include <cstring>
#include <string>

namespace kvn_test {
namespace {

using namespace KVN;
using namespace KVN::kvnfeed;

std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(static_cast<char>(b));
  return s;
}

std::string cut(StreamWriter& w) {
  EXPECT_EQ(w.cut_blocks(), 0);
  const std::string out(reinterpret_cast<const char*>(w.output().data()), w.output().size());
  w.output().clear();
  return out;
}

TEST(FrameGolden, BlockHeaders) {
  struct Case {
    unsigned char b0, b1;
    unsigned length;
    bool compressed;
  } cases[] = {
      {0x08, 0x05, 5, true},     {0x00, 0x05, 5, false},   {0xF0, 0x05, 5, false},
      {0x07, 0xFF, 2047, false}, {0x0F, 0xFF, 2047, true}, {0xF8, 0x00, 0, true},
  };
  for (const Case& c : cases) {
    const unsigned char p[2] = {c.b0, c.b1};
    const BlockHeader h = get_block_header(p);
    EXPECT_EQ(h.length, c.length) << int(c.b0) << " " << int(c.b1);
    EXPECT_EQ(h.compressed, c.compressed) << int(c.b0) << " " << int(c.b1);
  }
  unsigned char p[2];
  put_block_header(p, 2047, true);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(p), 2), bytes({0x0F, 0xFF}));
  put_block_header(p, 5, false);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(p), 2), bytes({0x00, 0x05}));
}

TEST(FrameGolden, MessageHeaders) {
  const unsigned char in[4] = {'R', 0x01, 0x02, 0x03};
  const MessageHeader h = get_message_header(in);
  EXPECT_EQ(h.type, 'R');
  EXPECT_EQ(h.length, 0x010203u);
  unsigned char out[4];
  put_message_header(out, 'C', 0xABCDEF);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 4), bytes({'C', 0xAB, 0xCD, 0xEF}));
}

TEST(FrameGolden, KeepaliveControlFrame) {
  RT_Message ka;
  ka.set_key("KA_REQ");
  ka.set_permissions("u:h");
  StreamWriter w;
  ASSERT_EQ(w.append_message(RT_CTRL_MSG, ka), 0);
  const std::string expected = bytes({0x00, 0x1A,              // block: 26 bytes, uncompressed
                                      'C',  0x00, 0x00, 0x16,  // 'C', body of 22 bytes
                                      0x00, 0x00, 0x00, 0x00,  // tag 0
                                      0x08, 0x66,              // permissions set; format byte
                                      0x00, 0x06, 'K',  'A',  '_', 'R', 'E', 'Q',  // key
                                      0x00, 0x03, 'u',  ':',  'h',                 // permissions
                                      0x00, 0x01, 0x00});  // data length 1, no fields
  EXPECT_EQ(cut(w), expected);
}

TEST(FrameGolden, StandardRequestFrame) {
  RT_RequestRep req = watch(-1, "SVC", "IBM");
  req.symbol_type = RT_Request::SYMBOL_TYPE_NATIVE;
  StreamWriter w;
  ASSERT_EQ(w.append_request(req), 0);
  const std::string expected = bytes({0x00, 0x18,              // block: 24 bytes
                                      'Q',  0x00, 0x00, 0x14,  // 'Q', body of 20 bytes
                                      0xFF, 0xFF, 0xFF, 0xFF,  // tag -1
                                      0x01, 0x01,              // watch, native
                                      0x00, 0x03, 'S',  'V',  'C',  0x00, 0x03, 'I',
                                      'B',  'M',  0x00, 0x00, 0x00, 0x00});  // no options, no token
  EXPECT_EQ(cut(w), expected);
}

const std::string kExtendedFrame = bytes({
    'V',  0x00, 0x00, 0x1C,  // 'V', body of 28 bytes: the version word is not counted
    0x00, 0x00, 0x00, 0x01,  // version word 1
    0x00, 0x00, 0x00, 0x02,  // two tags
    0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x09, 0x01, 0x00,  // watch, unknown symbol type
    0x00, 0x01, 'S',                                             // service
    0x00, 0x00, 0x00, 0x03, 'A',  ',',  'B',                     // key list, 32-bit length
    0x00, 0x00, 0x00, 0x00,                                      // no options, no token
});

TEST(FrameGolden, ExtendedRequestFrame) {
  RT_RequestRep req = watch(-1, "S", "A,B");
  req.tags = {7, 9};
  StreamWriter w;
  ASSERT_EQ(w.append_request(req), 0);
  EXPECT_EQ(cut(w), bytes({0x00, 0x24}) + kExtendedFrame);
}

TEST(FrameGolden, CutAt2047) {
  StreamWriter w;
  const std::string body(4996, 'z');
  ASSERT_EQ(w.append_raw('R', body.data(), body.size()), 0);  // 5000 bytes in all
  const std::string out = cut(w);
  ASSERT_EQ(out.size(), 5006u);
  EXPECT_EQ(out.substr(0, 6), bytes({0x07, 0xFF, 'R', 0x00, 0x13, 0x84}));
  EXPECT_EQ(out.substr(2049, 2), bytes({0x07, 0xFF}));
  EXPECT_EQ(out.substr(4098, 2), bytes({0x03, 0x8A}));  // 906
}

// A payload deflated here with zlib alone reads back through the reader as
// a compressed block; the same bytes under a clear bit are taken as they
// are.
TEST(FrameGolden, ReaderTakesEachBlockByItsBit) {
  z_stream zs = z_stream();
  ASSERT_EQ(deflateInit(&zs, Z_DEFAULT_COMPRESSION), Z_OK);
  const std::string plain = bytes({'C', 0, 0, 0});  // an empty 'C' message
  unsigned char out[64];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  zs.avail_in = static_cast<uInt>(plain.size());
  zs.next_out = out;
  zs.avail_out = sizeof out;
  ASSERT_EQ(deflate(&zs, Z_SYNC_FLUSH), Z_OK);
  const unsigned n = static_cast<unsigned>(sizeof out - zs.avail_out);
  deflateEnd(&zs);
  std::string stream = bytes({0x08, static_cast<int>(n)}) +
                       std::string(reinterpret_cast<char*>(out), n) +
                       bytes({0xF0, 0x04, 'Q', 0x00, 0x00, 0x00});
  StreamReader r;
  r.begin_stream();
  ASSERT_EQ(r.feed(stream.data(), stream.size()), 0);
  StreamMessage m;
  ASSERT_EQ(r.front_message(&m), 1);
  EXPECT_EQ(m.type, 'C');
  EXPECT_EQ(m.length, 0u);
  r.pop_message();
  ASSERT_EQ(r.front_message(&m), 1);
  EXPECT_EQ(m.type, 'Q');
}

class FrameGoldenSim : public SimTest {
 protected:
  void SetUp() override { start(quiet_config()); }
};

// Hand-made frames to the simulator: a 'V' frame with version word 7 (the
// simulator takes the layout of version 1 whatever the word says), and a
// 'Q' frame whose message header is split across two blocks and two writes.
TEST_F(FrameGoldenSim, ReadsHandMadeFrames) {
  // Tags 7 and 9 for KVN2's records IBM and MSFT.
  const std::string body =
      bytes({0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x09,
             0x01, 0x00, 0x00, 0x04, 'K',  'V',  'N',  '2',  0x00, 0x00, 0x00, 0x08,
             'I',  'B',  'M',  ',',  'M',  'S',  'F',  'T',  0x00, 0x00, 0x00, 0x00});
  const std::string frame =
      bytes({'V', 0x00, 0x00, static_cast<int>(body.size()), 0x00, 0x00, 0x00, 0x07}) + body;
  ASSERT_EQ(client.send_raw(bytes({0x00, static_cast<int>(frame.size())}) + frame), 0);
  SimMsg a = next(), b = next();
  EXPECT_EQ(a.msg.get_tag(), 7);
  EXPECT_EQ(key_of(a.msg), "IBM");
  EXPECT_EQ(b.msg.get_tag(), 9);
  EXPECT_EQ(key_of(b.msg), "MSFT");
  const int i = sim->wait_event(
      [](const SimEvent& e) { return e.kind == SimEvent::REQUEST && e.frame == 'V'; }, 1000);
  ASSERT_GE(i, 0);
  EXPECT_EQ(sim->events()[static_cast<size_t>(i)].ext_version, 7u);

  // 'Q' for tag 5, KVN2 / IBM, header split after two bytes.
  const std::string q =
      bytes({'Q', 0x00, 0x00, 0x15, 0x00, 0x00, 0x00, 0x05, 0x01, 0x00, 0x00, 0x04, 'K',
             'V', 'N',  '2',  0x00, 0x03, 'I',  'B',  'M',  0x00, 0x00, 0x00, 0x00});
  ASSERT_EQ(client.send_raw(bytes({0x00, 0x02}) + q.substr(0, 2)), 0);
  SimMsg m;
  EXPECT_EQ(client.next(&m, 100), 0);
  ASSERT_EQ(client.send_raw(bytes({0x00, static_cast<int>(q.size() - 2)}) + q.substr(2)), 0);
  m = next();
  EXPECT_EQ(m.msg.get_tag(), 5);
  EXPECT_EQ(key_of(m.msg), "IBM");
}

// The first bytes an uncompressed simulator writes: one block holding the
// init message, 'R' with the 24-bit body length, tag 0, the permissions flag,
// the format byte, then the key: the public value in hexadecimal.
TEST(FrameGoldenSimWire, FirstFrameOfAnUncompressedSimulator) {
  FeedConfig cfg = quiet_config();
  cfg.compress = false;
  FeedSimulator sim(cfg);
  ASSERT_EQ(sim.start(), 0);
  SimClient client;
  ASSERT_EQ(client.connect(sim.port()), 0);
  SimMsg init;
  ASSERT_EQ(client.next(&init, 5000), 1);
  const std::string& raw = client.raw();
  ASSERT_GE(raw.size(), 16u);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(raw.data());
  const unsigned block = (unsigned(p[0]) << 8) | p[1];
  EXPECT_EQ(block & 0xF800u, 0u);
  EXPECT_EQ(block, raw.size() - 2);
  EXPECT_EQ(p[2], 'R');
  EXPECT_EQ((unsigned(p[3]) << 16) | (unsigned(p[4]) << 8) | p[5], block - 4);
  EXPECT_EQ(std::string(raw, 6, 4), bytes({0, 0, 0, 0}));
  EXPECT_EQ(p[10], 0x08);
  EXPECT_EQ(p[11], 0x66);
  const std::string key = init.msg.get_key();
  EXPECT_EQ((unsigned(p[12]) << 8) | p[13], key.size());
  EXPECT_EQ(raw.substr(14, key.size()), key);
}

}  // namespace
}  // namespace kvn_test
