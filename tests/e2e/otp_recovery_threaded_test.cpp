// A consumer logged in with a one-time password whose session renewal
// fails: the application sees "DISCONNECTED" with the renewal's error and a
// stale notice, then the connection logs in again with a fresh exchange and
// the subscription gets a new image and updates.
#include "e2e_util.h"

#include <tavo/rt_api>

#include <unistd.h>

#include "../login/otp_util.h"
#include "net_peers.h"

namespace kvn_e2e {
namespace {

using namespace KVN;
using namespace KVN::kvnfeed;
using kvn_otp_test::set_behaviour;

TEST(OtpRecovery, AFailedRenewalIsALossLikeAnyOther) {
  kvn_test::NetTempDir dir;
  char old_cwd[4096];
  ASSERT_EQ(getcwd(old_cwd, sizeof old_cwd), old_cwd);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  kvn_test::TokenService svc;
  ASSERT_EQ(kvn_otp_test::start_otp_service(svc, {{"d-e2e", 0, "otpuser", "session:2"}}), "");
  Pylon::set_property("RT_HTTPS_CA_FILE", svc.ca_file().c_str());

  FeedConfig cfg = quiet_config();
  cfg.user_host = svc.host();
  cfg.token_secret = kvn_test::TOKEN_TEST_SECRET;
  FeedSimulator sim(cfg);
  ASSERT_EQ(sim.start(), 0);

  Recorder rec;
  // Once the loss is reported the service accepts the device again.
  rec.after_ctrl = [&](const Ctrl& c) {
    if (c.name == "DISCONNECTED") set_behaviour(svc, "d-e2e", "session:600");
  };
  {
    RT_Consumer consumer;
    ASSERT_EQ(consumer.set_connection_info(sim.address().c_str(), "otpuser", "d-e2e",
                                           kvn_otp_test::device_key().c_str(), "0",
                                           dir.path().c_str(), false),
              RT_NO_ERROR);
    ConnectionTiming t;
    t.connect_retry_ms = 1000;
    t.connect_wait_ms = 10000;
    t.otp_renew_min_ms = 500;
    consumer.impl->connection.set_timing(t);
    consumer.set_connection_ctrl_cb(Recorder::ctrl_cb, &rec);
    ASSERT_EQ(consumer.connect(false), RT_NO_ERROR);
    int tag = 0;
    ASSERT_EQ(consumer.request(watch("KVN1", "SIM0001"), Recorder::data_cb, &rec, &tag),
              RT_NO_ERROR);
    ASSERT_TRUE(pump(consumer, [&] { return rec.count(is_image) == 1; }));

    // The two-second session's renewal is refused five times.
    set_behaviour(svc, "d-e2e", "reject");
    ASSERT_TRUE(pump(
        consumer, [&] { return rec.count_ctrl("CONNECTED") >= 1 && rec.count(is_image) >= 2; },
        30000))
        << ::testing::PrintToString(rec.ctrl_names());
    const std::vector<Ctrl> ctrl = rec.ctrl();
    ASSERT_GE(ctrl.size(), 2u);
    EXPECT_EQ(ctrl[0].name, "DISCONNECTED");
    EXPECT_EQ(ctrl[0].error, 192);
    EXPECT_EQ(ctrl[0].error_text, "OTP authentication failed");
    EXPECT_EQ(ctrl[1].name, "CONNECTED");
    const std::vector<Seen> seen = rec.data();
    size_t stale_at = seen.size(), image_at = seen.size();
    for (size_t i = 1; i < seen.size(); ++i) {
      if (is_stale_notice(seen[i]) && stale_at == seen.size()) stale_at = i;
      if (is_image(seen[i]) && image_at == seen.size()) image_at = i;
    }
    EXPECT_LT(stale_at, image_at) << "a stale notice before the new image";
    EXPECT_EQ(image_of(consumer, tag), truth(sim, "KVN1", "SIM0001"));

    // Updates flow again.
    sim.set_update_rate(50);
    EXPECT_TRUE(pump(consumer, [&] { return rec.count(is_update) >= 3; }));
  }
  Pylon::set_property("RT_HTTPS_CA_FILE", "");
  EXPECT_EQ(chdir(old_cwd), 0);
}

}  // namespace
}  // namespace kvn_e2e
