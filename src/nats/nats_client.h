// Connecting to NATS servers with libnats: one call from the servers and the
// credentials a program was given to a connection or the reason there is
// none. The connection reconnects by itself (libnats) after it was made.
//
// Threads: any thread; the connection is libnats's, usable from any thread.
#ifndef KVN_NATS_NATS_CLIENT_H
#define KVN_NATS_NATS_CLIENT_H

#include "nats_handles.h"

#include <string>
#include <vector>

namespace KVN {
namespace natsbus {

struct NatsLogin {
  std::vector<std::string> urls;  // nats://host:port, tried in turn
  std::string user;               // with password: a user login
  std::string password;
  std::string token;  // a token login instead
  int connect_timeout_ms = 5000;
  // TLS to every server: verified against the CAs of ca_file (PEM; empty:
  // the system's store) and, when not empty, the name expected_host, unless
  // verify is false.
  bool tls = false;
  bool verify = true;
  std::string ca_file;
  std::string expected_host;
  // The first tokens of the reply subjects of this connection's requests
  // (bucket reads): empty for libnats's shared "_INBOX". A server that gives
  // each user an inbox prefix of its own keeps users from reading each
  // other's replies.
  std::string inbox_prefix;
  // Whether each publication is written to the socket at once, in the
  // publishing call, rather than gathered for libnats's flusher thread
  // (which writes batches, but holds each publication up to its next turn).
  bool send_asap = false;
};

// The options of a connection to one of login.urls (servers in the order
// given, the login, the connect timeout); null with the reason in *error.
NatsOptionsPtr nats_login_options(const NatsLogin& login, std::string* error);

// A connection to one of login.urls; null with the reason in *error.
NatsConnectionPtr nats_connect(const NatsLogin& login, std::string* error);

}  // namespace natsbus
}  // namespace KVN

#endif
