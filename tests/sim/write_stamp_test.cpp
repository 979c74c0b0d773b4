// The write stamp of a rated blast: each update carries, besides the time it
// was due, the time it was handed to the socket, filled in just before the
// write while the rest of the update was compressed ahead.
#include "sim_fixture.h"

#include <write_stamp.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace KVN;
using namespace KVN::kvnfeed;
using namespace kvn_test;

namespace {

// A simulator stamping its blasts with their schedule (and, when asked, the
// write time), and a client watching KVN2 IBM under each of tags; raw_before
// is where the blast's bytes will start in what the client read.
class WriteStamp : public ::testing::Test {
 protected:
  void start(bool write_stamp, const std::vector<int>& tags) {
    FeedConfig cfg = quiet_config();
    cfg.stamp_fid = SIM_DEFAULT_STAMP_FID;
    if (write_stamp) cfg.write_stamp_fid = SIM_DEFAULT_WRITE_STAMP_FID;
    sim.reset(new FeedSimulator(cfg));
    ASSERT_NO_FATAL_FAILURE(start_logged_in(*sim, client));
    SimMsg m;
    for (int tag : tags) {
      ASSERT_EQ(client.send_request(watch(tag, "KVN2", "IBM")), 0);
      ASSERT_EQ(client.next_data(&m, 5000), 1);
      EXPECT_TRUE(field(m.msg, SIM_DEFAULT_WRITE_STAMP_FID).empty());  // images are not stamped
    }
    raw_before = client.raw().size();
  }
  std::unique_ptr<FeedSimulator> sim;
  SimClient client;
  size_t raw_before = 0;
};

}  // namespace

// Two watches of one record on one connection: every update goes out once per
// tag, and each copy gets its own write stamp, in an uncompressed block of
// its own, no earlier than its due time and no later than its arrival.
TEST_F(WriteStamp, EveryCopyCarriesItsWriteTime) {
  ASSERT_NO_FATAL_FAILURE(start(true, {1, 2}));
  const int updates = 10;
  ASSERT_EQ(sim->blast(updates, 2000), 1);
  std::vector<int> per_tag(3, 0);
  long long last_written = 0;
  SimMsg m;
  for (int i = 0; i < 2 * updates; ++i) {
    ASSERT_EQ(client.next_data(&m, 5000), 1);
    const long long received = stamp_clock_ns();
    ++per_tag.at(m.msg.get_tag());
    EXPECT_STREQ(m.msg.get_key(), "IBM");
    EXPECT_FALSE(field(m.msg, FIDS::SEQUENCE).empty());  // the compressed part is intact
    const std::string written = field(m.msg, SIM_DEFAULT_WRITE_STAMP_FID);
    ASSERT_EQ(written.size(), WRITE_STAMP_DIGITS);
    const long long w = std::stoll(written);
    const long long due = std::stoll(field(m.msg, SIM_DEFAULT_STAMP_FID));
    EXPECT_LE(due, w) << i;
    EXPECT_LE(w, received) << i;
    EXPECT_GE(w, last_written) << i;
    last_written = w;
  }
  EXPECT_EQ(per_tag[1], updates);
  EXPECT_EQ(per_tag[2], updates);

  size_t rest = 0;
  int digit_blocks = 0;
  for (const BlockHeader& h : walk_blocks(client.raw().substr(raw_before), &rest))
    digit_blocks += !h.compressed && h.length == WRITE_STAMP_DIGITS;
  EXPECT_EQ(rest, 0u);
  EXPECT_EQ(digit_blocks, 2 * updates);
}

// Without a write stamp field the blast is as before: compressed blocks
// only, and no update carries the field.
TEST_F(WriteStamp, OffLeavesTheBlastCompressed) {
  ASSERT_NO_FATAL_FAILURE(start(false, {1}));
  ASSERT_EQ(sim->blast(5, 2000), 1);
  SimMsg m;
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(client.next_data(&m, 5000), 1);
    EXPECT_TRUE(field(m.msg, SIM_DEFAULT_WRITE_STAMP_FID).empty());
  }
  for (const BlockHeader& h : walk_blocks(client.raw().substr(raw_before)))
    EXPECT_TRUE(h.compressed);
}
