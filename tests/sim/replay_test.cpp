// Recorded streams: what a recording holds, and the simulator replaying one
// after the handshake and a number of answered requests, then holding the
// connection with uncompressed blocks.
#include "sim_fixture.h"

#include <replay.h>

#include <tavo/private/rt_msg_types>

#include <map>

namespace kvn_test {
namespace {

using namespace KVN;
using namespace KVN::kvnfeed;

TEST(Recording, CompressedBlocksOfUpdateMessages) {
  RecordingSpec spec;
  spec.instruments = 5;
  spec.messages = 2000;
  const std::string rec = make_recording(spec);
  // rest starts at 1, so reading 0 afterwards shows that walk_blocks set it, and that no bytes are
  // left over after the last whole block.
  size_t rest = 1;
  const std::vector<BlockHeader> blocks = walk_blocks(rec, &rest);
  EXPECT_EQ(rest, 0u);
  ASSERT_GT(blocks.size(), 1u);
  for (const BlockHeader& b : blocks) {
    EXPECT_TRUE(b.compressed);
    // Every block of a recording is compressed, with a length of at most 2047.
    EXPECT_LE(b.length, 2047u);
  }
  EXPECT_EQ(static_cast<unsigned char>(rec[2]), 0x78);  // its own zlib stream

  StreamReader reader;
  reader.begin_stream();
  ASSERT_EQ(reader.feed(rec.data(), rec.size()), 0);
  std::map<int, int> seq;
  size_t n = 0;
  StreamMessage sm;
  while (reader.front_message(&sm) == 1) {
    RT_Message m;
    ASSERT_EQ(m.deserialize(sm.body, static_cast<unsigned>(sm.length)), RT_NO_ERROR);
    EXPECT_EQ(sm.type, RT_RESP_MSG);
    // Tags cycle 1 to 5. Each tag's SEQUENCE field counts 1, 2, 3… on its own, kept in seq.
    EXPECT_EQ(m.get_tag(), static_cast<int>(n % 5) + 1);
    EXPECT_EQ(field(m, FIDS::SEQUENCE), std::to_string(++seq[m.get_tag()]));
    EXPECT_FALSE(m.is_response());
    reader.pop_message();
    ++n;
  }
  EXPECT_EQ(n, 2000u);
  EXPECT_TRUE(reader.message_stream().empty());  // ends on a message boundary

  // With no instruments, the recording is empty.
  spec.instruments = 0;
  EXPECT_EQ(make_recording(spec), "");
}

TEST(Replay, AfterRequestsThenHold) {
  RecordingSpec spec;
  spec.instruments = 3;
  spec.messages = 500;
  FeedConfig cfg = quiet_config();
  cfg.replay = std::make_shared<std::string>(make_recording(spec));
  // The replay starts only after two requests have been answered. replay_hold keeps the connection
  // open afterwards.
  cfg.replay_after_requests = 2;
  cfg.replay_hold = true;
  FeedSimulator sim(cfg);
  SimClient client;
  ASSERT_NO_FATAL_FAILURE(start_logged_in(sim, client));
  ASSERT_EQ(client.send_request(watch(1, "KVN1", "SIM0000")), 0);
  SimMsg m;
  ASSERT_EQ(client.next_data(&m, 5000), 1);
  EXPECT_TRUE(m.msg.is_complete());
  ASSERT_EQ(client.send_request(watch(2, "KVN1", "SIM0001")), 0);
  ASSERT_EQ(client.next_data(&m, 5000), 1);
  EXPECT_TRUE(m.msg.is_complete());
  for (int i = 0; i < 500; ++i) {
    ASSERT_EQ(client.next_data(&m, 5000), 1) << i;
    // Replayed tags cycle 1 to 3, whatever tags the two watches used.
    ASSERT_EQ(m.msg.get_tag(), i % 3 + 1);
    ASSERT_FALSE(m.msg.is_response());
  }
  ASSERT_TRUE(sim.wait_for([](const SimStats& s) { return s.replays_done == 1; }, 5000));
  // Held open, the connection carries on in uncompressed blocks.
  RT_Message ka;
  ka.set_key("KA_REQ");
  ka.set_permissions("after");
  // A keepalive sent after the replay is echoed back with its permissions, which shows the
  // connection is still served.
  ASSERT_EQ(client.send_control(ka), 0);
  ASSERT_EQ(client.next(&m, 5000), 1);
  EXPECT_STREQ(m.msg.get_key(), "KA_RESP");
  EXPECT_STREQ(m.msg.get_permissions(), "after");
  const std::vector<BlockHeader> blocks = walk_blocks(client.raw());
  EXPECT_FALSE(blocks.front().compressed);
  EXPECT_FALSE(blocks.back().compressed);
  size_t compressed = 0;
  // Each compressed block adds 1. The count must equal the number of blocks in the recording, so
  // only the recording was sent compressed.
  for (const BlockHeader& b : blocks) compressed += b.compressed;
  EXPECT_EQ(compressed, walk_blocks(*cfg.replay).size());
}

}  // namespace
}  // namespace kvn_test
