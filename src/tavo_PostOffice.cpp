// The post office: the datagram codec, the bus socket, the reader thread,
// subscriptions, the built-in subjects, queued and thread-safe callbacks and
// the notification socket.
//
// All state lives in one PostOfficeImpl guarded by tavo_global_lock_r. The
// reader thread owns the socket it reads: nobody else closes it. Whoever
// replaces or ends the bus socket (set_listen_address, shutdown) stores the
// new one (or -1) in in_sock and shuts the old one down for reading, which
// wakes the reader; the reader then closes the old socket itself and goes on
// with in_sock. So a descriptor is never closed under a blocked receive, and
// its number can never be reused while the reader still reads it.
//
// Datagrams are sent from a socket of their own on an ephemeral port of
// 127.0.0.1, never from the bus port every process shares: the kernel's
// socket table then names the user that owns the sending socket, which is
// how subscriptions that asked for it learn who sent a message.
#include <tavo/Logger>
#include <tavo/PostOffice>
#include <tavo/detail/Lock>
#include <tavo/private/PostOffice>
#include <tavo/private/SocketOwner>
#include <tavo/private/SubscriptionIds>
#include <tavo/private/logging>
#include <tavo/sys/mutex>
#include <tavo/sys/process>
#include <tavo/sys/threading>
#include <tavo/sys/time>
#include <tavo/utils/numeric>
#include <tavo/utils/ostream>
#include <tavo/utils/string>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <iomanip>
#include <list>
#include <memory>
#include <sstream>
#include <vector>

namespace KVN {

int PostOffice::listen_mcast_ip = static_cast<int>(224u << 24 | 0u << 16 | 76u << 8 | 30u);
int PostOffice::listen_port = 30256;
volatile bool PostOffice::s_post_office_shutdown = false;

// ---- Codec ------------------------------------------------------------------

namespace {

const size_t kFields = 6;

std::string PostOffice::Message::*const kFieldOrder[kFields] = {
    &PostOffice::Message::dest_app, &PostOffice::Message::dest_pid, &PostOffice::Message::src_app,
    &PostOffice::Message::src_pid,  &PostOffice::Message::subject,  &PostOffice::Message::body};

}  // namespace

size_t PostOffice::Message::encoded_size() const {
  size_t n = 0;
  for (std::string Message::*f : kFieldOrder) n += 2 + (this->*f).size();
  return n;
}

size_t PostOffice::Message::encode(void* buf, size_t cap) const {
  const size_t n = encoded_size();
  if (n > MAX_SIZE || n > cap) return 0;
  unsigned char* p = static_cast<unsigned char*>(buf);
  for (std::string Message::*f : kFieldOrder) p += setstringbe(p, this->*f);
  return n;
}

bool PostOffice::Message::decode(const void* data, size_t size, Message* msg) {
  if (size > MAX_SIZE) return false;
  const char* p = static_cast<const char*>(data);
  const char* const end = p + size;
  for (std::string Message::*f : kFieldOrder) {
    const size_t n = parse_stringbe(p, end, &(msg->*f));
    if (n == 0) return false;
    p += n;
  }
  return p == end;
}

std::ostream& operator<<(std::ostream& os, const PostOffice::Message& m) {
  return os << m.dest_app << ":" << m.dest_pid << "|" << m.src_app << ":" << m.src_pid << "["
            << m.subject << "] " << m.body;
}

bool po_source_is_local(unsigned ip) {
  return ip >> 24 == 127;
}

// ---- State ------------------------------------------------------------------

namespace {

typedef ScopedLock<sys_mutex_t> Guard;

// Room for the largest datagram the system can hand over, so that one over
// Message::MAX_SIZE is seen at its real size and dropped, never cut short.
const int kReceiveSize = 65536;
// Receive buffer asked for on the bus socket, so that a burst is not lost
// while the reader is busy.
const int kBusReceiveBuffer = 1 << 20;
// Bytes of a bad datagram shown in the log.
const size_t kDumpLimit = 256;

struct Subscription {
  unsigned sid = PostOffice::INVALID_SUBSCRIPTION_ID;
  std::string subject;
  std::string help;
  PostOffice::MessageCB cb = nullptr;
  void* closure = nullptr;
  bool mtsafe = false;
  bool sends_reply = false;
  // Its callbacks learn the sender's user (po_identify_senders).
  bool identify_sender = false;
};

struct Callback {
  unsigned sid;
  PostOffice::MessageCB cb;
  void* closure;
  std::string from;
  std::string subj;
  std::string body;
  PoSender sender;
};

typedef std::list<Subscription> SubList;

std::string initial_app_name(int pid) {
  return "?" + std::to_string(pid) + "unknown" + std::to_string(sys_time(nullptr)) + "?";
}

struct PostOfficeImpl {
  PostOfficeImpl() : pid(sys_getpid()) { app_name = initial_app_name(pid); }

  std::string app_name;
  sys_socket_t in_sock = SYS_INVALID_SOCKET;
  // The socket datagrams are sent from (an ephemeral port of 127.0.0.1).
  sys_socket_t out_sock = SYS_INVALID_SOCKET;
  unsigned short out_port = 0;
  sys_socket_t notify_sock = SYS_INVALID_SOCKET;
  bool app_name_set = false;
  // A reader thread runs (and reads in_sock, or will switch to it).
  bool reader_running = false;
  unsigned short port = 0;
  unsigned short notify_port = 0;
  int pid;
  int num_notify_msgs = 0;
  unsigned mcast_ip = 0;
  SubList subs;
  std::deque<Callback> sync_cbs;
  SubscriptionIds<SubList::iterator> ids;
  // Thread-safe callbacks: threads running them, and those waiting for one.
  unsigned mt_running = 0;
  std::deque<Callback> mt_waiting;
};

PostOfficeImpl* g_po = nullptr;

// Requires the lock; null once the state was discarded after shutdown.
PostOfficeImpl* impl() {
  if (!g_po && !PostOffice::s_post_office_shutdown) g_po = new PostOfficeImpl();
  return g_po;
}

// Requires the lock. Refuses an operation after shutdown.
bool refused(const char* what) {
  if (!PostOffice::s_post_office_shutdown) return false;
  TAVO_ERROR_REPEATED("shut_down", "PostOffice: shutdown called, " << what << " ignored\n");
  return true;
}

// Requires the lock. After a fork the child keeps this state but not the
// reader thread nor the callback threads: it takes its own process id, name
// and, on its next post or subscribe, a bus socket and reader of its own.
void refresh_pid(PostOfficeImpl& po) {
  const int pid = sys_getpid();
  if (pid == po.pid) return;
  po.pid = pid;
  if (!po.app_name_set) po.app_name = initial_app_name(pid);
  if (po.reader_running) {
    // The parent's reader still reads its own copy of this socket.
    sys_close_socket(po.in_sock);
    po.in_sock = SYS_INVALID_SOCKET;
    po.reader_running = false;
  }
  // A socket shared with the parent would be listed as the parent's, whoever
  // this process becomes: the next post opens one of its own.
  sys_close_socket(po.out_sock);
  po.out_sock = SYS_INVALID_SOCKET;
  po.out_port = 0;
  po.mt_running = 0;
  po.mt_waiting.clear();
}

// Requires the lock. Wakes the reader out of its receive on sock (the
// receive returns at once once the socket is shut for reading), so no wake-up
// datagram is needed; the reader closes it.
void retire_socket(sys_socket_t sock) {
  if (sock != SYS_INVALID_SOCKET) ::shutdown(sock, SHUT_RD);
}

// msg's printed form, which is one line, to escape as a whole.
std::string to_text(const PostOffice::Message& msg) {
  std::ostringstream os;
  os << msg;
  return os.str();
}

// Requires the lock. Sends msg on the bus; 0, -1 when it is too large, or
// the send error.
int send_message(PostOfficeImpl& po, const PostOffice::Message& msg) {
  unsigned char buf[PostOffice::Message::MAX_SIZE];
  const size_t n = msg.encode(buf, sizeof buf);
  if (n == 0) {
    TAVO_ERROR_WINDOWED("unwritable", "Unable to write message of size:"
                                          << msg.encoded_size() << "m: " << log_escape(to_text(msg))
                                          << "\n");
    return -1;
  }
  int sent = 0;
  const int rc = sys_sendto(po.out_sock, buf, static_cast<int>(n), &sent, po.mcast_ip, po.port);
  TAVO_DEBUG_FILT(DEB_OUTPUT, "POSTOFFICE",
                  "post() sock: " << po.out_sock << " ip: " << po.mcast_ip << " port:" << po.port
                                  << " E:" << rc << " sz:" << sent << " data=" << hex_dump(buf, n)
                                  << "\n");
  if (rc != 0)
    TAVO_ERROR_WINDOWED("sendto",
                        "PostOffice::sendto E:" << rc << " Msg->" << hex_dump(buf, n) << "\n");
  return rc;
}

// Requires the lock. The answer the post office itself gives to received:
// addressed back to its sender, from the address it was sent to.
void send_internal_reply(PostOfficeImpl& po, const PostOffice::Message& received, const char* kind,
                         const std::string& body) {
  PostOffice::Message m;
  m.dest_app = received.src_app;
  m.dest_pid = received.src_pid;
  m.src_app = received.dest_app;
  m.src_pid = received.dest_pid;
  m.subject = std::string("%REPLY.") + kind + "." + received.subject;
  m.body = body;
  send_message(po, m);
}

unsigned reader_main(void*);

// Makes what s sends to a group stay on this host: time-to-live 0 and the
// loopback interface. Failing either fails the open.
int keep_on_host(sys_socket_t s) {
  int rc = sys_so_set_ttl(s, 0);
  if (rc != 0) {
    TAVO_WARN("PostOffice: setsockopt unable to set ttl. E:" << rc << "\n");
    return rc;
  }
  rc = sys_so_set_mcast_if(s, SYS_LOCALHOST);
  if (rc != 0) TAVO_ERROR("PostOffice unable to send on localhost interface e:" << rc << "\n");
  return rc;
}

// Requires the lock. Opens the socket datagrams are sent from, unless open:
// 127.0.0.1, an ephemeral port of its own, time-to-live 0.
int open_sender(PostOfficeImpl& po) {
  if (po.out_sock != SYS_INVALID_SOCKET) return 0;
  sys_socket_t s = SYS_INVALID_SOCKET;
  int rc = sys_udp_bind(&s, SYS_LOCALHOST, 0, false);
  if (rc != 0) {
    TAVO_ERROR("PostOffice: unable to open send socket E:" << rc << "\n");
    return rc;
  }
  AutoSocket guard(&s);
  rc = keep_on_host(s);
  if (rc != 0) return rc;
  unsigned ip = 0;
  rc = sys_getsockname(s, &ip, &po.out_port);
  if (rc != 0) {
    TAVO_ERROR("PostOffice: unable to get the send socket's port E:" << rc << "\n");
    return rc;
  }
  sys_so_set_close_on_exec(s, true);
  guard.dismiss();
  po.out_sock = s;
  return 0;
}

// Requires the lock. Opens the bus socket with the configured group and
// port and makes sure a reader thread reads it.
int open_bus(PostOfficeImpl& po) {
  const unsigned short port = static_cast<unsigned short>(PostOffice::listen_port);
  const unsigned group = static_cast<unsigned>(PostOffice::listen_mcast_ip);
  int rc = open_sender(po);
  if (rc != 0) return rc;
  sys_socket_t s = SYS_INVALID_SOCKET;
  rc = sys_udp_open(&s, port, true);
  if (rc != 0) {
    TAVO_ERROR("PostOffice: unable to open udp port " << port << " E:" << rc << "\n");
    return rc;
  }
  AutoSocket guard(&s);
  if (group != 0) {
    rc = sys_mcast_join(s, group, SYS_LOCALHOST);
    if (rc != 0) {
      TAVO_ERROR("PostOffice: unable to join mcast address " << sys_ip_to_string(group)
                                                             << " e:" << rc << "\n");
      return rc;
    }
    rc = keep_on_host(s);
    if (rc != 0) return rc;
  }
  sys_so_set_recv_size(s, kBusReceiveBuffer);
  sys_so_set_close_on_exec(s, true);

  if (!po.reader_running) {
    sys_thread_t thr;
    rc = sys_thread_create(&thr, reader_main, nullptr);
    if (rc != 0) {
      TAVO_ERROR("PostOffice: start_thread() E:" << rc << "\n");
      return rc;
    }
    const int drc = sys_thread_detach(thr);
    if (drc != 0) TAVO_WARN("PostOffice: ThreadDetach E:" << drc << "\n");
    po.reader_running = true;
  }
  guard.dismiss();
  po.in_sock = s;
  po.mcast_ip = group;
  po.port = port;
  return 0;
}

// Requires the lock.
int ensure_bus(PostOfficeImpl& po) {
  refresh_pid(po);
  return po.in_sock == SYS_INVALID_SOCKET ? open_bus(po) : 0;
}

// Requires the lock. Forgets the state after shutdown once no subscription
// is left.
void discard_if_done() {
  if (!PostOffice::s_post_office_shutdown || !g_po || !g_po->subs.empty()) return;
  delete g_po;
  g_po = nullptr;
}

// A line whose frequency (or text) the bus's senders control: at most
// TAVO_WINDOW_LOG_LIMIT per minute, then a count of what was left out.
void log_windowed(LogLevel lvl, int line, const std::string& text, const char* key) {
  Logger::log_windowed_p(lvl, __FILE__, line, text.data(), text.size(), TAVO_WINDOW_LOG_LIMIT,
                         TAVO_WINDOW_LOG_MS, key);
}

// ---- Callbacks --------------------------------------------------------------

// The sender of the message whose callback runs on this thread.
thread_local PoSender t_sender;

void run_callback(const Callback& c) {
  t_sender = c.sender;
  c.cb(c.sid, c.from, c.subj, c.body, c.closure);
  t_sender = PoSender();
}

// A thread of thread-safe callbacks: runs its first one, then whatever waits
// for a thread, and ends when nothing waits.
unsigned mt_worker(void* arg) {
  std::unique_ptr<Callback> c(static_cast<Callback*>(arg));
  for (;;) {
    run_callback(*c);
    Guard guard(tavo_global_lock_r);
    if (!g_po || PostOffice::s_post_office_shutdown) return 0;
    if (g_po->mt_waiting.empty()) {
      --g_po->mt_running;
      return 0;
    }
    *c = std::move(g_po->mt_waiting.front());
    g_po->mt_waiting.pop_front();
  }
}

// Requires the lock. Starts c on a thread of its own, or queues it when
// MAX_MT_CALLBACKS already run. false when no thread could be created.
bool start_mt_callback(PostOfficeImpl& po, Callback c) {
  if (po.mt_running >= PostOffice::MAX_MT_CALLBACKS) {
    if (po.mt_waiting.size() < PostOffice::MAX_MT_QUEUED) {
      po.mt_waiting.push_back(std::move(c));
    } else {
      std::ostringstream os;
      // The subject and body are the sender's text.
      os << "PostOffice: too many thread-safe callbacks waiting, dropped: (" << log_escape(c.from)
         << "[" << log_escape(c.subj) << "] " << c.body.size() << " bytes)\n";
      log_windowed(TAVO_LOG_WARN, __LINE__, os.str(), "mt_overflow");
    }
    return true;
  }
  std::unique_ptr<Callback> owned(new Callback(std::move(c)));
  sys_thread_t thr;
  const int rc = sys_thread_create(&thr, mt_worker, owned.get());
  if (rc != 0) {
    TAVO_ERROR_WINDOWED("thread_create",
                        "Thread create error: " << rc << ", Msg: (" << log_escape(owned->from)
                                                << "[" << log_escape(owned->subj) << "] "
                                                << log_escape(owned->body) << ")\n");
    return false;
  }
  owned.release();
  sys_thread_detach(thr);
  ++po.mt_running;
  return true;
}

// ---- Reader -----------------------------------------------------------------

// Requires the lock. The text of "_HELP".
std::string help_text(const PostOfficeImpl& po) {
  std::ostringstream os;
  os << "Application [" << po.app_name << "] with pid [" << po.pid
     << "] subscribed to subjects: \n";
  for (const Subscription& s : po.subs) {
    const char* flags_reply = s.sends_reply ? "true" : "false";
    const char* flags_mt = s.mtsafe ? "true>" : "false>";
    os << std::left << std::setw(20) << s.subject << " <reply: " << flags_reply
       << " mt: " << flags_mt << "\n"
       << s.help << "\n";
    TAVO_LOG_WINDOWED(TAVO_LOG_INFO, "help",
                      "PO:" << std::left << std::setw(15) << s.subject << " <reply: " << flags_reply
                            << " mt: " << flags_mt << "\n"
                            << s.help << "\n");
  }
  return os.str();
}

// Requires the lock. A subject beginning with "_", for this process.
void handle_internal(PostOfficeImpl& po, const PostOffice::Message& m) {
  std::string text;
  if (m.subject == "_HELP") {
    text = help_text(po);
  } else if (m.subject == "_HEARTBEAT") {
    text = "I am alive\n";
  } else {
    text = "PO: Unknown internal message: " + m.subject + "," + m.body + " from " + m.src_pid +
           ":" + m.src_app + "\n";
    TAVO_LOG_WINDOWED(TAVO_LOG_WARN, "unknown_internal",
                      log_escape(text.substr(0, text.size() - 1)) << "\n");
  }
  send_internal_reply(po, m, "ACK", text);
}

// Requires the lock. Whether m is addressed to this process.
bool for_this_process(const PostOfficeImpl& po, const PostOffice::Message& m) {
  if (m.dest_pid == "*") return m.dest_app == "*" || m.dest_app == po.app_name;
  if (m.dest_pid.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long pid = strtol(m.dest_pid.c_str(), &end, 0);
  return errno == 0 && *end == '\0' && pid == po.pid;
}

// Requires the lock. Hands m, sent from ip:port, to every matching
// subscription.
void deliver(PostOfficeImpl& po, const PostOffice::Message& m, unsigned ip, unsigned short port) {
  const bool answerable = m.subject.empty() || m.subject[0] != '%';
  bool matched = false;
  PoSender sender;
  sender.port = port;
  bool identified = false;
  for (const Subscription& s : po.subs) {
    if (!subjcmp(m.subject, s.subject)) continue;
    matched = true;
    // Looked up at once, while the sending socket most likely still exists.
    if (s.identify_sender && !identified) {
      // No other socket can be bound to this process's own send address, so
      // its own messages need no look-up (which costs the kernel a walk over
      // its whole table).
      const bool own = ip == SYS_LOCALHOST && port == po.out_port && po.out_port != 0;
      sender.uid = own ? static_cast<long>(geteuid()) : udp_sender_uid(ip, port);
      identified = true;
    }
    Callback c{s.sid,
               s.cb,
               s.closure,
               m.src_pid + ":" + m.src_app,
               m.subject,
               m.body,
               s.identify_sender ? sender : PoSender{-1, port}};
    if (!s.mtsafe) {
      if (po.sync_cbs.size() < PostOffice::MAX_SYNC_QUEUED) {
        po.sync_cbs.push_back(std::move(c));
      } else {
        // Nobody calls dispatch: what keeps coming must not take memory
        // without end. The subject and body are the sender's text.
        std::ostringstream os;
        os << "PostOffice: too many callbacks waiting for dispatch, dropped: ("
           << log_escape(c.from) << "[" << log_escape(c.subj) << "] " << c.body.size()
           << " bytes)\n";
        log_windowed(TAVO_LOG_WARN, __LINE__, os.str(), "sync_overflow");
      }
    } else if (!start_mt_callback(po, std::move(c)) && answerable) {
      send_internal_reply(po, m, "NAK", "ERROR: Could not create dispatch thread");
    }
    if (!s.sends_reply && answerable) send_internal_reply(po, m, "NAK", "");
  }
  if (!matched && answerable)
    send_internal_reply(po, m, "NAK", "ERROR: No subscriptions for this subject");
}

// Requires the lock. Tells the application that callbacks wait for it.
void notify_application(PostOfficeImpl& po) {
  if (po.notify_sock == SYS_INVALID_SOCKET || po.sync_cbs.empty()) return;
  ++po.num_notify_msgs;
  int sent = 0;
  const int rc =
      sys_sendto(po.notify_sock, &po.num_notify_msgs, static_cast<int>(sizeof po.num_notify_msgs),
                 &sent, SYS_LOCALHOST, po.notify_port);
  if (rc != 0) TAVO_ERROR_WINDOWED("notify_sendto", "PostOffice: notify sendto E:" << rc << "\n");
}

// Requires the lock. One datagram of n bytes from ip:port.
void handle_datagram(PostOfficeImpl& po, const char* data, int n, unsigned ip,
                     unsigned short port) {
  const size_t size = static_cast<size_t>(n);
  if (!po_source_is_local(ip)) {
    log_windowed(TAVO_LOG_WARN, __LINE__,
                 "PostOffice: dropped datagram from non-local address " +
                     sys_ip_port_to_string(ip, port) + " sz = " + std::to_string(n) + "\n",
                 "foreign");
    return;
  }
  PostOffice::Message m;
  if (!PostOffice::Message::decode(data, size, &m)) {
    std::ostringstream err, warn;
    err << "PostOfffice: decode msg: " << hex_dump(data, size, 0, kDumpLimit) << "\n";
    warn << "PO: Bad packet from " << ip_address(ip, port) << " sz = " << n
         << hex_dump(data, size, 0, kDumpLimit) << "\n";
    log_windowed(TAVO_LOG_ERROR, __LINE__, err.str(), "decode");
    log_windowed(TAVO_LOG_WARN, __LINE__, warn.str(), "bad_packet");
    return;
  }
  to_lower(m.dest_app);
  to_upper(m.subject);
  refresh_pid(po);
  if (for_this_process(po, m)) {
    if (!m.subject.empty() && m.subject[0] == '_')
      handle_internal(po, m);
    else
      deliver(po, m, ip, port);
  }
  notify_application(po);
}

unsigned reader_main(void*) {
  std::unique_ptr<char[]> buf(new char[kReceiveSize]);
  sys_socket_t sock = SYS_INVALID_SOCKET;
  Guard guard(tavo_global_lock_r);
  for (;;) {
    if (PostOffice::s_post_office_shutdown || !g_po) break;
    if (sock != g_po->in_sock) {
      // The socket was replaced or the bus closed: leave the old one.
      sys_close_socket(sock);
      sock = g_po->in_sock;
      if (sock == SYS_INVALID_SOCKET) {
        g_po->reader_running = false;
        return 0;
      }
    }
    guard.unlock();
    int n = 0;
    unsigned ip = 0;
    unsigned short port = 0;
    const int rc = sys_recvfrom(sock, buf.get(), kReceiveSize, &n, &ip, &port);
    guard.lock();
    TAVO_DEBUG_FILT(
        DEB_INPUT, "POSTOFFICE",
        "read_socket_loop() E:" << rc << " sz:" << n << " data=" << hex_dump(buf.get(), n) << "\n");
    if (PostOffice::s_post_office_shutdown || !g_po) break;
    if (sock != g_po->in_sock) continue;  // retired while we waited
    if (rc == SYS_ERROR_EINTR) continue;
    if (rc != 0) {
      TAVO_ERROR("PostOffice: Error reading socket. E:" << rc << "\n");
      sys_close_socket(sock);
      g_po->in_sock = SYS_INVALID_SOCKET;
      g_po->reader_running = false;
      return 0;
    }
    handle_datagram(*g_po, buf.get(), n, ip, port);
  }
  sys_close_socket(sock);
  if (g_po) g_po->reader_running = false;
  return 0;
}

}  // namespace

// ---- Operations -------------------------------------------------------------

void PostOffice::MailBox::on_message(unsigned sid, const std::string& from, const std::string& subj,
                                     const std::string& body, void* closure) {
  MailBox* mb = static_cast<MailBox*>(closure);
  if (!mb || !mb->cb || sid != mb->sub_id) {
    TAVO_ERROR("PostOffice::MailBox: message for subscription " << sid
                                                                << " reached the wrong mailbox\n");
    return;
  }
  mb->cb->onMessage(from, subj, body);
}

int PostOffice::subscribe(const std::string& subj, const std::string& help_string, MessageCB cb,
                          void* closure, unsigned* subscription_id, bool sends_reply, bool mtsafe) {
  Guard guard(tavo_global_lock_r);
  if (refused("subscribe")) return -1;
  if (!cb || !subscription_id) return SYS_ERROR_EINVAL;
  PostOfficeImpl& po = *impl();
  const int rc = ensure_bus(po);
  if (rc != 0) return rc;

  Subscription s;
  s.subject = to_upper(subj);
  s.help = help_string;
  s.cb = cb;
  s.closure = closure;
  s.mtsafe = mtsafe;
  s.sends_reply = sends_reply;
  const SubList::iterator it = po.subs.insert(po.subs.end(), std::move(s));
  it->sid = po.ids.assign(it);
  *subscription_id = it->sid;
  return 0;
}

int PostOffice::unsubscribe(unsigned subscription_id) {
  Guard guard(tavo_global_lock_r);
  PostOfficeImpl* po = impl();
  if (!po) {
    TAVO_ERROR_REPEATED("bad_subid",
                        "PostOffice: cleaned up invalid subid:" << subscription_id << "\n");
    return -1;
  }
  SubList::iterator it;
  if (!po->ids.find(subscription_id, &it)) return SYS_ERROR_EINVAL;
  // Callbacks that did not start yet would reach a closure the caller may
  // free as soon as this returns.
  const auto of_this_id = [subscription_id](const Callback& c) { return c.sid == subscription_id; };
  for (std::deque<Callback>* q : {&po->sync_cbs, &po->mt_waiting})
    q->erase(std::remove_if(q->begin(), q->end(), of_this_id), q->end());
  po->subs.erase(it);
  po->ids.release(subscription_id);
  discard_if_done();
  return 0;
}

int PostOffice::post(const std::string& to, const std::string& subject, const std::string& body) {
  Guard guard(tavo_global_lock_r);
  if (refused("post()")) return -1;
  PostOfficeImpl& po = *impl();
  refresh_pid(po);
  Message m;
  if (to.empty()) {
    m.dest_pid = std::to_string(po.pid);
    m.dest_app = po.app_name;
  } else {
    const size_t colon = to.find(':');
    if (colon == std::string::npos) {
      TAVO_ERROR_REPEATED("refused", "PostOffice: Invalid argument in post: "
                                         << to << ", " << subject << ", " << body << "\n");
      return SYS_ERROR_EINVAL;
    }
    m.dest_pid = to.substr(0, colon);
    m.dest_app = to.substr(colon + 1);
  }
  m.src_app = po.app_name;
  m.src_pid = std::to_string(po.pid);
  m.subject = subject;
  m.body = body;
  const int rc = ensure_bus(po);
  if (rc != 0) return rc;
  return send_message(po, m);
}

int PostOffice::reply(const std::string& to, const std::string& org_subj, const std::string& body) {
  return post(to, "%REPLY.ACK." + org_subj, body);
}

int PostOffice::dispatch(int) {
  Guard guard(tavo_global_lock_r);
  if (refused("dispatch")) return -1;
  PostOfficeImpl* po = impl();
  while (!po->sync_cbs.empty()) {
    const Callback c = std::move(po->sync_cbs.front());
    po->sync_cbs.pop_front();
    run_callback(c);
    if (s_post_office_shutdown) {
      TAVO_ERROR("PostOffice: shutdown called during dispatch\n");
      return -1;
    }
  }
  if (po->notify_sock == SYS_INVALID_SOCKET) return 0;
  for (;;) {
    char buf[64];
    int n = 0;
    const int rc = sys_recvfrom(po->notify_sock, buf, sizeof buf, &n, nullptr, nullptr);
    if (rc == SYS_ERROR_EINTR) continue;
    if (rc == SYS_ERROR_EWOULDBLOCK) return 0;
    if (rc != 0) {
      TAVO_WARN("PostOffice: error reading notify sock.  E:" << rc << "\n");
      return rc;
    }
    if (n != 4)
      TAVO_WARN_WINDOWED("bad_notify", "PostOffice: dispatcher received malformed notify packet.");
  }
}

int PostOffice::get_notify_socket(sys_socket_t* sock) {
  Guard guard(tavo_global_lock_r);
  if (sock) *sock = SYS_INVALID_SOCKET;
  if (refused("get_notify_socket")) return -1;
  if (!sock) return SYS_ERROR_EINVAL;
  PostOfficeImpl& po = *impl();
  if (po.notify_sock == SYS_INVALID_SOCKET) {
    sys_socket_t s = SYS_INVALID_SOCKET;
    int rc = sys_udp_bind(&s, SYS_LOCALHOST, 0, false);
    if (rc != 0) {
      TAVO_ERROR("PostOffice: unable to open notify sock. E:" << rc << "\n");
      return rc;
    }
    AutoSocket guard_sock(&s);
    rc = sys_so_set_blocking(s, false);
    if (rc != 0) {
      TAVO_ERROR("PostOffice: unable to set non-blocking mode. E:" << rc << "\n");
      return rc;
    }
    unsigned ip = 0;
    rc = sys_getsockname(s, &ip, &po.notify_port);
    if (rc != 0) {
      TAVO_ERROR("PostOffice: unable to open get local port. E:" << rc << "\n");
      return rc;
    }
    sys_so_set_close_on_exec(s, true);
    guard_sock.dismiss();
    po.notify_sock = s;
  }
  *sock = po.notify_sock;
  return 0;
}

int PostOffice::set_application_name(const std::string& app_name) {
  Guard guard(tavo_global_lock_r);
  if (refused("set_app_name")) return -1;
  PostOfficeImpl& po = *impl();
  po.app_name = to_lower(app_name);
  po.app_name_set = true;
  return 0;
}

int PostOffice::set_listen_address(unsigned mcast_ip, unsigned short port) {
  Guard guard(tavo_global_lock_r);
  if (refused("set_listen_address")) return -1;
  listen_mcast_ip = static_cast<int>(mcast_ip);
  listen_port = port;
  PostOfficeImpl& po = *impl();
  refresh_pid(po);
  if (po.in_sock == SYS_INVALID_SOCKET) return 0;
  TAVO_WARN("set_listen_address called after PostOffice thread started\n");
  retire_socket(po.in_sock);
  po.in_sock = SYS_INVALID_SOCKET;
  // The running reader switches to the new socket once it is woken.
  return open_bus(po);
}

void PostOffice::get_listen_address(unsigned* ip, unsigned short* port) {
  Guard guard(tavo_global_lock_r);
  const bool open = g_po && g_po->in_sock != SYS_INVALID_SOCKET;
  if (ip) *ip = open ? g_po->mcast_ip : 0;
  if (port) *port = open ? g_po->port : 0;
}

int PostOffice::shutdown() {
  Guard guard(tavo_global_lock_r);
  if (s_post_office_shutdown) {
    TAVO_DEBUG(DEB_TRACE, "PostOffice: shutdown called already\n");
    return 0;
  }
  s_post_office_shutdown = true;
  TAVO_DEBUG(DEB_TRACE, "PostOffice is shutting down...\n");
  if (!g_po) return 0;
  PostOfficeImpl& po = *g_po;
  sys_close_socket(po.notify_sock);
  po.notify_sock = SYS_INVALID_SOCKET;
  sys_close_socket(po.out_sock);
  po.out_sock = SYS_INVALID_SOCKET;
  po.out_port = 0;
  po.sync_cbs.clear();
  po.mt_waiting.clear();
  retire_socket(po.in_sock);
  po.in_sock = SYS_INVALID_SOCKET;
  discard_if_done();
  return 0;
}

int po_identify_senders(unsigned sid) {
  Guard guard(tavo_global_lock_r);
  PostOfficeImpl* po = impl();
  SubList::iterator it;
  if (!po || !po->ids.find(sid, &it)) return SYS_ERROR_EINVAL;
  it->identify_sender = true;
  return 0;
}

PoSender po_current_sender() {
  return t_sender;
}

void PostOffice::lock() {
  sys_mutex_lock(&tavo_global_lock_r);
}

void PostOffice::unlock() {
  sys_mutex_unlock(&tavo_global_lock_r);
}

}  // namespace KVN
