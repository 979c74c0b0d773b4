// A request that cannot be encoded when the communication thread writes it
// (the consumer refuses such requests earlier; the connection takes
// whatever is queued to it): that request alone is dropped and each of its
// tags gets a closing error message, while the requests queued beside it
// are written and answered on the same connection, against the feed
// simulator.
#include "conn_util.h"

#include <feed_sim.h>

#include <tavo/detail/rt_errno>
#include <tavo/private/ConsumerConnection>
#include <tavo/private/RT_Request>

#include <memory>
#include <string>

using namespace KVN;
using kvn_conn_test::Inbox;
using kvn_conn_test::LogCapture;
using kvn_conn_test::short_timing;
using kvn_conn_test::wait_for;

namespace {

std::shared_ptr<RT_RequestRep> watch(int tag, const std::string& key) {
  auto r = std::make_shared<RT_RequestRep>();
  r->tag = tag;
  r->service = "KVN1";
  r->key = key;
  return r;
}

// The first message for tag in the inbox (waiting for it), or null.
const RT_Message* wait_tag(Inbox& in, int tag) {
  const RT_Message* found = nullptr;
  wait_for([&] {
    in.poll();
    for (const RT_Message& m : in.messages())
      if (m.get_tag() == tag) {
        found = &m;
        return true;
      }
    return false;
  });
  return found;
}

TEST(UnencodableRequest, DroppedAloneWithAnErrorForEachOfItsTags) {
  LogCapture log;
  kvnfeed::FeedConfig cfg;
  cfg.update_rate = 0;
  cfg.services = {{"KVN1", 10, {}}};
  kvnfeed::FeedSimulator sim(cfg);
  ASSERT_EQ(sim.start(), 0);
  ConsumerConnection conn;
  Inbox in(conn);
  conn.set_timing(short_timing());
  ASSERT_EQ(conn.set_connection_info(("demo:demo@" + sim.address()).c_str()), RT_NO_ERROR);
  ASSERT_EQ(conn.open(true, nullptr), RT_NO_ERROR);
  ASSERT_GE(in.wait_key("CONNECTED"), 0);

  // One batch: a key too long for its length prefix, a good watch, a bulk
  // request whose options are too long, another good watch.
  RequestList_t batch;
  batch.push_back(watch(5, std::string(70000, 'K')));
  batch.push_back(watch(6, "SIM0001"));
  auto bulk = watch(7, "SIM0002,SIM0003");
  bulk->tags = {7, 8};
  bulk->options.assign(70000, 'o');
  batch.push_back(bulk);
  batch.push_back(watch(9, "SIM0004"));
  conn.add_requests(batch);

  for (int tag : {6, 9}) {
    const RT_Message* image = wait_tag(in, tag);
    ASSERT_NE(image, nullptr) << tag;
    EXPECT_EQ(image->get_error(), RT_NO_ERROR);
    EXPECT_GT(image->count(), 0);
  }
  const struct {
    int tag;
    const char* key;
    const char* why;
  } dropped[] = {
      {5, "", "the key of 70000 bytes is over the 65535 a request can carry"},
      {7, "SIM0002", "the options of 70000 bytes is over the 65535 a request can carry"},
      {8, "SIM0003", "the options of 70000 bytes is over the 65535 a request can carry"},
  };
  for (const auto& d : dropped) {
    SCOPED_TRACE(d.tag);
    const RT_Message* m = wait_tag(in, d.tag);
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(m->is_closed());
    EXPECT_EQ(m->get_error(), RT_E_INVAL);
    EXPECT_EQ(std::string(m->get_error_description()),
              std::string("Request cannot be encoded: ") + d.why);
    EXPECT_STREQ(m->get_key(), d.key);  // a key too long for a message stays out
  }

  // The connection stayed up and goes on taking requests.
  conn.add_request(watch(10, "SIM0005").get());
  ASSERT_NE(wait_tag(in, 10), nullptr);
  EXPECT_EQ(in.count_key("DISCONNECTED"), 0u);
  EXPECT_EQ(sim.stats().accepted, 1u);
  EXPECT_EQ(sim.stats().watches, 3u);
  EXPECT_EQ(sim.stats().bad_messages, 0u);
  EXPECT_EQ(log.count("RT: Dropping a request that cannot be encoded"), 2u);
  conn.close(false);
  sim.stop();
}

}  // namespace
