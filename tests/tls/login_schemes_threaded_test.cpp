// The token login and the one-time-password login over a TLS feed
// connection: the HTTPS exchanges with the token service (its own CA,
// RT_HTTPS_CA_FILE) run beside the feed's TLS stream (the test CA,
// RT_TLS_CA_FILE), and the simulator behind the TLS front checks the token
// login request. Threaded: the communication thread waits in the HTTPS
// exchange without the connection lock.
#include <tavo/private/DHLogin>

#include "../e2e/e2e_util.h"
#include "../login/otp_util.h"
#include "tls_util.h"
#include "token_service.h"

namespace kvn_tls_test {
namespace {

using namespace KVN;
using namespace KVN::kvnfeed;
using kvn_e2e::pump;
using kvn_e2e::Recorder;

class TlsLoginSchemes : public TlsTest {
 protected:
  // The feed for a token service: its tokens accepted, it named in the init
  // message (as AUTH_SERVICE, or as USER_HOST for one-time passwords).
  std::string start_feed(const kvn_test::TokenService& svc, bool otp) {
    Pylon::set_property("RT_HTTPS_CA_FILE", svc.ca_file().c_str());
    FeedConfig cfg = kvn_e2e::quiet_config();
    (otp ? cfg.user_host : cfg.auth_service) = svc.host();
    cfg.token_secret = kvn_test::TOKEN_TEST_SECRET;
    feed.reset(new TlsFeed(cfg));
    return feed->start();
  }
  // The login then serves data: an image of KVN1 SIM0001.
  void expect_token_login_and_data(RT_Consumer& c, Recorder& rec) {
    const int login = feed->sim.wait_event(
        [](const SimEvent& e) { return e.kind == SimEvent::LOGIN_ACCEPTED; }, 5000);
    ASSERT_GE(login, 0);
    EXPECT_EQ(feed->sim.events()[static_cast<size_t>(login)].request.tag, AUTH_MARLO);
    int tag = 0;
    ASSERT_EQ(c.request(kvn_e2e::watch("KVN1", "SIM0001"), Recorder::data_cb, &rec, &tag),
              RT_NO_ERROR);
    ASSERT_TRUE(pump(c, [&] { return rec.count(kvn_e2e::is_image) == 1; }));
    EXPECT_EQ(kvn_e2e::image_of(c, tag), kvn_e2e::truth(feed->sim, "KVN1", "SIM0001"));
    EXPECT_EQ(feed->front->handshakes(), 1u);
  }

  std::unique_ptr<TlsFeed> feed;
};

TEST_F(TlsLoginSchemes, TokenLogin) {
  kvn_test::TokenService svc;
  ASSERT_EQ(svc.start(), "");
  ASSERT_EQ(start_feed(svc, false), "");
  Recorder rec;
  RT_Consumer c;
  ASSERT_EQ(c.set_connection_info(("tls://alice:secret@" + feed->address()).c_str()), RT_NO_ERROR);
  ASSERT_EQ(c.connect(false), RT_NO_ERROR);
  expect_token_login_and_data(c, rec);
}

TEST_F(TlsLoginSchemes, OneTimePasswordLogin) {
  kvn_test::NetScratchCwd cwd;  // the session file goes to the current directory
  kvn_test::TokenService svc;
  ASSERT_EQ(kvn_otp_test::start_otp_service(svc, {{"d-tls", 0, "otpuser", "session:600"}}), "");
  ASSERT_EQ(start_feed(svc, true), "");
  Recorder rec;
  RT_Consumer c;
  ASSERT_EQ(c.set_connection_info(("tls://" + feed->address()).c_str(), "otpuser", "d-tls",
                                  kvn_otp_test::device_key().c_str(), "0", cwd.dir().path().c_str(),
                                  false),
            RT_NO_ERROR);
  ASSERT_EQ(c.connect(false), RT_NO_ERROR);
  expect_token_login_and_data(c, rec);
  EXPECT_EQ(kvn_otp_test::otp_state(svc, "d-tls").second, 1) << "one session issued";
}

}  // namespace
}  // namespace kvn_tls_test
