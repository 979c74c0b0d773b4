// The simulator's TLS side: a TLS server on 127.0.0.1 in front of a plain
// feed server (the simulator's own port on 127.0.0.1). Each connection first
// completes its TLS handshake with the front's certificate and key; only then
// does the front open a connection to the plain server and relay the
// decrypted stream both ways, unchanged, so that everything the simulator
// does (logins, data, line control, misbehaviour, drops) reaches the client
// over TLS. When either side ends, the other is ended once what it still
// had to get was written (the client gets a TLS close_notify). A handshake
// that fails or does not end within handshake_timeout_ms is closed without
// ever reaching the plain server. Relayed bytes wait in bounded buffers: a
// side that stops reading stops the front reading the other. Without a
// certificate it is a plain relay, which a benchmark uses to tell the cost
// of TLS from that of the relay itself.
//
// Threads: start() runs one loop thread that owns every socket. All public
// methods may be called from any thread; stop() closes everything and
// joins the thread.
#ifndef KVN_TOOLS_KVNFEED_TLS_FRONT_H
#define KVN_TOOLS_KVNFEED_TLS_FRONT_H

#include <tavo/private/TlsStream>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace KVN {
namespace kvnfeed {

struct TlsFrontConfig {
  unsigned short port = 0;          // 0: a free port
  unsigned short backend_port = 0;  // the plain feed server on 127.0.0.1
  std::string cert_file;            // PEM certificate chain; empty: a plain relay
  std::string key_file;             // PEM private key
  int handshake_timeout_ms = 10000;
  // Receives one line per event worth telling; null for none. Called on the
  // loop thread.
  std::function<void(const std::string&)> log;
};

class TlsFront {
 public:
  explicit TlsFront(TlsFrontConfig config);
  ~TlsFront();
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  // Loads the certificate and key, listens and starts the loop thread; ""
  // or what went wrong.
  std::string start();
  void stop();

  unsigned short port() const { return m_port; }
  std::string address() const;  // "127.0.0.1:port"
  // Handshakes completed so far (none for a plain relay).
  uint64_t handshakes() const { return m_handshakes.load(); }

 private:
  struct Relay;
  void run();
  void accept_all(int64_t now);
  void step_handshake(Relay& r);
  void connect_backend(Relay& r);
  void pump(Relay& r, short client_events, short backend_events);
  void finish(Relay& r, const std::string& why);

  TlsFrontConfig m_config;
  std::shared_ptr<TlsServerContext> m_context;
  unsigned short m_port = 0;
  sys_socket_t m_listener = SYS_INVALID_SOCKET;
  sys_socket_t m_wake_r = SYS_INVALID_SOCKET;
  sys_socket_t m_wake_w = SYS_INVALID_SOCKET;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
  std::vector<std::unique_ptr<Relay>> m_relays;  // loop thread only

  std::atomic<uint64_t> m_handshakes{0};
};

}  // namespace kvnfeed
}  // namespace KVN

#endif
