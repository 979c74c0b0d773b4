// The simulator as the server of end-to-end checks and benchmarks: its
// truth of a record after many updates, send-time stamps, scripted service
// outages, 10,000 subscriptions in one bulk request, blasts of pre-built
// updates for the client's own tags (unlimited and at an offered rate), and
// a recorded stream for 10,000 subscribed instruments.
#include "sim_fixture.h"

#include <replay.h>

#include <tavo/private/rt_msg_types>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace kvn_test {
namespace {

using namespace KVN;
using namespace KVN::kvnfeed;

typedef std::map<int, std::string> Fields;

Fields fields_of(const RT_Message& m) {
  Fields f;
  for (const RT_FidField& x : m) f[x.fid] = x.data.to_string();
  return f;
}

// The records a client holds, by server tag: the image merged with every
// update, as a record cache would.
struct Book {
  std::map<int, Fields> by_tag;
  std::map<int, std::string> key_of_tag;
  void apply(const RT_Message& m) {
    Fields& f = by_tag[m.get_tag()];
    for (const RT_FidField& x : m) f[x.fid] = x.data.to_string();
  }
};

// The fields of an "image" control line ("OK key=KEY FID=VALUE ..."); the
// key goes to *key.
Fields parse_image_line(const std::string& line, std::string* key) {
  std::istringstream in(line);
  std::string word;
  Fields f;
  in >> word;
  EXPECT_EQ(word, "OK");
  while (in >> word) {
    const size_t eq = word.find('=');
    if (word.compare(0, 4, "key=") == 0)
      *key = word.substr(4);
    else
      f[std::stoi(word.substr(0, eq))] = word.substr(eq + 1);
  }
  return f;
}

// Bulk watch of keys[i] with tags[i].
RT_RequestRep bulk_watch(const std::string& service, const std::vector<std::string>& keys,
                         const std::vector<int>& tags) {
  RT_RequestRep r = watch(-1, service, "");
  EXPECT_EQ(r.encode_key(keys), 0);
  r.tags = tags;
  return r;
}

class Traffic : public SimTest {
 protected:
  void SetUp() override { start(quiet_config()); }
};

TEST_F(Traffic, TruthIsExactAfterManyUpdates) {
  Book book;
  ASSERT_EQ(client.send_request(watch(3, "KVN1", "SIM0003")), 0);
  ASSERT_EQ(client.send_request(watch(8, "KVN1", "sim0008")), 0);
  for (int i = 0; i < 2; ++i) book.apply(next().msg);
  // Ticked rounds and a blast both move the market.
  EXPECT_EQ(sim->tick(700), 2);
  EXPECT_EQ(sim->blast(3001), 1);
  const size_t updates = 2 * 700 + 3001;
  for (size_t i = 0; i < updates; ++i) {
    SimMsg m = next();
    ASSERT_TRUE(m.decoded) << i;
    ASSERT_TRUE(m.msg.get_tag() == 3 || m.msg.get_tag() == 8) << i;
    book.apply(m.msg);
  }
  EXPECT_TRUE(quiet_for(200));
  EXPECT_TRUE(sim->wait_for([](const SimStats& s) { return s.blasts_done == 1; }, 5000));
  for (const auto& rec :
       {std::make_pair(3, std::string("SIM0003")), std::make_pair(8, std::string("SIM0008"))}) {
    SCOPED_TRACE(rec.second);
    RT_Message truth;
    ASSERT_TRUE(sim->image("KVN1", rec.second, &truth));
    EXPECT_EQ(fields_of(truth), book.by_tag[rec.first]);
    // Blasted updates cycle over the two records: 1501 and 1500 of them.
    const int seq = 700 + (rec.first == 3 ? 1501 : 1500);
    EXPECT_EQ(field(truth, FIDS::SEQUENCE), std::to_string(seq));
    // The control interface tells the same truth.
    std::string key;
    EXPECT_EQ(parse_image_line(sim->execute("image KVN1 " + rec.second), &key),
              book.by_tag[rec.first]);
    EXPECT_EQ(key, rec.second);
  }
  EXPECT_EQ(sim->execute("image KVN1 NOPE"), "ERR no record KVN1 NOPE");
}

// A simulator that stamps its updates and a client that watches KVN2 IBM
// and has taken its image (m).
class TrafficStamp : public ::testing::Test {
 protected:
  void SetUp() override {
    FeedConfig cfg = quiet_config();
    cfg.stamp_fid = SIM_DEFAULT_STAMP_FID;
    sim.reset(new FeedSimulator(cfg));
    ASSERT_NO_FATAL_FAILURE(start_logged_in(*sim, client));
    ASSERT_EQ(client.send_request(watch(1, "KVN2", "IBM")), 0);
    ASSERT_EQ(client.next_data(&m, 5000), 1);
  }
  std::unique_ptr<FeedSimulator> sim;
  SimClient client;
  SimMsg m;
};

TEST_F(TrafficStamp, UpdatesCarryTheirSendTime) {
  EXPECT_TRUE(m.msg.get(SIM_DEFAULT_STAMP_FID).to_string().empty());  // images are not stamped
  long long last = 0;
  for (int i = 0; i < 3; ++i) {
    const long long before = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
    ASSERT_EQ(sim->tick(1), 1);
    ASSERT_EQ(client.next_data(&m, 5000), 1);
    const long long after = stamp_clock_ns();
    const long long stamp = std::stoll(m.msg.get(SIM_DEFAULT_STAMP_FID).to_string());
    // The steady clock of this process and the stamp are one clock.
    EXPECT_LE(before, stamp);
    EXPECT_LE(stamp, after);
    EXPECT_GT(stamp, last);
    last = stamp;
  }
  // The truth is the market's record alone.
  RT_Message truth;
  ASSERT_TRUE(sim->image("KVN2", "IBM", &truth));
  EXPECT_TRUE(truth.get(SIM_DEFAULT_STAMP_FID).to_string().empty());
  EXPECT_EQ(field(truth, FIDS::SEQUENCE), "3");
}

// A blast at a rate is stamped with each update's due time (the start plus
// its index over the rate), one update per block, written no earlier than
// that time.
TEST_F(TrafficStamp, RatedBlastCarriesItsSchedule) {
  const double rate = 1000;
  ASSERT_EQ(sim->blast(20, rate), 1);
  std::vector<long long> stamps;
  while (stamps.size() < 20) {
    ASSERT_EQ(client.next_data(&m, 5000), 1);
    const long long received = stamp_clock_ns();
    const long long stamp = std::stoll(m.msg.get(SIM_DEFAULT_STAMP_FID).to_string());
    EXPECT_LE(stamp, received) << "written before it was due";
    stamps.push_back(stamp);
  }
  for (size_t k = 1; k < stamps.size(); ++k)
    EXPECT_NEAR(static_cast<double>(stamps[k] - stamps[k - 1]), 1e9 / rate, 1000) << k;
}

TEST(TrafficOutage, ServiceGoesDownAndComesBack) {
  FeedConfig cfg = quiet_config();
  cfg.outages = {{"KVN2", 1.5, 0.6}};
  FeedSimulator sim(cfg);
  SimClient client;
  ASSERT_NO_FATAL_FAILURE(start_logged_in(sim, client));
  ASSERT_EQ(client.send_request(watch(1, "KVN2", "IBM")), 0);
  SimMsg m;
  ASSERT_EQ(client.next_data(&m, 5000), 1);
  ASSERT_EQ(m.msg.get_tag(), 1);
  ASSERT_EQ(m.msg.get_error(), RT_NO_ERROR);

  ASSERT_EQ(client.next_data(&m, 10000), 1);
  EXPECT_EQ(m.msg.get_tag(), 0);
  EXPECT_STREQ(m.msg.get_key(), "SERVICE_DISCONNECT");
  EXPECT_EQ(field(m.msg, FIDS::SERVICE_NAME), "KVN2");
  // Its streams have ended and it refuses requests while down.
  EXPECT_EQ(sim.tick(1), 0);
  ASSERT_EQ(client.send_request(watch(2, "KVN2", "MSFT")), 0);
  ASSERT_EQ(client.next_data(&m, 5000), 1);
  EXPECT_EQ(m.msg.get_tag(), 2);
  EXPECT_EQ(m.msg.get_error(), RT_E_NO_SERV);
  EXPECT_STREQ(m.msg.get_error_description(), SIM_SERVICE_DOWN);

  ASSERT_EQ(client.next_data(&m, 10000), 1);
  EXPECT_EQ(m.msg.get_tag(), 0);
  EXPECT_STREQ(m.msg.get_key(), "SERVICE_ENABLE");
  EXPECT_EQ(field(m.msg, FIDS::SERVICE_NAME), "KVN2");
  ASSERT_EQ(client.send_request(watch(3, "KVN2", "MSFT")), 0);
  ASSERT_EQ(client.next_data(&m, 5000), 1);
  EXPECT_EQ(m.msg.get_tag(), 3);
  EXPECT_EQ(m.msg.get_error(), RT_NO_ERROR);
  EXPECT_TRUE(m.msg.is_complete());
  EXPECT_EQ(sim.stats().outage_changes, 2u);

  // An outage of a service the simulator does not have is refused.
  FeedConfig bad = quiet_config();
  bad.outages = {{"NOPE", 1, 1}};
  FeedSimulator broken(bad);
  EXPECT_EQ(broken.start(), RT_E_INVAL);
}

TEST(TrafficOutage, ParseOutage) {
  ServiceOutage o;
  ASSERT_TRUE(parse_outage("KVN1:2.5:10", &o));
  EXPECT_EQ(o.service, "KVN1");
  EXPECT_DOUBLE_EQ(o.after_s, 2.5);
  EXPECT_DOUBLE_EQ(o.for_s, 10);
  ASSERT_TRUE(parse_outage("A:B:0:1", &o));  // the service name may hold colons
  EXPECT_EQ(o.service, "A:B");
  for (const char* bad : {"", "KVN1", "KVN1:2", ":1:2", "KVN1:x:2", "KVN1:1:", "KVN1:-1:2"})
    EXPECT_FALSE(parse_outage(bad, &o)) << bad;
}

// 10,000 subscriptions in one extended request with tags of the client's
// choosing, then a blast of pre-built updates for exactly those tags.
TEST(TrafficBulk, TenThousandKeysThenBlast) {
  FeedConfig cfg = quiet_config();
  cfg.services = {{"KVN1", 10000, {}}};
  FeedSimulator sim(cfg);
  SimClient client;
  ASSERT_NO_FATAL_FAILURE(start_logged_in(sim, client));
  const std::vector<std::string> keys = sim.keys("KVN1");
  ASSERT_EQ(keys.size(), 10000u);
  std::vector<int> tags;
  Book book;
  for (size_t i = 0; i < keys.size(); ++i) {
    tags.push_back(7 + 3 * static_cast<int>(i));
    book.key_of_tag[tags.back()] = keys[i];
  }
  const RT_RequestRep bulk = bulk_watch("KVN1", keys, tags);
  ASSERT_TRUE(bulk.is_extended_req());
  ASSERT_EQ(client.send_request(bulk), 0);
  SimMsg m;
  for (size_t i = 0; i < keys.size(); ++i) {
    ASSERT_EQ(client.next_data(&m, 10000), 1) << i;
    ASSERT_TRUE(m.msg.is_complete());
    ASSERT_EQ(book.key_of_tag[m.msg.get_tag()], m.msg.get_key()) << m.msg.get_tag();
    ASSERT_EQ(book.by_tag.count(m.msg.get_tag()), 0u);
    book.apply(m.msg);
  }
  EXPECT_EQ(sim.stats().watches, 10000u);
  const int v = sim.wait_event(
      [](const SimEvent& e) { return e.kind == SimEvent::REQUEST && e.frame == 'V'; }, 1000);
  ASSERT_GE(v, 0);
  EXPECT_EQ(sim.events()[static_cast<size_t>(v)].ext_version, 1u);

  const size_t count = 25000;
  EXPECT_EQ(sim.blast(count), 1);
  for (size_t i = 0; i < count; ++i) {
    ASSERT_EQ(client.next_data(&m, 10000), 1) << i;
    ASSERT_TRUE(m.decoded);
    ASSERT_EQ(book.key_of_tag[m.msg.get_tag()], m.msg.get_key()) << i;
    book.apply(m.msg);
  }
  EXPECT_TRUE(sim.wait_for([](const SimStats& s) { return s.blasts_done == 1; }, 5000));
  for (size_t i = 0; i < keys.size(); ++i) {
    RT_Message truth;
    ASSERT_TRUE(sim.image("KVN1", keys[i], &truth));
    ASSERT_EQ(fields_of(truth), book.by_tag[tags[i]]) << keys[i];
  }
  // Live updates carry on from where the blast left each record.
  EXPECT_EQ(sim.tick(1), 10000);
  ASSERT_EQ(client.next_data(&m, 5000), 1);
  const std::string before = book.by_tag[m.msg.get_tag()][FIDS::SEQUENCE];
  EXPECT_EQ(field(m.msg, FIDS::SEQUENCE), std::to_string(std::stoll(before) + 1));
}

TEST_F(Traffic, BlastAtAnOfferedRate) {
  ASSERT_EQ(client.send_request(watch(1, "KVN1", "SIM0001")), 0);
  next();
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(sim->blast(200, 1000), 1);
  // A second blast on a blasting connection is refused.
  EXPECT_EQ(sim->blast(10), -1);
  EXPECT_EQ(sim->execute("blast 10"), "ERR connection 1 is blasting already");
  for (int i = 1; i <= 200; ++i) {
    SimMsg m = next();
    ASSERT_EQ(field(m.msg, FIDS::SEQUENCE), std::to_string(i));
  }
  // 200 updates at 1000 per second cannot all be out before 200 ms.
  EXPECT_GE(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
          .count(),
      190);
  EXPECT_TRUE(sim->wait_for([](const SimStats& s) { return s.blasts_done == 1; }, 5000));
  EXPECT_EQ(sim->execute("blast 0"), "ERR usage: blast COUNT [RATE]");
  EXPECT_EQ(sim->execute("blast 5 fast"), "ERR usage: blast COUNT [RATE]");
  EXPECT_EQ(sim->execute("blast 5"), "OK 1");
}

// A recorded stream for 10,000 instruments replayed after a bulk watch of
// those instruments in index order: the recording's tags are the ones the
// client chose (instrument i, tag i + 1).
TEST(TrafficReplay, RecordingForTenThousandSubscribedKeys) {
  RecordingSpec spec;
  spec.instruments = 10000;
  spec.messages = 20000;
  FeedConfig cfg = quiet_config();
  cfg.services = {{"KVN1", 10000, {}}};
  cfg.replay = std::make_shared<const std::string>(make_recording(spec));
  cfg.replay_after_requests = 10000;
  FeedSimulator sim(cfg);
  SimClient client;
  ASSERT_NO_FATAL_FAILURE(start_logged_in(sim, client));
  const std::vector<std::string> keys = sim.keys("KVN1");
  std::vector<int> tags;
  for (size_t i = 0; i < keys.size(); ++i) tags.push_back(static_cast<int>(i) + 1);
  ASSERT_EQ(client.send_request(bulk_watch("KVN1", keys, tags)), 0);
  SimMsg m;
  for (size_t i = 0; i < keys.size() + spec.messages; ++i) {
    ASSERT_EQ(client.next_data(&m, 10000), 1) << i;
    ASSERT_TRUE(m.decoded);
    const int tag = m.msg.get_tag();
    ASSERT_TRUE(tag >= 1 && tag <= 10000) << i;
    ASSERT_EQ(keys[static_cast<size_t>(tag - 1)], m.msg.get_key()) << i;
    ASSERT_EQ(m.msg.is_response(), i < keys.size()) << i;
  }
  EXPECT_TRUE(client.wait_closed(5000));
  EXPECT_EQ(sim.stats().replays_done, 1u);
}

}  // namespace
}  // namespace kvn_test
