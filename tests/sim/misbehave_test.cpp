// The simulator misbehaving on command: line-control messages, silence,
// not reading, broken blocks and bodies, decompression bombs, hooks on the
// handshake, one connection picked out of several, and slow clients.
#include "sim_fixture.h"

#include <tavo/private/rt_msg_types>

#include <zlib.h>

#include <chrono>
#include <string>

namespace kvn_test {
namespace {

using namespace KVN;
using namespace KVN::kvnfeed;

class Misbehave : public SimTest {
 protected:
  void SetUp() override { start(quiet_config()); }
};

TEST_F(Misbehave, LineControlAndTerminate) {
  // The delay travels in the message's error field, with tag 0.
  EXPECT_EQ(sim->send_reconnect(30), 1);
  SimMsg m = next();
  EXPECT_EQ(m.type, RT_CTRL_MSG);
  EXPECT_STREQ(m.msg.get_key(), "RECONNECT");
  EXPECT_EQ(m.msg.get_tag(), 0);
  EXPECT_EQ(m.msg.get_error(), 30);

  // A negative delay, which a client must clamp, travels as it is.
  EXPECT_EQ(sim->send_reconnect(-5), 1);
  m = next();
  EXPECT_EQ(m.msg.get_error(), -5);

  EXPECT_EQ(sim->send_reconnect(0), 1);
  m = next();
  EXPECT_STREQ(m.msg.get_key(), "RECONNECT");
  EXPECT_EQ(m.msg.get_error(), 0);

  // The kill code goes in the error field and the reason goes in the error description.
  EXPECT_EQ(sim->send_kill(3, "maintenance"), 1);
  m = next();
  EXPECT_EQ(m.type, RT_CTRL_MSG);
  EXPECT_STREQ(m.msg.get_key(), "KILL");
  EXPECT_EQ(m.msg.get_error(), 3);
  EXPECT_STREQ(m.msg.get_error_description(), "maintenance");

  // Terminate arrives as a response message with tag 0, not as a control message.
  EXPECT_EQ(sim->send_terminate(), 1);
  m = next();
  EXPECT_EQ(m.type, RT_RESP_MSG);
  EXPECT_EQ(m.msg.get_tag(), 0);
  EXPECT_STREQ(m.msg.get_key(), "TERMINATE");
}

// While silent, the simulator still reads: the keepalive request is counted, but no reply comes
// within 300 ms. The update ticked during the silence is never sent, yet it advanced the record,
// so the first update after resuming carries SEQUENCE 2.
TEST_F(Misbehave, SilentSendsNothingThenResumes) {
  ASSERT_EQ(client.send_request(watch(1, "KVN1", "SIM0000")), 0);
  next();
  EXPECT_EQ(sim->set_silent(true), 1);
  EXPECT_EQ(sim->tick(1), 1);
  RT_Message ka;
  ka.set_key("KA_REQ");
  ASSERT_EQ(client.send_control(ka), 0);
  EXPECT_TRUE(sim->wait_for([](const SimStats& s) { return s.ka_req_in == 1; }, 5000));
  SimMsg m;
  EXPECT_EQ(client.next(&m, 300), 0);
  EXPECT_EQ(sim->set_silent(false), 1);
  EXPECT_EQ(sim->tick(1), 1);
  // What fell into the silence is gone; the record moved on meanwhile.
  m = next();
  EXPECT_EQ(m.msg.get_tag(), 1);
  EXPECT_EQ(field(m.msg, FIDS::SEQUENCE), "2");
}

// With reading off, the request stays unread, no request is counted, and nothing comes back.
// Turning reading on lets the pending request through.
TEST_F(Misbehave, StopReadingThenResume) {
  EXPECT_EQ(sim->set_reading(false), 1);
  ASSERT_EQ(client.send_request(watch(1, "KVN1", "SIM0001")), 0);
  SimMsg m;
  EXPECT_EQ(client.next(&m, 300), 0);
  EXPECT_EQ(sim->stats().requests, 0u);
  EXPECT_EQ(sim->set_reading(true), 1);
  m = next();
  EXPECT_EQ(m.msg.get_tag(), 1);
  EXPECT_EQ(key_of(m.msg), "SIM0001");
}

// Whatever walk_blocks cannot form into whole blocks is left in `rest`. That is the 2-byte header
// plus the 10 body bytes that came, 12 in all, and the header reads 0x0064, which is 100.
TEST_F(Misbehave, DropInTheMiddleOfABlock) {
  EXPECT_EQ(sim->drop_mid_block(), 1);
  EXPECT_TRUE(client.wait_closed(5000));
  size_t rest = 0;
  walk_blocks(client.raw(), &rest);
  // The header promises 100 bytes; 10 came.
  ASSERT_EQ(rest, 12u);
  const std::string tail = client.raw().substr(client.raw().size() - 12);
  EXPECT_EQ(tail.substr(0, 2), std::string("\x00\x64", 2));
}

// The unknown type 'X' still carries a body that deserializes. The bad body comes as a response
// message the client cannot decode, and a later request is still answered.
TEST_F(Misbehave, UnknownTypeAndBadBody) {
  EXPECT_EQ(sim->send_unknown_type(), 1);
  SimMsg m = next();
  EXPECT_EQ(m.type, 'X');
  RT_Message body;
  EXPECT_EQ(body.deserialize(m.body.data(), static_cast<unsigned>(m.body.size())), RT_NO_ERROR);

  EXPECT_EQ(sim->send_bad_body(), 1);
  m = next();
  EXPECT_EQ(m.type, RT_RESP_MSG);
  EXPECT_FALSE(m.decoded);
  // The stream itself goes on.
  ASSERT_EQ(client.send_request(watch(2, "KVN1", "SIM0002")), 0);
  EXPECT_EQ(next().msg.get_tag(), 2);
}

// The header of a keepalive request cut after two bytes, the rest in a
// later block; an update sent meanwhile follows it whole.
TEST(MisbehaveBlocks, MessageHeaderSplitAcrossBlocks) {
  // Run with and without compression. On the uncompressed wire the split is visible directly: the
  // first new block is 2 bytes long and holds only 'C' and the first length byte.
  for (bool compress : {true, false}) {
    SCOPED_TRACE(compress);
    FeedConfig cfg = quiet_config();
    cfg.compress = compress;
    FeedSimulator sim(cfg);
    SimClient client;
    ASSERT_NO_FATAL_FAILURE(start_logged_in(sim, client));
    ASSERT_EQ(client.send_request(watch(1, "KVN1", "SIM0000")), 0);
    SimMsg m;
    ASSERT_EQ(client.next(&m, 5000), 1);
    const size_t before = client.raw().size();
    EXPECT_EQ(sim.send_split_header(), 1);
    EXPECT_EQ(sim.tick(1), 1);
    ASSERT_EQ(client.next(&m, 5000), 1);
    EXPECT_EQ(m.type, RT_CTRL_MSG);
    EXPECT_STREQ(m.msg.get_key(), "KA_REQ");
    ASSERT_EQ(client.next(&m, 5000), 1);
    EXPECT_EQ(m.msg.get_tag(), 1);
    EXPECT_EQ(field(m.msg, FIDS::SEQUENCE), "1");
    if (!compress) {
      const std::string after = client.raw().substr(before);
      EXPECT_EQ(after.substr(0, 4), std::string("\x00\x02"
                                                "C\x00",
                                                4));
    }
  }
}

// In either mode the client's read reports Z_DATA_ERROR for the broken block.
TEST(MisbehaveBlocks, BadBlockFailsToInflateEitherWay) {
  for (bool compress : {true, false}) {
    SCOPED_TRACE(compress);
    FeedConfig cfg = quiet_config();
    cfg.compress = compress;
    FeedSimulator sim(cfg);
    SimClient client;
    ASSERT_NO_FATAL_FAILURE(start_logged_in(sim, client));
    EXPECT_EQ(sim.send_bad_block(), 1);
    SimMsg m;
    EXPECT_EQ(client.next(&m, 5000), Z_DATA_ERROR);
  }
}

// Reads whatever the socket brings until it has been quiet for quiet_ms.
std::string drain(sys_socket_t sock, int quiet_ms) {
  std::string all;
  char buf[65536];
  for (;;) {
    int ready = 0;
    if (sys_poll1(sock, SYS_POLL_READ, &ready, quiet_ms) != 0 || ready == 0) return all;
    int n = 0;
    const int rc = sys_read(sock, buf, sizeof buf, &n);
    if (rc != 0 && rc != SYS_ERROR_EWOULDBLOCK) return all;
    all.append(buf, static_cast<size_t>(n));
  }
}

// A 16 MiB bomb must cross the wire in less than bomb/200 bytes, about 84 KB. The handshake bytes
// are fed and popped first, so the inflated bomb starts at offset 0 of the message stream.
TEST(MisbehaveBomb, InflatesFarBeyondItsBlocks) {
  FeedSimulator sim(quiet_config());
  SimClient client;
  ASSERT_NO_FATAL_FAILURE(start_logged_in(sim, client));
  const size_t before = client.raw().size();
  const size_t bomb = size_t(16) << 20;
  EXPECT_EQ(sim.send_bomb(bomb), 1);
  const std::string wire = drain(client.socket(), 500);
  ASSERT_GT(wire.size(), 0u);
  EXPECT_LT(wire.size(), bomb / 200);
  // Inflated after the handshake's blocks, with no limit to speak of, the
  // stream holds the header stating the largest body and the zeros.
  StreamLimits roomy;
  roomy.max_buffered = size_t(64) << 20;
  StreamReader reader(roomy);
  reader.begin_stream();
  ASSERT_EQ(reader.feed(client.raw().data(), before), 0);
  while (!reader.message_stream().empty()) {
    StreamMessage sm;
    ASSERT_EQ(reader.front_message(&sm), 1);
    reader.pop_message();
  }
  ASSERT_EQ(reader.feed(wire.data(), wire.size()), 0);
  EXPECT_EQ(reader.message_stream().size(), bomb);
  const unsigned char* p = reader.message_stream().data();
  // The bomb's header states 0xFFFFFF, the largest 24-bit length, 16777215.
  EXPECT_EQ(p[0], 'R');
  EXPECT_EQ(p[1], 0xFF);
  EXPECT_EQ(p[2], 0xFF);
  EXPECT_EQ(p[3], 0xFF);
  // The library's own limits refuse it at its header.
  StreamReader strict(client_stream_limits());
  strict.begin_stream();
  strict.feed(client.raw().data(), before);
  while (!strict.message_stream().empty()) {
    StreamMessage sm;
    ASSERT_EQ(strict.front_message(&sm), 1);
    strict.pop_message();
  }
  strict.feed(wire.data(), wire.size());
  StreamMessage sm;
  EXPECT_EQ(strict.front_message(&sm), RT_E_LIMIT);
}

// Uncompressed connection: the dense bomb still goes out as a block with the compression bit set.
// Feeding only that first block, 2 header bytes plus its length, already fails on the strict
// limits.
TEST(MisbehaveBomb, DenseBombNeedsAnUncompressedConnection) {
  FeedConfig cfg = quiet_config();
  cfg.compress = false;
  FeedSimulator sim(cfg);
  SimClient client;
  ASSERT_NO_FATAL_FAILURE(start_logged_in(sim, client));
  const size_t before = client.raw().size();
  EXPECT_EQ(sim.send_bomb(size_t(4) << 20, true), 1);
  const std::string wire = drain(client.socket(), 500);
  const std::vector<BlockHeader> blocks = walk_blocks(wire);
  ASSERT_GE(blocks.size(), 1u);
  EXPECT_TRUE(blocks[0].compressed);
  // One block of at most 2047 bytes inflates to more than the library's
  // limit of 1 MiB per block.
  StreamReader strict(client_stream_limits());
  strict.begin_stream();
  ASSERT_EQ(strict.feed(client.raw().data(), before), 0);
  EXPECT_EQ(strict.feed(wire.data(), 2 + blocks[0].length), RT_E_LIMIT);
  // A second one on the same connection would meet a started stream, and
  // without compression there is no bomb but the dense one.
  EXPECT_EQ(sim.send_bomb(size_t(4) << 20, true), -1);
  EXPECT_EQ(sim.execute("send-bomb 1000000"),
            "ERR a bomb needs a compressed connection (or dense)");

  FeedSimulator compressed(quiet_config());
  ASSERT_EQ(compressed.start(), 0);
  SimClient other;
  ASSERT_EQ(other.connect(compressed.port()), 0);
  RT_Message reply;
  ASSERT_EQ(other.login("demo", "", "demo", &reply), 0);
  EXPECT_EQ(compressed.send_bomb(size_t(4) << 20, true), -1);
}

// The connection is accepted but no init is sent. set_no_init returns 0 here, while the sending
// commands return 1.
TEST(MisbehaveInit, NoInitMessage) {
  FeedConfig cfg = quiet_config();
  cfg.no_init = true;
  FeedSimulator sim(cfg);
  ASSERT_EQ(sim.start(), 0);
  SimClient client;
  ASSERT_EQ(client.connect(sim.port()), 0);
  SimMsg m;
  EXPECT_EQ(client.next(&m, 300), 0);
  EXPECT_EQ(sim.stats().accepted, 1u);
  EXPECT_EQ(sim.stats().init_sent, 0u);
  // Switched back, the next connection gets its init message.
  EXPECT_EQ(sim.set_no_init(false), 0);
  SimClient second;
  ASSERT_EQ(second.connect(sim.port()), 0);
  RT_Message reply;
  ASSERT_EQ(second.login("demo", "", "demo", &reply), 0);
  EXPECT_STREQ(reply.get_key(), "CONNECTED");
}

// The ACCEPT hook fires before the init message, and the LOGIN hook fires after the CONNECTED
// reply. A LOGIN_REQUEST hook that turns silence on lets the login count as accepted while its
// reply never arrives. An unknown hook command makes start fail with RT_E_INVAL and leaves the
// simulator stopped.
TEST(MisbehaveHooks, RunAtEachPointOfTheHandshake) {
  FeedConfig cfg = quiet_config();
  cfg.hooks = {{HookPoint::ACCEPT, "send-unknown-type"}, {HookPoint::LOGIN, "reconnect 5"}};
  FeedSimulator sim(cfg);
  ASSERT_EQ(sim.start(), 0);
  SimClient client;
  ASSERT_EQ(client.connect(sim.port()), 0);
  SimMsg m;
  ASSERT_EQ(client.next(&m, 5000), 1);
  EXPECT_EQ(m.type, 'X');  // ahead of the init message
  RT_Message reply;
  ASSERT_EQ(client.login("demo", "", "demo", &reply), 0);
  EXPECT_STREQ(reply.get_key(), "CONNECTED");
  ASSERT_EQ(client.next(&m, 5000), 1);
  EXPECT_STREQ(m.msg.get_key(), "RECONNECT");
  EXPECT_EQ(m.msg.get_error(), 5);

  FeedConfig silent = quiet_config();
  silent.hooks = {{HookPoint::LOGIN_REQUEST, "silent on"}};
  FeedSimulator quiet(silent);
  ASSERT_EQ(quiet.start(), 0);
  SimClient waiting;
  ASSERT_EQ(waiting.connect(quiet.port()), 0);
  EXPECT_EQ(waiting.login("demo", "", "demo", &reply, 300), RT_E_TIMEDOUT);
  EXPECT_EQ(quiet.stats().logins_accepted, 1u);

  FeedConfig bad = quiet_config();
  bad.hooks = {{HookPoint::LOGIN, "explode"}};
  FeedSimulator broken(bad);
  EXPECT_EQ(broken.start(), RT_E_INVAL);
  EXPECT_FALSE(broken.running());
}

// An "@id" prefix aims a command at one connection, and "OK 1" reports one reached. After ids[0]
// is dropped, aiming at it fails, and an unaimed command reaches only the one left.
TEST(MisbehaveTargets, OneConnectionOutOfTwo) {
  FeedSimulator sim(quiet_config());
  ASSERT_EQ(sim.start(), 0);
  SimClient a, b;
  RT_Message reply;
  ASSERT_EQ(a.connect(sim.port()), 0);
  ASSERT_EQ(a.login("demo", "", "demo", &reply), 0);
  ASSERT_EQ(b.connect(sim.port()), 0);
  ASSERT_EQ(b.login("demo", "", "demo", &reply), 0);
  const std::vector<int> ids = sim.logged_in();
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(sim.execute("@" + std::to_string(ids[1]) + " kill 1 only you"), "OK 1");
  SimMsg m;
  ASSERT_EQ(b.next(&m, 5000), 1);
  EXPECT_STREQ(m.msg.get_key(), "KILL");
  EXPECT_EQ(a.next(&m, 200), 0);
  EXPECT_EQ(sim.drop(ids[0]), 1);
  EXPECT_TRUE(a.wait_closed(5000));
  EXPECT_EQ(sim.execute("@" + std::to_string(ids[0]) + " drop"),
            "ERR no connection " + std::to_string(ids[0]));
  EXPECT_EQ(sim.execute("send-bad-body"), "OK 1");
}

// The output limit is 256 KiB, and compression is off so the updates fill it sooner. Tags 1 to 10
// watch the simulator's KVN1 keys. The simulator is then ticked up to 200 times until it closes
// the connection, expecting the reason "client too slow".
TEST(MisbehaveSlow, ClientThatStopsReadingIsDropped) {
  FeedConfig cfg = quiet_config();
  cfg.max_output_bytes = 256 * 1024;
  cfg.compress = false;
  FeedSimulator sim(cfg);
  SimClient client;
  ASSERT_NO_FATAL_FAILURE(start_logged_in(sim, client));
  RT_RequestRep bulk = watch(-1, "KVN1", "");
  ASSERT_EQ(bulk.encode_key(sim.keys("KVN1")), 0);
  for (int i = 1; i <= 10; ++i) bulk.tags.push_back(i);
  ASSERT_EQ(client.send_request(bulk), 0);
  // The client reads nothing more; the updates pile up in the simulator.
  ASSERT_TRUE(sim.wait_for([](const SimStats& s) { return s.requests == 10; }, 5000));
  for (int i = 0; i < 200 && sim.stats().closed == 0; ++i) sim.tick(500);
  const int i = sim.wait_event([](const SimEvent& e) { return e.kind == SimEvent::CLOSED; }, 5000);
  ASSERT_GE(i, 0);
  EXPECT_EQ(sim.events()[static_cast<size_t>(i)].text, "client too slow");
}

}  // namespace
}  // namespace kvn_test
