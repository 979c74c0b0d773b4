// Helpers of the NATS fan-out's tests: a connection to the test's server
// (and its JetStream context),
// bounded reading of a subscription, and libnats's own clean-up at the end
// of the program (so that a leak check sees only what the tests leave).
//
// Threads: the test thread.
#ifndef KVN_TESTS_NATS_NATS_UTIL_H
#define KVN_TESTS_NATS_NATS_UTIL_H

#include <nats_client.h>
#include <nats_server.h>

#include <gtest/gtest.h>

#include <string>

namespace kvn_nats_test {

using namespace KVN::natsbus;

// Frees libnats's process-wide state once every test has run.
class NatsLibraryCloser : public ::testing::Environment {
 public:
  void TearDown() override { nats_Close(); }
};
inline const bool kNatsCloserAdded =
    (::testing::AddGlobalTestEnvironment(new NatsLibraryCloser), true);

inline NatsLogin login_to(const kvn_test::NatsServer& server, const std::string& user = "",
                          const std::string& password = "") {
  NatsLogin login;
  login.urls = {server.url()};
  login.user = user;
  login.password = password;
  return login;
}

// Connects *conn to server and, when js is not null, opens its JetStream
// context into *js: "" or what failed.
inline std::string connect_jetstream(const kvn_test::NatsServer& server, NatsConnectionPtr* conn,
                                     JsContextPtr* js) {
  std::string error;
  *conn = nats_connect(login_to(server), &error);
  if (!*conn) return error;
  if (js == nullptr) return std::string();
  jsCtx* raw = nullptr;
  const natsStatus s = natsConnection_JetStream(&raw, conn->get(), nullptr);
  js->reset(raw);
  return s == NATS_OK ? std::string() : "no JetStream: " + nats_error_text(s);
}

inline NatsSubscriptionPtr subscribe(natsConnection* conn, const std::string& subject) {
  natsSubscription* sub = nullptr;
  const natsStatus s = natsConnection_SubscribeSync(&sub, conn, subject.c_str());
  EXPECT_EQ(s, NATS_OK) << nats_error_text(s);
  // The server has the interest once a flush returns: what is published
  // after it reaches the subscription.
  EXPECT_EQ(natsConnection_FlushTimeout(conn, 5000), NATS_OK);
  return NatsSubscriptionPtr(sub);
}

// The next message of the subscription, or null after max_wait_ms.
inline NatsMsgPtr next_msg(natsSubscription* sub, int max_wait_ms = 5000) {
  natsMsg* msg = nullptr;
  if (natsSubscription_NextMsg(&msg, sub, max_wait_ms) != NATS_OK) return nullptr;
  return NatsMsgPtr(msg);
}

inline std::string msg_data(const natsMsg* msg) {
  return std::string(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg)));
}

}  // namespace kvn_nats_test

#endif
