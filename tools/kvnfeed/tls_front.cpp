// The TLS front of the feed simulator: handshakes with clients, then relays
// their decrypted streams to the plain server.
#include "tls_front.h"

#include <tavo/sys/networking>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace KVN {
namespace kvnfeed {

namespace {

// Relayed bytes one side may have waiting before the other is no longer read.
const size_t kMaxBuffered = size_t(256) << 10;
// Most bytes one read or write call moves; pump reads into a stack buffer of this size.
const int kChunk = 16 << 10;
// Longest poll wait, so that a missed wake-up can never stall the loop.
const int kMaxPollMs = 200;

// Milliseconds on the steady clock, used only for differences such as a handshake's age, so the
// point it counts from never matters.
int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Turns off Nagle's algorithm so small relayed messages go out at once instead of being held back
// to be joined; the result of setsockopt is ignored.
void set_no_delay(sys_socket_t s) {
  const int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

// One client connection and its link to the plain server. backend stays invalid until the
// handshake ends, or until accept for a plain relay, and run uses that to choose between handshake
// and relay polling. done marks the relay for removal at the end of the loop pass.
struct TlsFront::Relay {
  sys_socket_t client = SYS_INVALID_SOCKET;
  sys_socket_t backend = SYS_INVALID_SOCKET;
  std::unique_ptr<TlsStream> tls;  // null for a plain relay
  std::string peer;
  int64_t accepted_at = 0;
  std::string to_client;   // from the plain server, to be written through TLS
  std::string to_backend;  // from the client, to be written to the plain server
  bool client_ended = false;
  bool backend_ended = false;
  bool done = false;
};

TlsFront::TlsFront(TlsFrontConfig config) : m_config(std::move(config)) {}

TlsFront::~TlsFront() {
  stop();
}

std::string TlsFront::address() const {
  return sys_ip_port_to_string(SYS_LOCALHOST, m_port);
}

// A second call while the thread runs returns success and does nothing. Port 0 asks for a free
// port, and sys_getsockname reads the one chosen back into m_port. The wake pipe lets stop() cut a
// poll short.
std::string TlsFront::start() {
  if (m_thread.joinable()) return "";
  if (!m_config.cert_file.empty()) {
    std::string why;
    m_context = TlsServerContext::load(m_config.cert_file, m_config.key_file, &why);
    if (!m_context) return why;
  }
  int rc = sys_tcp_server_open(&m_listener, m_config.port, true, SYS_LOCALHOST, 0, 0);
  if (rc == 0) rc = sys_so_set_blocking(m_listener, false);
  unsigned ip = 0;
  if (rc == 0) rc = sys_getsockname(m_listener, &ip, &m_port);
  if (rc == 0) rc = sys_pipe_open(&m_wake_r, &m_wake_w, true, false);
  if (rc != 0) {
    sys_close_socket(m_listener);
    m_listener = SYS_INVALID_SOCKET;
    return "cannot listen on 127.0.0.1:" + std::to_string(m_config.port) + " (error " +
           std::to_string(rc) + ")";
  }
  m_stop = false;
  m_thread = std::thread([this] { run(); });
  return "";
}

// The wake byte makes the loop's poll return at once instead of after up to kMaxPollMs. Relays are
// finished only after the join, because the loop thread owns them until it exits.
void TlsFront::stop() {
  if (!m_thread.joinable()) return;
  m_stop = true;
  const char byte = 0;
  int n = 0;
  sys_write(m_wake_w, &byte, 1, &n);
  m_thread.join();
  for (auto& r : m_relays) finish(*r, "stopped");
  m_relays.clear();
  sys_close_socket(m_listener);
  sys_pipe_close(m_wake_r, m_wake_w, true);
  m_listener = m_wake_r = m_wake_w = SYS_INVALID_SOCKET;
}

// Each pass polls the wake pipe at index 0 and the listener at 1, then two entries per relay: the
// client at 2+2i and the backend at 3+2i. These indexes match m_relays only because no relay is
// removed until the pass ends.
void TlsFront::run() {
  std::vector<sys_poll_sock_t> ps;
  while (!m_stop.load()) {
    ps.clear();
    ps.push_back(sys_poll_sock_t{m_wake_r, SYS_POLL_READ, 0});
    ps.push_back(sys_poll_sock_t{m_listener, SYS_POLL_READ, 0});
    for (auto& r : m_relays) {
      short ce = 0;
      short be = 0;
      // Until the plain server is reached, only the handshake is polled.
      if (r->backend == SYS_INVALID_SOCKET) {
        ce = static_cast<short>(r->tls->wait_events());
      } else {
        // Reading a side stops once kMaxBuffered bytes wait for the other side, so a peer that
        // does not read limits what the front holds for it; a write is polled only when bytes
        // wait.
        if (!r->client_ended && r->to_backend.size() < kMaxBuffered) ce |= SYS_POLL_READ;
        if (!r->to_client.empty()) ce |= SYS_POLL_WRITE;
        if (!r->backend_ended && r->to_client.size() < kMaxBuffered) be |= SYS_POLL_READ;
        if (!r->to_backend.empty()) be |= SYS_POLL_WRITE;
      }
      ps.push_back(sys_poll_sock_t{r->client, ce, 0});
      // Before a backend exists, the wake pipe fills the slot with no events, which keeps two
      // entries per relay so the index arithmetic holds.
      ps.push_back(sys_poll_sock_t{r->backend != SYS_INVALID_SOCKET ? r->backend : m_wake_r,
                                   r->backend != SYS_INVALID_SOCKET ? be : short(0), 0});
    }
    int ready = 0;
    sys_poll(ps.data(), static_cast<int>(ps.size()), &ready, kMaxPollMs);
    // Checked again after the poll so stop() is not held up by a pass of relay work.
    if (m_stop.load()) break;
    const int64_t now = now_ms();
    // The pipe is drained until a read fails or returns nothing, so the next poll does not wake
    // again for the same bytes.
    if (ps[0].events_ready) {
      char sink[64];
      int n = 0;
      while (sys_read(m_wake_r, sink, sizeof sink, &n) == 0 && n > 0) {
      }
    }
    // Relays accepted now are polled from the next pass on.
    const size_t polled = m_relays.size();
    if (ps[1].events_ready) accept_all(now);
    for (size_t i = 0; i < polled; ++i) {
      Relay& r = *m_relays[i];
      const short ce = ps[2 + 2 * i].events_ready;
      const short be = r.backend != SYS_INVALID_SOCKET ? ps[3 + 2 * i].events_ready : short(0);
      if (r.backend == SYS_INVALID_SOCKET) {
        if (ce != 0) step_handshake(r);
        // The timeout counts from accept and is checked on every pass, with or without client
        // events, so with kMaxPollMs it is enforced within about 200 ms of falling due.
        if (!r.done && r.backend == SYS_INVALID_SOCKET &&
            now - r.accepted_at >= m_config.handshake_timeout_ms)
          finish(r, "handshake timed out");
      } else {
        pump(r, ce, be);
      }
    }
    // Finished relays already had their sockets closed by finish; only their records are dropped
    // here.
    m_relays.erase(std::remove_if(m_relays.begin(), m_relays.end(),
                                  [](const std::unique_ptr<Relay>& r) { return r->done; }),
                   m_relays.end());
  }
}

// Accepts until sys_tcp_accept fails, which on the non-blocking listener happens once no
// connection is pending. A plain relay connects to the server at once. A TLS relay only gets its
// stream here, and step_handshake drives the handshake later. A relay whose stream cannot be made
// is finished but stays in m_relays until the erase at the end of the pass.
void TlsFront::accept_all(int64_t now) {
  for (;;) {
    sys_socket_t s = SYS_INVALID_SOCKET;
    unsigned ip = 0;
    unsigned short port = 0;
    if (sys_tcp_accept(m_listener, &s, &ip, &port) != 0) return;
    sys_so_set_blocking(s, false);
    set_no_delay(s);
    std::unique_ptr<Relay> r(new Relay);
    r->client = s;
    r->peer = sys_ip_port_to_string(ip, port);
    r->accepted_at = now;
    m_relays.push_back(std::move(r));
    Relay& added = *m_relays.back();
    if (!m_context) {
      connect_backend(added);
      continue;
    }
    std::string why;
    added.tls = TlsStream::server(s, *m_context, &why);
    if (!added.tls) finish(added, why);
  }
}

// EWOULDBLOCK means the handshake needs more I/O, and wait_events tells the next pass which kind.
// Any other nonzero code ends the relay with the stream's error text.
void TlsFront::step_handshake(Relay& r) {
  const int rc = r.tls->handshake();
  if (rc == SYS_ERROR_EWOULDBLOCK) return;
  if (rc != 0) {
    finish(r, r.tls->error_text());
    return;
  }
  ++m_handshakes;
  if (m_config.log) m_config.log("tls: " + r.peer + ": " + r.tls->description());
  // Only an established client reaches the plain server.
  connect_backend(r);
}

// On failure the relay is finished. On success backend becomes valid, which moves run from
// handshake polling to relay polling on the next pass.
void TlsFront::connect_backend(Relay& r) {
  int err = sys_tcp_connect(&r.backend, SYS_LOCALHOST, m_config.backend_port, 2000, 0, 0);
  if (err == 0) err = sys_so_set_blocking(r.backend, false);
  if (err != 0) {
    finish(r, "plain server unreachable, error " + std::to_string(err));
    return;
  }
  set_no_delay(r.backend);
}

// Reads both sides, then writes both, then checks for an end. The size test comes before each
// read, so a buffer can pass the limit by up to kChunk - 1 bytes: with 250 KiB waiting, one more
// 16 KiB read leaves 266 KiB.
void TlsFront::pump(Relay& r, short client_events, short backend_events) {
  char buf[kChunk];
  // The client's side: decrypted bytes, including what the stream holds
  // beyond the last read, until it has nothing more.
  if (client_events != 0 && !r.client_ended) {
    while (r.to_backend.size() < kMaxBuffered) {
      int got = 0;
      const int rc = r.tls ? r.tls->read(buf, kChunk, &got) : sys_read(r.client, buf, kChunk, &got);
      if (rc == SYS_ERROR_EWOULDBLOCK || rc == SYS_ERROR_EINTR) break;
      if (rc != 0) {
        r.client_ended = true;
        break;
      }
      // A successful read of zero bytes stops reading for this pass but does not mark the client
      // ended; only an error code does that.
      if (got == 0) break;
      r.to_backend.append(buf, static_cast<size_t>(got));
    }
  }
  if (backend_events != 0 && !r.backend_ended) {
    while (r.to_client.size() < kMaxBuffered) {
      int got = 0;
      const int rc = sys_read(r.backend, buf, kChunk, &got);
      if (rc == SYS_ERROR_EWOULDBLOCK || rc == SYS_ERROR_EINTR) break;
      if (rc != 0) {
        r.backend_ended = true;
        break;
      }
      r.to_client.append(buf, static_cast<size_t>(got));
    }
  }
  if (!r.to_backend.empty()) {
    int n = 0;
    const int rc =
        sys_write_socket(r.backend, r.to_backend.data(), static_cast<int>(r.to_backend.size()), &n);
    // Only the bytes written are removed and the rest wait for the next write poll. The erase
    // comes before the error check, so partial progress is kept even when the write reports an
    // error.
    r.to_backend.erase(0, static_cast<size_t>(n));
    if (rc != 0 && rc != SYS_ERROR_EWOULDBLOCK && rc != SYS_ERROR_EINTR) {
      finish(r, "plain server write error " + std::to_string(rc));
      return;
    }
  }
  if (!r.to_client.empty()) {
    int n = 0;
    const int size = static_cast<int>(r.to_client.size());
    const int rc = r.tls ? r.tls->write(r.to_client.data(), size, &n)
                         : sys_write_socket(r.client, r.to_client.data(), size, &n);
    r.to_client.erase(0, static_cast<size_t>(n));
    if (rc != 0 && rc != SYS_ERROR_EWOULDBLOCK && rc != SYS_ERROR_EINTR) {
      finish(r, "client write error " + std::to_string(rc));
      return;
    }
  }
  // An ended side ends the other once that has what it was still owed.
  if (r.client_ended && r.to_backend.empty())
    finish(r, "closed by the client");
  else if (r.backend_ended && r.to_client.empty())
    finish(r, "closed by the plain server");
}

// The done flag makes repeat calls do nothing, so pump, accept_all and stop() can all call it.
// close_notify is sent before the client socket closes, and the backend socket is closed even when
// it was never opened.
void TlsFront::finish(Relay& r, const std::string& why) {
  if (r.done) return;
  r.done = true;
  if (r.tls) r.tls->close_notify();
  sys_close_socket(r.client);
  sys_close_socket(r.backend);
  r.client = r.backend = SYS_INVALID_SOCKET;
  if (m_config.log) m_config.log("tls: " + r.peer + ": closed: " + why);
}

}  // namespace kvnfeed
}  // namespace KVN
