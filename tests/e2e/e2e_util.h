// Helpers of the end-to-end tests: a real consumer against the feed
// simulator on 127.0.0.1, a recorder of everything the callbacks saw (copies,
// checked for consistency as they arrive), bounded pumping of dispatch, and
// comparison of record images with the simulator's own truth.
//
// Threads: a Recorder is filled on the dispatching thread; the tests that
// dispatch on another thread read it under the recorder's mutex.
#ifndef KVN_TESTS_E2E_E2E_UTIL_H
#define KVN_TESTS_E2E_E2E_UTIL_H

#include <feed_sim.h>
#include <market.h>

#include <tavo/detail/RT_Consumer>
#include <tavo/detail/RT_Message>
#include <tavo/detail/RT_Record>
#include <tavo/detail/RT_Request>
#include <tavo/private/ConsumerConnection>
#include <tavo/private/RT_Consumer>
#include <tavo/rt_fields>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace kvn_e2e {

using FieldMap = std::map<int, std::string>;

inline FieldMap fields_of(const KVN::RT_Message& m) {
  FieldMap f;
  for (const KVN::RT_FidField& x : m) f[x.fid] = x.data.to_string();
  return f;
}

inline FieldMap fields_of(const KVN::RT_Record& r) {
  FieldMap f;
  for (const KVN::RT_FidField& x : r) f[x.fid] = x.data.to_string();
  return f;
}

inline std::string dump(const FieldMap& f) {
  std::string s;
  for (const auto& kv : f) s += std::to_string(kv.first) + "=" + kv.second + " ";
  return s;
}

// A quiet simulator: no timed updates, keepalives or idle drops, two
// services (KVN1 with generated keys, KVN2 with two named ones).
inline KVN::kvnfeed::FeedConfig quiet_config(int instruments = 100) {
  KVN::kvnfeed::FeedConfig c;
  c.update_rate = 0;
  c.keepalive_idle_ms = 0;
  c.idle_timeout_ms = 0;
  c.services = {{"KVN1", instruments, {}}, {"KVN2", 0, {"IBM", "MSFT"}}};
  c.default_service = "KVN1";
  return c;
}

// The simulator's current image of a record, as fields.
inline FieldMap truth(const KVN::kvnfeed::FeedSimulator& sim, const std::string& service,
                      const std::string& key) {
  KVN::RT_Message m;
  if (!sim.image(service, key, &m)) return FieldMap();
  return fields_of(m);
}

// One data callback, copied: the message, the record image after it (when
// the callback got one), and whether the record was the live image.
struct Seen {
  int tag = 0;
  KVN::RT_Message msg;
  FieldMap msg_fields;
  bool has_rec = false;
  FieldMap rec_fields;
  bool rec_stale = false;
};

// One connection control callback.
struct Ctrl {
  bool is_connected = false;
  std::string name;
  int error = 0;
  std::string error_text;
  std::vector<std::string> services;
};

// Collects callbacks. Every data message is checked as it arrives: it must
// name a record, and its fields must be a subset of the fields the
// simulator's market sends (a half-decoded message would break that).
class Recorder {
 public:
  static void data_cb(int tag, const KVN::RT_Message* msg, const KVN::RT_Record* rec,
                      void* closure) {
    static_cast<Recorder*>(closure)->on_data(tag, msg, rec);
  }
  static void ctrl_cb(bool is_connected, const KVN::RT_Message* msg, void* closure) {
    static_cast<Recorder*>(closure)->on_ctrl(is_connected, msg);
  }

  // Called after the copy, on the dispatching thread, with the consumer
  // lock held (tests use it to act from inside a callback).
  std::function<void(const Seen&)> after_data;
  std::function<void(const Ctrl&)> after_ctrl;

  void on_data(int tag, const KVN::RT_Message* msg, const KVN::RT_Record* rec) {
    Seen s;
    s.tag = tag;
    EXPECT_NE(msg, nullptr);
    if (msg == nullptr) return;
    s.msg = *msg;
    s.msg_fields = fields_of(*msg);
    if (rec != nullptr) {
      s.has_rec = true;
      s.rec_fields = fields_of(*rec);
      s.rec_stale = rec->is_stale();
    }
    EXPECT_EQ(msg->get_tag(), tag) << "the message carries the client tag";
    check_sane(s);
    {
      std::lock_guard<std::mutex> g(m_mutex);
      m_data.push_back(s);
    }
    if (after_data) after_data(s);
  }

  void on_ctrl(bool is_connected, const KVN::RT_Message* msg) {
    Ctrl c;
    c.is_connected = is_connected;
    c.name = msg->get_key();
    c.error = msg->get_error();
    c.error_text = msg->get_error_description();
    for (const KVN::RT_FidField& f : *msg)
      if (f.fid == KVN::FIDS::SERVICE_NAME) c.services.push_back(f.data.to_string());
    {
      std::lock_guard<std::mutex> g(m_mutex);
      m_ctrl.push_back(c);
    }
    if (after_ctrl) after_ctrl(c);
  }

  std::vector<Seen> data() const {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_data;
  }
  std::vector<Ctrl> ctrl() const {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_ctrl;
  }
  size_t data_count() const {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_data.size();
  }
  // Control names in order.
  std::vector<std::string> ctrl_names() const {
    std::vector<std::string> n;
    for (const Ctrl& c : ctrl()) n.push_back(c.name);
    return n;
  }
  size_t count_ctrl(const std::string& name) const {
    size_t n = 0;
    for (const Ctrl& c : ctrl()) n += c.name == name;
    return n;
  }
  // Data callbacks matching pred.
  size_t count(const std::function<bool(const Seen&)>& pred) const {
    std::lock_guard<std::mutex> g(m_mutex);
    size_t n = 0;
    for (const Seen& s : m_data) n += pred(s);
    return n;
  }
  void clear() {
    std::lock_guard<std::mutex> g(m_mutex);
    m_data.clear();
    m_ctrl.clear();
  }

 private:
  static void check_sane(const Seen& s) {
    static const std::set<int> market(
        KVN::kvnfeed::MARKET_IMAGE_FIDS,
        KVN::kvnfeed::MARKET_IMAGE_FIDS + KVN::kvnfeed::MARKET_IMAGE_FID_COUNT);
    EXPECT_GT(std::string(s.msg.get_key()).size(), 0u) << "a data message without a key";
    for (const auto& kv : s.msg_fields)
      EXPECT_TRUE(market.count(kv.first)) << "field " << kv.first << " in " << s.msg;
  }

  mutable std::mutex m_mutex;
  std::vector<Seen> m_data;
  std::vector<Ctrl> m_ctrl;
};

inline bool is_image(const Seen& s) {
  return s.msg.is_response() && s.msg.is_complete() && !s.msg.is_closed();
}
inline bool is_update(const Seen& s) {
  return !s.msg.is_response() && !s.msg.is_stale() && !s.msg.is_closed();
}
inline bool is_stale_notice(const Seen& s) {
  return s.msg.is_stale() && s.msg.count() == 0;
}

// Dispatches (waiting up to 20 ms for each batch) until pred holds or
// timeout_ms passed; true when it held.
inline bool pump(KVN::RT_Consumer& c, const std::function<bool()>& pred, int timeout_ms = 10000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return pred();
    c.dispatch(20);
  }
}

// Dispatches for about ms milliseconds whatever arrives (to show that
// nothing more comes).
inline void pump_for(KVN::RT_Consumer& c, int ms) {
  pump(
      c, [] { return false; }, ms);
}

// Short reconnect timing: a lost server is tried again after retry_ms.
inline void short_timing(KVN::RT_Consumer& c, int retry_ms = 100) {
  KVN::ConnectionTiming t;
  t.connect_retry_ms = retry_ms;
  t.max_idle_ms = 15000;
  t.connect_wait_ms = 5000;
  c.impl->connection.set_timing(t);
}

// A consumer set to the simulator (demo:demo), with short timing and the
// recorder as its control callback; connected synchronously unless async.
inline std::unique_ptr<KVN::RT_Consumer> consumer_for(const KVN::kvnfeed::FeedSimulator& sim,
                                                      Recorder* rec, bool async = false,
                                                      KVN::rt_errno* rc = nullptr) {
  std::unique_ptr<KVN::RT_Consumer> c(new KVN::RT_Consumer);
  EXPECT_EQ(c->set_connection_info(sim.address().c_str(), "demo", "demo"), KVN::RT_NO_ERROR);
  short_timing(*c);
  if (rec) c->set_connection_ctrl_cb(Recorder::ctrl_cb, rec);
  const KVN::rt_errno r = c->connect(async);
  if (rc) *rc = r;
  return c;
}

// A watch (or snapshot) of service/key.
inline KVN::RT_Request watch(const std::string& service, const std::string& key,
                             bool snapshot = false) {
  return KVN::RT_Request(service.c_str(), key.c_str(), snapshot);
}

// The live image of a client tag as fields (empty when there is none).
inline FieldMap image_of(KVN::RT_Consumer& c, int tag) {
  const KVN::RT_Record* r = nullptr;
  if (c.get_record(tag, &r) != KVN::RT_NO_ERROR || r == nullptr) return FieldMap();
  return fields_of(*r);
}

}  // namespace kvn_e2e

#endif
