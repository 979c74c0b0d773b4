// Helpers of the consumer tests: a recorder of data and control callbacks,
// bounded dispatch loops, a scripted server that the test drives from its
// own thread (it logs the consumer in with a chosen service list, records
// every request it reads and sends whatever the test queues), a small test
// feature with a filter that records what the consumer shows it, and a
// quiet in-process feed simulator.
#ifndef KVN_TESTS_CONSUMER_CONSUMER_UTIL_H
#define KVN_TESTS_CONSUMER_CONSUMER_UTIL_H

#include "../connection/conn_util.h"
#include "../connection/scripted_feed.h"

#include <feed_sim.h>

#include <gtest/gtest.h>
#include <tavo/detail/RT_Consumer>
#include <tavo/detail/RT_Feature>
#include <tavo/detail/RT_Message>
#include <tavo/detail/RT_Record>
#include <tavo/detail/RT_Request>
#include <tavo/private/RT_Consumer>
#include <tavo/private/RT_FeatureImpl>
#include <tavo/private/RT_FilterBase>
#include <tavo/private/RT_Request>
#include <tavo/private/rt_msg_types>
#include <tavo/rt_fields>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>

namespace kvn_cons_test {

using kvn_conn_test::LogCapture;
using kvn_conn_test::wait_for;

// One data callback as the application saw it.
struct Seen {
  int tag = 0;
  std::string key;
  int flags_closed = 0;
  bool stale = false;
  std::string stale_reason;
  int error = 0;
  KVN::RT_Message msg;  // a copy of the message
  bool has_rec = false;
  std::string rec_key;
  bool rec_stale = false;
  int rec_count = 0;
  std::vector<std::pair<int, std::string>> rec_fields;
  std::string rec_field(int fid) const {
    for (const auto& f : rec_fields)
      if (f.first == fid) return f.second;
    return std::string();
  }
};

// Records callbacks; the consumer's tests run the dispatching on the test
// thread, so no lock is needed except where a test says so.
class Recorder {
 public:
  static void data_cb(int tag, const KVN::RT_Message* msg, const KVN::RT_Record* rec,
                      void* closure) {
    Recorder* self = static_cast<Recorder*>(closure);
    Seen s;
    s.tag = tag;
    s.key = msg->get_key();
    s.flags_closed = msg->is_closed();
    s.stale = msg->is_stale();
    s.stale_reason = msg->get_stale_reason();
    s.error = msg->get_error();
    s.msg = *msg;
    if (rec) {
      s.has_rec = true;
      s.rec_key = rec->get_key().to_string();
      s.rec_stale = rec->is_stale();
      s.rec_count = rec->count();
      for (KVN::RT_Record::const_iterator it = rec->begin(); it != rec->end(); ++it)
        s.rec_fields.emplace_back(it->fid, it->data.to_string());
    }
    self->data.push_back(s);
    if (self->on_data) self->on_data(tag, msg, rec);
  }
  static void ctrl_cb(bool connected, const KVN::RT_Message* msg, void* closure) {
    Recorder* self = static_cast<Recorder*>(closure);
    self->ctrl.push_back(msg->get_key());
    self->ctrl_connected.push_back(connected);
    self->ctrl_msgs.push_back(*msg);
    self->order.push_back(std::string("C:") + msg->get_key());
    if (self->on_ctrl) self->on_ctrl(connected, msg);
  }

  size_t count_tag(int tag) const {
    size_t n = 0;
    for (const Seen& s : data) n += s.tag == tag;
    return n;
  }
  std::vector<int> tags() const {
    std::vector<int> t;
    for (const Seen& s : data) t.push_back(s.tag);
    return t;
  }

  std::vector<Seen> data;
  std::vector<std::string> ctrl;
  std::vector<bool> ctrl_connected;
  std::vector<KVN::RT_Message> ctrl_msgs;
  std::vector<std::string> order;  // "C:" key for control, "D:" tag for data (when noted)
  std::function<void(int, const KVN::RT_Message*, const KVN::RT_Record*)> on_data;
  std::function<void(bool, const KVN::RT_Message*)> on_ctrl;
};

// Dispatches (short waits) until pred holds or max_ms passed; true when it
// holds. Any result other than RT_NO_ERROR / RT_E_NO_CONN ends the loop.
template <class Pred>
bool pump(KVN::RT_Consumer& c, Pred pred, int max_ms = 10000, KVN::rt_errno* last = nullptr) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return pred();
    const KVN::rt_errno rc = c.dispatch(20);
    if (last) *last = rc;
    if (rc != KVN::RT_NO_ERROR && rc != KVN::RT_E_NO_CONN) return pred();
  }
  return true;
}

// Dispatches for about ms, whatever arrives.
inline void pump_for(KVN::RT_Consumer& c, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) c.dispatch(10);
}

inline KVN::RT_Message data_msg(int tag, const std::string& key, bool complete,
                                std::vector<std::pair<int, std::string>> fields = {},
                                bool closed = false) {
  KVN::RT_Message m;
  m.set_tag(tag);
  m.set_key(key.c_str());
  m.set_response_flag(complete);
  m.set_complete(complete);
  if (closed) m.set_close(true);
  for (const auto& f : fields) m.append(f.first, f.second.c_str());
  return m;
}

inline KVN::RT_Message control_msg(const std::string& key, std::vector<std::string> services = {}) {
  KVN::RT_Message m;
  m.set_tag(0);
  m.set_key(key.c_str());
  for (const std::string& s : services) m.append(KVN::FIDS::SERVICE_NAME, s.c_str());
  return m;
}

// A server the test drives: it logs the client in with `services` (and
// `default_service` when not empty) in the "CONNECTED" reply, then records
// each request it reads and sends what the test queues, in order. drop()
// closes the current connection; the next connection is logged in again.
class ScriptServer {
 public:
  explicit ScriptServer(std::vector<std::string> services = {"KVN1"},
                        std::string default_service = std::string())
      : m_services(std::move(services)),
        m_default(std::move(default_service)),
        m_feed([this](kvn_conn_test::FeedPeer& peer, int n) { serve(peer, n); }) {}
  ~ScriptServer() { stop(); }

  void stop() {
    m_done = true;
    m_feed.stop();
  }
  std::string host() const { return m_feed.host(); }

  // Queued for the connection being served (or the next one).
  void send(const KVN::RT_Message& msg, char type = KVN::RT_RESP_MSG) {
    std::lock_guard<std::mutex> lk(m_mutex);
    m_actions.push_back([msg, type](kvn_conn_test::FeedPeer& p) { p.send(type, msg); });
  }
  void drop() {
    std::lock_guard<std::mutex> lk(m_mutex);
    m_actions.push_back(nullptr);
  }

  struct Got {
    int conn;
    char frame;
    KVN::RT_RequestRep req;
  };
  std::vector<Got> requests() const {
    std::lock_guard<std::mutex> lk(m_mutex);
    return m_requests;
  }
  size_t num_requests() const {
    std::lock_guard<std::mutex> lk(m_mutex);
    return m_requests.size();
  }
  // Waits until at least n requests arrived.
  bool wait_requests(size_t n, int max_ms = 10000) const {
    return wait_for([&] { return num_requests() >= n; }, max_ms);
  }
  int logins() const { return m_logins; }
  bool wait_logins(int n, int max_ms = 10000) const {
    return wait_for([&] { return m_logins >= n; }, max_ms);
  }
  // Set before the connection: no "CONNECTED" reply goes out, a "DISCONNECTED"
  // with this error does.
  void reject_logins(bool on) { m_reject = on; }

 private:
  void serve(kvn_conn_test::FeedPeer& peer, int n) {
    if (!peer.send_init()) return;
    KVN::RT_RequestRep login;
    char type = 0;
    if (!peer.read_request(&login, &type)) return;
    KVN::RT_Message reply;
    if (m_reject) {
      reply.set_key("DISCONNECTED");
      reply.set_error(KVN::RT_E_ACCESS, "rejected");
      peer.send(KVN::RT_RESP_MSG, reply);
      peer.hold(200);
      return;
    }
    reply.set_key("CONNECTED");
    for (const std::string& s : m_services) reply.append(KVN::FIDS::SERVICE_NAME, s.c_str());
    if (!m_default.empty()) reply.append(KVN::FIDS::DEFAULT_SERVICE, m_default.c_str());
    if (!peer.send(KVN::RT_RESP_MSG, reply)) return;
    ++m_logins;
    while (!m_done) {
      std::deque<std::function<void(kvn_conn_test::FeedPeer&)>> todo;
      {
        std::lock_guard<std::mutex> lk(m_mutex);
        todo.swap(m_actions);
      }
      while (!todo.empty()) {
        std::function<void(kvn_conn_test::FeedPeer&)> a = todo.front();
        todo.pop_front();
        if (!a) {
          // Whatever was queued behind the drop waits for the next connection.
          std::lock_guard<std::mutex> lk(m_mutex);
          m_actions.insert(m_actions.begin(), todo.begin(), todo.end());
          return;
        }
        a(peer);
      }
      KVN::RT_RequestRep req;
      char frame = 0;
      const auto t0 = std::chrono::steady_clock::now();
      if (peer.read_request(&req, &frame, 10)) {
        std::lock_guard<std::mutex> lk(m_mutex);
        m_requests.push_back(Got{n, frame, req});
      } else if (std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(5)) {
        // The client went away: nothing more to read on this connection.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (!peer_alive(peer)) return;
      }
    }
  }
  static bool peer_alive(kvn_conn_test::FeedPeer& peer) {
    int ev = 0;
    KVN::sys_poll1(peer.socket(), KVN::SYS_POLL_READ, &ev, 0);
    if (ev == 0) return true;
    char b;
    return ::recv(peer.socket(), &b, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
  }

  std::vector<std::string> m_services;
  std::string m_default;
  mutable std::mutex m_mutex;
  std::deque<std::function<void(kvn_conn_test::FeedPeer&)>> m_actions;
  std::vector<Got> m_requests;
  std::atomic<int> m_logins{0};
  std::atomic<bool> m_done{false};
  std::atomic<bool> m_reject{false};
  kvn_conn_test::ScriptedFeed m_feed;  // last: its thread uses the members above
};

// A consumer with short connection timing, pointed at host.
inline void aim(KVN::RT_Consumer& c, const std::string& host, int retry_ms = 100) {
  c.impl->connection.set_timing(kvn_conn_test::short_timing(retry_ms));
  ASSERT_EQ(c.set_connection_info(host.c_str(), "demo", "demo"), KVN::RT_NO_ERROR);
}

// ---- A small test feature -------------------------------------------------------------

// Records what the consumer shows it. With `rewrite` set, on_message puts
// field 7001 = "seen" into every message it gets and reports a change.
class TestFilter : public KVN::RT_FilterBase {
 public:
  explicit TestFilter(KVN::RT_ConsumerImpl* c) : RT_FilterBase(c) {}

  bool on_request(int srv_tag, const KVN::RT_RequestRep& req) override {
    requests.emplace_back(srv_tag, req.key);
    return true;
  }
  bool filter_off(int srv_tag, const KVN::RT_Message&) override {
    for (int t : skip_tags)
      if (t == srv_tag) return true;
    return false;
  }
  bool on_message(int srv_tag, KVN::RT_Message& msg, KVN::RT_Record&) override {
    messages.emplace_back(srv_tag, msg.get_key());
    stale_seen.push_back(msg.is_stale());
    if (produce_on_tag != 0 && srv_tag == produce_on_tag) {
      produce_on_tag = 0;
      KVN::RT_Message extra;
      extra.set_tag(srv_tag);
      extra.set_key("PRODUCED");
      extra.append(7002, "made");
      produce_msg(extra);
    }
    if (!rewrite) return false;
    msg.set(7001, "seen");
    return true;
  }
  void on_cancel(int srv_tag) override { cancels.push_back(srv_tag); }
  const std::type_info& feature_type() const override { return typeid(TestFilter); }

  bool rewrite = false;
  int produce_on_tag = 0;
  std::vector<int> skip_tags;
  std::vector<std::pair<int, std::string>> requests;
  std::vector<std::pair<int, std::string>> messages;
  std::vector<bool> stale_seen;
  std::vector<int> cancels;
  int state_marker = 0;  // survives disable / enable
};

class TestFeature;

class TestFeatureImpl : public KVN::RT_FeatureImpl {
 public:
  filter_ptr_type create_filter(KVN::RT_ConsumerImpl& cons) override {
    ++created;
    return filter_ptr_type(new TestFilter(&cons));
  }
  const std::type_info& feature_type() const override { return typeid(TestFilter); }
  bool enable(KVN::RT_ConsumerImpl& cons) override;
  bool disable(KVN::RT_ConsumerImpl& cons) override;
  bool is_active(const KVN::RT_ConsumerImpl& cons) const override;
  using KVN::RT_FeatureImpl::disable;
  using KVN::RT_FeatureImpl::enable;
  using KVN::RT_FeatureImpl::is_active;

  static int created;
};

class TestFeature : public KVN::RT_Feature {
 public:
  TestFeature() : RT_Feature(new TestFeatureImpl()) {}
};

inline int TestFeatureImpl::created = 0;
inline bool TestFeatureImpl::enable(KVN::RT_ConsumerImpl& cons) {
  TestFeature f;
  return cons.enable(f);
}
inline bool TestFeatureImpl::disable(KVN::RT_ConsumerImpl& cons) {
  TestFeature f;
  return cons.disable(f);
}
inline bool TestFeatureImpl::is_active(const KVN::RT_ConsumerImpl& cons) const {
  TestFeature f;
  return const_cast<KVN::RT_ConsumerImpl&>(cons).is_active(f);
}

// The consumer's filter of the test feature, or null.
inline TestFilter* test_filter(KVN::RT_Consumer& c) {
  for (KVN::RT_FilterBase* f : c.impl->m_filters)
    if (f->feature_type() == typeid(TestFilter)) return static_cast<TestFilter*>(f);
  return nullptr;
}

// ---- The feed simulator ------------------------------------------------------------

inline KVN::kvnfeed::FeedConfig quiet_sim_config() {
  KVN::kvnfeed::FeedConfig c;
  c.update_rate = 0;
  c.keepalive_idle_ms = 0;
  c.idle_timeout_ms = 0;
  c.services = {{"KVN1", 20, {}}, {"KVN2", 0, {"IBM", "MSFT"}}};
  c.default_service = "KVN1";
  return c;
}

}  // namespace kvn_cons_test

#endif
