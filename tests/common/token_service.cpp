/*
 * Starts the token service script as a child process, with all its files in a fresh temporary
 * directory. For HTTPS it first runs make-certs into certs/ there; it then writes the users and
 * secret files and launches python3 on a port found free, with up to three attempts. Each start()
 * replaces the directory, so the paths from ca_file(), secret_file() and dir() point into the one
 * made by the latest start(). base_url() follows the plain flag of that start.
 */
#include "token_service.h"

namespace kvn_test {

const char* const TOKEN_TEST_SECRET = "kvn-test-shared-secret";

const char* const TOKEN_TEST_USERS =
    "alice - secret\n"
    "ann 7 pw\n"
    "locked - pw locked\n"
    "forbidden - pw forbidden\n"
    "error - pw error\n"
    "empty - pw empty\n"
    "noreason - pw noreason\n"
    "slow - pw slow:1500\n"
    "silent - pw silent\n"
    "chunked - pw chunked\n"
    "oversized - pw oversized\n"
    "session S1 A1 alice\n";

std::string token_service_script() {
  return std::string(KVN_SOURCE_DIR) + "/tools/token_service/kvn_token_service.py";
}

std::string token_service_make_certs() {
  return std::string(KVN_SOURCE_DIR) + "/tools/token_service/make-certs";
}

std::string TokenService::start(const Options& options) {
  // The previous child is stopped before its directory is released by the reset below.
  stop();
  m_dir.reset(new NetTempDir);
  m_plain = options.plain;
  const std::string& d = m_dir->path();
  if (!m_plain) {
    // The optional subject alternative names go to make-certs as an extra argument; the run may
    // take up to 30 s.
    std::vector<std::string> argv = {"/bin/bash", token_service_make_certs(), d + "/certs"};
    if (!options.cert_san.empty()) argv.push_back(options.cert_san);
    const std::string err = net_run(argv, d + "/certs.log", 30000);
    if (!err.empty()) return "make-certs: " + err;
  }
  m_dir->write_file("users", options.users);
  m_dir->write_file("secret", TOKEN_TEST_SECRET);
  std::string last;
  // A port found free may be taken before the service binds it: try again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    m_port = net_free_port();
    std::vector<std::string> argv = {
        "/usr/bin/python3", token_service_script(), "--port",        std::to_string(m_port),
        "--users",          d + "/users",           "--secret-file", d + "/secret"};
    if (m_plain) {
      argv.push_back("--plain");
    } else {
      argv.insert(argv.end(),
                  {"--cert", d + "/certs/server.pem", "--key", d + "/certs/server.key"});
    }
    if (!options.root.empty()) argv.insert(argv.end(), {"--root", options.root});
    last = m_proc.start(argv, m_port, d + "/service.log");
    if (last.empty()) return last;
  }
  return last;
}

void TokenService::stop() {
  m_proc.stop();
}

std::string TokenService::base_url() const {
  return (m_plain ? "http://" : "https://") + host();
}

std::string TokenService::ca_file() const {
  return m_dir->path() + "/certs/ca.pem";
}

std::string TokenService::secret_file() const {
  return m_dir->path() + "/secret";
}

}  // namespace kvn_test
