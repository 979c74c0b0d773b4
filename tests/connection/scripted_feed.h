// A scripted feed server for the connection tests, on 127.0.0.1, built on
// the library's own sockets and stream codec. Each accepted connection is
// handed to the test's handler, which plays its part of the exchange (send
// the init message, read the login request, reply, send data or line
// control, misbehave) with every wait bounded. It does not check the DH
// login: it sends a real 1024-bit group and a valid public value, so the
// client builds a real login request, and accepts whatever comes.
//
// The handler runs on the server's own thread, one connection at a time;
// stop() (or destruction) ends a waiting handler and joins the thread.
#ifndef KVN_TESTS_CONNECTION_SCRIPTED_FEED_H
#define KVN_TESTS_CONNECTION_SCRIPTED_FEED_H

#include <gtest/gtest.h>
#include <tavo/detail/RT_Message>
#include <tavo/private/RT_Request>
#include <tavo/private/StreamCodec>
#include <tavo/rt_fields>
#include <tavo/sys/networking>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kvn_conn_test {

// The 1024-bit MODP group (generator 2) as the init message carries it.
const char* const kPrime1024 =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A0879"
    "8E3404DDEF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B"
    "0BFF5CB6F406B7EDEE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381FFFFFFFFFFFFFFFF";

struct PeerMessage {
  char type = 0;
  std::string body;
  unsigned ext_version = 0;
};

// One accepted connection, used by the handler on the server thread.
class FeedPeer {
 public:
  FeedPeer(KVN::sys_socket_t sock, KVN::sys_socket_t stop) : m_sock(sock), m_stop(stop) {
    m_reader.begin_stream();
  }

  KVN::sys_socket_t socket() const { return m_sock; }
  KVN::StreamWriter& writer() { return m_writer; }

  // Writes raw bytes in full (bounded); false when the client went away.
  bool send_bytes(const std::string& bytes) {
    int n = 0;
    return KVN::sys_write_socket_complete(m_sock, bytes.data(), static_cast<int>(bytes.size()), &n,
                                          5000) == 0;
  }
  // Cuts and writes what the writer holds.
  bool flush() {
    if (m_writer.cut_blocks() != 0) return false;
    const std::string out(m_writer.output().begin(), m_writer.output().end());
    m_writer.output().clear();
    return send_bytes(out);
  }
  bool send(char type, const KVN::RT_Message& msg) {
    m_writer.append_message(static_cast<unsigned char>(type), msg);
    return flush();
  }
  bool send_control(const char* key, int err = 0, const char* desc = "", const char* perms = "") {
    KVN::RT_Message m;
    m.set_tag(0);
    m.set_key(key);
    if (err != 0) m.set_error(static_cast<KVN::rt_errno>(err), desc);
    if (*perms) m.set_permissions(perms);
    return send(KVN::RT_CTRL_MSG, m);
  }

  // The DH init message; overrides replace the salt and the public value.
  static KVN::RT_Message init_message(const std::string& salt = std::string(32, '\x5A'),
                                      const char* server_pub = "4") {
    KVN::RT_Message init;
    init.set_key(server_pub);
    init.set_permissions(kPrime1024);
    init.append(KVN::FIDS::GENERATOR, "2");
    init.append(KVN::FIDS::SALT, salt.data(), static_cast<int>(salt.size()));
    return init;
  }
  bool send_init() { return send(KVN::RT_RESP_MSG, init_message()); }

  // The next complete message from the client within max_ms; false when the
  // client closed, the wait ran out or the server is stopping.
  bool read_message(PeerMessage* out, int max_ms = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
    for (;;) {
      KVN::StreamMessage m;
      if (m_reader.front_message(&m) == 1) {
        out->type = static_cast<char>(m.type);
        out->body.assign(reinterpret_cast<const char*>(m.body), m.length);
        out->ext_version = m.ext_version;
        m_reader.pop_message();
        return true;
      }
      if (!wait_readable(end)) return false;
      unsigned char* dst = m_reader.input_space(4096);
      int n = 0;
      if (KVN::sys_read(m_sock, dst, 4096, &n) != 0) return false;
      m_reader.commit_input(static_cast<size_t>(n));
      if (m_reader.unpack_blocks() != 0) return false;
    }
  }
  // The next request ('Q' or 'V'), skipping line control ('C'), which is
  // counted by key.
  bool read_request(KVN::RT_RequestRep* req, char* type = nullptr, int max_ms = 5000) {
    PeerMessage m;
    while (read_message(&m, max_ms)) {
      if (m.type == KVN::RT_CTRL_MSG) {
        KVN::RT_Message c;
        c.deserialize(m.body.data(), static_cast<unsigned>(m.body.size()));
        control_keys.push_back(c.get_key());
        control_perms.push_back(c.get_permissions());
        continue;
      }
      if (type) *type = m.type;
      *req = KVN::RT_RequestRep();
      if (m.type == KVN::RT_REQ_EXT_MSG)
        return m.ext_version == KVN::RT_REQ_EXT_VERSION &&
               req->deserialize_ext(m.body.data(), static_cast<unsigned>(m.body.size()),
                                    m.ext_version) == 0;
      return req->deserialize(m.body.data(), static_cast<unsigned>(m.body.size())) == 0;
    }
    return false;
  }
  // Init message, login request, "CONNECTED" reply with fields. The login
  // request is kept in login.
  bool log_in(const char* reply_key = "CONNECTED") {
    if (!send_init()) return false;
    char type = 0;
    if (!read_request(&login, &type) || type != KVN::RT_REQ_MSG) return false;
    KVN::RT_Message reply;
    reply.set_key(reply_key);
    reply.append(KVN::FIDS::SERVICE_NAME, "KVN1");
    return send(KVN::RT_RESP_MSG, reply);
  }
  // Waits until the client closes (true) or max_ms or stop (false), reading
  // and keeping what it sends meanwhile.
  bool wait_closed(int max_ms = 5000) {
    PeerMessage m;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
    for (;;) {
      while (read_message(&m, 0)) received.push_back(m);
      if (!wait_readable(end)) return false;
      unsigned char buf[4096];
      int n = 0;
      if (KVN::sys_read(m_sock, buf, sizeof(buf), &n) != 0) return true;
      m_reader.feed(buf, static_cast<size_t>(n));
    }
  }
  // Reads nothing and sends nothing for max_ms (or until stop).
  void hold(int max_ms) {
    int ev = 0;
    KVN::sys_poll1(m_stop, KVN::SYS_POLL_READ, &ev, max_ms);
  }

  KVN::RT_RequestRep login;
  std::vector<std::string> control_keys;   // 'C' messages met while reading requests
  std::vector<std::string> control_perms;  // their permissions
  std::vector<PeerMessage> received;       // what wait_closed read

 private:
  bool wait_readable(std::chrono::steady_clock::time_point end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          end - std::chrono::steady_clock::now())
                          .count();
    KVN::sys_poll_sock_t ps[2] = {{m_sock, KVN::SYS_POLL_READ, 0}, {m_stop, KVN::SYS_POLL_READ, 0}};
    int n = 0;
    if (KVN::sys_poll(ps, 2, &n, left > 0 ? static_cast<int>(left) : 0) != 0) return false;
    return ps[1].events_ready == 0 && ps[0].events_ready != 0;
  }

  KVN::sys_socket_t m_sock;
  KVN::sys_socket_t m_stop;
  KVN::StreamReader m_reader{KVN::request_stream_limits()};
  KVN::StreamWriter m_writer;
};

class ScriptedFeed {
 public:
  // handler(peer, n) for the n-th connection (from 0). The socket is closed
  // when it returns.
  typedef std::function<void(FeedPeer&, int)> Handler;

  explicit ScriptedFeed(Handler handler) : m_handler(std::move(handler)) {
    EXPECT_EQ(KVN::sys_tcp_server_open(&m_listener, 0, true, KVN::SYS_LOCALHOST, 0, 0), 0);
    unsigned addr = 0;
    KVN::sys_getsockname(m_listener, &addr, &m_port);
    KVN::sys_so_set_blocking(m_listener, false);
    EXPECT_EQ(KVN::sys_tcp_pipe_open(&m_stop_w, &m_stop_r, false), 0);
    m_thread = std::thread([this] { run(); });
  }
  ~ScriptedFeed() { stop(); }
  ScriptedFeed(const ScriptedFeed&) = delete;
  ScriptedFeed& operator=(const ScriptedFeed&) = delete;

  void stop() {
    if (m_thread.joinable()) {
      unsigned char b = 0;
      int n = 0;
      KVN::sys_write(m_stop_w, &b, 1, &n);
      m_thread.join();
    }
    KVN::sys_close_socket(m_listener);
    KVN::sys_close_socket(m_stop_r);
    KVN::sys_close_socket(m_stop_w);
    m_listener = m_stop_r = m_stop_w = KVN::SYS_INVALID_SOCKET;
  }

  unsigned short port() const { return m_port; }
  std::string host() const { return "127.0.0.1:" + std::to_string(m_port); }
  int accepted() const { return m_accepted; }
  // Handlers that ran to their end.
  int finished() const { return m_finished; }

 private:
  void run() {
    for (;;) {
      KVN::sys_poll_sock_t ps[2] = {{m_listener, KVN::SYS_POLL_READ, 0},
                                    {m_stop_r, KVN::SYS_POLL_READ, 0}};
      int n = 0;
      KVN::sys_poll(ps, 2, &n, -1);
      if (ps[1].events_ready) return;
      KVN::sys_socket_t s = KVN::SYS_INVALID_SOCKET;
      if (KVN::sys_tcp_accept(m_listener, &s, nullptr, nullptr) != 0) continue;
      KVN::sys_so_set_blocking(s, false);
      const int index = m_accepted++;
      {
        FeedPeer peer(s, m_stop_r);
        m_handler(peer, index);
      }
      KVN::sys_close_socket(s);
      ++m_finished;
    }
  }

  Handler m_handler;
  KVN::sys_socket_t m_listener = KVN::SYS_INVALID_SOCKET;
  KVN::sys_socket_t m_stop_r = KVN::SYS_INVALID_SOCKET;
  KVN::sys_socket_t m_stop_w = KVN::SYS_INVALID_SOCKET;
  unsigned short m_port = 0;
  std::atomic<int> m_accepted{0};
  std::atomic<int> m_finished{0};
  std::thread m_thread;
};

}  // namespace kvn_conn_test

#endif
