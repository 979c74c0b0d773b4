// The queue hand-off under real threads (run under ThreadSanitizer by `make
// tsan`): a producer pushing batches while the application waits on the
// notify socket and takes them, several application threads queuing
// requests to a live connection, and close racing with both.
#include "conn_util.h"
#include "scripted_feed.h"

#include <tavo/detail/RT_Message>
#include <tavo/private/ConsumerConnection>
#include <tavo/private/RT_Request>

#include <sys/socket.h>

#include <atomic>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace KVN;
using kvn_conn_test::FeedPeer;
using kvn_conn_test::Inbox;
using kvn_conn_test::ScriptedFeed;
using kvn_conn_test::short_timing;
using kvn_conn_test::wait_for;

namespace {

void count_notify(void* closure) {
  ++*static_cast<std::atomic<int>*>(closure);
}

}  // namespace

TEST(Handoff, MessagesCrossWithoutLoss) {
  ConsumerConnection conn;
  ASSERT_EQ(conn.set_connection_info(ATTACH_SOCKET_HOST, "", ""), RT_NO_ERROR);
  conn.set_timing(short_timing(3600 * 1000));
  std::atomic<int> notifies{0};
  conn.set_notify_function(count_notify, &notifies, nullptr, nullptr, nullptr);
  ASSERT_EQ(conn.open(true, nullptr), RT_NO_ERROR);
  ASSERT_TRUE(wait_for([&] { return conn.get_num_messages() == 1; }));  // its DISCONNECTED

  const int total = 20000;
  std::thread producer([&] {
    std::mt19937 rng(3);
    int next = 0;
    while (next < total) {
      const int n = std::min(total - next, 1 + static_cast<int>(rng() % 300));
      QueuedMsgs_t batch;
      for (int i = 0; i < n; ++i, ++next) {
        RT_Message* m = new RT_Message();
        m->set_tag(next + 1);
        batch.emplace_back(m, clock_type::current());
      }
      conn.push_messages_and_notify(batch, static_cast<size_t>(n));
      if (rng() % 8 == 0) std::this_thread::yield();
    }
  });

  // The application waits on the notify socket, drains it, takes all.
  std::vector<int> tags;
  int wakeups = 0;
  const sys_socket_t fd = conn.getFD();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (tags.size() < static_cast<size_t>(total) + 1 && std::chrono::steady_clock::now() < end) {
    int ev = 0;
    sys_poll1(fd, SYS_POLL_READ, &ev, 1000);
    if (ev) {
      ++wakeups;
      conn.drain_notify();
    }
    QueuedMsgs_t got;
    conn.get_messages(got);
    for (QueuedMsg& q : got) tags.push_back(q->get_tag());
  }
  producer.join();
  ASSERT_EQ(tags.size(), static_cast<size_t>(total) + 1);
  EXPECT_EQ(tags[0], 0);  // the DISCONNECTED
  for (int i = 1; i <= total; ++i) ASSERT_EQ(tags[static_cast<size_t>(i)], i);
  EXPECT_GE(wakeups, 1);
  EXPECT_EQ(conn.msg_count(), static_cast<uint64_t>(total) + 1);
  // One notify per empty to non-empty transition, never one per batch more
  // than the batches.
  EXPECT_GE(notifies.load(), 1);
  EXPECT_LE(notifies.load(), total + 1);
  conn.close(true);
}

// The wake-up pair is a Unix-domain socket pair (no TCP stack, no delayed
// acknowledgement): each batch still arrives as one byte, its size.
TEST(Handoff, WakeUpPairIsLocalAndCarriesBatchSizes) {
  ConsumerConnection conn;
  ASSERT_EQ(conn.set_connection_info(ATTACH_SOCKET_HOST, "", ""), RT_NO_ERROR);
  conn.set_timing(short_timing(3600 * 1000));
  ASSERT_EQ(conn.open(true, nullptr), RT_NO_ERROR);
  ASSERT_TRUE(wait_for([&] { return conn.get_num_messages() == 1; }));  // its DISCONNECTED
  const sys_socket_t fd = conn.getFD();
  int domain = 0;
  socklen_t len = sizeof domain;
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len), 0);
  EXPECT_EQ(domain, AF_UNIX);

  unsigned char b[8];
  int n = 0;
  ASSERT_EQ(sys_read_complete(fd, b, 1, &n, 1000), 0);
  EXPECT_EQ(b[0], 1);  // the DISCONNECTED
  for (int size : {3, 300}) {
    QueuedMsgs_t taken;  // emptied, so that the next batch wakes again
    conn.get_messages(taken);
    QueuedMsgs_t batch;
    for (int i = 0; i < size; ++i) batch.emplace_back(new RT_Message(), clock_type::current());
    conn.push_messages_and_notify(batch, static_cast<size_t>(size));
    ASSERT_EQ(sys_read_complete(fd, b, 1, &n, 1000), 0);
    EXPECT_EQ(b[0], size % 256);
  }
  conn.close(true);
}

TEST(Handoff, RequestsFromManyThreads) {
  const int threads = 4, per_thread = 300;
  std::set<int> seen;
  std::atomic<bool> all{false};
  ScriptedFeed feed([&](FeedPeer& p, int) {
    if (!p.log_in()) return;
    RT_RequestRep r;
    while (seen.size() < static_cast<size_t>(threads * per_thread) && p.read_request(&r))
      seen.insert(r.tag);
    all = true;
    p.wait_closed(10000);
  });
  ConsumerConnection conn;
  conn.set_timing(short_timing());
  ASSERT_EQ(conn.set_connection_info(("u:p@" + feed.host()).c_str()), RT_NO_ERROR);
  ASSERT_EQ(conn.open(true, nullptr), RT_NO_ERROR);
  Inbox in(conn);
  ASSERT_GE(in.wait_key("CONNECTED"), 0);
  std::vector<std::thread> senders;
  for (int t = 0; t < threads; ++t)
    senders.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i) {
        const int tag = t * per_thread + i + 1;
        if (i % 3 == 0) {
          conn.add_cancel(tag);
        } else {
          auto r = std::make_shared<RT_RequestRep>();
          r->tag = tag;
          r->service = "KVN1";
          r->key = "K" + std::to_string(tag);
          if (i % 3 == 1) {
            conn.add_request(r);
          } else {
            RequestList_t one{r};
            conn.add_requests(one);
          }
        }
      }
    });
  for (std::thread& s : senders) s.join();
  ASSERT_TRUE(wait_for([&] { return all.load(); }));
  EXPECT_EQ(seen.size(), static_cast<size_t>(threads * per_thread));
  conn.close(false);
}

TEST(Handoff, CloseRacesWithTraffic) {
  // A server streaming data while the application takes messages and
  // queues requests; close from the application at an arbitrary point.
  ScriptedFeed feed([&](FeedPeer& p, int) {
    if (!p.log_in()) return;
    for (int i = 0; i < 2000; ++i) {
      RT_Message m;
      m.set_tag(1);
      m.set_key("STREAM");
      m.append(6, std::to_string(i).c_str());
      if (!p.send(RT_RESP_MSG, m)) return;
    }
    p.wait_closed(10000);
  });
  for (int round = 0; round < 5; ++round) {
    ConsumerConnection conn;
    conn.set_timing(short_timing());
    ASSERT_EQ(conn.set_connection_info(("u:p@" + feed.host()).c_str()), RT_NO_ERROR);
    ASSERT_EQ(conn.open(true, nullptr), RT_NO_ERROR);
    std::atomic<bool> stop{false};
    std::thread app([&] {
      while (!stop) {
        QueuedMsgs_t got;
        conn.get_messages(got);
        conn.add_cancel(1);
        std::this_thread::yield();
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(5 * round));
    conn.close(round % 2 == 0);
    stop = true;
    app.join();
  }
}
