// Hand-off queues between a connection's communication thread and the
// application, and the wake-up bytes on the loopback socket pair.
#include <tavo/detail/RT_Message>
#include <tavo/private/MessageQueue>
#include <tavo/private/RT_GlobalState>
#include <tavo/private/RT_Message>
#include <tavo/private/RT_Request>
#include <tavo/private/logging>

#include <malloc.h>
#include <algorithm>

#include <cassert>
#include <cstdint>
#include <ctime>
#include <iterator>
#include <ostream>
#include <string>

namespace KVN {

QueuedMsg& QueuedMsg::operator=(const QueuedMsg& other) {
  if (this != &other) {
    clear();
    m_msg = other.m_msg;
    m_enqueue_time = other.m_enqueue_time;
    other.m_msg = nullptr;
  }
  return *this;
}

void QueuedMsg::clear() {
  delete m_msg;
  m_msg = nullptr;
  m_enqueue_time = clock_type(-1);
}

size_t queued_bytes(const QueuedMsg& entry) {
  // A list node holds the entry behind two links; each allocation carries
  // a header and rounds up to 16 bytes.
  const size_t kHeader = 16;
  const size_t node = sizeof(QueuedMsg) + 2 * sizeof(void*) + kHeader;
  if (!entry) return node;
  const size_t fixed = node + sizeof(RT_Message) + kHeader + sizeof(RT_MessageRep) + kHeader;
  // Per field: FID, offset and index entries beside its value and length.
  return fixed + entry->size() + 6 * static_cast<size_t>(entry->count());
}

size_t MessageQueue::push_all(QueuedMsgs_t& clear_out_this, size_t num_msgs) {
  assert(clear_out_this.size() == num_msgs);
  __int128 stamps = 0;
  size_t timed = 0;
  size_t bytes = 0;
  for (const QueuedMsg& m : clear_out_this) {
    bytes += queued_bytes(m);
    if (!m) continue;
    stamps += m.enqueue_time().m_value;
    ++timed;
  }
  ScopedLock<MessageQueue> guard(*this);
  assert(consistent());
  m_list.splice(m_list.end(), clear_out_this);
  m_size += num_msgs;
  m_stamp_sum += stamps;
  m_timed += timed;
  m_untimed += num_msgs - timed;
  m_depth.bytes += bytes;
  m_depth.peak_msgs = std::max(m_depth.peak_msgs, m_size);
  m_depth.peak_bytes = std::max(m_depth.peak_bytes, m_depth.bytes);
  m_bytes_since_trim = std::max(m_bytes_since_trim, m_depth.bytes);
  m_msgs_since_trim = std::max(m_msgs_since_trim, m_size);
  return m_size;
}

std::pair<size_t, double> MessageQueue::pop_all(QueuedMsgs_t& new_owner) {
  ScopedLock<MessageQueue> guard(*this);
  assert(consistent());
  const clock_type now = clock_type::current();
  // The sum of age(now) over the queued entries: now - enqueue time in
  // microseconds for each with a message, -1 for each without.
  const __int128 ticks = static_cast<__int128>(now.m_value) * m_timed - m_stamp_sum;
  const double total_age =
      static_cast<double>(ticks) / CLOCKS_PER_SEC * 1000000.0 - static_cast<double>(m_untimed);
  const size_t n = m_size;
  new_owner.splice(new_owner.end(), m_list);
  m_size = 0;
  m_depth.bytes = 0;
  m_stamp_sum = 0;
  m_timed = m_untimed = 0;
  return std::make_pair(n, total_age);
}

size_t MessageQueue::size() const {
  ScopedLock<MessageQueue> guard(*this);
  assert(consistent());
  return m_size;
}

bool MessageQueue::empty() const {
  return size() == 0;
}

QueueDepth MessageQueue::depth() const {
  ScopedLock<MessageQueue> guard(*this);
  QueueDepth d = m_depth;
  d.msgs = m_size;
  return d;
}

void MessageQueue::clear_peaks() {
  ScopedLock<MessageQueue> guard(*this);
  m_depth.peak_msgs = m_size;
  m_depth.peak_bytes = m_depth.bytes;
}

void MessageQueue::clear() {
  // The messages are deleted after the lock is released: deleting takes no
  // lock of ours, but there is no reason to hold the queue meanwhile.
  QueuedMsgs_t doomed, spares;
  {
    ScopedLock<MessageQueue> guard(*this);
    assert(consistent());
    doomed.swap(m_list);
    spares.swap(m_spares);
    m_size = 0;
    m_depth.bytes = 0;
    m_stamp_sum = 0;
    m_timed = m_untimed = 0;
    m_bytes_since_trim = 0;
    m_msgs_since_trim = 0;
  }
}

void MessageQueue::recycle(QueuedMsgs_t& spent) {
  QueuedMsgs_t doomed;  // destroyed after the lock is released
  bool trim = false;
  {
    ScopedLock<MessageQueue> guard(*this);
    if (m_list.empty() &&
        (m_bytes_since_trim >= TRIM_AFTER_BYTES || m_msgs_since_trim >= TRIM_AFTER_MSGS)) {
      m_spares.splice(m_spares.end(), spent);
      if (m_spares.size() > SPARE_RESERVE) {
        QueuedMsgs_t::iterator cut = m_spares.begin();
        std::advance(cut, SPARE_RESERVE);
        doomed.splice(doomed.end(), m_spares, cut, m_spares.end());
      }
      m_bytes_since_trim = 0;
      m_msgs_since_trim = 0;
      trim = true;
    } else {
      const size_t room = m_spares.size() < MAX_SPARES ? MAX_SPARES - m_spares.size() : 0;
      QueuedMsgs_t::iterator cut = spent.begin();
      std::advance(cut, std::min(room, spent.size()));
      m_spares.splice(m_spares.end(), spent, spent.begin(), cut);
    }
  }
  doomed.clear();
  // What the flood's messages took stays with the allocator, in the arenas
  // of the thread that decoded them, until it is asked for it.
  if (trim) malloc_trim(0);
}

void MessageQueue::take_spares(QueuedMsgs_t& out) {
  ScopedLock<MessageQueue> guard(*this);
  QueuedMsgs_t::iterator cut = m_spares.begin();
  std::advance(cut, std::min(SPARE_RESERVE, m_spares.size()));
  out.splice(out.end(), m_spares, m_spares.begin(), cut);
}

QueuedMsg& MessageQueue::next_spare(QueuedMsgs_t& spares) {
  if (spares.empty()) take_spares(spares);
  if (spares.empty()) spares.emplace_back();
  QueuedMsg& entry = spares.front();
  if (!entry) entry = QueuedMsg(new RT_Message(), clock_type());
  return entry;
}

void QueueMarks::configure(size_t max_msgs, size_t max_bytes) {
  m_limited = max_msgs != 0 || max_bytes != 0;
  m_high_msgs = m_limited ? max_msgs : DEFAULT_WARN_MSGS;
  m_high_bytes = max_bytes != 0 || max_msgs == 0 ? max_bytes : DEFAULT_MAX_BYTES;
  m_high = false;
}

namespace {

// The limit a property sets: 0 when unset, empty or not a decimal number.
size_t limit_property(const char* name) {
  return decimal_global_property(name, SIZE_MAX, "not a number of messages or bytes");
}

}  // namespace

void QueueMarks::load_properties() {
  configure(limit_property("RT_QUEUE_MAX_MSGS"), limit_property("RT_QUEUE_MAX_BYTES"));
}

bool QueueMarks::above_high(const QueueDepth& d) const {
  return (m_high_msgs && d.msgs >= m_high_msgs) || (m_high_bytes && d.bytes >= m_high_bytes);
}

bool QueueMarks::below_low(const QueueDepth& d) const {
  return (!m_high_msgs || d.msgs <= m_high_msgs / 2) &&
         (!m_high_bytes || d.bytes <= m_high_bytes / 2);
}

bool QueueMarks::update(const QueueDepth& d) {
  if (!m_high && above_high(d)) {
    m_high = true;
    ++m_crossings;
    // A fast server and a slow consumer cross the marks again and again.
    TAVO_LOG_WINDOWED(TAVO_LOG_WARN, "high_mark",
                      "Message queue passed its high mark: "
                          << d.msgs << " messages, " << d.bytes << " bytes; "
                          << (m_limited ? "reading from the server paused" : "no limit set")
                          << "\n");
  } else if (m_high && below_low(d)) {
    m_high = false;
    TAVO_LOG_WINDOWED(TAVO_LOG_WARN, "low_mark",
                      "Message queue fell below its low mark: "
                          << d.msgs << " messages, " << d.bytes << " bytes; "
                          << (m_limited ? "reading from the server resumed" : "no limit set")
                          << "\n");
  }
  return m_limited && m_high;
}

void QueueMarks::print_stats(std::ostream& os, const QueueDepth& d) const {
  os << "queue=" << d.msgs << " peak=" << d.peak_msgs << " bytes=" << d.bytes
     << " peak_bytes=" << d.peak_bytes << " high_marks=" << m_crossings
     << " paused=" << (m_limited && m_high ? 1 : 0) << "\n";
}

void RequestQueue::clear() {
  RequestList_t doomed;
  ScopedLock<RequestQueue> guard(*this);
  doomed.swap(list);
}

size_t RequestQueue::size() const {
  ScopedLock<RequestQueue> guard(*this);
  return list.size();
}

void send_notify(sys_socket_t sock, unsigned char msg_num) {
  int written = 0;
  const int err = sys_write(sock, &msg_num, 1, &written);
  if (err != 0) TAVO_ERROR("Could not send notify e:" << err << "\n");
}

std::pair<size_t, size_t> drain_notify_sock(sys_socket_t sock) {
  assert(sock != SYS_INVALID_SOCKET);
  size_t num_msgs = 0;
  size_t bytes_read = 0;
  unsigned char buf[256];
  for (;;) {
    int n = 0;
    const int err = sys_read(sock, buf, sizeof(buf), &n);
    if (err != 0) {
      if (err != SYS_ERROR_EWOULDBLOCK)
        TAVO_ERROR("RT: something strange is happening e:" << err << " nb:" << n << "\n");
      break;
    }
    for (int i = 0; i < n; ++i) num_msgs += buf[i];
    bytes_read += static_cast<size_t>(n);
  }
  return std::make_pair(num_msgs, bytes_read);
}

}  // namespace KVN
