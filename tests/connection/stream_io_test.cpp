// The steady state against a scripted server on 127.0.0.1: messages to the
// queue, line control (keepalives, "RECONNECT", unknown keys), bad input
// that drops and re-establishes the connection, requests on the wire,
// keepalive and idle drop, the statistics line, and no leaks over many
// open/close cycles.
#include "conn_util.h"
#include "scripted_feed.h"

#include <net_peers.h>
#include <tavo/detail/RT_Message>
#include <tavo/detail/rt_errno>
#include <tavo/private/ConsumerConnection>
#include <tavo/private/RT_Request>
#include <tavo/rt_fields>

#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>

using namespace KVN;
using kvn_conn_test::bytes;
using kvn_conn_test::FeedPeer;
using kvn_conn_test::Inbox;
using kvn_conn_test::LogCapture;
using kvn_conn_test::PeerMessage;
using kvn_conn_test::ScriptedFeed;
using kvn_conn_test::short_timing;
using kvn_conn_test::wait_for;

namespace {

RT_Message data_msg(int tag, const char* key, const char* last = "1.5") {
  RT_Message m;
  m.set_tag(tag);
  m.set_key(key);
  m.append(6, last);
  return m;
}

long long elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               since)
      .count();
}

// A client connected to feed with the given timing; the CONNECTED message
// has been taken.
struct Client {
  explicit Client(const ScriptedFeed& feed, ConnectionTiming t = short_timing()) : in(conn) {
    conn.set_timing(t);
    EXPECT_EQ(conn.set_connection_info(("usr:pw@" + feed.host()).c_str()), RT_NO_ERROR);
    EXPECT_EQ(conn.open(true, nullptr), RT_NO_ERROR);
    connected = in.wait_key("CONNECTED") >= 0;
  }
  ~Client() { conn.close(false); }
  ConsumerConnection conn;
  Inbox in;
  bool connected = false;
};

}  // namespace

TEST(StreamIO, MessagesAndLineControl) {
  LogCapture log;
  std::atomic<bool> done{false};
  ScriptedFeed feed([&](FeedPeer& p, int) {
    ASSERT_TRUE(p.log_in());
    // Data, compressed and not; a frame header split across two blocks
    // written apart.
    p.writer().set_compression(true);
    p.send(RT_RESP_MSG, data_msg(3, "AAA"));
    p.writer().set_compression(false);
    StreamWriter w;
    w.append_message(RT_RESP_MSG, data_msg(4, "BBB"));
    const std::string framed(w.pending_messages().begin(), w.pending_messages().end());
    w.append_block(framed.data(), 2, false);
    const std::string first(w.output().begin(), w.output().end());
    w.output().clear();
    w.append_block(framed.data() + 2, static_cast<unsigned>(framed.size() - 2), false);
    const std::string second(w.output().begin(), w.output().end());
    p.send_bytes(first);
    p.hold(30);
    p.send_bytes(second);
    // A message of an unknown type is skipped.
    p.send_bytes(bytes({0x00, 0x05, 'X', 0, 0, 1, 7}));
    // Keepalive requests ("KA" selects it too), an unknown key, a response.
    p.send_control("KA_REQ", 0, "", "u:h");
    p.send_control("KA", 0, "", "short");
    p.send_control("HELLO");
    p.send_control("KA_RESP");
    p.send(RT_RESP_MSG, data_msg(5, "CCC"));
    RT_RequestRep none;
    // The answers come back, nothing else.
    p.read_request(&none, nullptr, 1000);
    EXPECT_EQ(p.control_keys, (std::vector<std::string>{"KA_RESP", "KA_RESP"}));
    EXPECT_EQ(p.control_perms, (std::vector<std::string>{"u:h", "short"}));
    done = true;
    p.wait_closed();
  });
  Client cl(feed);
  ASSERT_TRUE(cl.connected);
  ASSERT_GE(cl.in.wait_key("CCC"), 0);
  ASSERT_TRUE(wait_for([&] { return done.load(); }));
  // Data in stream order; no line control reaches the application.
  std::vector<std::string> keys;
  for (const RT_Message& m : cl.in.messages()) keys.push_back(m.get_key());
  EXPECT_EQ(keys, (std::vector<std::string>{"CONNECTED", "AAA", "BBB", "CCC"}));
  EXPECT_TRUE(log.has("RT: Bad Protocol; Dropping Msg. mtype: X"));
  EXPECT_TRUE(log.has("Unknown control message type: HELLO; Ignoring."));
  EXPECT_FALSE(log.has("DISCONNECTED"));
}

// A burst of many blocks written at once, so that reads take many blocks
// each: every message arrives in stream order, and the "RECONNECT" at its
// end posts "RECONNECTING" and "DISCONNECTED" behind the data.
TEST(StreamIO, BurstKeepsStreamOrder) {
  const int n = 3000;
  ScriptedFeed feed([&](FeedPeer& p, int attempt) {
    if (attempt == 0) {
      ASSERT_TRUE(p.log_in());
      p.writer().set_compression(true);
      for (int i = 0; i < n; ++i)
        p.writer().append_message(RT_RESP_MSG, data_msg(1 + i % 7, std::to_string(i).c_str()));
      RT_Message reconnect;
      reconnect.set_tag(0);
      reconnect.set_key("RECONNECT");
      reconnect.set_error(static_cast<rt_errno>(60), "");
      p.writer().append_message(RT_CTRL_MSG, reconnect);
      ASSERT_TRUE(p.flush());
    }
    p.wait_closed();
  });
  Client cl(feed);
  ASSERT_TRUE(cl.connected);
  ASSERT_GE(cl.in.wait_key("DISCONNECTED"), 0);
  const std::vector<RT_Message>& got = cl.in.messages();
  ASSERT_EQ(got.size(), static_cast<size_t>(n + 3));
  EXPECT_STREQ(got[0].get_key(), "CONNECTED");
  for (int i = 0; i < n; ++i) ASSERT_EQ(got[i + 1].get_key(), std::to_string(i)) << i;
  EXPECT_STREQ(got[n + 1].get_key(), "RECONNECTING");
  EXPECT_STREQ(got[n + 2].get_key(), "DISCONNECTED");
}

TEST(StreamIO, ReconnectWithDelay) {
  LogCapture log;
  std::atomic<long long> gap_ms{-1};
  std::chrono::steady_clock::time_point dropped;
  ScriptedFeed feed([&](FeedPeer& p, int n) {
    if (n == 0) {
      ASSERT_TRUE(p.log_in());
      p.send_control("RECONNECT", 1, "");
      dropped = std::chrono::steady_clock::now();
      p.wait_closed();
    } else {
      gap_ms = elapsed_ms(dropped);
      ASSERT_TRUE(p.log_in());
      p.wait_closed();
    }
  });
  Client cl(feed, short_timing(50));
  ASSERT_TRUE(cl.connected);
  const int r = cl.in.wait_key("RECONNECTING");
  ASSERT_GE(r, 0);
  const int d = cl.in.wait_key("DISCONNECTED", 10000, static_cast<size_t>(r));
  ASSERT_GE(d, 0);
  EXPECT_EQ(cl.in[d].get_error(), RT_E_NO_CONN);
  EXPECT_STREQ(cl.in[d].get_error_description(), "Error during read");
  ASSERT_GE(cl.in.wait_key("CONNECTED", 10000, static_cast<size_t>(d)), 0);
  // The server asked for 1 s; the retry wait alone would be 50 ms.
  EXPECT_GE(gap_ms.load(), 900);
  EXPECT_TRUE(log.has("Received a Reconnect request"));
}

TEST(StreamIO, ReconnectDelayIsClamped) {
  // A negative delay reconnects at once; a huge one waits 300 s, not 30000,
  // and still leaves close bounded.
  ScriptedFeed feed([&](FeedPeer& p, int n) {
    ASSERT_TRUE(p.log_in());
    p.send_control("RECONNECT", n == 0 ? -5 : 30000, "");
    p.wait_closed();
  });
  Client cl(feed, short_timing(3600 * 1000));
  ASSERT_TRUE(cl.connected);
  ASSERT_GE(cl.in.wait_key("RECONNECTING"), 0);
  // Reconnected at once, although the retry wait is an hour.
  ASSERT_TRUE(wait_for([&] { return cl.in.count_key("CONNECTED") >= 2; }, 5000));
  ASSERT_TRUE(wait_for([&] { return cl.in.count_key("RECONNECTING") >= 2; }, 5000));
  ASSERT_TRUE(wait_for([&] { return cl.in.count_key("DISCONNECTED") >= 2; }, 5000));
  const int64_t wait = cl.conn.retry_wait_ms();
  EXPECT_LE(wait, int64_t(MAX_RECONNECT_DELAY_S) * 1000);
  EXPECT_GT(wait, int64_t(MAX_RECONNECT_DELAY_S - 60) * 1000);
  const auto t0 = std::chrono::steady_clock::now();
  cl.conn.close(false);
  EXPECT_LT(elapsed_ms(t0), 3000);
  EXPECT_EQ(cl.in.count_key("CONNECTED"), 2u);
}

// Bad input from the server drops the connection with "Error during read"
// and the thread connects again.
TEST(StreamIO, BadInputDropsAndReconnects) {
  LogCapture log;
  struct Case {
    const char* what;
    std::function<void(FeedPeer&)> send;
    int code;
  } cases[] = {
      {"undecodable R body",
       [](FeedPeer& p) {
         p.send_bytes(bytes({0x00, 0x07, 'R', 0, 0, 3, 1, 2, 3}));
       },
       RT_E_PROTOCOL},
      {"undecodable C body",
       [](FeedPeer& p) {
         p.send_bytes(bytes({0x00, 0x05, 'C', 0, 0, 1, 0}));
       },
       RT_E_PROTOCOL},
      {"block that fails to inflate",
       [](FeedPeer& p) {
         p.send_bytes(bytes({0x08, 0x04, 0x78, 0x9C, 0xFF, 0xFF}));
       },
       -3},
      {"oversized body length",
       [](FeedPeer& p) {
         p.send_bytes(bytes({0x00, 0x04, 'R', 0xFF, 0xFF, 0xFF}));
       },
       RT_E_LIMIT},
      {"decompression bomb",
       [](FeedPeer& p) {
         StreamWriter w;
         w.set_compression(true, 9, StreamWriter::FLUSH_PER_CUT);
         const std::string zeros(size_t(8) << 20, '\0');
         w.append_raw('R', zeros.data(), zeros.size());
         w.cut_blocks();
         p.send_bytes(std::string(w.output().begin(), w.output().end()));
       },
       RT_E_LIMIT},
      {"closed in the middle of a block",
       [](FeedPeer& p) {
         p.send_bytes(bytes({0x00, 0x40, 'R', 0, 0}));
       },
       SYS_ERROR_ECLOSED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedFeed feed([&](FeedPeer& p, int n) {
      ASSERT_TRUE(p.log_in());
      if (n == 0) {
        c.send(p);
        if (c.code == SYS_ERROR_ECLOSED) return;
      }
      p.wait_closed();
    });
    Client cl(feed, short_timing(50));
    ASSERT_TRUE(cl.connected);
    const int d = cl.in.wait_key("DISCONNECTED");
    ASSERT_GE(d, 0);
    EXPECT_EQ(cl.in[d].get_error(), c.code);
    EXPECT_STREQ(cl.in[d].get_error_description(), "Error during read");
    EXPECT_GE(cl.in.wait_key("CONNECTED", 10000, static_cast<size_t>(d)), 0);
  }
  EXPECT_TRUE(log.has("RT: Msg Deserialization e:"));
  EXPECT_TRUE(log.has("zlib_inflate failed; e: -3"));
}

TEST(StreamIO, RequestsOnTheWire) {
  std::atomic<bool> got_all{false};
  std::vector<std::pair<char, RT_RequestRep>> seen;
  ScriptedFeed feed([&](FeedPeer& p, int) {
    ASSERT_TRUE(p.log_in());
    for (int i = 0; i < 4; ++i) {
      RT_RequestRep r;
      char type = 0;
      ASSERT_TRUE(p.read_request(&r, &type));
      seen.emplace_back(type, r);
    }
    got_all = true;
    p.wait_closed();
  });
  Client cl(feed);
  ASSERT_TRUE(cl.connected);
  RT_RequestRep watch;
  watch.tag = 9;
  watch.service = "KVN1";
  watch.key = "IBM";
  cl.conn.add_request(&watch);
  RT_RequestRep bulk;
  bulk.tags = {10, 11};
  bulk.service = "KVN1";
  bulk.key = "A,B";
  RequestList_t batch;
  batch.push_back(std::make_shared<RT_RequestRep>(bulk));
  auto shared = std::make_shared<RT_RequestRep>(watch);
  shared->tag = 12;
  shared->type = RT_Request::REQUEST_TYPE_SNAP;
  batch.push_back(shared);
  cl.conn.add_requests(batch);
  EXPECT_TRUE(batch.empty());
  cl.conn.add_cancel(17);
  ASSERT_TRUE(wait_for([&] { return got_all.load(); }));
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].first, 'Q');
  EXPECT_EQ(seen[0].second.tag, 9);
  EXPECT_EQ(seen[0].second.key, "IBM");
  EXPECT_EQ(seen[1].first, 'V');
  EXPECT_EQ(seen[1].second.tags, (std::vector<int>{10, 11}));
  EXPECT_EQ(seen[2].second.type, RT_Request::REQUEST_TYPE_SNAP);
  EXPECT_EQ(seen[3].first, 'Q');
  EXPECT_EQ(seen[3].second.type, RT_Request::REQUEST_TYPE_CANCEL);
  EXPECT_EQ(seen[3].second.tag, 17);
  EXPECT_TRUE(seen[3].second.service.empty());
  EXPECT_TRUE(seen[3].second.key.empty());
}

TEST(StreamIO, RequestsQueuedWhileDisconnectedAreDropped) {
  std::atomic<bool> second_up{false};
  std::vector<std::string> keys_after;
  std::atomic<bool> read_done{false};
  ScriptedFeed feed([&](FeedPeer& p, int n) {
    ASSERT_TRUE(p.log_in());
    if (n == 0) return;  // lost at once
    second_up = true;
    RT_RequestRep r;
    while (p.read_request(&r, nullptr, 1500)) keys_after.push_back(r.key);
    read_done = true;
    p.wait_closed();
  });
  Client cl(feed, short_timing(800));
  ASSERT_TRUE(cl.connected);
  ASSERT_GE(cl.in.wait_key("DISCONNECTED"), 0);
  // The thread now waits 800 ms; this request wakes it and is dropped.
  RT_RequestRep early;
  early.tag = 1;
  early.key = "EARLY";
  cl.conn.add_request(&early);
  ASSERT_TRUE(wait_for([&] { return second_up.load(); }));
  ASSERT_TRUE(wait_for([&] { return cl.in.count_key("CONNECTED") == 2; }));
  RT_RequestRep late;
  late.tag = 2;
  late.key = "LATE";
  cl.conn.add_request(&late);
  ASSERT_TRUE(wait_for([&] { return read_done.load(); }));
  EXPECT_EQ(keys_after, std::vector<std::string>{"LATE"});
}

TEST(StreamIO, KeepaliveThenIdleDrop) {
  std::atomic<int> ka_seen{0};
  std::vector<std::string> perms;
  std::atomic<bool> closed{false};
  ScriptedFeed feed([&](FeedPeer& p, int n) {
    ASSERT_TRUE(p.log_in());
    if (n > 0) return;
    // Silent: the keepalive requests arrive, then the client drops the line.
    const bool was_closed = p.wait_closed(10000);
    for (const PeerMessage& m : p.received) {
      if (m.type != RT_CTRL_MSG) continue;
      RT_Message c;
      c.deserialize(m.body.data(), static_cast<unsigned>(m.body.size()));
      if (std::string(c.get_key()) == "KA_REQ") {
        ++ka_seen;
        perms.push_back(c.get_permissions());
      }
    }
    closed = was_closed;  // published after perms is complete
  });
  const auto t0 = std::chrono::steady_clock::now();
  Client cl(feed, short_timing(3600 * 1000, 250, 5000));
  ASSERT_TRUE(cl.connected);
  const int d = cl.in.wait_key("DISCONNECTED");
  ASSERT_GE(d, 0);
  const long long took = elapsed_ms(t0);
  EXPECT_EQ(cl.in[d].get_error(), SYS_ERROR_ETIMEDOUT);
  EXPECT_STREQ(cl.in[d].get_error_description(), "Idle Connection Timeout");
  EXPECT_GE(took, 1000);  // 4 x 250 ms of silence
  ASSERT_TRUE(wait_for([&] { return closed.load(); }));
  // One keepalive per idle interval, not a flood: at 250, 500 and 750 ms.
  EXPECT_GE(ka_seen.load(), 1);
  EXPECT_LE(ka_seen.load(), 6);
  ASSERT_FALSE(perms.empty());
  EXPECT_EQ(perms[0], "usr:" + feed.host());
}

TEST(StreamIO, TrafficKeepsTheLineUp) {
  // A server that answers keepalives only by sending data keeps the line
  // alive past the drop time.
  std::atomic<bool> stop{false};
  ScriptedFeed feed([&](FeedPeer& p, int) {
    ASSERT_TRUE(p.log_in());
    while (!stop) {
      p.send(RT_RESP_MSG, data_msg(1, "TICK"));
      p.hold(100);
    }
  });
  Client cl(feed, short_timing(3600 * 1000, 200, 5000));
  ASSERT_TRUE(cl.connected);
  ASSERT_TRUE(wait_for([&] { return cl.in.count_key("TICK") >= 15; }));
  EXPECT_EQ(cl.in.count_key("DISCONNECTED"), 0u);
  stop = true;
}

TEST(StreamIO, StatisticsLine) {
  std::atomic<bool> sent{false};
  ScriptedFeed feed([&](FeedPeer& p, int) {
    ASSERT_TRUE(p.log_in());
    p.hold(200);
    // 1000 raw bytes: a block of 998 payload bytes holding one message.
    RT_Message m;
    m.set_key("STAT");
    m.append(6, std::string(255, 'v').c_str());
    m.append(7, std::string(255, 'v').c_str());
    m.append(8, std::string(255, 'v').c_str());
    const int fill = 991 - static_cast<int>(m.size());  // its field adds fill + 3 bytes
    m.append(9, std::string(static_cast<size_t>(fill), 'w').c_str());
    EXPECT_EQ(m.size() + 4 + 2, 1000u);
    p.send(RT_RESP_MSG, m);
    sent = true;
    p.wait_closed();
  });
  Client cl(feed);
  ASSERT_TRUE(cl.connected);
  std::ostringstream before;
  cl.conn.on_print_stats(before, 0, 0);
  // An interval of 0 gives rates of 0, not a division by zero.
  EXPECT_NE(before.str().find(" bps(R/W)= 0/0\n"), std::string::npos) << before.str();
  EXPECT_EQ(before.str().find("host=" + feed.host() + " fd="), 0u) << before.str();
  ASSERT_GE(cl.in.wait_key("STAT"), 0);
  std::ostringstream after;
  cl.conn.on_print_stats(after, 0, 10);
  EXPECT_NE(after.str().find(" bps(R/W)= 800/0\n"), std::string::npos) << after.str();
  cl.conn.on_clear_stats(0);
  std::ostringstream cleared;
  cl.conn.on_print_stats(cleared, 0, 10);
  EXPECT_NE(cleared.str().find(" read=0 written=0 bps(R/W)= 0/0"), std::string::npos);
}

TEST(StreamIO, ServerGoneWhileWriting) {
  // Writing to a server that closed raises no SIGPIPE: the write fails and
  // the connection is dropped and made again.
  ScriptedFeed feed([&](FeedPeer& p, int n) {
    ASSERT_TRUE(p.log_in());
    if (n == 0) return;
    p.wait_closed();
  });
  Client cl(feed, short_timing(100));
  ASSERT_TRUE(cl.connected);
  RT_RequestRep big;
  big.tag = 1;
  big.service = "KVN1";
  big.key = std::string(60000, 'k');
  for (int i = 0; i < 20; ++i) cl.conn.add_request(&big);
  const int d = cl.in.wait_key("DISCONNECTED");
  ASSERT_GE(d, 0);
  const std::string desc = cl.in[d].get_error_description();
  EXPECT_TRUE(desc == "Error during write" || desc == "Error during read") << desc;
  EXPECT_GE(cl.in.wait_key("CONNECTED", 10000, static_cast<size_t>(d)), 0);
}

TEST(StreamIO, NoLeaksOverManyCycles) {
  ScriptedFeed feed([&](FeedPeer& p, int) {
    if (p.log_in()) p.wait_closed(5000);
  });
  const std::string dead = "127.0.0.1:" + std::to_string(kvn_test::net_free_port());
  // One cycle first: the logger and the resolver may keep descriptors.
  auto cycle = [&](bool good, bool async) {
    ConsumerConnection c;
    c.set_timing(short_timing(20));
    c.set_connection_info(("u:p@" + (good ? feed.host() : dead)).c_str());
    RT_Message auth;
    const rt_errno rc = c.open(async, &auth);
    if (async) {
      Inbox in(c);
      in.wait_key(good ? "CONNECTED" : "DISCONNECTED");
    } else {
      EXPECT_EQ(rc == RT_NO_ERROR, good);
    }
    c.close(false);
    // The same connection opens again after a close.
    if (good) {
      EXPECT_EQ(c.open(false, &auth), RT_NO_ERROR);
      c.close(true);
    }
  };
  // The server closes its end of each connection on its own thread.
  auto server_settled = [&] {
    return wait_for([&] { return feed.finished() == feed.accepted(); });
  };
  cycle(true, true);
  ASSERT_TRUE(server_settled());
  const int fds = kvn_test::net_count_open_fds();
  const int threads = kvn_test::net_count_threads();
  for (int i = 0; i < 40; ++i) cycle(i % 2 == 0, i % 3 != 0);
  ASSERT_TRUE(server_settled());
  EXPECT_EQ(kvn_test::net_settled_count(kvn_test::net_count_open_fds, fds), fds);
  EXPECT_EQ(kvn_test::net_settled_count(kvn_test::net_count_threads, threads), threads);
}

TEST(StreamIO, MessagesBehindTheLoginReplyAreNotHeldBack) {
  // The server writes its login reply and a data message in one write, then
  // says nothing: the data must reach the queue without waiting for more.
  ScriptedFeed feed([&](FeedPeer& p, int) {
    p.send_init();
    RT_RequestRep login;
    ASSERT_TRUE(p.read_request(&login));
    RT_Message reply;
    reply.set_key("CONNECTED");
    p.writer().append_message(RT_RESP_MSG, reply);
    p.writer().append_message(RT_RESP_MSG, data_msg(2, "FIRST"));
    p.flush();
    p.wait_closed(20000);
  });
  Client cl(feed, short_timing(200, 3600 * 1000, 5000));
  ASSERT_TRUE(cl.connected);
  EXPECT_GE(cl.in.wait_key("FIRST", 3000), 0);
}

TEST(StreamIO, KillEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ScriptedFeed feed([&](FeedPeer& p, int) {
          if (!p.log_in()) return;
          p.send_control("KILL", 7, "maintenance");
          p.wait_closed(10000);
        });
        ConsumerConnection c;
        c.set_connection_info(("u:p@" + feed.host()).c_str());
        RT_Message auth;
        c.open(false, &auth);
        std::this_thread::sleep_for(std::chrono::seconds(10));
        std::_Exit(3);  // not reached when KILL works
      },
      ::testing::ExitedWithCode(0), "KILL reason: maintenance; err: 7");
}
