// The token service (tools/token_service) as a child process for tests: a
// real HTTPS server on 127.0.0.1 whose certificate a throw-away CA made at
// start-up signs, or a plain HTTP server. It issues tokens to the users of
// its users file (behaviours in the script's help), answers the HTTP
// client's test paths and serves the files of a directory under /files/.
// Stopped, with its certificates removed, by stop() or destruction.
//
// Each object belongs to the test thread that made it.
#ifndef KVN_TESTS_COMMON_TOKEN_SERVICE_H
#define KVN_TESTS_COMMON_TOKEN_SERVICE_H

#include "net_peers.h"

#include <memory>
#include <string>

namespace kvn_test {

// The secret the service shares with the feed simulator.
extern const char* const TOKEN_TEST_SECRET;

// Users every test service knows, one per behaviour (password "pw" unless
// said otherwise, serial "-" = none):
//   alice / secret, ann with serial 7, locked, forbidden, error, empty,
//   noreason, slow (1500 ms), silent, chunked, oversized
// and the session "S1" with auth token "A1" for alice.
extern const char* const TOKEN_TEST_USERS;

class TokenService {
 public:
  struct Options {
    bool plain = false;  // HTTP instead of HTTPS
    std::string users = TOKEN_TEST_USERS;
    std::string root;  // served under /files/ when not empty
    // Subject alternative names of the certificate (make-certs' default
    // when empty: 127.0.0.1 and localhost).
    std::string cert_san;
  };

  TokenService() = default;
  ~TokenService() { stop(); }
  TokenService(const TokenService&) = delete;
  TokenService& operator=(const TokenService&) = delete;

  // Makes the CA and certificate (HTTPS), writes the users and secret files
  // and starts the service; "" or what went wrong.
  std::string start(const Options& options);
  std::string start() { return start(Options()); }
  void stop();

  unsigned short port() const { return m_port; }
  std::string host() const { return net_local_address(m_port); }  // "127.0.0.1:port"
  // "https://127.0.0.1:port" (or http)
  std::string base_url() const;
  std::string ca_file() const;      // the throw-away CA's certificate
  std::string secret_file() const;  // holds TOKEN_TEST_SECRET
  std::string log() const { return m_proc.log(); }
  const std::string& dir() const { return m_dir->path(); }

 private:
  std::unique_ptr<NetTempDir> m_dir;
  NetChildProcess m_proc;
  unsigned short m_port = 0;
  bool m_plain = false;
};

// The service's script and the certificate maker, in the source tree.
std::string token_service_script();
std::string token_service_make_certs();

}  // namespace kvn_test

#endif
