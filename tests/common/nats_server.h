// A real NATS server for the tests of the NATS fan-out: nats-server run as a
// child process on a free port of 127.0.0.1, optionally with JetStream (its
// store in a temporary directory) and with users and their permissions or a
// token, from a configuration file written for the run. Stopped, and its
// files removed, by stop() or destruction.
//
// Threads: an object belongs to the test thread that made it.
#ifndef KVN_TESTS_COMMON_NATS_SERVER_H
#define KVN_TESTS_COMMON_NATS_SERVER_H

#include "net_peers.h"

#include <string>
#include <vector>

namespace kvn_test {

// One user of the server. Empty lists allow every subject.
struct NatsUser {
  std::string name;
  std::string password;
  std::vector<std::string> publish;    // subjects the user may publish to
  std::vector<std::string> subscribe;  // subjects the user may subscribe to
};

struct NatsServerOptions {
  bool jetstream = false;
  std::vector<NatsUser> users;  // none: no user login
  std::string token;            // a token login instead of users
  // TLS with this certificate and key (PEM files), required of every
  // client.
  std::string tls_cert;
  std::string tls_key;
  // A node of a cluster: its name, its route port and the route ports of
  // the other nodes (all on 127.0.0.1). No cluster when cluster_port is 0.
  std::string server_name;
  unsigned short cluster_port = 0;
  std::vector<unsigned short> routes;
};

class NatsServer {
 public:
  // The nats-server program: the one on PATH, else in /usr/sbin or /usr/bin;
  // "" when there is none.
  static std::string find_binary();

  NatsServer() = default;
  NatsServer(const NatsServer&) = delete;
  NatsServer& operator=(const NatsServer&) = delete;

  // Starts the server and waits (bounded) until it is ready for clients.
  // Returns "" or what went wrong, with the server's log.
  std::string start(const NatsServerOptions& opts = NatsServerOptions());
  void stop() { m_child.stop(); }
  // Ends the server at once with SIGKILL, as a crash or a pulled plug would.
  void kill() { m_child.kill(); }
  // Starts the stopped (or killed) server again on the same port with the
  // same configuration and JetStream store (its clients reconnect to it, a
  // cluster node rejoins its cluster).
  std::string restart();

  unsigned short port() const { return m_port; }
  // "nats://127.0.0.1:PORT"
  std::string url() const;
  std::string log() const { return m_child.log(); }
  // The server's process id, for a benchmark reading its processor time.
  pid_t pid() const { return m_child.pid(); }

 private:
  std::string config(const NatsServerOptions& opts) const;

  NetTempDir m_dir;  // configuration, log and JetStream store; outlives the child
  NetChildProcess m_child;
  unsigned short m_port = 0;
};

// Three nats-server processes forming one cluster with JetStream, every
// port on 127.0.0.1 and every store in a temporary directory. start()
// returns once each node is ready and the cluster has chosen a JetStream
// metadata leader, so buckets and streams with three replicas can be made.
class NatsCluster {
 public:
  static const int SIZE = 3;

  // opts.jetstream is implied; users and token apply to every node.
  std::string start(NatsServerOptions opts = NatsServerOptions());
  NatsServer& node(int i) { return m_nodes[i]; }
  const NatsServer& node(int i) const { return m_nodes[i]; }
  // Every node's URL, in order from node first, joined by sep.
  std::string urls(const std::string& sep, int first = 0) const;

 private:
  NatsServer m_nodes[SIZE];
};

}  // namespace kvn_test

// Skips the running test when nats-server is not installed.
#define KVN_SKIP_WITHOUT_NATS_SERVER()                                             \
  do {                                                                             \
    if (kvn_test::NatsServer::find_binary().empty())                               \
      GTEST_SKIP() << "nats-server is not installed (Debian package nats-server)"; \
  } while (0)

#endif
