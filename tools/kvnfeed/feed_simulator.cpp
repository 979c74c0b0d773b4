// The simulator's public methods: starting and stopping the loop thread,
// posting commands to it, and reading what it recorded.
#include "feed_sim_impl.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <sstream>

namespace KVN {
namespace kvnfeed {

namespace {

// record() stops adding to the event log once it holds this many events. Later events still update
// the stats and the open and logged-in lists, but wait_event() can no longer find them.
const size_t kMaxEvents = 200000;

}  // namespace

// ---- FeedSimulator --------------------------------------------------------------

FeedSimulator::FeedSimulator(FeedConfig config) : m_config(std::move(config)) {}

FeedSimulator::~FeedSimulator() {
  // stop() returns at once when no loop thread is joinable, so destroying a simulator that never
  // started, or was already stopped, does nothing more.
  stop();
}

bool FeedSimulator::running() const {
  return m_running.load();
}

std::string FeedSimulator::address() const {
  return sys_ip_port_to_string(SYS_LOCALHOST, m_port);
}

int FeedSimulator::start() {
  // A start() while the loop thread exists changes nothing and reports success. After stop() has
  // joined the thread, start() builds a fresh Impl and runs again.
  if (m_thread.joinable()) return 0;
  // The Impl exists before any socket so that its log() can report bad hooks and outages. The
  // unique_ptr destroys it on every early return below.
  std::unique_ptr<Impl> impl(new Impl(*this, m_config));
  for (const FeedHook& h : m_config.hooks) {
    SimCommand cmd;
    std::string error;
    // Every hook command is parsed up front, so one bad command fails start() with RT_E_INVAL
    // before anything listens. hooks and hook_commands are pushed together and stay index-aligned.
    if (!parse_command(h.command, &cmd, &error)) {
      impl->log("hook \"" + h.command + "\": " + error);
      return RT_E_INVAL;
    }
    impl->hooks.push_back(h);
    impl->hook_commands.push_back(cmd);
  }
  for (const ServiceOutage& o : m_config.outages) {
    bool known = false;
    for (const ServiceConfig& sc : m_config.services) known = known || sc.name == o.service;
    // The times are tested as !(x >= 0) so that a NaN is rejected as well as a negative value.
    if (!known || !(o.after_s >= 0) || !(o.for_s >= 0)) {
      impl->log("outage of unknown service " + o.service);
      return RT_E_INVAL;
    }
  }
  // Once a run has bound a port, m_port holds it, and a later start() asks for that same port
  // again; otherwise the configured port is used.
  const unsigned short want = m_port != 0 ? m_port : m_config.port;
  int rc = sys_tcp_server_open(&impl->listener, want, true, SYS_LOCALHOST, 0, 0);
  if (rc == 0) rc = sys_so_set_blocking(impl->listener, false);
  unsigned addr = 0;
  unsigned short port = 0;
  // The port actually bound is read back from the socket; m_port takes it only once every step has
  // succeeded.
  if (rc == 0) rc = sys_getsockname(impl->listener, &addr, &port);
  // A negative control_port means no control socket. As with the main port, a control port bound
  // by an earlier run is preferred over the configured one.
  if (rc == 0 && m_config.control_port >= 0) {
    const unsigned short cwant =
        m_control_port != 0 ? m_control_port : static_cast<unsigned short>(m_config.control_port);
    rc = sys_tcp_server_open(&impl->control_listener, cwant, true, SYS_LOCALHOST, 0, 0);
    unsigned caddr = 0;
    if (rc == 0) rc = sys_so_set_blocking(impl->control_listener, false);
    if (rc == 0) rc = sys_getsockname(impl->control_listener, &caddr, &m_control_port);
  }
  // Each step runs only while rc is still 0, so the code that is logged and returned is that of
  // the first failure.
  if (rc == 0) rc = sys_pipe_open(&impl->wake_r, &impl->wake_w, true, false);
  if (rc != 0) {
    impl->log("cannot listen: error " + std::to_string(rc));
    return rc;
  }
  m_port = port;
  impl->log("listening on " + address());
  m_impl = std::move(impl);
  m_running.store(true);
  // The thread runs m_impl, which stop() moves out only after join() has returned.
  m_thread = std::thread([this] { m_impl->run(); });
  return 0;
}

void FeedSimulator::stop() {
  if (!m_thread.joinable()) return;
  // The stop flag is raised before the wake byte is written, so a loop woken from its poll sees
  // the flag. The write's result is not checked.
  m_running.store(false);
  m_impl->stop.store(true);
  const char byte = 0;
  int written = 0;
  sys_write(m_impl->wake_w, &byte, 1, &written);
  m_thread.join();
  // The Impl is moved out under m_mutex, so post(), keys() and image() from then on see no m_impl.
  // It is destroyed when gone leaves scope, after the lock is released.
  std::unique_ptr<Impl> gone;
  {
    std::lock_guard<std::mutex> lk(m_mutex);
    gone = std::move(m_impl);
    m_open.clear();
    m_logged_in.clear();
    m_stats.open_connections = 0;
  }
}

// On the loop thread the command is applied directly, because queuing it and waiting would block
// the very thread that has to answer it.
int FeedSimulator::post(const SimCommand& cmd, std::string* why) {
  if (t_loop_owner == this) return m_impl->apply(cmd, why);
  auto p = std::make_shared<Pending>();
  p->cmd = cmd;
  // The lock is held from the m_impl check through the push, so stop() cannot take the Impl away
  // in between.
  std::unique_lock<std::mutex> lk(m_mutex);
  if (!m_impl || m_impl->loop_done) {
    *why = "not running";
    return -1;
  }
  m_impl->pending.push_back(p);
  const char byte = 1;
  int written = 0;
  sys_write(m_impl->wake_w, &byte, 1, &written);
  // Waits with m_mutex released until p->done is true or COMMAND_WAIT_MS has passed.
  m_cv.wait_for(lk, std::chrono::milliseconds(COMMAND_WAIT_MS), [&] { return p->done; });
  if (!p->done) {
    // The loop did not answer; make sure it never runs the command later.
    auto& q = m_impl->pending;
    q.erase(std::remove(q.begin(), q.end(), p), q.end());
    *why = "the simulator did not answer";
    return -1;
  }
  *why = p->why;
  return p->result;
}

// The reason text is dropped; only the result code is returned.
int FeedSimulator::post(const SimCommand& cmd) {
  std::string why;
  return post(cmd, &why);
}

int FeedSimulator::run(const SimCommand& cmd) {
  return post(cmd);
}

// Each event first folds the loop's unpublished delta into m_stats and zeroes it, so stats() is
// current as of the latest event.
void FeedSimulator::record(SimEvent&& ev) {
  std::lock_guard<std::mutex> lk(m_mutex);
  if (m_impl) {
    add_stats(m_stats, m_impl->delta);
    m_impl->delta = SimStats();
  }
  switch (ev.kind) {
    case SimEvent::ACCEPTED:
      m_open.push_back(ev.conn);
      break;
    case SimEvent::CLOSED:
      m_open.erase(std::remove(m_open.begin(), m_open.end(), ev.conn), m_open.end());
      m_logged_in.erase(std::remove(m_logged_in.begin(), m_logged_in.end(), ev.conn),
                        m_logged_in.end());
      break;
    default:
      break;
  }
  m_stats.open_connections = m_open.size();
  if (m_events.size() < kMaxEvents) m_events.push_back(std::move(ev));
  // notify_all wakes both post() waiters and wait_for()/wait_event() callers, and each of them
  // rechecks its own predicate.
  m_cv.notify_all();
}

std::vector<std::string> FeedSimulator::keys(const std::string& service) const {
  std::lock_guard<std::mutex> lk(m_mutex);
  if (m_impl) return m_impl->market.keys(service);
  // When no loop runs, the keys come from a new Market built from the same services and seed as a
  // run would use.
  return Market(m_config.services, m_config.seed).keys(service);
}

bool FeedSimulator::image(const std::string& service, const std::string& key,
                          RT_Message* msg) const {
  std::lock_guard<std::mutex> lk(m_mutex);
  if (!m_impl) return false;
  const Market& market = m_impl->market;  // the const find makes no book
  const Instrument* ins = market.find(service, key);
  if (ins == nullptr) return false;
  // The message is cleared first so that no fields from the caller's earlier use remain.
  msg->clear();
  msg->set_key(ins->key.c_str());
  Market::fill_image(*ins, *msg);
  return true;
}

bool FeedSimulator::level2_orders(const std::string& service, const std::string& key,
                                  std::map<std::string, Level2Order>* orders) const {
  std::lock_guard<std::mutex> lk(m_mutex);
  if (!m_impl) return false;
  const Market& market = m_impl->market;  // the const find makes no book
  const Instrument* ins = market.find(service, key);
  if (ins == nullptr || !ins->book) return false;
  *orders = ins->book->orders();
  return true;
}

SimStats FeedSimulator::stats() const {
  std::lock_guard<std::mutex> lk(m_mutex);
  return m_stats;
}

std::vector<SimEvent> FeedSimulator::events() const {
  std::lock_guard<std::mutex> lk(m_mutex);
  return m_events;
}

bool FeedSimulator::wait_for(const std::function<bool(const SimStats&)>& pred,
                             int timeout_ms) const {
  std::unique_lock<std::mutex> lk(m_mutex);
  // pred is called with m_mutex held, so it must not call any method of this simulator that locks
  // it; the std::mutex is not recursive.
  return m_cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return pred(m_stats); });
}

int FeedSimulator::wait_event(const std::function<bool(const SimEvent&)>& pred, int timeout_ms,
                              size_t from) const {
  std::unique_lock<std::mutex> lk(m_mutex);
  int found = -1;
  m_cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] {
    for (size_t i = from; i < m_events.size(); ++i)
      if (pred(m_events[i])) {
        found = static_cast<int>(i);
        return true;
      }
    // from moves past the events already tested, so each wake-up scans only new ones. The result
    // is the first matching index, or -1 on timeout.
    from = m_events.size();
    return false;
  });
  return found;
}

std::vector<int> FeedSimulator::connections() const {
  std::lock_guard<std::mutex> lk(m_mutex);
  return m_open;
}

std::vector<int> FeedSimulator::logged_in() const {
  std::lock_guard<std::mutex> lk(m_mutex);
  return m_logged_in;
}

namespace {
SimCommand make(SimCommand::Op op, int conn) {
  SimCommand c;
  c.op = op;
  c.conn = conn;
  return c;
}
}  // namespace

int FeedSimulator::send_reconnect(int delay_s, int conn) {
  SimCommand c = make(SimCommand::RECONNECT, conn);
  c.number = delay_s;
  return post(c);
}
int FeedSimulator::send_kill(int code, const std::string& reason, int conn) {
  SimCommand c = make(SimCommand::KILL, conn);
  c.number = code;
  c.text = reason;
  return post(c);
}
int FeedSimulator::send_terminate(int code, const std::string& reason, int conn) {
  SimCommand c = make(SimCommand::TERMINATE, conn);
  c.number = code;
  c.text = reason;
  return post(c);
}
int FeedSimulator::service_enable(const std::string& service) {
  SimCommand c = make(SimCommand::SERVICE_ENABLE, ALL);
  c.text = service;
  return post(c);
}
int FeedSimulator::service_disable(const std::string& service) {
  SimCommand c = make(SimCommand::SERVICE_DISABLE, ALL);
  c.text = service;
  return post(c);
}
int FeedSimulator::service_disconnect(const std::string& service) {
  SimCommand c = make(SimCommand::SERVICE_DISCONNECT, ALL);
  c.text = service;
  return post(c);
}
int FeedSimulator::set_silent(bool on, int conn) {
  SimCommand c = make(SimCommand::SILENT, conn);
  c.flag = on;
  return post(c);
}
int FeedSimulator::set_reading(bool on, int conn) {
  SimCommand c = make(SimCommand::READING, conn);
  c.flag = on;
  return post(c);
}
int FeedSimulator::set_no_init(bool on) {
  SimCommand c = make(SimCommand::NO_INIT, ALL);
  c.flag = on;
  return post(c);
}
int FeedSimulator::drop_mid_block(int conn) {
  return post(make(SimCommand::DROP_MID_BLOCK, conn));
}
int FeedSimulator::send_unknown_type(int conn) {
  return post(make(SimCommand::UNKNOWN_TYPE, conn));
}
int FeedSimulator::send_bad_body(int conn) {
  return post(make(SimCommand::BAD_BODY, conn));
}
int FeedSimulator::send_bad_block(int conn) {
  return post(make(SimCommand::BAD_BLOCK, conn));
}
// The wanted inflated size travels in the command's number field and dense in its flag.
int FeedSimulator::send_bomb(size_t inflated_bytes, bool dense, int conn) {
  SimCommand c = make(SimCommand::BOMB, conn);
  c.number = static_cast<long long>(inflated_bytes);
  c.flag = dense;
  return post(c);
}
int FeedSimulator::send_keepalive(int conn) {
  return post(make(SimCommand::KEEPALIVE, conn));
}
int FeedSimulator::send_split_header(int conn) {
  return post(make(SimCommand::SPLIT_HEADER, conn));
}
int FeedSimulator::drop(int conn) {
  return post(make(SimCommand::DROP, conn));
}
int FeedSimulator::tick(int rounds) {
  SimCommand c = make(SimCommand::TICK, ALL);
  c.number = rounds;
  return post(c);
}
int FeedSimulator::blast(size_t count, double rate, int conn) {
  // count must be in 1..MAX_BLAST and rate must be finite and not negative (a NaN fails the >=
  // test); otherwise -1 is returned without posting. A rate of 0 passes.
  if (count == 0 || count > MAX_BLAST || !(rate >= 0) || !std::isfinite(rate)) return -1;
  SimCommand c = make(SimCommand::BLAST, conn);
  c.number = static_cast<long long>(count);
  std::ostringstream os;
  // With 17 significant digits a double prints so that it parses back to the same value; for
  // example 0.1 becomes 0.10000000000000001.
  os.precision(17);
  os << rate;
  c.text = os.str();
  return post(c);
}

// Unlike blast(), the rate is not checked here; any value is posted as text.
int FeedSimulator::set_update_rate(double per_second) {
  SimCommand c = make(SimCommand::RATE, ALL);
  std::ostringstream os;
  os.precision(17);
  os << per_second;
  c.text = os.str();
  return post(c);
}

}  // namespace kvnfeed
}  // namespace KVN
