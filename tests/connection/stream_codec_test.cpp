// The block and message framing of the feed stream, from bytes: golden frame
// bytes, reassembly across blocks and reads, the compressing writer against
// the reader, and the untrusted-input paths (inflate failures, a
// decompression bomb, truncated and oversized input).
#include "conn_util.h"

#include <tavo/detail/RT_Message>
#include <tavo/detail/rt_errno>
#include <tavo/private/RT_Request>
#include <tavo/private/StreamCodec>

#include <zlib.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

using namespace KVN;
using kvn_conn_test::bytes;

namespace {

std::string out_of(const DynBuffer& b) {
  return std::string(b.begin(), b.end());
}

// Every complete message the reader holds, as (type, body) pairs.
std::vector<std::pair<char, std::string>> take_all(StreamReader& r) {
  std::vector<std::pair<char, std::string>> out;
  StreamMessage m;
  while (r.front_message(&m) == 1) {
    out.emplace_back(static_cast<char>(m.type),
                     std::string(reinterpret_cast<const char*>(m.body), m.length));
    r.pop_message();
  }
  return out;
}

// The payload lengths and compression bits of a block sequence; fails the
// test on a sequence that does not end on a block boundary.
std::vector<std::pair<unsigned, bool>> blocks_of(const std::string& s) {
  std::vector<std::pair<unsigned, bool>> out;
  size_t pos = 0;
  while (pos < s.size()) {
    EXPECT_LE(pos + 2, s.size());
    const BlockHeader h = get_block_header(reinterpret_cast<const unsigned char*>(s.data() + pos));
    out.emplace_back(h.length, h.compressed);
    pos += 2 + h.length;
  }
  EXPECT_EQ(pos, s.size());
  return out;
}

// A zlib stream of data, synchronously flushed, cut into compressed blocks.
std::string compressed_blocks(const std::string& data) {
  StreamWriter w;
  w.set_compression(true);
  w.pending_messages().append(data.data(), data.size());
  EXPECT_EQ(w.cut_blocks(), 0);
  return out_of(w.output());
}

RT_Message sample_message(int tag, int i) {
  RT_Message m;
  m.set_tag(tag);
  m.set_key(("KEY." + std::to_string(i)).c_str());
  m.append(22, std::to_string(100 + i % 7).c_str());
  m.append(25, std::to_string(i * 3).c_str());
  m.append(6, "12.5");
  return m;
}

}  // namespace

TEST(StreamFrame, BlockHeaders) {
  struct Case {
    std::string header;
    unsigned length;
    bool compressed;
  } cases[] = {
      {bytes({0x08, 0x05}), 5, true},     {bytes({0x00, 0x05}), 5, false},
      {bytes({0xF0, 0x05}), 5, false},  // bits 12-15 are ignored
      {bytes({0x07, 0xFF}), 2047, false}, {bytes({0x0F, 0xFF}), 2047, true},
      {bytes({0xF8, 0x00}), 0, true},
  };
  for (const Case& c : cases) {
    const BlockHeader h = get_block_header(reinterpret_cast<const unsigned char*>(c.header.data()));
    EXPECT_EQ(h.length, c.length);
    EXPECT_EQ(h.compressed, c.compressed);
  }
  unsigned char out[2];
  put_block_header(out, 2047, true);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 2), bytes({0x0F, 0xFF}));
  put_block_header(out, 5, false);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 2), bytes({0x00, 0x05}));

  // A 0xF0 0x05 block reads as an uncompressed 5-byte payload.
  StreamReader r;
  r.begin_stream();
  ASSERT_EQ(r.feed(bytes({0xF0, 0x05, 'C', 0, 0, 1, 'x'}).data(), 7), 0);
  EXPECT_EQ(take_all(r), (std::vector<std::pair<char, std::string>>{{'C', "x"}}));
}

TEST(StreamFrame, GoldenMessageFrames) {
  StreamWriter w;
  ASSERT_EQ(w.append_raw('R', "abc", 3), 0);
  ASSERT_EQ(w.cut_blocks(), 0);
  EXPECT_EQ(out_of(w.output()), bytes({0x00, 0x07, 'R', 0x00, 0x00, 0x03, 'a', 'b', 'c'}));

  // A body length that uses all three bytes.
  w.reset();
  const std::string body(0x010203, 'z');
  ASSERT_EQ(w.append_raw('C', body.data(), body.size()), 0);
  EXPECT_EQ(out_of(w.pending_messages()).substr(0, 4), bytes({'C', 0x01, 0x02, 0x03}));
  EXPECT_EQ(w.append_raw('C', nullptr, RT_MAX_MSG_BODY + 1), RT_E_INVAL);

  // The message body is the message's own encoding.
  w.reset();
  RT_Message m;
  m.set_tag(0);
  m.set_key("KA_REQ");
  m.set_permissions("u:h");
  ASSERT_EQ(w.append_message(RT_CTRL_MSG, m), 0);
  std::string enc(m.size(), '\0');
  unsigned n = 0;
  ASSERT_EQ(m.serialize(&enc[0], &n), RT_NO_ERROR);
  EXPECT_EQ(out_of(w.pending_messages()), bytes({'C', 0, 0, static_cast<int>(enc.size())}) + enc);
}

TEST(StreamFrame, GoldenRequestFrames) {
  RT_RequestRep q;
  q.tag = 7;
  q.type = RT_Request::REQUEST_TYPE_WATCH;
  q.service = "S";
  q.key = "K";
  StreamWriter w;
  ASSERT_EQ(w.append_request(q), 0);
  EXPECT_EQ(out_of(w.pending_messages()),
            bytes({'Q', 0, 0, 16, 0, 0, 0, 7, 1, 0, 0, 1, 'S', 0, 1, 'K', 0, 0, 0, 0}));

  // Extended: 'V', the length of the body alone, the word 1, then the body.
  RT_RequestRep v;
  v.tags = {3, 4};
  v.type = RT_Request::REQUEST_TYPE_WATCH;
  v.service = "S";
  v.key = "A,B";
  w.reset();
  ASSERT_EQ(w.append_request(v), 0);
  EXPECT_EQ(out_of(w.pending_messages()),
            bytes({'V', 0, 0,   28, 0, 0, 0, 1,                          // header, version word
                   0,   0, 0,   2,  0, 0, 0, 3,   0,   0,   0, 4, 1, 0,  // tags, type, symbol type
                   0,   1, 'S', 0,  0, 0, 3, 'A', ',', 'B', 0, 0, 0, 0}));

  // A server's reader takes the version word apart from the body.
  StreamReader r(request_stream_limits());
  r.begin_stream();
  ASSERT_EQ(w.cut_blocks(), 0);
  ASSERT_EQ(r.feed(w.output().data(), w.output().size()), 0);
  StreamMessage m;
  ASSERT_EQ(r.front_message(&m), 1);
  EXPECT_EQ(m.type, RT_REQ_EXT_MSG);
  EXPECT_EQ(m.ext_version, 1u);
  ASSERT_EQ(m.length, 28u);
  RT_RequestRep back;
  ASSERT_EQ(back.deserialize_ext(m.body, 28, m.ext_version), 0);
  EXPECT_EQ(back.tags, v.tags);
  EXPECT_EQ(back.key, "A,B");
  r.pop_message();
  EXPECT_TRUE(r.message_stream().empty());

  // A server sends no requests: on its stream, read by the library, 'V' is
  // an unknown kind framed by its header alone, and the message behind it
  // keeps its place.
  StreamReader client(client_stream_limits());
  client.begin_stream();
  const std::string from_server = std::string("V\0\0\2ab", 6) + std::string("R\0\0\1z", 5);
  StreamWriter sw;
  sw.pending_messages().append(from_server.data(), from_server.size());
  ASSERT_EQ(sw.cut_blocks(), 0);
  ASSERT_EQ(client.feed(sw.output().data(), sw.output().size()), 0);
  EXPECT_EQ(take_all(client), (std::vector<std::pair<char, std::string>>{{'V', "ab"}, {'R', "z"}}));

  // An extended request without tags cannot be encoded: nothing is appended.
  RT_RequestRep bad = v;
  bad.tags.clear();
  w.reset();
  EXPECT_NE(w.append_request(bad), 0);
  EXPECT_TRUE(w.pending_messages().empty());
}

TEST(StreamFrame, UncompressedBlocksAreCutAt2047) {
  StreamWriter w;
  const std::string body(4996, 'q');  // with its header: 5000 bytes
  ASSERT_EQ(w.append_raw('R', body.data(), body.size()), 0);
  ASSERT_EQ(w.pending_messages().size(), 5000u);
  ASSERT_EQ(w.cut_blocks(), 0);
  EXPECT_TRUE(w.pending_messages().empty());
  EXPECT_EQ(blocks_of(out_of(w.output())),
            (std::vector<std::pair<unsigned, bool>>{{2047, false}, {2047, false}, {906, false}}));

  // 2047 fits one block, 2048 needs two.
  for (size_t total : {size_t(2047), size_t(2048)}) {
    StreamWriter w2;
    w2.pending_messages().append(std::string(total, 'x').data(), total);
    w2.cut_blocks();
    EXPECT_EQ(blocks_of(out_of(w2.output())).size(), total == 2047 ? 1u : 2u);
  }
}

TEST(StreamReader, ReassemblesAcrossBlocksAndReads) {
  // Three messages whose frames cross block boundaries at every position:
  // the header of the second one is split between two blocks.
  StreamWriter w;
  w.append_raw('R', "first", 5);
  w.append_raw('C', "second", 6);
  w.append_raw('R', "", 0);
  const std::string stream = out_of(w.pending_messages());
  const std::vector<std::pair<char, std::string>> expect = {
      {'R', "first"}, {'C', "second"}, {'R', ""}};

  for (size_t cut = 1; cut < stream.size(); ++cut) {
    StreamWriter bw;
    bw.append_block(stream.data(), static_cast<unsigned>(cut), false);
    bw.append_block(stream.data() + cut, static_cast<unsigned>(stream.size() - cut), false);
    const std::string raw = out_of(bw.output());
    // Fed one byte per read: the reader sees every partial block and header.
    StreamReader r;
    r.begin_stream();
    std::vector<std::pair<char, std::string>> got;
    for (char c : raw) {
      ASSERT_EQ(r.feed(&c, 1), 0);
      for (auto& m : take_all(r)) got.push_back(m);
    }
    EXPECT_EQ(got, expect) << "cut at " << cut;
    EXPECT_TRUE(r.empty());
  }
}

TEST(StreamReader, IncompleteInputWaits) {
  StreamReader r;
  r.begin_stream();
  // A block header promising 9 bytes with 3 present: nothing is unpacked.
  ASSERT_EQ(r.feed(bytes({0x00, 0x09, 'R', 0, 0}).data(), 5), 0);
  EXPECT_EQ(r.raw_input().size(), 5u);
  EXPECT_TRUE(r.message_stream().empty());
  // The rest of the block; the message inside it still lacks body bytes.
  ASSERT_EQ(r.feed(bytes({8, 'a', 'b', 'c', 'd', 'e'}).data(), 6), 0);
  EXPECT_TRUE(r.raw_input().empty());
  StreamMessage m;
  EXPECT_EQ(r.front_message(&m), 0);
  EXPECT_EQ(r.message_stream().size(), 9u);
  ASSERT_EQ(r.feed(bytes({0x00, 0x03, 'f', 'g', 'h'}).data(), 5), 0);
  ASSERT_EQ(r.front_message(&m), 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.body), m.length), "abcdefgh");
}

class CompressedRoundTrip : public ::testing::TestWithParam<StreamWriter::FlushMode> {};

TEST_P(CompressedRoundTrip, ManyBatches) {
  // Many realistic messages in batches, each batch cut with the compressing
  // writer and fed to the reader in random slices; every block is at most
  // 2047 bytes and compressed, and each batch is readable in full as soon as
  // its last block is in (nothing is held back in either zlib stream).
  std::mt19937 rng(7);
  StreamWriter w;
  w.set_compression(true, -1, GetParam());
  StreamReader r;
  ASSERT_EQ(r.begin_stream(), Z_OK);
  size_t total_raw = 0, total_plain = 0;
  int next = 0;
  for (int batch = 0; batch < 40; ++batch) {
    const int count = 1 + static_cast<int>(rng() % 400);
    std::vector<std::string> bodies;
    for (int i = 0; i < count; ++i, ++next) {
      const RT_Message m = sample_message(next % 50 + 1, next);
      ASSERT_EQ(w.append_message(RT_RESP_MSG, m), 0);
      std::string enc(m.size(), '\0');
      unsigned n = 0;
      m.serialize(&enc[0], &n);
      bodies.push_back(enc);
    }
    // An incompressible body now and then makes flushes overflow a block.
    if (batch % 5 == 4) {
      std::string noise(6000, '\0');
      for (char& c : noise) c = static_cast<char>(rng());
      w.append_raw(RT_RESP_MSG, noise.data(), noise.size());
      bodies.push_back(noise);
    }
    total_plain += w.pending_messages().size();
    ASSERT_EQ(w.cut_blocks(), 0);
    const std::string raw = out_of(w.output());
    w.output().clear();
    total_raw += raw.size();
    for (const auto& b : blocks_of(raw)) {
      EXPECT_LE(b.first, 2047u);
      EXPECT_TRUE(b.second);
    }
    std::vector<std::string> got;
    for (size_t pos = 0; pos < raw.size();) {
      const size_t n = std::min<size_t>(raw.size() - pos, 1 + rng() % 3000);
      ASSERT_EQ(r.feed(raw.data() + pos, n), 0);
      pos += n;
      for (auto& m : take_all(r)) got.push_back(m.second);
    }
    ASSERT_EQ(got, bodies) << "batch " << batch;
  }
  EXPECT_LT(total_raw * 2, total_plain);  // the messages do compress
}

INSTANTIATE_TEST_SUITE_P(StreamWriter, CompressedRoundTrip,
                         ::testing::Values(StreamWriter::FLUSH_PER_BLOCK,
                                           StreamWriter::FLUSH_PER_CUT));

TEST(StreamWriter, ResetStartsANewStream) {
  StreamWriter w;
  w.set_compression(true);
  w.append_raw('R', "one", 3);
  ASSERT_EQ(w.cut_blocks(), 0);
  const std::string first = out_of(w.output());
  w.reset();
  EXPECT_TRUE(w.empty());
  w.append_raw('R', "one", 3);
  ASSERT_EQ(w.cut_blocks(), 0);
  // A new connection's stream starts with its own zlib header again.
  EXPECT_EQ(out_of(w.output()), first);
  StreamReader r;
  r.begin_stream();
  ASSERT_EQ(r.feed(first.data(), first.size()), 0);
  EXPECT_EQ(take_all(r).size(), 1u);
}

// A burst (a large bulk request) grows the writer's buffers; once the
// socket took all of it they go back to a small block, and the stream goes
// on as before.
TEST(StreamWriter, BuffersShrinkOnceABurstIsWritten) {
  for (bool compressed : {false, true}) {
    SCOPED_TRACE(compressed ? "compressed" : "plain");
    StreamWriter w;
    w.set_compression(compressed);
    StreamReader r;
    r.begin_stream();
    // Bytes that do not compress, so the blocks are as large as the burst.
    std::mt19937 rng(7);
    std::string body(5000, '\0');
    for (int i = 0; i < 400; ++i) {
      for (char& c : body) c = static_cast<char>(rng());
      ASSERT_EQ(w.append_raw('R', body.data(), body.size()), 0);
    }
    const size_t burst = w.pending_messages().size();
    ASSERT_EQ(w.cut_blocks(), 0);
    EXPECT_LE(w.pending_messages().capacity(), size_t(64) << 10);
    const std::string written = out_of(w.output());
    ASSERT_GT(w.output().capacity(), size_t(64) << 10);
    // Part written: everything left stays.
    w.consume_output(written.size() / 2);
    EXPECT_EQ(out_of(w.output()), written.substr(written.size() / 2));
    w.consume_output(w.output().size());
    EXPECT_LE(w.output().capacity(), size_t(64) << 10);
    EXPECT_GT(burst, size_t(64) << 10);
    // The stream carries on: the reader gets all 401 messages in order.
    ASSERT_EQ(w.append_raw('R', "last", 4), 0);
    ASSERT_EQ(w.cut_blocks(), 0);
    const std::string all = written + out_of(w.output());
    std::vector<std::pair<char, std::string>> msgs;
    for (size_t at = 0; at < all.size(); at += 65536) {
      ASSERT_EQ(r.feed(all.data() + at, std::min<size_t>(65536, all.size() - at)), 0);
      for (auto& m : take_all(r)) msgs.push_back(std::move(m));
    }
    ASSERT_EQ(msgs.size(), 401u);
    EXPECT_EQ(msgs[399].second, body);
    EXPECT_EQ(msgs.back(), (std::pair<char, std::string>{'R', "last"}));
  }
}

TEST(StreamReader, MixedCompressedAndPlainBlocks) {
  StreamWriter w;
  w.append_raw('R', "plain-1", 7);
  w.cut_blocks();
  w.set_compression(true);
  w.append_raw('R', "packed-1", 8);
  w.cut_blocks();
  w.set_compression(false);
  w.append_raw('C', "plain-2", 7);
  w.cut_blocks();
  w.set_compression(true);
  w.append_raw('R', "packed-2", 8);
  w.cut_blocks();
  StreamReader r;
  r.begin_stream();
  ASSERT_EQ(r.feed(w.output().data(), w.output().size()), 0);
  EXPECT_EQ(take_all(r),
            (std::vector<std::pair<char, std::string>>{
                {'R', "plain-1"}, {'R', "packed-1"}, {'C', "plain-2"}, {'R', "packed-2"}}));
}

TEST(StreamReader, InflateFailuresAreKept) {
  kvn_conn_test::LogCapture log;
  struct Case {
    const char* what;
    std::string raw;
    bool begin;
    int expect;
  } cases[] = {
      {"not a zlib stream", bytes({0x08, 0x04, 0x12, 0x34, 0x56, 0x78}), true, Z_DATA_ERROR},
      {"no inflate stream begun", compressed_blocks("RXXX"), false, Z_STREAM_ERROR},
  };
  for (const Case& c : cases) {
    StreamReader r;
    if (c.begin) r.begin_stream();
    EXPECT_EQ(r.feed(c.raw.data(), c.raw.size()), c.expect) << c.what;
    // The error is kept: later input is not looked at.
    const std::string good = bytes({0x00, 0x04, 'R', 0, 0, 0});
    EXPECT_EQ(r.feed(good.data(), good.size()), c.expect) << c.what;
    StreamMessage m;
    EXPECT_EQ(r.front_message(&m), 0) << c.what;
    // A new connection starts clean.
    ASSERT_EQ(r.begin_stream(), Z_OK);
    EXPECT_EQ(r.feed(good.data(), good.size()), 0);
    EXPECT_EQ(r.front_message(&m), 1);
  }
  EXPECT_TRUE(log.has("inflate failed; e: -3, desc: incorrect header check"));

  // A stream that was ended: compressed blocks fail, and ending it again
  // reports an error.
  StreamReader r;
  ASSERT_EQ(r.begin_stream(), Z_OK);
  EXPECT_EQ(r.end_stream(), Z_OK);
  EXPECT_EQ(r.end_stream(), Z_STREAM_ERROR);
  const std::string raw = compressed_blocks(bytes({'R', 0, 0, 0}));
  EXPECT_EQ(r.feed(raw.data(), raw.size()), Z_STREAM_ERROR);
}

TEST(StreamReader, CorruptBlockInTheMiddle) {
  // A good stream with one payload byte flipped: the reader fails at that
  // block, keeps what came before, and never reads past its buffers.
  std::string plain;
  for (int i = 0; i < 3000; ++i) plain += bytes({'R', 0, 0, 2}) + "ab";
  const std::string raw = compressed_blocks(plain);
  for (size_t flip = 2; flip < raw.size(); flip += 97) {
    std::string bad = raw;
    bad[flip] = static_cast<char>(bad[flip] ^ 0x5A);
    StreamReader r;
    r.begin_stream();
    r.feed(bad.data(), bad.size());
    size_t n = take_all(r).size();
    EXPECT_LE(n, 3000u);
  }
}

TEST(StreamReader, DecompressionBombEndsInAnError) {
  kvn_conn_test::LogCapture log;
  // 64 MiB of zeros compress to a stream of blocks each of which inflates to
  // about 2 MiB: the first one over the limit is refused.
  StreamWriter w;
  w.set_compression(true, 9, StreamWriter::FLUSH_PER_CUT);
  const std::string zeros(size_t(64) << 20, '\0');
  w.pending_messages().append(zeros.data(), zeros.size());
  ASSERT_EQ(w.cut_blocks(), 0);
  ASSERT_LT(w.output().size(), zeros.size() / 500);

  StreamReader r;  // default limits: 1 MiB per block
  r.begin_stream();
  int rc = 0;
  size_t most_held = 0;
  for (size_t pos = 0; pos < w.output().size() && rc == 0; pos += 2049) {
    rc = r.feed(w.output().data() + pos, std::min<size_t>(2049, w.output().size() - pos));
    most_held = std::max(most_held, r.message_stream().size());
  }
  EXPECT_EQ(rc, RT_E_LIMIT);
  EXPECT_LE(most_held, r.limits().max_block_output + 1);
  EXPECT_TRUE(log.has("inflated block over 1048576 bytes"));

  // The total held is bounded too: blocks under the per-block limit that
  // never complete a message stop at max_buffered.
  StreamLimits small;
  small.max_body = 100000;
  small.max_block_output = 50000;
  small.max_buffered = 120000;
  StreamReader r2(small);
  r2.begin_stream();
  rc = 0;
  std::string header = bytes({'R', 0x01, 0x86, 0x9F});  // a 99999-byte body
  w.reset();
  w.append_block(header.data(), 4, false);
  ASSERT_EQ(r2.feed(w.output().data(), w.output().size()), 0);
  for (int i = 0; i < 200 && rc == 0; ++i) {
    const std::string filler(2000, 'f');
    w.reset();
    w.append_block(filler.data(), 2000, false);
    rc = r2.feed(w.output().data(), w.output().size());
    EXPECT_LE(r2.message_stream().size(), small.max_buffered);
    StreamMessage m;
    if (r2.front_message(&m) == 1) r2.pop_message();
  }
  EXPECT_EQ(rc, RT_E_LIMIT);
  // The 99999-byte message completed and was taken; what follows it is a
  // header of 'f' bytes, a body of 6710886 bytes, refused by max_body.
  StreamMessage m;
  EXPECT_EQ(r2.front_message(&m), RT_E_LIMIT);
}

TEST(StreamReader, OversizedInput) {
  StreamLimits small;
  small.max_body = 10;
  small.max_buffered = 64;
  StreamReader r(small);
  r.begin_stream();
  StreamMessage m;
  // A header stating 11 bytes is refused at once, before its body arrives.
  ASSERT_EQ(r.feed(bytes({0x00, 0x04, 'R', 0, 0, 11}).data(), 6), 0);
  EXPECT_EQ(r.front_message(&m), RT_E_LIMIT);

  // Exactly the limit is taken.
  StreamReader ok(small);
  ok.begin_stream();
  ASSERT_EQ(ok.feed((bytes({0x00, 14, 'R', 0, 0, 10}) + "0123456789").data(), 16), 0);
  ASSERT_EQ(ok.front_message(&m), 1);
  EXPECT_EQ(m.length, 10u);

  // Uncompressed blocks that would pass max_buffered.
  StreamReader full(small);
  full.begin_stream();
  const std::string block = bytes({0x00, 40}) + std::string(40, 'x');
  EXPECT_EQ(full.feed(block.data(), block.size()), 0);
  EXPECT_EQ(full.feed(block.data(), block.size()), RT_E_LIMIT);
  EXPECT_LE(full.message_stream().size(), 64u);

  // The client's limits are far above any message the encoding can hold.
  const StreamLimits c = client_stream_limits();
  EXPECT_GE(c.max_body, 400000u);
  EXPECT_GE(c.max_buffered, c.max_body + 4 + 2 * c.max_block_output);
}

TEST(StreamReader, EmptyCompressedBlockIsNothing) {
  StreamReader r;
  r.begin_stream();
  const std::string raw = compressed_blocks(bytes({'R', 0, 0, 1, 'Z'})) + bytes({0x08, 0x00});
  ASSERT_EQ(r.feed(raw.data(), raw.size()), 0);
  EXPECT_EQ(take_all(r), (std::vector<std::pair<char, std::string>>{{'R', "Z"}}));
}
