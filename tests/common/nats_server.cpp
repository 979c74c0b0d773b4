#include "nats_server.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

namespace kvn_test {

namespace {

bool executable(const std::string& path) {
  return access(path.c_str(), X_OK) == 0;
}

// A quoted string of the server's configuration language.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string subject_list(const std::vector<std::string>& subjects) {
  std::string out = "[";
  for (size_t i = 0; i < subjects.size(); ++i) out += (i ? ", " : "") + quoted(subjects[i]);
  return out + "]";
}

// The server says so on its log once every listener and JetStream are up.
const char kReadyLine[] = "Server is ready";
// A node of a cluster logs this once the JetStream metadata leader is known
// ("Self is new JetStream cluster metadata leader" on the leader itself).
const char kLeaderText[] = "JetStream cluster metadata leader";
const char kNewLeaderText[] = "JetStream cluster new metadata leader";
// The longest a cluster takes to choose its first JetStream leader (on a
// loaded machine, under sanitizers).
const int kLeaderWaitMs = 60000;
// A free port can be taken by another process before the server binds it:
// a server that exits at once is started again on another one.
const int kStartAttempts = 3;

}  // namespace

std::string NatsServer::find_binary() {
  if (const char* path = getenv("PATH")) {
    std::istringstream dirs(path);
    std::string dir;
    while (std::getline(dirs, dir, ':'))
      if (!dir.empty() && executable(dir + "/nats-server")) return dir + "/nats-server";
  }
  for (const char* p : {"/usr/sbin/nats-server", "/usr/bin/nats-server"})
    if (executable(p)) return p;
  return std::string();
}

std::string NatsServer::url() const {
  return "nats://127.0.0.1:" + std::to_string(m_port);
}

std::string NatsServer::config(const NatsServerOptions& opts) const {
  std::string c = "listen: " + quoted("127.0.0.1:" + std::to_string(m_port)) + "\n";
  // No HTTP monitoring or leaf listeners; a cluster listener only for a
  // cluster's node.
  if (opts.jetstream)
    c += "jetstream {\n  store_dir: " + quoted(m_dir.path() + "/jetstream") +
         "\n  max_memory_store: 64MB\n  max_file_store: 256MB\n}\n";
  if (!opts.server_name.empty()) c += "server_name: " + quoted(opts.server_name) + "\n";
  if (opts.cluster_port != 0) {
    c += "cluster {\n  name: \"kvn\"\n  listen: " +
         quoted("127.0.0.1:" + std::to_string(opts.cluster_port)) + "\n  routes: [";
    for (size_t i = 0; i < opts.routes.size(); ++i)
      c += (i ? ", " : "") + quoted("nats-route://127.0.0.1:" + std::to_string(opts.routes[i]));
    c += "]\n}\n";
  }
  if (!opts.tls_cert.empty())
    c += "tls {\n  cert_file: " + quoted(opts.tls_cert) + "\n  key_file: " + quoted(opts.tls_key) +
         "\n}\n";
  if (!opts.token.empty()) {
    c += "authorization {\n  token: " + quoted(opts.token) + "\n}\n";
  } else if (!opts.users.empty()) {
    c += "authorization {\n  users: [\n";
    for (const NatsUser& u : opts.users) {
      c += "    {user: " + quoted(u.name) + ", password: " + quoted(u.password);
      if (!u.publish.empty() || !u.subscribe.empty()) {
        c += ", permissions: {";
        if (!u.publish.empty()) c += "publish: " + subject_list(u.publish);
        if (!u.subscribe.empty())
          c += std::string(u.publish.empty() ? "" : ", ") +
               "subscribe: " + subject_list(u.subscribe);
        c += "}";
      }
      c += "}\n";
    }
    c += "  ]\n}\n";
  }
  return c;
}

std::string NatsServer::start(const NatsServerOptions& opts) {
  const std::string binary = find_binary();
  if (binary.empty()) return "nats-server is not installed";
  std::string error;
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    m_port = net_free_port();
    const std::string conf = m_dir.write_file("nats.conf", config(opts));
    error =
        m_child.start_until_logged({binary, "-c", conf}, m_dir.path() + "/nats.log", kReadyLine);
    if (error.empty()) return error;
  }
  return error;
}

std::string NatsServer::restart() {
  m_child.stop();
  return m_child.start_until_logged({find_binary(), "-c", m_dir.path() + "/nats.conf"},
                                    m_dir.path() + "/nats.log", kReadyLine);
}

std::string NatsCluster::start(NatsServerOptions opts) {
  opts.jetstream = true;
  std::vector<unsigned short> ports;
  for (int i = 0; i < SIZE; ++i) ports.push_back(net_free_port());
  for (int i = 0; i < SIZE; ++i) {
    opts.server_name = "n" + std::to_string(i + 1);
    opts.cluster_port = ports[i];
    opts.routes.clear();
    for (int j = 0; j < SIZE; ++j)
      if (j != i) opts.routes.push_back(ports[j]);
    const std::string error = m_nodes[i].start(opts);
    if (!error.empty()) return opts.server_name + ": " + error;
  }
  for (int waited = 0;; waited += 50) {
    int knowing = 0;
    for (const NatsServer& n : m_nodes) {
      const std::string log = n.log();
      knowing += log.find(kLeaderText) != std::string::npos ||
                 log.find(kNewLeaderText) != std::string::npos;
    }
    if (knowing == SIZE) return std::string();
    if (waited >= kLeaderWaitMs) {
      std::string error = "no JetStream leader chosen in time;";
      for (const NatsServer& n : m_nodes) {
        const std::string log = n.log();
        error += "\n--- the end of a node's log:\n" +
                 log.substr(log.size() - std::min<size_t>(log.size(), 1500));
      }
      return error;
    }
    usleep(50 * 1000);
  }
}

std::string NatsCluster::urls(const std::string& sep, int first) const {
  std::string out;
  for (int i = 0; i < SIZE; ++i) out += (i ? sep : "") + m_nodes[(first + i) % SIZE].url();
  return out;
}

}  // namespace kvn_test
