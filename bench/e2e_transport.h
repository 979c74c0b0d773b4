// The transport of an end-to-end run: the consumer straight on the
// simulator's plain port, through the simulator's front relaying plain TCP,
// or through the same front speaking TLS. The plain relay is the anchor of
// the TLS figures: both pay the relay's extra loopback hop, so their
// difference is the cost of TLS alone.
//
// Threads: the benchmark's main thread (and, for start_front, the
// simulator's child process).
#ifndef KVN_BENCH_E2E_TRANSPORT_H
#define KVN_BENCH_E2E_TRANSPORT_H

#include <tls_front.h>

#include <tavo/rt_api>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <unistd.h>

namespace kvn_bench {

enum class Transport { PLAIN, RELAY, TLS };

struct TransportChoice {
  Transport kind = Transport::PLAIN;
  std::string cert, key;  // TLS: the simulator front's certificate and key

  const char* name() const {
    return kind == Transport::PLAIN   ? "plain TCP"
           : kind == Transport::RELAY ? "relayed TCP"
                                      : "TLS";
  }
  // The connection string entry of a server address.
  std::string entry(const std::string& address) const {
    return (kind == Transport::TLS ? "tls://" : "") + address;
  }
  // In the simulator's process: the front before the simulator's plain port
  // (null for PLAIN, or when it cannot start).
  std::unique_ptr<KVN::kvnfeed::TlsFront> start_front(unsigned short backend) const {
    if (kind == Transport::PLAIN) return nullptr;
    KVN::kvnfeed::TlsFrontConfig fc;
    fc.backend_port = backend;
    if (kind == Transport::TLS) {
      fc.cert_file = cert;
      fc.key_file = key;
    }
    std::unique_ptr<KVN::kvnfeed::TlsFront> front(new KVN::kvnfeed::TlsFront(fc));
    const std::string why = front->start();
    if (!why.empty()) {
      fprintf(stderr, "e2e: front: %s\n", why.c_str());
      return nullptr;
    }
    return front;
  }
};

// The TLS choice with a self-signed certificate for 127.0.0.1, made with the
// openssl command in a fresh directory, which the library is told to trust.
// false with a message on stderr when it cannot be made.
inline bool tls_choice(TransportChoice* out) {
  char dir[] = "/tmp/kvn_bench_tls_XXXXXX";
  if (!mkdtemp(dir)) return false;
  out->kind = Transport::TLS;
  out->cert = std::string(dir) + "/cert.pem";
  out->key = std::string(dir) + "/key.pem";
  const std::string cmd =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1"
      " -addext subjectAltName=IP:127.0.0.1 -keyout " +
      out->key + " -out " + out->cert + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) {
    fprintf(stderr, "e2e: cannot make a TLS certificate with the openssl command\n");
    return false;
  }
  KVN::Pylon::set_property("RT_TLS_CA_FILE", out->cert.c_str());
  return true;
}

}  // namespace kvn_bench

#endif
