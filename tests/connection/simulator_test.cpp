// The connection against the feed simulator, run as the kvnfeed program in a
// child process on 127.0.0.1 and driven through its control port: the real
// DH login checked by the server, failover, rejection, time-outs, keepalives
// both ways and the idle drop, "RECONNECT", the misbehaviours that must end
// in a dropped and re-established connection, subscriptions answered with
// data, "KILL", and no leaks over many cycles.
#include "conn_util.h"

#include <dh_server.h>
#include <net_peers.h>
#include <tavo/detail/RT_Message>
#include <tavo/detail/rt_errno>
#include <tavo/private/ConsumerConnection>
#include <tavo/private/RT_Request>
#include <tavo/rt_fields>

#include <zlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace KVN;
using kvn_conn_test::Inbox;
using kvn_conn_test::LogCapture;
using kvn_conn_test::short_timing;
using kvn_conn_test::wait_for;

namespace {

const std::string kSimPath = std::string(KVN_BINARY_DIR) + "/tools/kvnfeed/kvnfeed";

// The simulator program with a control connection to it.
class Sim {
 public:
  // Starts kvnfeed with these options; "" or what went wrong.
  std::string start(std::vector<std::string> options) {
    if (!std::filesystem::exists(kSimPath)) return "the simulator is not built: " + kSimPath;
    // A port found free may be taken by another test before the program
    // binds it: then it exits at once, and new ports are tried.
    std::string err;
    unsigned short control = 0;
    for (int attempt = 0; attempt < 5; ++attempt) {
      m_port = kvn_test::net_free_port();
      control = kvn_test::net_free_port();
      std::vector<std::string> argv = {kSimPath, "--port", std::to_string(m_port), "--control-port",
                                       std::to_string(control)};
      argv.insert(argv.end(), options.begin(), options.end());
      err = m_child.start(argv, m_port, m_dir.path() + "/kvnfeed.log");
      if (err.find("cannot listen") == std::string::npos) break;
    }
    if (!err.empty()) return err;
    const int rc = sys_tcp_connect(&m_control, SYS_LOCALHOST, control, 5000, 0, 0);
    if (rc != 0) return "control port: " + std::to_string(rc);
    return std::string();
  }
  ~Sim() {
    sys_close_socket(m_control);
    m_child.stop();
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(m_port); }

  // One control line and its one-line reply ("OK ..." or "ERR ...").
  std::string cmd(const std::string& line) {
    const std::string out = line + "\n";
    int n = 0;
    if (sys_write_socket_complete(m_control, out.data(), static_cast<int>(out.size()), &n, 5000))
      return "ERR write";
    std::string reply;
    for (;;) {
      char c = 0;
      if (sys_read_complete(m_control, &c, 1, &n, 10000) != 0) return "ERR read";
      if (c == '\n') return reply;
      reply += c;
    }
  }
  // A counter of the "stats" line.
  long long stat(const std::string& name) {
    std::istringstream in(cmd("stats"));
    std::string word;
    while (in >> word)
      if (word.compare(0, name.size() + 1, name + "=") == 0)
        return std::stoll(word.substr(name.size() + 1));
    return -1;
  }
  std::string log() const { return m_child.log(); }

 private:
  kvn_test::NetTempDir m_dir;
  kvn_test::NetChildProcess m_child;
  unsigned short m_port = 0;
  sys_socket_t m_control = SYS_INVALID_SOCKET;
};

std::string field(const RT_Message& m, int fid) {
  int n = 0;
  const char* v = m.get(fid, &n);
  return v ? std::string(v, static_cast<size_t>(n)) : std::string("<none>");
}

long long elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               since)
      .count();
}

std::shared_ptr<RT_RequestRep> watch(int tag, const char* key, const char* service = "KVN1") {
  auto r = std::make_shared<RT_RequestRep>();
  r->tag = tag;
  r->type = RT_Request::REQUEST_TYPE_WATCH;
  r->service = service;
  r->key = key;
  return r;
}

// An asynchronously opened connection to the simulator, logged in.
struct SimClient {
  SimClient(const std::string& conn_string, ConnectionTiming t) : in(conn) {
    conn.set_timing(t);
    EXPECT_EQ(conn.set_connection_info(conn_string.c_str()), RT_NO_ERROR);
    EXPECT_EQ(conn.open(true, nullptr), RT_NO_ERROR);
    connected = in.wait_key("CONNECTED") >= 0;
  }
  ~SimClient() { conn.close(false); }
  ConsumerConnection conn;
  Inbox in;
  bool connected = false;
};

}  // namespace

TEST(Simulator, RealLoginAndData) {
  for (bool compressed : {true, false}) {
    SCOPED_TRACE(compressed ? "compressed" : "uncompressed");
    Sim sim;
    std::vector<std::string> opts = {"--user",    "alice-7:secret", "--service",         "KVN1:20",
                                     "--service", "KVN2:5",         "--default-service", "KVN2"};
    if (!compressed) opts.push_back("--uncompressed");
    ASSERT_EQ(sim.start(opts), "");
    ConsumerConnection c;
    c.set_timing(short_timing());
    ASSERT_EQ(c.set_connection_info(("alice-7:secret@" + sim.host()).c_str()), RT_NO_ERROR);
    RT_Message auth;
    ASSERT_EQ(c.open(false, &auth), RT_NO_ERROR);
    EXPECT_STREQ(auth.get_key(), "CONNECTED");
    EXPECT_EQ(field(auth, FIDS::USER_HOST), sim.host());
    EXPECT_EQ(field(auth, FIDS::DEFAULT_SERVICE), "KVN2");
    EXPECT_EQ(sim.stat("logins_accepted"), 1);

    // A watch is answered with the record's image, then updates follow.
    c.add_request(watch(1, "SIM0003").get());
    Inbox in(c);
    const int i = in.wait_key("SIM0003");
    ASSERT_GE(i, 0);
    EXPECT_EQ(in[i].get_tag(), 1);
    EXPECT_GT(in[i].count(), 0);
    sim.cmd("tick 3");
    ASSERT_TRUE(wait_for([&] {
      in.poll();
      int n = 0;
      for (const RT_Message& m : in.messages()) n += m.get_tag() == 1;
      return n >= 2;
    }));
    // An unknown key gets an error reply for its tag.
    c.add_request(watch(2, "NOPE").get());
    ASSERT_TRUE(wait_for([&] {
      in.poll();
      for (const RT_Message& m : in.messages())
        if (m.get_tag() == 2) return m.get_error() == RT_E_NOT_FOUND;
      return false;
    }));
    c.close(false);
  }
}

TEST(Simulator, RejectedLogin) {
  Sim sim;
  ASSERT_EQ(sim.start({"--user", "bob:right"}), "");
  struct Case {
    const char* what;
    std::string creds;
  } cases[] = {
      {"wrong password", "bob:wrong"},
      {"unknown user", "eve:right"},
      {"serial not expected", "bob-9:right"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ConsumerConnection c;
    c.set_timing(short_timing());
    ASSERT_EQ(c.set_connection_info((k.creds + "@" + sim.host()).c_str()), RT_NO_ERROR);
    RT_Message auth;
    const int err = c.open(false, &auth);
    EXPECT_EQ(err, RT_E_ACCESS);
    EXPECT_EQ(auth.get_error(), RT_E_ACCESS);
    EXPECT_STREQ(auth.get_error_description(), kvnfeed::DH_REJECT_CREDENTIALS);
    EXPECT_STREQ(auth.get_key(), "DISCONNECTED");
  }
  EXPECT_EQ(sim.stat("logins_rejected"), 3);
  EXPECT_EQ(sim.stat("logins_accepted"), 0);
}

TEST(Simulator, LoginWithTheLargerGroup) {
  Sim sim;
  ASSERT_EQ(sim.start({"--group", "2048"}), "");
  ConsumerConnection c;
  c.set_timing(short_timing());
  ASSERT_EQ(c.set_connection_info(("demo:demo@" + sim.host()).c_str()), RT_NO_ERROR);
  RT_Message auth;
  ASSERT_EQ(c.open(false, &auth), RT_NO_ERROR) << auth;
  c.close(false);
}

TEST(Simulator, FailoverAndOneDisconnectedPerFailingOpen) {
  Sim sim;
  ASSERT_EQ(sim.start({}), "");
  const std::string dead = "127.0.0.1:" + std::to_string(kvn_test::net_free_port());
  {
    SimClient cl("demo:demo@" + dead + "|demo:demo@" + sim.host(), short_timing());
    ASSERT_TRUE(cl.connected);
    const int i = cl.in.wait_key("CONNECTED");
    EXPECT_EQ(field(cl.in[i], FIDS::USER_HOST), sim.host());
    EXPECT_EQ(cl.in.count_key("DISCONNECTED"), 0u);
  }
  // Every series fails (bad password on the live server, refused on the
  // other): one DISCONNECTED, the server's rejecting reply of the last one.
  LogCapture log;
  ConsumerConnection c;
  c.set_timing(short_timing(50));
  ASSERT_EQ(c.set_connection_info(("demo:bad@" + dead + "|demo:bad@" + sim.host()).c_str()),
            RT_NO_ERROR);
  ASSERT_EQ(c.open(true, nullptr), RT_NO_ERROR);
  ASSERT_TRUE(wait_for([&] { return log.count("RT: ServerConnect, connect failed e:") >= 3; }));
  Inbox in(c);
  EXPECT_EQ(in.count_key("DISCONNECTED"), 1u);
  ASSERT_EQ(in.messages().size(), 1u);
  EXPECT_NE(in[0].get_error(), RT_NO_ERROR);
  EXPECT_NE(in[0].get_error(), SYS_ERROR_ECONNREFUSED);  // the last server's failure
  c.close(false);
}

// Each way the simulator can fail a synchronous open: the code and the
// description of the login message, and no thread left behind.
TEST(Simulator, HandshakeFailures) {
  struct Row {
    std::vector<std::string> options;
    int code;
    const char* desc;
  } rows[] = {
      {{"--on-accept", "send-bad-body"}, RT_E_PROTOCOL, "Reading init message"},
      {{"--on-accept", "send-unknown-type"}, RT_E_PROTOCOL, "Reading init message"},
      {{"--on-accept", "drop"}, SYS_ERROR_ECLOSED, "Reading init message"},
      {{"--on-accept", "send-bad-block"}, Z_DATA_ERROR, "Reading init message"},
      {{"--no-init"}, SYS_ERROR_ETIMEDOUT, "Connection Timed Out"},
      {{"--on-login-request", "send-bad-body"}, RT_E_PROTOCOL, "Reading login message"},
      {{"--on-login-request", "drop"}, SYS_ERROR_ECLOSED, "Reading login message"},
      {{"--on-login-request", "silent on"}, SYS_ERROR_ETIMEDOUT, "Connection Timed Out"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.options.back());
    Sim sim;
    ASSERT_EQ(sim.start(row.options), "");
    ConsumerConnection c;
    c.set_timing(short_timing(200, 15000, 500));
    ASSERT_EQ(c.set_connection_info(("demo:demo@" + sim.host()).c_str()), RT_NO_ERROR);
    RT_Message auth;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(c.open(false, &auth), row.code);
    if (row.code == SYS_ERROR_ETIMEDOUT) {
      EXPECT_GE(elapsed_ms(t0), 450);
    }
    EXPECT_STREQ(auth.get_key(), "DISCONNECTED");
    EXPECT_EQ(auth.get_error(), row.code);
    EXPECT_STREQ(auth.get_error_description(), row.desc);
    EXPECT_EQ(c.close(false), RT_NO_ERROR);
    EXPECT_EQ(c.get_num_messages(), 0u);
  }
}

TEST(Simulator, KeepalivesBothWaysAndTheIdleDrop) {
  Sim sim;
  ASSERT_EQ(sim.start({"--keepalive-idle", "150", "--idle-timeout", "0", "--rate", "0"}), "");
  // The server's keepalive requests are answered; the client's own go out
  // when the server is silent, and the line is dropped when it stays so.
  SimClient cl("demo:demo@" + sim.host(), short_timing(3600 * 1000, 200, 5000));
  ASSERT_TRUE(cl.connected);
  ASSERT_TRUE(wait_for([&] { return sim.stat("ka_resp_in") >= 2; }));
  EXPECT_EQ(cl.in.count_key("DISCONNECTED"), 0u);
  EXPECT_EQ(sim.cmd("silent on").substr(0, 2), "OK");
  const auto t0 = std::chrono::steady_clock::now();
  const int d = cl.in.wait_key("DISCONNECTED");
  ASSERT_GE(d, 0);
  EXPECT_EQ(cl.in[d].get_error(), SYS_ERROR_ETIMEDOUT);
  EXPECT_STREQ(cl.in[d].get_error_description(), "Idle Connection Timeout");
  EXPECT_GE(elapsed_ms(t0), 500);
  EXPECT_GE(sim.stat("ka_req_in"), 1);
  EXPECT_LE(sim.stat("ka_req_in"), 8);  // one per idle interval, not one per pass
}

TEST(Simulator, ReconnectWithDelay) {
  Sim sim;
  ASSERT_EQ(sim.start({}), "");
  SimClient cl("demo:demo@" + sim.host(), short_timing(50));
  ASSERT_TRUE(cl.connected);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(sim.cmd("reconnect 1").substr(0, 2), "OK");
  const int r = cl.in.wait_key("RECONNECTING");
  ASSERT_GE(r, 0);
  const int d = cl.in.wait_key("DISCONNECTED", 10000, static_cast<size_t>(r));
  ASSERT_GE(d, 0);
  EXPECT_EQ(cl.in[d].get_error(), RT_E_NO_CONN);
  ASSERT_GE(cl.in.wait_key("CONNECTED", 10000, static_cast<size_t>(d)), 0);
  EXPECT_GE(elapsed_ms(t0), 900);
  EXPECT_EQ(sim.stat("logins_accepted"), 2);
}

TEST(Simulator, MisbehaviourDropsAndReconnects) {
  LogCapture log;
  struct Case {
    const char* command;
    bool uncompressed;
    bool drops;
  } cases[] = {
      {"send-bad-body", false, true},  {"send-bad-block", false, true},
      {"send-bomb", false, true},      {"send-bomb 8388608 dense", true, true},
      {"drop-mid-block", false, true}, {"send-unknown-type", false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.command);
    Sim sim;
    std::vector<std::string> opts;
    if (k.uncompressed) opts.push_back("--uncompressed");
    ASSERT_EQ(sim.start(opts), "");
    SimClient cl("demo:demo@" + sim.host(), short_timing(50));
    ASSERT_TRUE(cl.connected);
    EXPECT_EQ(sim.cmd(k.command).substr(0, 2), "OK") << sim.log();
    if (k.drops) {
      const int d = cl.in.wait_key("DISCONNECTED");
      ASSERT_GE(d, 0);
      EXPECT_STREQ(cl.in[d].get_error_description(), "Error during read");
      ASSERT_GE(cl.in.wait_key("CONNECTED", 10000, static_cast<size_t>(d)), 0);
    } else {
      // Skipped: the line stays up and keeps serving.
      cl.conn.add_request(watch(1, "SIM0001").get());
      ASSERT_GE(cl.in.wait_key("SIM0001"), 0);
      EXPECT_EQ(cl.in.count_key("DISCONNECTED"), 0u);
    }
  }
  EXPECT_TRUE(log.has("RT: Bad Protocol; Dropping Msg. mtype: X"));
}

// Requests pile up for a server that reads nothing only up to a bound: past
// it the line is dropped as a failed write, and the thread connects again.
TEST(Simulator, UnwrittenRequestsAreBounded) {
  Sim sim;
  ASSERT_EQ(sim.start({}), "");
  SimClient cl("demo:demo@" + sim.host(), short_timing(50));
  ASSERT_TRUE(cl.connected);
  EXPECT_EQ(sim.cmd("reading off").substr(0, 2), "OK");
  // Bulk requests of 15 MiB of keys each, far past the socket buffers.
  auto big = watch(-1, "");
  big->tags = {1, 2};
  big->key = "A," + std::string(15 << 20, 'k');
  const size_t count = MAX_UNWRITTEN_BYTES / big->key.size() + 2;
  for (size_t i = 0; i < count; ++i) cl.conn.add_request(big);
  const int d = cl.in.wait_key("DISCONNECTED", 30000);
  ASSERT_GE(d, 0);
  EXPECT_EQ(cl.in[d].get_error(), RT_E_LIMIT);
  EXPECT_STREQ(cl.in[d].get_error_description(), "Error during write");
  EXPECT_EQ(sim.cmd("reading on").substr(0, 2), "OK");
  ASSERT_GE(cl.in.wait_key("CONNECTED", 10000, static_cast<size_t>(d)), 0);
}

// close returns promptly from every state: waiting to retry (for an hour),
// mid-handshake (the attempt would wait an hour), in the steady state, and
// with a server that stopped reading while requests wait to be written.
TEST(Simulator, CloseIsBoundedFromEveryState) {
  enum Where { RETRY_WAIT, HANDSHAKE, STEADY, NOT_READING };
  for (const Where where : {RETRY_WAIT, HANDSHAKE, STEADY, NOT_READING}) {
    SCOPED_TRACE(where);
    Sim sim;
    ASSERT_EQ(sim.start(where == HANDSHAKE ? std::vector<std::string>{"--no-init"}
                                           : std::vector<std::string>{}),
              "");
    const std::string host =
        where == RETRY_WAIT ? "127.0.0.1:" + std::to_string(kvn_test::net_free_port()) : sim.host();
    ConsumerConnection c;
    c.set_timing(short_timing(3600 * 1000, 3600 * 1000, 3600 * 1000));
    ASSERT_EQ(c.set_connection_info(("demo:demo@" + host).c_str()), RT_NO_ERROR);
    ASSERT_EQ(c.open(true, nullptr), RT_NO_ERROR);
    Inbox in(c);
    if (where == RETRY_WAIT) {
      ASSERT_GE(in.wait_key("DISCONNECTED"), 0);
    } else if (where == HANDSHAKE) {
      // Connected and waiting for an init message that never comes (a
      // slower start only makes close meet an earlier state).
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    } else {
      ASSERT_GE(in.wait_key("CONNECTED"), 0);
    }
    if (where == NOT_READING) {
      EXPECT_EQ(sim.cmd("reading off").substr(0, 2), "OK");
      RT_RequestRep big;
      big.tag = 1;
      big.key = std::string(60000, 'k');
      for (int i = 0; i < 100; ++i) c.add_request(&big);  // far past the socket buffers
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const auto t0 = std::chrono::steady_clock::now();
    c.close(false);
    EXPECT_LT(elapsed_ms(t0), 3000);
  }
}

// close(true) wakes an application thread polling the notify socket.
TEST(Simulator, CloseWakesAThreadPollingTheNotifySocket) {
  Sim sim;
  ASSERT_EQ(sim.start({}), "");
  SimClient cl("demo:demo@" + sim.host(), short_timing());
  ASSERT_TRUE(cl.connected);
  cl.conn.drain_notify();
  const sys_socket_t fd = cl.conn.getFD();
  std::atomic<int> events{-1};
  std::atomic<long long> waited{-1};
  std::thread waiter([&] {
    const auto t0 = std::chrono::steady_clock::now();
    int ev = 0;
    sys_poll1(fd, SYS_POLL_READ, &ev, 10000);
    waited = elapsed_ms(t0);
    events = ev;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  cl.conn.close(true);
  waiter.join();
  EXPECT_NE(events.load() & SYS_POLL_READ, 0);
  EXPECT_LT(waited.load(), 5000);
}

TEST(Simulator, RequestsQueuedWhileDisconnectedAreDropped) {
  Sim sim;
  ASSERT_EQ(sim.start({}), "");
  SimClient cl("demo:demo@" + sim.host(), short_timing(700));
  ASSERT_TRUE(cl.connected);
  EXPECT_EQ(sim.cmd("drop").substr(0, 2), "OK");
  const int d = cl.in.wait_key("DISCONNECTED");
  ASSERT_GE(d, 0);
  cl.conn.add_request(watch(1, "SIM0001").get());
  ASSERT_GE(cl.in.wait_key("CONNECTED", 10000, static_cast<size_t>(d)), 0);
  cl.conn.add_request(watch(2, "SIM0002").get());
  ASSERT_GE(cl.in.wait_key("SIM0002"), 0);
  EXPECT_EQ(sim.stat("watches"), 1);
  EXPECT_EQ(cl.in.count_key("SIM0001"), 0u);
}

TEST(Simulator, NoLeaksOverManyCycles) {
  Sim sim;
  ASSERT_EQ(sim.start({}), "");
  const std::string dead = "127.0.0.1:" + std::to_string(kvn_test::net_free_port());
  auto cycle = [&](int i) {
    ConsumerConnection c;
    c.set_timing(short_timing(20));
    const bool good = i % 3 != 2;
    c.set_connection_info(
        ((i % 4 == 1 ? "demo:bad@" : "demo:demo@") + (good ? sim.host() : dead)).c_str());
    ASSERT_EQ(c.open(true, nullptr), RT_NO_ERROR);
    Inbox in(c);
    if (i % 2 == 0) in.wait_key(good && i % 4 != 1 ? "CONNECTED" : "DISCONNECTED");
    c.close(i % 2 == 1);
  };
  cycle(0);
  const int fds = kvn_test::net_count_open_fds();
  const int threads = kvn_test::net_count_threads();
  for (int i = 0; i < 30; ++i) cycle(i);
  EXPECT_EQ(kvn_test::net_settled_count(kvn_test::net_count_open_fds, fds), fds);
  EXPECT_EQ(kvn_test::net_settled_count(kvn_test::net_count_threads, threads), threads);
}

TEST(Simulator, KillEndsTheProcess) {
  // The simulator runs in this process's child; the death test forks
  // without re-running the test, so the process that ends is the one that
  // connected, and the simulator is stopped here afterwards.
  Sim sim;
  ASSERT_EQ(sim.start({}), "");
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        ConsumerConnection c;
        c.set_connection_info(("demo:demo@" + sim.host()).c_str());
        RT_Message auth;
        if (c.open(false, &auth) != RT_NO_ERROR) std::_Exit(5);
        // The child has the control connection too; the parent is waiting.
        if (sim.cmd("kill 3 maintenance").compare(0, 2, "OK") != 0) std::_Exit(6);
        std::this_thread::sleep_for(std::chrono::seconds(10));
        std::_Exit(4);  // not reached when KILL works
      },
      ::testing::ExitedWithCode(0), "KILL reason: maintenance; err: 3");
}

TEST(Simulator, KillRightAfterTheLoginReplyEndsTheProcess) {
  // The simulator's login hook sends "KILL" in the same write as the login
  // reply: the synchronous open reads both at once, and the KILL must not
  // wait for a later read that never comes. Asynchronous opens take the
  // same path through the thread's own login.
  for (bool async : {false, true}) {
    SCOPED_TRACE(async ? "async" : "sync");
    Sim sim;
    ASSERT_EQ(sim.start({"--on-login", "kill 3 bye", "--keepalive-idle", "0", "--rate", "0"}), "");
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(
        {
          ConsumerConnection c;
          c.set_timing(short_timing(50, 3600 * 1000, 5000));
          c.set_connection_info(("demo:demo@" + sim.host()).c_str());
          RT_Message auth;
          if (c.open(async, &auth) != RT_NO_ERROR) std::_Exit(5);
          std::this_thread::sleep_for(std::chrono::seconds(10));
          std::_Exit(4);  // not reached when KILL works
        },
        ::testing::ExitedWithCode(0), "KILL reason: bye; err: 3");
  }
}

TEST(Simulator, MessageHeaderSplitAcrossBlocksAndReads) {
  // A keepalive request whose 4-byte header is cut after two bytes, the rest
  // in a block sent 50 ms later, then an update: the connection reassembles
  // the header, answers the request and delivers the update.
  for (bool compressed : {true, false}) {
    SCOPED_TRACE(compressed ? "compressed" : "uncompressed");
    Sim sim;
    std::vector<std::string> opts = {"--rate", "0", "--keepalive-idle", "0"};
    if (!compressed) opts.push_back("--uncompressed");
    ASSERT_EQ(sim.start(opts), "");
    SimClient cl("demo:demo@" + sim.host(), short_timing(50, 3600 * 1000, 5000));
    ASSERT_TRUE(cl.connected);
    cl.conn.add_request(watch(4, "SIM0004").get());
    ASSERT_GE(cl.in.wait_key("SIM0004"), 0);
    EXPECT_EQ(sim.cmd("split-header"), "OK 1");
    EXPECT_EQ(sim.cmd("tick 1"), "OK 1");
    ASSERT_TRUE(wait_for([&] { return sim.stat("ka_resp_in") == 1; }));
    ASSERT_TRUE(wait_for([&] {
      cl.in.poll();
      for (const RT_Message& m : cl.in.messages())
        if (m.get_tag() == 4 && field(m, FIDS::SEQUENCE) == "1") return true;
      return false;
    }));
    EXPECT_EQ(cl.in.count_key("DISCONNECTED"), 0u);
  }
}
