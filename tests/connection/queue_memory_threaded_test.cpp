// Memory of the message queue under large messages, against a scripted
// server on 127.0.0.1 that sends updates of 64 KB as fast as the socket
// takes them: with only a message-count limit set, the queue's default
// byte bound still stops the reading, so resident memory stays bounded;
// once the application has taken everything, what the flood took is given
// back. Resident memory is read with wide margins (under a sanitizer, what
// its allocator counts as held: memory_held.h).
#include "conn_util.h"
#include "memory_held.h"
#include "scripted_feed.h"

#include <tavo/detail/RT_Message>
#include <tavo/private/ConsumerConnection>
#include <tavo/rt_api>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

using namespace KVN;
using kvn_conn_test::FeedPeer;
using kvn_conn_test::Inbox;
using kvn_conn_test::ScriptedFeed;
using kvn_conn_test::short_timing;
using kvn_conn_test::wait_for;

namespace {

const size_t kMiB = size_t(1) << 20;

}  // namespace

TEST(QueueMemory, MessageLimitAloneStillBoundsBytesAndMemoryGoesBackAfter) {
  Pylon::set_property("RT_QUEUE_MAX_MSGS", "100000");
  // 6,000 updates of 62 KB (250 fields of 250 bytes; a message holds at
  // most 254 fields of at most 255): about 375 MB, beyond the default byte
  // bound.
  const int kUpdates = 6000;
  const std::string chunk(250, 'v');
  std::atomic<bool> go{false};
  ScriptedFeed feed([&](FeedPeer& p, int) {
    if (!p.log_in()) return;
    if (!wait_for([&] { return go.load(); })) return;
    for (int i = 0; i < kUpdates; ++i) {
      RT_Message m;
      m.set_tag(1);
      m.set_key("BIG");
      m.append(FIDS::SEQUENCE, std::to_string(i).c_str());
      for (int f = 0; f < 250; ++f) m.append(1000 + f, chunk.c_str());
      if (!p.send(RT_RESP_MSG, m)) return;
    }
    p.wait_closed(60000);
  });
  ConsumerConnection conn;
  conn.set_timing(short_timing(200, 60000));
  ASSERT_EQ(conn.set_connection_info(("u:p@" + feed.host()).c_str()), RT_NO_ERROR);
  ASSERT_EQ(conn.open(true, nullptr), RT_NO_ERROR);
  {
    Inbox in(conn);
    ASSERT_GE(in.wait_key("CONNECTED"), 0);
  }
  const size_t start = kvn_test::memory_held();
  go = true;

  // The reading stops at the byte bound (plus what one read adds) though
  // the message limit is far away.
  const size_t bound = QueueMarks::DEFAULT_MAX_BYTES;
  ASSERT_TRUE(wait_for([&] { return conn.queue_depth().bytes >= bound; }, 60000))
      << conn.queue_depth().bytes << " bytes queued";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const QueueDepth d = conn.queue_depth();
  EXPECT_LE(d.bytes, bound + 32 * kMiB);
  EXPECT_LT(d.msgs, static_cast<size_t>(kUpdates));
  const size_t peak = kvn_test::memory_held();
  EXPECT_LT(peak, start + bound + 160 * kMiB) << "start " << start << ", peak " << peak;

  // The application takes everything, as dispatch does: large messages are
  // not kept as spares, the entries go back to the queue.
  int seen = 0;
  bool in_order = true;
  ASSERT_TRUE(wait_for(
      [&] {
        QueuedMsgs_t got;
        conn.get_messages(got);
        for (QueuedMsg& e : got) {
          if (!e || std::string(e->get_key()) != "BIG") continue;
          int size = 0;
          const char* seq = e->get(FIDS::SEQUENCE, &size);
          in_order = in_order && seq && std::atoi(std::string(seq, size).c_str()) == seen;
          ++seen;
          if (e->size() > MessageQueue::MAX_SPARE_MSG_SIZE) e.clear();
        }
        conn.recycle_messages(got);
        return seen == kUpdates;
      },
      60000))
      << seen << " updates taken";
  EXPECT_TRUE(in_order);
  EXPECT_EQ(conn.queue_depth().msgs, 0u);
  const size_t after = kvn_test::memory_held();
  EXPECT_LT(after, start + 64 * kMiB)
      << "start " << start << ", peak " << peak << ", after " << after;
  conn.close(false);
  Pylon::set_property("RT_QUEUE_MAX_MSGS", "");
}
