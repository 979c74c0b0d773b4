// kvnrt._Consumer: RT_Consumer for Python. The library's callbacks copy each
// message into a batch on the dispatching thread without the GIL; the
// batch is handed to Python, with the GIL taken again, in chunks on that
// same thread: each update to its subscription's callback or into the
// list dispatch returns. The GIL is released around every library call
// that may wait or take the consumer lock, so that a dispatch running on
// another thread (which holds the consumer lock while it delivers) never
// waits on this one; waits run in slices so that signals are seen.
//
// Threads: as Python calls it, with the GIL held; the callbacks as said.
#include "kvnrt_py.h"

#include <Level2Feature>

#include <pybind11/stl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <utility>

namespace kvnrt_py {

// A Level 2 key: one ending in ":L2" or ":TV", in any case.
bool is_level2_key(const std::string& key) {
  if (key.size() < 3) return false;
  std::string end = key.substr(key.size() - 3);
  for (char& c : end) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return end == ":L2" || end == ":TV";
}

// ---- The consumer ---------------------------------------------------------------

// How many messages the library's callbacks copy before they take the GIL and
// hand them to Python: a dispatch that finds a long queue does not hold it
// all in a batch.
const size_t kChunk = 4096;
// The longest the GIL stays released in one library wait, so that a signal
// (Ctrl-C) is seen promptly.
const int kSliceMs = 50;

class Consumer {
 public:
  Consumer() : m_consumer(new RT_Consumer), m_batch(std::make_shared<Batch>()) {
    on_connection = py::none();
    m_consumer->set_connection_ctrl_cb(&Consumer::on_ctrl, this);
  }
  ~Consumer() { destroy(); }

  void set_connection(const py::object& connection, const py::object& user,
                      const py::object& password) {
    live();
    rt_errno rc;
    if (!user.is_none() || !password.is_none()) {
      const std::string h = connection.is_none() ? "" : connection.cast<std::string>();
      const std::string u = user.is_none() ? "" : user.cast<std::string>();
      const std::string p = password.is_none() ? "" : password.cast<std::string>();
      py::gil_scoped_release nogil;
      rc = m_consumer->set_connection_info(connection.is_none() ? nullptr : h.c_str(),
                                           user.is_none() ? nullptr : u.c_str(),
                                           password.is_none() ? nullptr : p.c_str());
    } else if (!connection.is_none()) {
      const std::string uri = connection.cast<std::string>();
      py::gil_scoped_release nogil;
      rc = m_consumer->set_connection_info(uri.c_str());
    } else {
      py::gil_scoped_release nogil;
      rc = m_consumer->set_connection_info(nullptr, nullptr, nullptr);
    }
    check(rc, "the connection settings were refused");
  }

  void enable_level2() {
    live();
    m_level2 = true;
    py::gil_scoped_release nogil;
    lock_guard g(*m_consumer);
    m_consumer->enable(m_level2_feature);
  }

  // Connects asynchronously and dispatches until logged in, refused or out
  // of time; data and events met meanwhile are kept for the next dispatch.
  void connect(double timeout) {
    live();
    m_connect_failure = RT_NO_ERROR;
    m_connect_waiting = true;
    rt_errno rc;
    {
      py::gil_scoped_release nogil;
      rc = m_consumer->connect(true);
    }
    if (rc != RT_NO_ERROR) {
      m_connect_waiting = false;
      raise_error(rc, "connect failed");
    }
    const auto deadline = clock::now() + to_duration(timeout);
    while (!m_consumer->is_connected() && m_connect_failure == RT_NO_ERROR) {
      if (clock::now() >= deadline) break;
      wait_and_deliver(remaining_ms(deadline), &m_backlog);
      if (!m_consumer) break;
    }
    m_connect_waiting = false;
    if (!m_consumer) raise_error(RT_E_SHUTDOWN, "the consumer was closed while connecting");
    if (m_consumer->is_connected()) return;
    int failure = m_connect_failure != RT_NO_ERROR ? m_connect_failure : RT_E_TIMEDOUT;
    std::string text = m_connect_failure != RT_NO_ERROR
                           ? "connect failed: " + m_connect_text
                           : "not logged in within " + std::to_string(timeout) + " s";
    if (failure > RT_E_START || failure < RT_E_END) {
      // The event carries the system's error number (a refused TCP connection).
      text += " (system error " + std::to_string(failure) + ")";
      failure = RT_E_NO_CONN;
    }
    {
      py::gil_scoped_release nogil;
      m_consumer->disconnect(false);
    }
    raise_error(failure, text);
  }

  void disconnect(bool keep) {
    live();
    py::gil_scoped_release nogil;
    m_consumer->disconnect(keep);
  }

  // Ends the consumer: disconnects and frees it. Inside one of its callbacks
  // the freeing waits until the dispatch returns.
  void close() {
    if (!m_consumer) return;
    if (m_dispatching) {
      m_close_after_dispatch = true;
      py::gil_scoped_release nogil;
      m_consumer->disconnect(false);
      return;
    }
    destroy();
  }

  bool closed() const { return !m_consumer; }

  int subscribe(const std::string& service, const std::string& key, py::object callback,
                bool with_record, bool snapshot) {
    live();
    check_callback(callback);
    auto sub = new_subscription(service, std::move(callback), with_record, snapshot);
    sub->books = m_level2 && is_level2_key(key);
    RT_Request req(service.c_str(), key.c_str(), snapshot);
    int tag = 0;
    rt_errno rc;
    {
      py::gil_scoped_release nogil;
      lock_guard g(*m_consumer);
      rc = m_consumer->request(req, &Consumer::on_data, sub.get(), &tag);
      if (tag > 0) add_tag(tag, service, key, sub);
    }
    // A held request (no service or connection yet) is a subscription too.
    if (rc != RT_NO_ERROR && rc != RT_E_NO_SERV && rc != RT_E_NO_CONN)
      raise_error(rc, "request for " + service + " " + key + " refused");
    return tag;
  }

  // One bulk request; the client tag of each key.
  std::map<std::string, int> subscribe_many(const std::string& service,
                                            const std::vector<std::string>& keys,
                                            py::object callback, bool with_record) {
    live();
    check_callback(callback);
    if (keys.empty()) throw py::value_error("subscribe_many needs at least one key");
    std::string joined;
    for (const std::string& k : keys) {
      if (k.empty() || k.find(',') != std::string::npos)
        throw py::value_error("a key of subscribe_many is not empty and holds no comma: '" + k +
                              "'");
      joined += (joined.empty() ? "" : ",") + k;
    }
    auto sub = new_subscription(service, std::move(callback), with_record, false);
    sub->books = m_level2;
    RT_Request req(service.c_str(), joined.c_str());
    std::vector<int> tags;
    rt_errno rc;
    std::map<std::string, int> result;
    {
      py::gil_scoped_release nogil;
      lock_guard g(*m_consumer);
      rc = m_consumer->request(req, &Consumer::on_data, sub.get(), tags);
      for (size_t i = 1; i < tags.size() && i - 1 < keys.size(); ++i) {
        add_tag(tags[i], service, keys[i - 1], sub);
        result[keys[i - 1]] = tags[i];
      }
    }
    if (rc != RT_NO_ERROR && rc != RT_E_NO_SERV && rc != RT_E_NO_CONN)
      raise_error(rc, "bulk request for " + service + " refused");
    return result;
  }

  void cancel(int tag) {
    live();
    rt_errno rc;
    std::shared_ptr<Subscription> keep;  // released with the GIL held
    {
      py::gil_scoped_release nogil;
      lock_guard g(*m_consumer);
      rc = m_consumer->cancel(tag);
      keep = drop_tag(tag);
    }
    check(rc, ("no subscription with tag " + std::to_string(tag)).c_str());
  }

  // One image, by a snapshot request: dispatches (keeping what else comes
  // for the next dispatch) until the image is complete, refused or out of
  // time.
  py::object snapshot(const std::string& service, const std::string& key, double timeout) {
    live();
    py::list got;
    const int tag = subscribe(service, key, got.attr("append"), true, true);
    const auto deadline = clock::now() + to_duration(timeout);
    for (;;) {
      for (const py::handle h : got) {
        const FieldsView& u = update_view(h.ptr());
        const Entry& e = u.e();
        if (e.flags & RT_Message::MSG_ERROR) {
          forget(tag);
          raise_error(e.error,
                      "snapshot of " + service + " " + key + ": " + u.text(e.text_off, e.text_len));
        }
        if ((e.flags & RT_Message::MSG_COMPLETE) && e.has_rec) {
          forget(tag);
          Record r;
          r.batch = u.batch;
          r.entry = u.entry;
          r.record = true;
          return py::cast(std::move(r));
        }
      }
      got.attr("clear")();  // the callback appends to this same list
      if (clock::now() >= deadline) break;
      wait_and_deliver(remaining_ms(deadline), &m_backlog);
      if (!m_consumer) raise_error(RT_E_SHUTDOWN, "the consumer was closed");
    }
    {
      py::gil_scoped_release nogil;
      lock_guard g(*m_consumer);
      m_consumer->cancel(tag);
    }
    forget(tag);
    raise_error(RT_E_TIMEDOUT,
                "no image of " + service + " " + key + " within " + std::to_string(timeout) + " s");
  }

  // Waits up to timeout seconds (None: until something comes) for messages
  // and delivers them: to their subscription's callback, or into the list
  // returned.
  py::list dispatch(const std::optional<double>& timeout) {
    live();
    py::list out;
    if (m_backlog.size() > 0) {
      out = m_backlog;
      m_backlog = py::list();
    }
    if (m_delivered < m_batch->entries.size()) {
      // Left by a callback that raised: delivered before anything new.
      m_dispatching = true;
      deliver(out);
      m_dispatching = false;
      if (m_close_after_dispatch) destroy();
      rethrow();
    }
    const bool forever = !timeout;
    const double seconds = forever ? 0.0 : *timeout;
    if (!forever && seconds < 0) throw py::value_error("the timeout is not negative");
    const auto deadline = clock::now() + to_duration(forever ? 0.0 : seconds);
    do {
      // After delivering something, only what is already queued.
      const int wait = out.size() > 0 ? 0 : (forever ? kSliceMs : remaining_ms(deadline));
      const size_t before = out.size();
      const bool any = wait_and_deliver(wait, &out);
      if (!m_consumer || out.size() > before || any) break;
    } while (forever || clock::now() < deadline);
    return out;
  }

  // The benchmark's anchor: the same consumer's messages handed to a C++
  // callback that reads two fields by FID, as a C++ application does, until
  // count updates (images not counted) came or timeout seconds passed.
  // Returns the updates counted and the seconds from the first to the last.
  std::pair<long, double> drain_native(long count, double timeout) {
    live();
    m_native = 0;
    m_native_on = true;
    const auto deadline = clock::now() + to_duration(timeout);
    while (m_native < count && clock::now() < deadline) {
      {
        py::gil_scoped_release nogil;
        m_consumer->dispatch(std::min(kSliceMs, remaining_ms(deadline)));
      }
      if (PyErr_CheckSignals() != 0) {
        m_native_on = false;
        throw py::error_already_set();
      }
    }
    m_native_on = false;
    return {m_native, std::chrono::duration<double>(m_native_last - m_native_first).count()};
  }

  int notify_fd() const {
    live();
    sys_socket_t fd = SYS_INVALID_SOCKET;
    check(m_consumer->get_notify_socket(&fd), "no notify socket");
    return static_cast<int>(fd);
  }

  bool is_connected() const { return m_consumer && m_consumer->is_connected(); }

  py::object host() const {
    live();
    const char* h = m_consumer->get_connected_host();
    return h ? py::object(py::str(h)) : py::object(py::none());
  }

  std::string connection_info() const {
    live();
    const char* s = m_consumer->get_connection_info(nullptr);
    return s ? s : "";
  }

  std::vector<std::string> services() const {
    live();
    RT_Message msg;
    {
      py::gil_scoped_release nogil;
      m_consumer->get_services(&msg);
    }
    std::vector<std::string> out;
    for (const RT_FidField& f : msg)
      if (f.fid == FIDS::SERVICE_NAME) out.push_back(f.data.to_string());
    return out;
  }

  // The record image of a subscription, copied.
  py::object record(const std::string& service, const std::string& key) const {
    live();
    const int tag = tag_of(service, key);
    auto b = std::make_shared<Batch>();
    rt_errno rc;
    {
      py::gil_scoped_release nogil;
      lock_guard g(*m_consumer);
      const RT_Record* r = nullptr;
      rc = m_consumer->get_record(tag, &r);
      if (rc == RT_NO_ERROR && r) copy_record(*b, *r, service, tag);
    }
    if (rc != RT_NO_ERROR || b->entries.empty())
      raise_error(rc != RT_NO_ERROR ? rc : RT_E_NOT_FOUND,
                  "no record image for " + service + " " + key);
    Record rec;
    rec.batch = std::move(b);
    rec.record = true;
    return py::cast(std::move(rec));
  }

  // The Level 2 book of a subscription: bids and asks, best first.
  py::dict book(const std::string& service, const std::string& key) const {
    live();
    const int tag = tag_of(service, key);
    const auto it = m_subs.find(tag);
    if (it == m_subs.end() || !it->second->books)
      raise_error(RT_E_NOT_FOUND, "no Level 2 book for " + service + " " + key +
                                      " (enable level2 before the request)");
    kvnwatch::BookLadder copy;
    bool in_step = true;
    {
      py::gil_scoped_release nogil;
      lock_guard g(*m_consumer);
      const auto l = it->second->ladder.find(tag);
      if (l != it->second->ladder.end()) copy = l->second;
      const auto s = it->second->in_step.find(tag);
      if (s != it->second->in_step.end()) in_step = s->second;
    }
    py::dict d;
    const char* names[2] = {"bids", "asks"};
    const int price_fid[2] = {FIDS::BID_1, FIDS::ASK_1};
    const int size_fid[2] = {FIDS::BID_VOL_1, FIDS::ASK_VOL_1};
    const int time_fid[2] = {FIDS::BID_TIME_1, FIDS::ASK_TIME_1};
    for (int s = 0; s < 2; ++s) {
      py::list side;
      for (const auto& l : copy.side(static_cast<kvnwatch::BookLadder::Side>(s))) {
        py::dict o;
        o["order"] = l.id;
        o["price"] = convert(price_fid[s], l.price.data(), static_cast<int>(l.price.size()));
        o["size"] = convert(size_fid[s], l.size.data(), static_cast<int>(l.size.size()));
        o["time"] = convert(time_fid[s], l.time.data(), static_cast<int>(l.time.size()));
        o["mpart"] = l.mpart;
        side.append(o);
      }
      d[names[s]] = side;
    }
    d["in_step"] = in_step;
    return d;
  }

  py::dict stats() const {
    live();
    py::dict d;
    size_t queued;
    double age, cb_time;
    uint64_t msgs, cbs;
    unsigned int tags, srv = 0;
    {
      py::gil_scoped_release nogil;
      lock_guard g(*m_consumer);
      queued = m_consumer->message_queue_size();
      age = m_consumer->avg_msg_age_in_queue();
      msgs = m_consumer->msg_count();
      cb_time = m_consumer->avg_cb_time();
      cbs = m_consumer->cb_count();
      tags = m_consumer->num_tags(&srv);
    }
    d["queue_size"] = queued;
    d["avg_msg_age_us"] = age;
    d["msg_count"] = msgs;
    d["avg_cb_time_us"] = cb_time;
    d["cb_count"] = cbs;
    d["subscriptions"] = tags;
    d["server_subscriptions"] = srv;
    return d;
  }

  py::object on_connection;  // called with each ConnectionEvent
  py::list events;           // the latest connection events, oldest first

 private:
  using clock = std::chrono::steady_clock;

  // The consumer lock for the span of a scope (the GIL released).
  struct lock_guard {
    explicit lock_guard(const RT_Consumer& c) : c(c) { c.lock(); }
    ~lock_guard() { c.unlock(); }
    const RT_Consumer& c;
  };

  static clock::duration to_duration(double seconds) {
    return std::chrono::duration_cast<clock::duration>(
        std::chrono::duration<double>(std::min(seconds, 1e9)));
  }
  static int remaining_ms(clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    return static_cast<int>(std::max<long long>(0, std::min<long long>(left, kSliceMs)));
  }

  void live() const {
    if (!m_consumer) raise_error(RT_E_SHUTDOWN, "the consumer is closed");
  }

  static void check_callback(const py::object& cb) {
    if (!cb.is_none() && !PyCallable_Check(cb.ptr()))
      throw py::type_error("callback is not callable");
  }

  std::shared_ptr<Subscription> new_subscription(const std::string& service, py::object cb,
                                                 bool with_record, bool snapshot) {
    auto sub = std::make_shared<Subscription>();
    sub->owner = this;
    sub->service = service;
    sub->callback = std::move(cb);
    sub->with_record = with_record;
    sub->snapshot = snapshot;
    return sub;
  }

  // Under the consumer lock (the GIL may be released: no Python object).
  void add_tag(int tag, const std::string& service, const std::string& key,
               const std::shared_ptr<Subscription>& sub) {
    m_subs[tag] = sub;
    m_tags[{service, key}] = tag;
  }
  std::shared_ptr<Subscription> drop_tag(int tag) {
    std::shared_ptr<Subscription> sub;
    const auto it = m_subs.find(tag);
    if (it != m_subs.end()) {
      sub = std::move(it->second);
      m_subs.erase(it);
    }
    for (auto t = m_tags.begin(); t != m_tags.end();)
      t = t->second == tag ? m_tags.erase(t) : std::next(t);
    return sub;
  }

  void forget(int tag) {
    std::shared_ptr<Subscription> keep;  // released with the GIL held
    py::gil_scoped_release nogil;
    lock_guard g(*m_consumer);
    keep = drop_tag(tag);
  }

  int tag_of(const std::string& service, const std::string& key) const {
    const auto it = m_tags.find({service, key});
    if (it == m_tags.end())
      raise_error(RT_E_NOT_FOUND, "no subscription to " + service + " " + key);
    return it->second;
  }

  static void copy_record(Batch& b, const RT_Record& r, const std::string& service, int tag) {
    Entry e;
    e.tag = tag;
    int ksz = 0;
    const char* key = r.get_key(&ksz);
    e.key_off = b.put(key ? key : "", key ? ksz : 0);
    e.key_len = key ? ksz : 0;
    e.has_rec = true;
    e.rec_stale = r.is_stale();
    int rsz = 0;
    const char* reason = r.get_stale_reason(&rsz);
    if (reason && rsz > 0) e.text_off = b.put(reason, rsz), e.text_len = rsz;
    b.put_fields(r, &e.rec_begin, &e.rec_count);
    auto sub = std::make_shared<Subscription>();
    sub->service = service;
    b.hold(e, std::move(sub));
    b.entries.push_back(std::move(e));
  }

  // ---- Library callbacks (dispatching thread, consumer lock held, no GIL) ----

  static void on_data(int tag, const RT_Message* msg, const RT_Record* rec, void* closure) {
    Subscription* sub = static_cast<Subscription*>(closure);
    sub->owner->data(tag, *msg, rec, sub);
  }

  void data(int tag, const RT_Message& msg, const RT_Record* rec, Subscription* sub) {
    if (m_native_on) {
      // As a C++ application reads an update: two fields by FID.
      m_native_sink += msg.get(FIDS::BID_1).to_double() + msg.get(FIDS::LAST_1).to_double();
      if (msg.is_response()) return;
      m_native_last = clock::now();
      if (m_native++ == 0) m_native_first = m_native_last;
      return;
    }
    if (sub->books) {
      auto& ok = sub->in_step.emplace(tag, true).first->second;
      if (!sub->ladder[tag].apply(msg)) ok = false;
      if (msg.is_stale() && msg.count() == 0) ok = true;  // a fresh start
    }
    Batch& b = *m_batch;
    Entry e;
    e.tag = tag;
    e.flags = static_cast<uint8_t>((msg.is_error() ? RT_Message::MSG_ERROR : 0) |
                                   (msg.is_closed() ? RT_Message::MSG_CLOSED : 0) |
                                   (msg.is_complete() ? RT_Message::MSG_COMPLETE : 0) |
                                   (msg.is_stale() ? RT_Message::MSG_STALE : 0) |
                                   (msg.is_permissioned() ? RT_Message::MSG_PERMISSIONS_SET : 0) |
                                   (msg.is_aggregatable() ? 0 : RT_Message::MSG_NON_AGGREGATABLE) |
                                   (msg.is_response() ? RT_Message::MSG_INITIAL : 0) |
                                   (msg.is_aggregated() ? RT_Message::MSG_AGGREGATED : 0));
    e.error = msg.get_error();
    int n = 0;
    const char* key = msg.get_key(&n);
    e.key_off = b.put(key, n);
    e.key_len = n;
    const char* text = msg.is_error() ? msg.get_error_description(&n) : msg.get_stale_reason(&n);
    if (n > 0) e.text_off = b.put(text, n), e.text_len = n;
    b.put_fields(msg, &e.slot_begin, &e.slot_count);
    if (sub->with_record && rec) {
      e.has_rec = true;
      e.rec_stale = rec->is_stale();
      b.put_fields(*rec, &e.rec_begin, &e.rec_count);
    }
    b.hold(e, sub->shared_from_this());
    b.entries.push_back(std::move(e));
    ++m_copied;
    if (b.entries.size() - m_delivered >= kChunk) {
      py::gil_scoped_acquire gil;
      deliver(*m_chunk_out);
    }
  }

  static void on_ctrl(bool is_connected, const RT_Message* msg, void* closure) {
    Consumer* self = static_cast<Consumer*>(closure);
    Batch& b = *self->m_batch;
    Entry e;
    e.control = true;
    e.connected = is_connected;
    e.error = msg->get_error();
    int n = 0;
    const char* key = msg->get_key(&n);
    e.key_off = b.put(key, n);
    e.key_len = n;
    const char* text = msg->get_error_description(&n);
    if (n > 0) e.text_off = b.put(text, n), e.text_len = n;
    b.put_fields(*msg, &e.slot_begin, &e.slot_count);
    if (self->m_connect_waiting && !is_connected && std::strcmp(key, "DISCONNECTED") == 0 &&
        self->m_connect_failure == RT_NO_ERROR) {
      self->m_connect_failure = e.error != RT_NO_ERROR ? e.error : RT_E_NO_CONN;
      self->m_connect_text = n > 0 ? std::string(text, n) : std::string(key);
    }
    b.entries.push_back(std::move(e));
    ++self->m_copied;
  }

  // ---- Delivery (GIL held) ---------------------------------------------------

  // One library dispatch of up to wait_ms, the GIL released, then whatever it
  // copied delivered into out. Raises what a callback raised, and
  // KeyboardInterrupt (or what a signal handler raised) after the wait.
  bool wait_and_deliver(int wait_ms, py::list* out) {
    if (m_dispatching)
      raise_error(
          RT_E_INVAL,
          "dispatch is already running (on this thread, in a callback, or on another thread)");
    m_dispatching = true;
    m_chunk_out = out;
    const uint64_t copied_before = m_copied;
    {
      // Its result says no more than the batch does: RT_E_NO_CONN while
      // disconnected is no failure of the call.
      py::gil_scoped_release nogil;
      m_consumer->dispatch(wait_ms);
    }
    const bool any = m_copied != copied_before;
    deliver(*out);
    m_dispatching = false;
    m_chunk_out = nullptr;
    if (m_close_after_dispatch) destroy();
    rethrow();
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    return any;
  }

  // Hands the batch's undelivered entries to Python. After a callback has
  // raised, the rest stays in the batch for the next dispatch (and what
  // this dispatch still copies goes behind it).
  void deliver(py::list& out) {
    Batch& b = *m_batch;
    while (!m_error && m_delivered < b.entries.size()) {
      const size_t i = m_delivered++;
      try {
        deliver_one(m_batch, i, out);
      } catch (py::error_already_set& e) {
        m_error.reset(new py::error_already_set(std::move(e)));
      }
    }
    if (m_delivered < b.entries.size()) return;
    m_delivered = 0;
    if (m_batch.use_count() == 1) {
      m_batch->clear();  // no view of it left in Python: its memory is reused
      return;
    }
    // Views of it live on in Python (the list a dispatch returned): it waits
    // among the spares, and one whose views are all gone is filled next.
    std::shared_ptr<Batch> next;
    for (auto& spare : m_spares)
      if (spare.use_count() == 1) {
        next.swap(spare);
        next->clear();
        break;
      }
    m_spares.erase(std::remove(m_spares.begin(), m_spares.end(), nullptr), m_spares.end());
    if (m_spares.size() < kSpares) m_spares.push_back(m_batch);
    m_batch = next ? std::move(next) : Batch::like(*m_batch);
  }

  // Raises what a callback raised during the delivery.
  void rethrow() {
    if (!m_error) return;
    py::error_already_set e = std::move(*m_error);
    m_error.reset();
    e.restore();
    throw py::error_already_set();
  }

  void deliver_one(const std::shared_ptr<Batch>& owner, size_t i, py::list& out) {
    const Entry& e = owner->entries[i];
    if (e.control) {
      py::object ev = make_event(owner, i);
      events.append(ev);
      if (events.size() > 100) events.attr("pop")(0);
      if (!on_connection.is_none()) call(on_connection, ev);
      return;
    }
    py::object obj = make_update(owner, static_cast<uint32_t>(i));
    if (e.sub && !e.sub->callback.is_none())
      call(e.sub->callback, obj);
    else
      out.append(obj);
  }

  // callback(arg) by the interpreter's fast call.
  static void call(const py::object& callback, const py::object& arg) {
    PyObject* r = PyObject_CallOneArg(callback.ptr(), arg.ptr());
    if (!r) throw py::error_already_set();
    Py_DECREF(r);
  }

  py::object make_event(const std::shared_ptr<Batch>& b, size_t i) const {
    const Entry& e = b->entries[i];
    py::list services;
    for (uint32_t k = 0; k < e.slot_count; ++k) {
      const Slot& s = b->slots[e.slot_begin + k];
      if (s.fid == FIDS::SERVICE_NAME) services.append(py::str(b->bytes.data() + s.off, s.len));
    }
    return py::module_::import("kvnrt").attr("ConnectionEvent")(
        b->bytes.substr(e.key_off, e.key_len), e.connected, e.error,
        b->bytes.substr(e.text_off, e.text_len), services);
  }

  void destroy() {
    if (!m_consumer) return;
    std::unique_ptr<RT_Consumer> c = std::move(m_consumer);
    {
      py::gil_scoped_release nogil;
      c->disconnect(false);
      c.reset();
    }
    m_subs.clear();
    m_tags.clear();
  }

  std::unique_ptr<RT_Consumer> m_consumer;
  Level2Feature m_level2_feature;
  bool m_level2 = false;
  std::map<int, std::shared_ptr<Subscription>> m_subs;        // by client tag
  std::map<std::pair<std::string, std::string>, int> m_tags;  // (service, key) to tag

  std::shared_ptr<Batch> m_batch;                // being filled by the library's callbacks
  std::vector<std::shared_ptr<Batch>> m_spares;  // delivered, perhaps still viewed
  static constexpr size_t kSpares = 4;
  size_t m_delivered = 0;  // entries of m_batch handed to Python
  py::list* m_chunk_out = nullptr;
  std::unique_ptr<py::error_already_set> m_error;
  py::list m_backlog;  // updates met while connect or snapshot waited
  bool m_dispatching = false;
  uint64_t m_copied = 0;  // messages and events the library's callbacks copied
  bool m_close_after_dispatch = false;

  bool m_connect_waiting = false;
  int m_connect_failure = RT_NO_ERROR;
  std::string m_connect_text;

  bool m_native_on = false;
  long m_native = 0;
  double m_native_sink = 0;
  clock::time_point m_native_first, m_native_last;
};

void init_consumer(py::module_& m) {
  py::class_<Consumer>(m, "_Consumer",
                       "The library's consumer; kvnrt.Consumer adds the Python idioms.")
      .def(py::init<>())
      .def("_set_connection", &Consumer::set_connection)
      .def("_enable_level2", &Consumer::enable_level2)
      .def("connect", &Consumer::connect, py::arg("timeout") = 10.0,
           "Connects and waits (the GIL released) until logged in: NotConnectedError with the "
           "library's reason when refused, TimeoutError after timeout seconds.")
      .def("disconnect", &Consumer::disconnect, py::arg("keep_subscriptions") = false,
           "Closes the connection; with keep_subscriptions they are requested again after the "
           "next connect.")
      .def("close", &Consumer::close, "Disconnects and frees the consumer (also by `with`).")
      .def_property_readonly("closed", &Consumer::closed)
      .def("subscribe", &Consumer::subscribe, py::arg("service"), py::arg("key"),
           py::arg("callback") = py::none(), py::arg("with_record") = false,
           py::arg("snapshot") = false,
           "Subscribes to a record; returns the client tag. callback(update) runs inside "
           "dispatch; without one the updates come out of dispatch and the iterators. "
           "with_record: each update also carries the record image after it.")
      .def("subscribe_many", &Consumer::subscribe_many, py::arg("service"), py::arg("keys"),
           py::arg("callback") = py::none(), py::arg("with_record") = false,
           "One bulk request for many keys; returns {key: tag}.")
      .def("cancel", &Consumer::cancel, py::arg("tag"), "Ends the subscription with that tag.")
      .def("snapshot", &Consumer::snapshot, py::arg("service"), py::arg("key"),
           py::arg("timeout") = 10.0,
           "One record image by a snapshot request, as a Record (dispatches while it waits, "
           "keeping other updates for the next dispatch).")
      .def("dispatch", &Consumer::dispatch, py::arg("timeout") = 0.0,
           "Waits up to timeout seconds (None: until something comes; 0: no wait) and "
           "delivers what is queued, the GIL released while it waits: each update to its "
           "subscription's callback, the others returned as a list (the batch form). An "
           "exception raised in a callback stops the delivery and comes out of this call; the "
           "rest comes with the next.")
      .def("_drain_native", &Consumer::drain_native)
      .def("notify_fd", &Consumer::notify_fd,
           "The descriptor that becomes readable when messages are ready (for event loops).")
      .def_property_readonly("connected", &Consumer::is_connected, "Whether logged in.")
      .def_property_readonly("host", &Consumer::host, "The connected server, or None.")
      .def_property_readonly("connection_info", &Consumer::connection_info,
                             "The servers and user as a connection string.")
      .def("services", &Consumer::services, "The services the server offers.")
      .def("record", &Consumer::record, py::arg("service"), py::arg("key"),
           "A copy of the record image of a subscription.")
      .def("book", &Consumer::book, py::arg("service"), py::arg("key"),
           "The Level 2 book of a subscription (level2=True): {'bids': [...], 'asks': [...], "
           "'in_step': bool}, each side best first, each order a dict of order, price, size, "
           "time, mpart.")
      .def("stats", &Consumer::stats, "The consumer's statistics.")
      .def_readwrite("on_connection", &Consumer::on_connection,
                     "Called with each ConnectionEvent, inside dispatch.")
      .def_readonly("events", &Consumer::events, "The latest connection events (up to 100).");
}

}  // namespace kvnrt_py
