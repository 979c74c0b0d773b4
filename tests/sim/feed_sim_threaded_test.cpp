// The feed simulator as a server: its init message and DH login checks, the
// blocks it writes, its answers to watch, snapshot, cancel and bulk
// requests, its updates and their truth, keepalives, service changes, and
// a bounded stop from every state without leaking descriptors or threads.
#include "sim_fixture.h"

#include <net_peers.h>

#include <tavo/private/rt_msg_types>

#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>

namespace kvn_test {
namespace {

using namespace KVN;
using namespace KVN::kvnfeed;

// Applies an update the way a record image does: each field replaced or
// added.
void merge(RT_Message& image, const RT_Message& update) {
  // The update's fields are applied in their order, so if an update carries one fid twice, the
  // later value is the one the image keeps.
  for (const RT_FidField& f : update) image.set(f);
}

// The loop walks only a's fields, so the count check is what fails two messages where b has fields
// that a lacks. Values are compared as text.
bool same_fields(const RT_Message& a, const RT_Message& b) {
  if (a.count() != b.count()) return false;
  for (const RT_FidField& f : a)
    if (b.get(f.fid).to_string() != f.data.to_string()) return false;
  return true;
}

// Logs in once per Diffie-Hellman group and checks both ends. The init message carries the
// generator in hex, the group's prime in hex as its permissions, and a 32-byte SALT. The reply
// lists the services and the default one. The simulator's event records the credentials and the
// key size it used: 128 bits for the 1024-bit group, 256 for the 2048-bit one.
TEST(FeedSimLogin, GroupsAndReply) {
  struct Case {
    DhGroup group;
    int key_bits;
  } cases[] = {{DhGroup::MODP_1024, 128}, {DhGroup::MODP_2048, 256}};
  for (const Case& c : cases) {
    // Failures are labelled with the prime's size in bits, so the case that failed is visible.
    SCOPED_TRACE(dh_prime_bits(c.group));
    FeedConfig cfg = quiet_config();
    cfg.group = c.group;
    FeedSimulator sim(cfg);
    ASSERT_EQ(sim.start(), 0);
    SimClient client;
    ASSERT_EQ(client.connect(sim.port()), 0);
    RT_Message reply;
    // A 0 here means only that the exchange completed. Whether the login was accepted is read from
    // the reply's key and error below.
    ASSERT_EQ(client.login("u", "7", "p", &reply), 0);

    const RT_Message& init = client.init_message();
    EXPECT_EQ(init.get_tag(), 0);
    // GENERATOR is hexadecimal text, so it is parsed in base 16 before it is compared with 2.
    EXPECT_EQ(strtol(field(init, FIDS::GENERATOR).c_str(), nullptr, 16), 2);
    EXPECT_STREQ(init.get_permissions(), dh_prime_hex(c.group));
    EXPECT_EQ(init.get(FIDS::SALT).size, 32);

    EXPECT_STREQ(reply.get_key(), "CONNECTED");
    EXPECT_EQ(reply.get_error(), RT_NO_ERROR);
    std::vector<std::string> services;
    for (const RT_FidField& f : reply)
      if (f.fid == FIDS::SERVICE_NAME) services.push_back(f.data.to_string());
    EXPECT_EQ(services, (std::vector<std::string>{"KVN1", "KVN2"}));
    EXPECT_EQ(field(reply, FIDS::DEFAULT_SERVICE), "KVN1");

    // The tests treat a negative index as no matching event within the 1000 ms given; the index
    // otherwise points into events().
    const int i =
        sim.wait_event([](const SimEvent& e) { return e.kind == SimEvent::LOGIN_ACCEPTED; }, 1000);
    ASSERT_GE(i, 0);
    const SimEvent e = sim.events()[static_cast<size_t>(i)];
    EXPECT_EQ(e.login.user, "u");
    EXPECT_EQ(e.login.serial, "7");
    EXPECT_EQ(e.login.key_bits, c.key_bits);
    // The login arrives as a request whose service is "LOGIN", and the event keeps it.
    EXPECT_EQ(e.request.service, "LOGIN");
    // After one accepted login, the list of logged-in connections holds just the connection the
    // event names.
    EXPECT_EQ(sim.logged_in(), std::vector<int>{e.conn});
  }
}

// Three connections to one simulator must each get their own key and salt. The sets reach three
// entries only if no two init messages share either one.
TEST(FeedSimLogin, FreshKeysAndSaltPerConnection) {
  FeedSimulator sim(quiet_config());
  ASSERT_EQ(sim.start(), 0);
  std::set<std::string> publics, salts;
  for (int i = 0; i < 3; ++i) {
    SimClient client;
    ASSERT_EQ(client.connect(sim.port()), 0);
    RT_Message reply;
    ASSERT_EQ(client.login("demo", "", "demo", &reply), 0);
    // The init message's key is what the test collects as the public value of each connection.
    publics.insert(client.init_message().get_key());
    salts.insert(field(client.init_message(), FIDS::SALT));
  }
  EXPECT_EQ(publics.size(), 3u);
  EXPECT_EQ(salts.size(), 3u);
}

// With a fixed dh_seed, two separate simulators hand out the same init key.
// ASSERT_NO_FATAL_FAILURE stops the test if the helper's own assertions failed.
TEST(FeedSimLogin, SeededKeysRepeat) {
  FeedConfig cfg = quiet_config();
  cfg.dh_seed = 42;
  std::string first;
  for (int round = 0; round < 2; ++round) {
    FeedSimulator sim(cfg);
    SimClient client;
    ASSERT_NO_FATAL_FAILURE(start_logged_in(sim, client));
    if (round == 0)
      first = client.init_message().get_key();
    else
      EXPECT_EQ(first, client.init_message().get_key());
  }
}

// Each rejection uses a fresh simulator. So the reply is "DISCONNECTED" with the case's code and
// text, the server closes the connection, exactly one rejection is counted, and nobody is logged
// in.
TEST(FeedSimLogin, Rejections) {
  struct Case {
    const char* name;
    std::string user, serial, passwd;
    int clock_offset;
    int code;
    const char* text;
  } cases[] = {
      {"password", "demo", "", "wrong", 0, RT_E_ACCESS, DH_REJECT_CREDENTIALS},
      {"unknown user", "nobody", "", "demo", 0, RT_E_ACCESS, DH_REJECT_CREDENTIALS},
      {"serial", "u", "8", "p", 0, RT_E_ACCESS, DH_REJECT_CREDENTIALS},
      {"missing serial", "u", "", "p", 0, RT_E_ACCESS, DH_REJECT_CREDENTIALS},
      {"time stamp", "demo", "", "demo", 3600, RT_E_ACCESS, DH_REJECT_TIME},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FeedConfig cfg = quiet_config();
    // Only the time-stamp case sets an offset: 3600 seconds between the simulator's clock and the
    // client's, which draws DH_REJECT_TIME.
    cfg.clock_offset_s = c.clock_offset;
    FeedSimulator sim(cfg);
    ASSERT_EQ(sim.start(), 0);
    SimClient client;
    ASSERT_EQ(client.connect(sim.port()), 0);
    RT_Message reply;
    // The login call returns 0 even when it is refused, because the refusal comes back as a normal
    // reply.
    ASSERT_EQ(client.login(c.user, c.serial, c.passwd, &reply), 0);
    EXPECT_STREQ(reply.get_key(), "DISCONNECTED");
    EXPECT_EQ(reply.get_error(), c.code);
    EXPECT_STREQ(reply.get_error_description(), c.text);
    EXPECT_TRUE(client.wait_closed(5000));
    EXPECT_EQ(sim.stats().logins_rejected, 1u);
    EXPECT_TRUE(sim.logged_in().empty());
  }
}

// A watch sent before any login is answered with a protocol error and the connection is closed.
TEST(FeedSimLogin, FirstRequestMustBeALogin) {
  FeedSimulator sim(quiet_config());
  ASSERT_EQ(sim.start(), 0);
  SimClient client;
  ASSERT_EQ(client.connect(sim.port()), 0);
  SimMsg init;
  // The init message is read first, so the next message received can only be the answer to the
  // watch.
  ASSERT_EQ(client.next(&init, 5000), 1);
  ASSERT_EQ(client.send_request(watch(1, "KVN1", "SIM0001")), 0);
  SimMsg reply;
  ASSERT_EQ(client.next(&reply, 5000), 1);
  EXPECT_STREQ(reply.msg.get_key(), "DISCONNECTED");
  EXPECT_EQ(reply.msg.get_error(), RT_E_PROTOCOL);
  EXPECT_STREQ(reply.msg.get_error_description(), SIM_LOGIN_EXPECTED);
  EXPECT_TRUE(client.wait_closed(5000));
}

// ---- Blocks ------------------------------------------------------------------

TEST(FeedSimBlocks, CompressedOrNotAndNeverOver2047) {
  // The same bulk run is done twice, once with each compression setting, and the block headers
  // must match the setting.
  for (bool compress : {true, false}) {
    SCOPED_TRACE(compress ? "compressed" : "uncompressed");
    FeedConfig cfg = quiet_config();
    cfg.compress = compress;
    // A single service with 400 records gives a bulk answer far larger than one block.
    cfg.services = {{"KVN1", 400, {}}};
    FeedSimulator sim(cfg);
    SimClient client;
    ASSERT_NO_FATAL_FAILURE(start_logged_in(sim, client));
    // One bulk request: 400 images go out in one pass, far more than a block.
    RT_RequestRep bulk = watch(-1, "KVN1", "");
    std::vector<std::string> keys = sim.keys("KVN1");
    ASSERT_EQ(bulk.encode_key(keys), 0);
    for (int i = 1; i <= 400; ++i) bulk.tags.push_back(i);
    ASSERT_EQ(client.send_request(bulk), 0);
    // The answers must come back in tag order 1 to 400, which is the order of the keys.
    for (int i = 1; i <= 400; ++i) {
      SimMsg m;
      ASSERT_EQ(client.next_data(&m, 5000), 1);
      ASSERT_TRUE(m.decoded);
      EXPECT_EQ(m.msg.get_tag(), i);
    }
    // rest starts nonzero, so the 0 afterwards shows that walk_blocks set it, meaning no bytes of
    // a partial block are left over.
    size_t rest = 1;
    const std::vector<BlockHeader> blocks = walk_blocks(client.raw(), &rest);
    EXPECT_EQ(rest, 0u);
    // The 400 images must span more than two blocks.
    ASSERT_GT(blocks.size(), 2u);
    for (const BlockHeader& b : blocks) {
      EXPECT_EQ(b.compressed, compress);
      EXPECT_LE(b.length, 2047u);
    }
    if (!compress) {
      // Uncompressed blocks are cut at 2047 bytes: the big pass fills some.
      size_t full = 0;
      // Adding the bool counts the blocks that were filled to exactly 2047 bytes.
      for (const BlockHeader& b : blocks) full += b.length == 2047;
      EXPECT_GT(full, 0u);
    }
  }
}

// Each compressed block ends on a synchronising flush, so a reader can
// inflate it as soon as it arrives: the first one starts the zlib stream and
// ends with the flush marker 00 00 FF FF.
TEST(FeedSimBlocks, CompressedBlocksFlushEach) {
  // Only the init message is read, so the raw bytes hold exactly one block.
  FeedSimulator sim(quiet_config());
  ASSERT_EQ(sim.start(), 0);
  SimClient client;
  ASSERT_EQ(client.connect(sim.port()), 0);
  SimMsg init;
  ASSERT_EQ(client.next(&init, 5000), 1);
  const std::string& raw = client.raw();
  const std::vector<BlockHeader> blocks = walk_blocks(raw);
  ASSERT_EQ(blocks.size(), 1u);
  ASSERT_TRUE(blocks[0].compressed);
  // The payload starts after the two-byte block header and runs for the length the header gives.
  const std::string payload = raw.substr(2, blocks[0].length);
  EXPECT_EQ(static_cast<unsigned char>(payload[0]), 0x78);  // zlib header, deflate
  EXPECT_EQ(payload.substr(payload.size() - 4), std::string("\x00\x00\xFF\xFF", 4));
}

// ---- Requests ----------------------------------------------------------------

class FeedSimRequests : public SimTest {
 protected:
  // Each test of this fixture starts its own simulator from quiet_config() through SimTest::start.
  void SetUp() override { start(quiet_config()); }
};

// Sends a watch with a lower-case key and gets the full image under the record's own key. Then,
// after five moves, it merges each update into that image and checks that it matches the
// simulator's own image again.
TEST_F(FeedSimRequests, WatchImageUpdatesAndTruth) {
  ASSERT_EQ(client.send_request(watch(3, "KVN1", "sim0002")), 0);
  SimMsg m = next();
  ASSERT_TRUE(m.decoded);
  EXPECT_EQ(m.type, RT_RESP_MSG);
  EXPECT_EQ(m.msg.get_tag(), 3);
  EXPECT_EQ(key_of(m.msg), "SIM0002");  // the record's own key
  EXPECT_TRUE(m.msg.is_response());
  EXPECT_TRUE(m.msg.is_complete());
  EXPECT_FALSE(m.msg.is_closed());
  EXPECT_EQ(static_cast<size_t>(m.msg.count()), MARKET_IMAGE_FID_COUNT);
  RT_Message image = m.msg;
  RT_Message truth;
  ASSERT_TRUE(sim->image("KVN1", "SIM0002", &truth));
  EXPECT_TRUE(same_fields(image, truth));

  // The tests show tick returning the number of watched records that moved, not the number of
  // messages. Each move sends one update per open stream.
  EXPECT_EQ(sim->tick(5), 1);
  for (int i = 1; i <= 5; ++i) {
    SimMsg u = next();
    EXPECT_EQ(u.msg.get_tag(), 3);
    EXPECT_FALSE(u.msg.is_response());
    // SEQUENCE counts the moves of the record, starting at 1.
    EXPECT_EQ(field(u.msg, FIDS::SEQUENCE), std::to_string(i));
    // An update carries only some of the image's fields.
    EXPECT_LT(u.msg.count(), m.msg.count());
    merge(image, u.msg);
  }
  // The lookup here uses the lower-case spelling and still finds the record.
  ASSERT_TRUE(sim->image("KVN1", "sim0002", &truth));
  EXPECT_TRUE(same_fields(image, truth));
  EXPECT_EQ(sim->stats().updates_sent, 5u);
}

// A snapshot is answered once, complete and closed. No stream stays open, so a move has no watched
// record to count and nothing arrives.
TEST_F(FeedSimRequests, SnapshotClosesAndGetsNoUpdates) {
  ASSERT_EQ(client.send_request(make_request(RT_Request::REQUEST_TYPE_SNAP, 4, "KVN2", "IBM")), 0);
  SimMsg m = next();
  EXPECT_EQ(m.msg.get_tag(), 4);
  EXPECT_TRUE(m.msg.is_complete());
  EXPECT_TRUE(m.msg.is_closed());
  EXPECT_FALSE(m.msg.is_error());
  EXPECT_EQ(sim->tick(1), 0);
  EXPECT_TRUE(quiet_for(200));
}

// Cancelling tag 1 is answered with a close, not an error, under the record's key. Tag 2 keeps
// getting updates.
TEST_F(FeedSimRequests, CancelIsConfirmedAndEndsUpdates) {
  ASSERT_EQ(client.send_request(watch(1, "KVN1", "SIM0000")), 0);
  ASSERT_EQ(client.send_request(watch(2, "KVN1", "SIM0001")), 0);
  next();
  next();
  // A cancel names its stream by tag alone, so the service and key are left empty.
  RT_RequestRep cxl = make_request(RT_Request::REQUEST_TYPE_CANCEL, 1, "", "");
  ASSERT_EQ(client.send_request(cxl), 0);
  SimMsg m = next();
  EXPECT_EQ(m.msg.get_tag(), 1);
  EXPECT_TRUE(m.msg.is_closed());
  EXPECT_FALSE(m.msg.is_error());
  EXPECT_EQ(key_of(m.msg), "SIM0000");
  // A cancel for a tag with no stream open is not answered.
  cxl.tag = 9;
  ASSERT_EQ(client.send_request(cxl), 0);
  // Only tag 2's record is still watched, so two moves give one record and two updates.
  EXPECT_EQ(sim->tick(2), 1);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(next().msg.get_tag(), 2);
  EXPECT_TRUE(quiet_for(200));
  // The cancel for tag 9 got no answer but is still counted.
  EXPECT_EQ(sim->stats().cancels, 2u);
}

// Each case gets a closed error reply that echoes the tag and key as they were sent. The exception
// is a second login, which gets no reply at all. That is why only three errors are counted for the
// four cases.
TEST_F(FeedSimRequests, ErrorReplies) {
  struct Case {
    std::string service, key;
    RT_Request::ReqType type;
    int code;
    const char* text;
  } cases[] = {
      {"KVN1", "NOPE", RT_Request::REQUEST_TYPE_WATCH, RT_E_NOT_FOUND, SIM_UNKNOWN_KEY},
      {"KVN9", "SIM0001", RT_Request::REQUEST_TYPE_WATCH, RT_E_NO_SERV, SIM_UNKNOWN_SERVICE},
      {"KVN2", "SIM0001", RT_Request::REQUEST_TYPE_SNAP, RT_E_NOT_FOUND, SIM_UNKNOWN_KEY},
      {"KVN1", "SIM0001", RT_Request::REQUEST_TYPE_LOGIN, RT_E_INVAL, SIM_BAD_REQUEST_TYPE},
  };
  // Pre-incremented in the loop, so the cases use tags 11 to 14.
  int tag = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.service + "/" + c.key);
    ASSERT_EQ(client.send_request(make_request(c.type, ++tag, c.service, c.key)), 0);
    if (c.type == RT_Request::REQUEST_TYPE_LOGIN) {
      // A second login is no request at all: it is dropped.
      EXPECT_TRUE(quiet_for(200));
      continue;
    }
    SimMsg m = next();
    EXPECT_EQ(m.msg.get_tag(), tag);
    EXPECT_EQ(key_of(m.msg), c.key);
    EXPECT_TRUE(m.msg.is_error());
    EXPECT_TRUE(m.msg.is_closed());
    EXPECT_EQ(m.msg.get_error(), c.code);
    EXPECT_STREQ(m.msg.get_error_description(), c.text);
  }
  EXPECT_EQ(sim->stats().errors_sent, 3u);
}

// A watch with no service is served from the default service, the one the login reply named.
TEST_F(FeedSimRequests, EmptyServiceMeansTheDefault) {
  ASSERT_EQ(client.send_request(watch(5, "", "SIM0003")), 0);
  SimMsg m = next();
  EXPECT_FALSE(m.msg.is_error());
  EXPECT_EQ(key_of(m.msg), "SIM0003");
}

// The key list mixes spaces and case and is split at the commas. Each key gets its own stream
// under the tag in the same position. A map is used because the test does not assume an order for
// the answers.
TEST_F(FeedSimRequests, BulkRequestOneStreamPerKey) {
  RT_RequestRep bulk = watch(-1, "KVN1", "SIM0004, sim0005,SIM0006");
  bulk.tags = {21, 22, 23};
  ASSERT_TRUE(bulk.is_extended_req());
  ASSERT_EQ(client.send_request(bulk), 0);
  std::map<int, std::string> got;
  for (int i = 0; i < 3; ++i) {
    SimMsg m = next();
    got[m.msg.get_tag()] = key_of(m.msg);
  }
  EXPECT_EQ(got, (std::map<int, std::string>{{21, "SIM0004"}, {22, "SIM0005"}, {23, "SIM0006"}}));
  // The simulator logs the bulk request as a REQUEST event of frame 'V', with its extension
  // version and its tags.
  const int i = sim->wait_event(
      [](const SimEvent& e) { return e.kind == SimEvent::REQUEST && e.frame == 'V'; }, 1000);
  ASSERT_GE(i, 0);
  const SimEvent e = sim->events()[static_cast<size_t>(i)];
  EXPECT_EQ(e.ext_version, 1u);
  EXPECT_EQ(e.request.tags, (std::vector<int>{21, 22, 23}));
  // One move updates all three records, each on its own tag.
  EXPECT_EQ(sim->tick(1), 3);
  std::set<int> updated;
  for (int k = 0; k < 3; ++k) updated.insert(next().msg.get_tag());
  EXPECT_EQ(updated, (std::set<int>{21, 22, 23}));
}

// Two tags on one record (different spellings of its key) both get every
// update, from one move of the record.
TEST_F(FeedSimRequests, TwoTagsOneRecord) {
  ASSERT_EQ(client.send_request(watch(1, "KVN2", "IBM")), 0);
  ASSERT_EQ(client.send_request(watch(2, "KVN2", "ibm")), 0);
  EXPECT_EQ(key_of(next().msg), "IBM");
  EXPECT_EQ(key_of(next().msg), "IBM");
  EXPECT_EQ(sim->tick(1), 1);
  SimMsg a = next(), b = next();
  // The two updates carry tags 1 and 2 in either order, so their sum is checked.
  EXPECT_EQ(a.msg.get_tag() + b.msg.get_tag(), 3);
  EXPECT_EQ(field(a.msg, FIDS::SEQUENCE), "1");
  EXPECT_EQ(field(b.msg, FIDS::SEQUENCE), "1");
}

// A Market built from one seed gives the same images after the same number of moves. A different
// seed, or one more move, gives different images. Each image is turned into a "fid=value;" string
// in field order so it can be compared.
TEST(FeedSimMarket, DeterministicFromTheSeed) {
  auto images_after = [](uint64_t seed, int ticks) {
    ServiceConfig svc{"S", 3, {}};
    Market market({svc}, seed);
    std::vector<std::string> out;
    for (const std::string& k : market.keys("S")) {
      Instrument* ins = market.find("S", k);
      RT_Message u;
      // The update message is reused and thrown away; only the instrument's state after the moves
      // matters.
      for (int i = 0; i < ticks; ++i) Market::advance(*ins, u);
      RT_Message img;
      Market::fill_image(*ins, img);
      std::string s;
      for (const RT_FidField& f : img) s += std::to_string(f.fid) + "=" + f.data.to_string() + ";";
      out.push_back(s);
    }
    return out;
  };
  EXPECT_EQ(images_after(7, 50), images_after(7, 50));
  EXPECT_NE(images_after(7, 50), images_after(8, 50));
  EXPECT_NE(images_after(7, 50), images_after(7, 51));
  // Instruments of one market differ from each other.
  const std::vector<std::string> one = images_after(7, 0);
  // Three distinct strings show that the instruments of one market start with different images.
  EXPECT_EQ(std::set<std::string>(one.begin(), one.end()).size(), 3u);
}

// With update_rate set, updates flow without tick calls. The first five arrive with SEQUENCE 1 to
// 5, and the rate is then set back to 0, which must return 0.
TEST(FeedSimUpdates, RateSendsUpdatesOnItsOwn) {
  FeedConfig cfg = quiet_config();
  cfg.update_rate = 50;
  FeedSimulator sim(cfg);
  SimClient client;
  ASSERT_NO_FATAL_FAILURE(start_logged_in(sim, client));
  ASSERT_EQ(client.send_request(watch(1, "KVN1", "SIM0000")), 0);
  SimMsg m;
  ASSERT_EQ(client.next_data(&m, 5000), 1);
  for (int i = 1; i <= 5; ++i) {
    ASSERT_EQ(client.next_data(&m, 5000), 1);
    EXPECT_EQ(field(m.msg, FIDS::SEQUENCE), std::to_string(i));
  }
  EXPECT_EQ(sim.set_update_rate(0), 0);
}

// With image_parts at 3, the image comes as three responses. Only the last one is complete, and
// their field counts add up to a full image.
TEST(FeedSimImages, ImageInParts) {
  FeedConfig cfg = quiet_config();
  cfg.image_parts = 3;
  FeedSimulator sim(cfg);
  SimClient client;
  ASSERT_NO_FATAL_FAILURE(start_logged_in(sim, client));
  ASSERT_EQ(client.send_request(watch(1, "KVN1", "SIM0000")), 0);
  int fields = 0;
  for (int part = 0; part < 3; ++part) {
    SimMsg m;
    ASSERT_EQ(client.next_data(&m, 5000), 1);
    EXPECT_TRUE(m.msg.is_response());
    EXPECT_EQ(m.msg.is_complete(), part == 2);
    EXPECT_GT(m.msg.count(), 0);
    fields += m.msg.count();
  }
  EXPECT_EQ(static_cast<size_t>(fields), MARKET_IMAGE_FID_COUNT);
}

// ---- Keepalives ----------------------------------------------------------------

TEST(FeedSimKeepalive, RequestsWhenSilentAndAnswersTheClient) {
  // After 100 ms of silence the simulator sends a KA_REQ control message on tag 0. The client
  // answers with KA_RESP, echoing the permissions, and the simulator counts that answer.
  FeedConfig cfg = quiet_config();
  cfg.keepalive_idle_ms = 100;
  FeedSimulator sim(cfg);
  SimClient client;
  ASSERT_NO_FATAL_FAILURE(start_logged_in(sim, client));
  SimMsg m;
  ASSERT_EQ(client.next(&m, 5000), 1);
  EXPECT_EQ(m.type, RT_CTRL_MSG);
  EXPECT_STREQ(m.msg.get_key(), "KA_REQ");
  EXPECT_EQ(m.msg.get_tag(), 0);
  RT_Message resp;
  resp.set_key("KA_RESP");
  resp.set_permissions(m.msg.get_permissions());
  ASSERT_EQ(client.send_control(resp), 0);
  EXPECT_TRUE(sim.wait_for([](const SimStats& s) { return s.ka_resp_in == 1; }, 5000));

  // Now the client asks: its KA_REQ must come back as a KA_RESP with the same permissions text.
  RT_Message ka;
  ka.set_key("KA_REQ");
  ka.set_permissions("u:h");
  ASSERT_EQ(client.send_control(ka), 0);
  // The answer may follow another keepalive request of the simulator.
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(client.next(&m, 5000), 1);
    if (std::string(m.msg.get_key()) == "KA_RESP") break;
  }
  EXPECT_STREQ(m.msg.get_key(), "KA_RESP");
  EXPECT_STREQ(m.msg.get_permissions(), "u:h");
  EXPECT_EQ(sim.stats().ka_req_in, 1u);
}

// A client that sends nothing for 200 ms has its connection closed by the simulator. The CLOSED
// event carries the reason.
TEST(FeedSimKeepalive, IdleClientIsDropped) {
  FeedConfig cfg = quiet_config();
  cfg.idle_timeout_ms = 200;
  FeedSimulator sim(cfg);
  SimClient client;
  ASSERT_NO_FATAL_FAILURE(start_logged_in(sim, client));
  EXPECT_TRUE(client.wait_closed(5000));
  client.close();
  // The simulator ended its side; it closes once the client ends its own
  // or the linger time is over.
  const int i = sim.wait_event([](const SimEvent& e) { return e.kind == SimEvent::CLOSED; }, 5000);
  ASSERT_GE(i, 0);
  EXPECT_EQ(sim.events()[static_cast<size_t>(i)].text, "Idle Connection Timeout");
}

// ---- Services --------------------------------------------------------------------

TEST_F(FeedSimRequests, ServiceDisableDisconnectEnable) {
  // Watches one record in KVN2 and one in KVN1, then takes KVN2 through disable, disconnect and
  // enable. The return value of each call is the number of connections notified, and it is -1 for
  // an unknown service.
  ASSERT_EQ(client.send_request(watch(1, "KVN2", "IBM")), 0);
  ASSERT_EQ(client.send_request(watch(2, "KVN1", "SIM0000")), 0);
  next();
  next();

  EXPECT_EQ(sim->service_disable("KVN2"), 1);
  SimMsg m = next();
  EXPECT_STREQ(m.msg.get_key(), "SERVICE_DISABLE");
  EXPECT_EQ(m.msg.get_tag(), 0);
  EXPECT_EQ(field(m.msg, FIDS::SERVICE_NAME), "KVN2");
  // While KVN2 is disabled, a new watch on it is refused with RT_E_NO_SERV and SIM_SERVICE_DOWN.
  ASSERT_EQ(client.send_request(watch(3, "KVN2", "MSFT")), 0);
  m = next();
  EXPECT_EQ(m.msg.get_error(), RT_E_NO_SERV);
  EXPECT_STREQ(m.msg.get_error_description(), SIM_SERVICE_DOWN);
  // Disabled, not disconnected: the open stream still moves.
  EXPECT_EQ(sim->tick(1), 2);
  next();
  next();

  // A disconnect ends KVN2's stream: the next move updates only tag 2's record.
  EXPECT_EQ(sim->service_disconnect("KVN2"), 1);
  EXPECT_STREQ(next().msg.get_key(), "SERVICE_DISCONNECT");
  EXPECT_EQ(sim->tick(1), 1);
  EXPECT_EQ(next().msg.get_tag(), 2);

  EXPECT_EQ(sim->service_enable("KVN2"), 1);
  EXPECT_STREQ(next().msg.get_key(), "SERVICE_ENABLE");
  ASSERT_EQ(client.send_request(watch(4, "KVN2", "MSFT")), 0);
  m = next();
  EXPECT_FALSE(m.msg.is_error());
  EXPECT_EQ(m.msg.get_tag(), 4);

  EXPECT_EQ(sim->service_disable("NOPE"), -1);
}

// Disabling before anyone is connected notifies nobody (0), and the login reply leaves the
// disabled service out.
TEST(FeedSimServices, LoginListsOnlyServicesUp) {
  FeedSimulator sim(quiet_config());
  ASSERT_EQ(sim.start(), 0);
  EXPECT_EQ(sim.service_disable("KVN1"), 0);
  SimClient client;
  ASSERT_EQ(client.connect(sim.port()), 0);
  RT_Message reply;
  ASSERT_EQ(client.login("demo", "", "demo", &reply), 0);
  std::vector<std::string> services;
  for (const RT_FidField& f : reply)
    if (f.fid == FIDS::SERVICE_NAME) services.push_back(f.data.to_string());
  EXPECT_EQ(services, std::vector<std::string>{"KVN2"});
}

// ---- Control interface --------------------------------------------------------------

TEST(FeedSimControl, LinesOverTheControlSocket) {
  FeedConfig cfg = quiet_config();
  // Port 0 lets the system pick the control port, which control_port() then reports.
  cfg.control_port = 0;
  FeedSimulator sim(cfg);
  ASSERT_EQ(sim.start(), 0);
  ASSERT_NE(sim.control_port(), 0);
  SimClient client;
  ASSERT_EQ(client.connect(sim.port()), 0);
  RT_Message reply;
  ASSERT_EQ(client.login("demo", "", "demo", &reply), 0);
  ASSERT_EQ(client.send_request(watch(1, "KVN1", "SIM0001")), 0);
  SimMsg m;
  ASSERT_EQ(client.next_data(&m, 5000), 1);

  sys_socket_t ctl = SYS_INVALID_SOCKET;
  ASSERT_EQ(sys_tcp_connect(&ctl, SYS_LOCALHOST, sim.control_port(), 5000, 0, 0), 0);
  AutoSocket guard(&ctl);
  // One connection gets five lines and one answer line for each of the first four. "quit" ends the
  // session, so the read loop below stops when the socket closes.
  const std::string lines = "tick 2\nimage KVN1 sim0001\nbogus\n@99 drop\nquit\n";
  int written = 0;
  ASSERT_EQ(sys_write_complete(ctl, lines.data(), static_cast<int>(lines.size()), &written), 0);
  std::string answer;
  char buf[4096];
  for (;;) {
    int n = 0;
    // Reading continues until a read fails and returns no bytes. A failing read that still
    // returned bytes has them appended first.
    if (sys_read_complete(ctl, buf, sizeof buf, &n, 5000) != 0 && n == 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  std::istringstream in(answer);
  std::string tick, image, bogus, drop;
  std::getline(in, tick);
  std::getline(in, image);
  std::getline(in, bogus);
  std::getline(in, drop);
  // "tick 2" gets "OK 1", matching the one watched record.
  EXPECT_EQ(tick, "OK 1");
  RT_Message truth;
  ASSERT_TRUE(sim.image("KVN1", "SIM0001", &truth));
  // The image line starts with the key and then lists fields as fid=value separated by spaces. Its
  // BID_1 value must equal the one in the simulator's image.
  EXPECT_EQ(image.substr(0, 15), "OK key=SIM0001 ");
  EXPECT_NE(image.find(" 2=2 "), std::string::npos) << image;  // SEQUENCE after two moves
  EXPECT_NE(image.find(" 100=" + field(truth, FIDS::BID_1)), std::string::npos) << image;
  EXPECT_EQ(bogus, "ERR unknown command bogus");
  EXPECT_EQ(drop, "ERR no connection 99");
  // The two moves from the control socket also reached the watching client as two updates on tag
  // 1.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(client.next_data(&m, 5000), 1);
    EXPECT_EQ(m.msg.get_tag(), 1);
  }
}

// Parses control lines into SimCommand. An "@N" prefix sets conn, and conn is -1 without it. A
// missing number takes the command's default: 0 for kill, 1 for tick, 16 << 20 for send-bomb.
// "on"/"off" and "dense" set flag. Any remaining words become text, and the rate stays as text.
// For a line that is refused, only a non-empty error is checked; the other fields in those rows
// are not.
TEST(FeedSimControl, ParseCommands) {
  struct Case {
    const char* line;
    bool ok;
    SimCommand::Op op;
    int conn;
    long long number;
    bool flag;
    const char* text;
  } cases[] = {
      {"reconnect 30", true, SimCommand::RECONNECT, -1, 30, false, ""},
      {"@3 kill 5 going away now", true, SimCommand::KILL, 3, 5, false, "going away now"},
      {"kill", true, SimCommand::KILL, -1, 0, false, ""},
      {"silent on", true, SimCommand::SILENT, -1, 0, true, ""},
      {"reading off", true, SimCommand::READING, -1, 0, false, ""},
      {"send-bomb 1000 dense", true, SimCommand::BOMB, -1, 1000, true, ""},
      {"send-bomb", true, SimCommand::BOMB, -1, 16 << 20, false, ""},
      {"service-disconnect KVN1", true, SimCommand::SERVICE_DISCONNECT, -1, 0, false, "KVN1"},
      {"tick", true, SimCommand::TICK, -1, 1, false, ""},
      {"rate 2.5", true, SimCommand::RATE, -1, 0, false, "2.5"},
      {"reconnect", false, SimCommand::HELP, -1, 0, false, ""},
      {"reconnect x", false, SimCommand::HELP, -1, 0, false, ""},
      {"silent maybe", false, SimCommand::HELP, -1, 0, false, ""},
      {"@0 drop", false, SimCommand::HELP, -1, 0, false, ""},
      {"rate -1", false, SimCommand::HELP, -1, 0, false, ""},
      {"", false, SimCommand::HELP, -1, 0, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    SimCommand cmd;
    std::string error;
    ASSERT_EQ(parse_command(c.line, &cmd, &error), c.ok) << error;
    if (!c.ok) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    EXPECT_EQ(cmd.op, c.op);
    EXPECT_EQ(cmd.conn, c.conn);
    EXPECT_EQ(cmd.number, c.number);
    EXPECT_EQ(cmd.flag, c.flag);
    EXPECT_EQ(cmd.text, c.text);
  }
}

// ---- Stopping ----------------------------------------------------------------------

// stop() from every state a test can leave the simulator in returns at once
// and leaves no descriptor and no thread behind.
TEST(FeedSimStop, BoundedFromEveryStateAndLeakFree) {
  {
    // Once first, so that whatever a runtime starts with the first thread
    // (a sanitizer's own) is in the baseline.
    FeedSimulator warm(quiet_config());
    ASSERT_EQ(warm.start(), 0);
  }
  // The baseline counts are taken after the warm-up, and every state must return to them.
  const int fds = net_count_open_fds();
  const int threads = net_count_threads();
  enum State { IDLE, HANDSHAKE, WATCHING, CLIENT_NOT_READING, SIM_NOT_READING, SILENT, CLOSING };
  for (State state :
       {IDLE, HANDSHAKE, WATCHING, CLIENT_NOT_READING, SIM_NOT_READING, SILENT, CLOSING}) {
    SCOPED_TRACE(static_cast<int>(state));
    FeedConfig cfg = quiet_config();
    cfg.control_port = 0;
    // Only the client-not-reading state gets a rate, so the simulator keeps writing updates to a
    // client that reads none of them.
    cfg.update_rate = state == CLIENT_NOT_READING ? 200 : 0;
    cfg.services = {{"KVN1", 200, {}}};
    std::unique_ptr<FeedSimulator> sim(new FeedSimulator(cfg));
    ASSERT_EQ(sim->start(), 0);
    SimClient client;
    if (state != IDLE) {
      ASSERT_EQ(client.connect(sim->port()), 0);
      RT_Message reply;
      if (state != HANDSHAKE) {
        ASSERT_EQ(client.login("demo", "", "demo", &reply), 0);
      }
    }
    if (state == WATCHING || state == CLIENT_NOT_READING) {
      RT_RequestRep bulk = watch(-1, "KVN1", "");
      ASSERT_EQ(bulk.encode_key(sim->keys("KVN1")), 0);
      for (int i = 1; i <= 200; ++i) bulk.tags.push_back(i);
      ASSERT_EQ(client.send_request(bulk), 0);
    }
    if (state == CLIENT_NOT_READING) {
      // The simulator must count over 20000 updates sent while the client has read none.
      EXPECT_TRUE(sim->wait_for([](const SimStats& s) { return s.updates_sent > 20000; }, 20000));
    }
    if (state == SIM_NOT_READING) {
      EXPECT_EQ(sim->set_reading(false), 1);
      // Fill the simulator's receive buffer and the client's send buffer.
      const std::string junk(1 << 16, 'x');
      int written = 0;
      // Writes chunks of 65536 bytes until the socket reports EWOULDBLOCK, at most 200 times. The
      // one-byte write after that must also be refused, which shows that both buffers are full.
      for (int i = 0; i < 200; ++i) {
        const int rc =
            sys_write_socket(client.socket(), junk.data(), static_cast<int>(junk.size()), &written);
        if (rc == SYS_ERROR_EWOULDBLOCK) break;
        ASSERT_EQ(rc, 0);
      }
      EXPECT_EQ(sys_write_socket(client.socket(), junk.data(), 1, &written), SYS_ERROR_EWOULDBLOCK);
    }
    if (state == SILENT) {
      EXPECT_EQ(sim->set_silent(true), 1);
    }
    if (state == CLOSING) {
      EXPECT_EQ(sim->drop_mid_block(), 1);
    }
    // stop() must return within 3000 ms in every state. Afterwards the simulator is not running,
    // has no connections, and a keepalive cannot be sent.
    const auto t0 = std::chrono::steady_clock::now();
    sim->stop();
    const auto spent = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(spent).count(), 3000);
    EXPECT_FALSE(sim->running());
    EXPECT_EQ(sim->send_keepalive(), -1);
    EXPECT_TRUE(sim->connections().empty());
    if (state != IDLE) {
      EXPECT_TRUE(client.wait_closed(5000));
    }
    client.close();
    // The simulator is destroyed before the descriptors and threads are counted, so anything its
    // destructor releases is included in the comparison with the baseline.
    sim.reset();
    EXPECT_EQ(net_settled_count(net_count_open_fds, fds), fds);
    EXPECT_EQ(net_settled_count(net_count_threads, threads), threads);
  }
}

// After stop(), start() binds the same port again. Connection ids keep counting across the
// restart, so the second login is connection 2, and both logins are counted as accepted.
TEST(FeedSimStop, RestartsOnTheSamePort) {
  FeedSimulator sim(quiet_config());
  ASSERT_EQ(sim.start(), 0);
  const unsigned short port = sim.port();
  SimClient client;
  ASSERT_EQ(client.connect(port), 0);
  RT_Message reply;
  ASSERT_EQ(client.login("demo", "", "demo", &reply), 0);
  sim.stop();
  EXPECT_TRUE(client.wait_closed(5000));
  ASSERT_EQ(sim.start(), 0);
  EXPECT_EQ(sim.port(), port);
  ASSERT_EQ(client.connect(port), 0);
  ASSERT_EQ(client.login("demo", "", "demo", &reply), 0);
  EXPECT_STREQ(reply.get_key(), "CONNECTED");
  // Connection ids go on across the restart.
  EXPECT_EQ(sim.logged_in(), std::vector<int>{2});
  EXPECT_EQ(sim.stats().logins_accepted, 2u);
}

}  // namespace
}  // namespace kvn_test
