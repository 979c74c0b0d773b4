// The kvnwatch program against the kvnfeed program, both real processes on
// 127.0.0.1: watching for two seconds (images with field names, updates in
// sequence, the close of an unknown key, statistics, the end line), a
// service outage and its recovery, stopping on SIGINT, snapshots that end
// the program by themselves, keys from a file in bulk, a feed served over
// TLS, and the exit codes of bad command lines.
#include <net_peers.h>
#include <token_service.h>

#include "../tls/tls_util.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string kWatch = std::string(KVN_BINARY_DIR) + "/tools/kvnwatch/kvnwatch";
const std::string kFeed = std::string(KVN_BINARY_DIR) + "/tools/kvnfeed/kvnfeed";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}

size_t count_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
  size_t n = 0;
  for (const std::string& l : lines) n += l.compare(0, prefix.size(), prefix) == 0;
  return n;
}

// kvnwatch as a child with its standard output and error in files. The
// destructor kills it if it still runs.
class Watch {
 public:
  Watch(const std::vector<std::string>& args, const std::string& dir) {
    m_out = dir + "/out.txt";
    m_err = dir + "/err.txt";
    m_pid = fork();
    if (m_pid == 0) {
      const int o = open(m_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int e = open(m_err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int in = open("/dev/null", O_RDONLY);
      dup2(o, 1);
      dup2(e, 2);
      dup2(in, 0);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(kWatch.c_str()));
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(kWatch.c_str(), argv.data());
      _exit(127);
    }
  }
  ~Watch() {
    if (m_pid > 0 && m_status < 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
  }
  // The exit status, or -1 while it still runs after timeout_ms.
  int wait(int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (m_status < 0) {
      int st = 0;
      if (waitpid(m_pid, &st, WNOHANG) == m_pid) {
        m_status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      if (std::chrono::steady_clock::now() >= end) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return m_status;
  }
  // Waits until the output holds a line starting with prefix.
  bool wait_line(const std::string& prefix, int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
      if (count_prefix(lines(), prefix) > 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  void signal(int sig) { kill(m_pid, sig); }
  std::vector<std::string> lines() const { return lines_of(kvn_test::net_read_file(m_out)); }
  std::string err() const { return kvn_test::net_read_file(m_err); }

 private:
  pid_t m_pid = -1;
  int m_status = -1;
  std::string m_out, m_err;
};

class KvnwatchProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(kWatch)) << "not built: " << kWatch;
    ASSERT_TRUE(std::filesystem::exists(kFeed)) << "not built: " << kFeed;
  }
  // Starts kvnfeed with two services ticking at rate updates per second.
  void start_feed(const std::vector<std::string>& extra = {}, const char* rate = "20") {
    port = kvn_test::net_free_port();
    control = kvn_test::net_free_port();
    std::vector<std::string> argv = {kFeed,
                                     "--port",
                                     std::to_string(port),
                                     "--control-port",
                                     std::to_string(control),
                                     "--service",
                                     "KVN1:50",
                                     "--service",
                                     "KVN2:5",
                                     "--rate",
                                     rate,
                                     "--keepalive-idle",
                                     "0"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    const std::string err = feed.start(argv, port, dir.path() + "/kvnfeed.log");
    ASSERT_EQ(err, "");
  }
  std::string connection() const { return "demo:demo@127.0.0.1:" + std::to_string(port); }
  // One control line to the simulator; its reply.
  std::string command(const std::string& line) {
    KVN::sys_socket_t s = KVN::SYS_INVALID_SOCKET;
    if (KVN::sys_tcp_connect(&s, KVN::SYS_LOCALHOST, control, 5000, 0, 0) != 0) return "ERR";
    const std::string out = line + "\nquit\n";
    int n = 0;
    KVN::sys_write_socket_complete(s, out.data(), static_cast<int>(out.size()), &n, 5000);
    std::string reply;
    char c = 0;
    while (KVN::sys_read_complete(s, &c, 1, &n, 5000) == 0 && n == 1 && c != '\n') reply += c;
    KVN::sys_close_socket(s);
    return reply;
  }

  kvn_test::NetTempDir dir;
  kvn_test::NetChildProcess feed;
  unsigned short port = 0, control = 0;
};

// Two seconds of watching: the login, an image per key with field names,
// updates with rising sequence numbers, the unknown key closed, statistics
// every half second, and the end line.
TEST_F(KvnwatchProgram, WatchesForTwoSeconds) {
  start_feed();
  Watch w({"-c", connection(), "--duration", "2", "--stats", "0.5", "SIM0001", "SIM0002", "NOPE",
           "-s", "KVN1"},
          dir.path());
  ASSERT_EQ(w.wait(15000), 0) << w.err();
  const std::vector<std::string> l = w.lines();
  ASSERT_FALSE(l.empty()) << w.err();
  EXPECT_EQ(l.front(), "CTRL CONNECTED connected=1 services=KVN1,KVN2 default=KVN1");
  EXPECT_EQ(count_prefix(l, "IMAGE KVN1 SIM0001 "), 1u);
  EXPECT_EQ(count_prefix(l, "IMAGE KVN1 SIM0002 "), 1u);
  EXPECT_EQ(count_prefix(l, "CLOSED KVN1 NOPE error=-53 "), 1u);
  EXPECT_GE(count_prefix(l, "STATS elapsed="), 2u);
  ASSERT_EQ(l.back().compare(0, 19, "END reason=duration"), 0) << l.back();

  // Named fields in the image; updates carry SEQUENCE 1, 2, 3... per key.
  const std::regex image("IMAGE KVN1 SIM0001 .*\\bSEQUENCE=0\\b.*\\bBID_1=[0-9]+\\.[0-9]{2}\\b.*");
  EXPECT_EQ(std::count_if(l.begin(), l.end(),
                          [&](const std::string& s) { return std::regex_match(s, image); }),
            1);
  std::map<std::string, int> seq;
  size_t updates = 0;
  const std::regex update("UPDATE KVN1 (SIM000[12]) .*\\bSEQUENCE=([0-9]+)\\b.*");
  for (const std::string& s : l) {
    std::smatch m;
    if (!std::regex_match(s, m, update)) continue;
    ++updates;
    const int n = std::stoi(m[2]);
    EXPECT_EQ(n, seq[m[1]] + 1) << s;
    seq[m[1]] = n;
  }
  EXPECT_GE(updates, 10u) << "two keys at 20 updates per second for two seconds";
  std::smatch end;
  ASSERT_TRUE(std::regex_search(l.back(), end, std::regex("updates=([0-9]+)")));
  EXPECT_EQ(std::stoul(end[1]), updates) << "the end line counts what was printed";
}

// Book mode, not on a terminal: one BOOK line per change, each side
// ranked (no settings file here: bids highest first, asks lowest first,
// orders without a price ahead), never out of step with the indexes.
TEST_F(KvnwatchProgram, ShowsALevel2Book) {
  start_feed({"--l2-rate", "100", "--l2-depth", "6"});
  Watch w({"-c", connection(), "--book", "VOD-XLON:L2", "--duration", "1.5"}, dir.path());
  ASSERT_EQ(w.wait(15000), 0) << w.err();
  const std::vector<std::string> l = w.lines();
  EXPECT_GE(count_prefix(l, "BOOK VOD-XLON:L2 bids="), 50u) << w.err();
  EXPECT_EQ(count_prefix(l, "BOOK VOD-XLON:L2 out of step"), 0u);
  const std::regex book("BOOK VOD-XLON:L2 bids=[0-9]+ asks=[0-9]+ BID(.*) \\| ASK(.*)");
  for (const std::string& s : l) {
    std::smatch m;
    if (s.compare(0, 5, "BOOK ") != 0) continue;
    ASSERT_TRUE(std::regex_match(s, m, book)) << s;
    for (int side = 1; side <= 2; ++side) {
      std::istringstream levels(m[side].str());
      double last = side == 1 ? 1e18 : -1;
      bool priced = false;
      for (std::string cell; levels >> cell;) {
        const std::string price = cell.substr(0, cell.find('x'));
        if (price == "MKT") {
          EXPECT_FALSE(priced) << "an order without a price ranks ahead: " << s;
          continue;
        }
        priced = true;
        const double p = std::stod(price);
        EXPECT_TRUE(side == 1 ? p <= last : p >= last) << s;
        last = p;
      }
    }
  }
  EXPECT_EQ(l.back().compare(0, 19, "END reason=duration"), 0) << l.back();
}

// An outage of KVN1: its record goes stale, KVN2's does not; after the
// service returns the record gets a fresh image and updates again.
TEST_F(KvnwatchProgram, ShowsAnOutageAndTheRecovery) {
  start_feed();
  Watch w({"-c", connection(), "--raw", "--duration", "20", "KVN2::SIM0001", "SIM0003"},
          dir.path());
  ASSERT_TRUE(w.wait_line("UPDATE KVN1 SIM0003 ", 10000)) << w.err();
  ASSERT_EQ(command("service-disconnect KVN1").compare(0, 2, "OK"), 0);
  ASSERT_TRUE(w.wait_line("STALE KVN1 SIM0003 reason=\"Service Closed Connection\"", 10000))
      << w.err();
  ASSERT_EQ(command("service-enable KVN1").compare(0, 2, "OK"), 0);
  ASSERT_TRUE(w.wait_line("CTRL SERVICE_ENABLE connected=1 services=KVN1", 10000));
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (count_prefix(w.lines(), "IMAGE KVN1 SIM0003 ") < 2 &&
         std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  w.signal(SIGTERM);
  ASSERT_EQ(w.wait(10000), 0) << w.err();
  const std::vector<std::string> l = w.lines();
  EXPECT_EQ(count_prefix(l, "IMAGE KVN1 SIM0003 "), 2u) << "first image and the fresh one";
  EXPECT_EQ(count_prefix(l, "CTRL SERVICE_DISCONNECT connected=1 services=KVN1"), 1u);
  EXPECT_EQ(count_prefix(l, "STALE KVN2 "), 0u) << "the other service stays";
  // --raw: FIDs, no names (2 is SEQUENCE).
  EXPECT_EQ(count_prefix(l, "IMAGE KVN2 SIM0001 "), 1u);
  for (const std::string& s : l)
    if (s.compare(0, 6, "IMAGE ") == 0) {
      EXPECT_NE(s.find(" 2="), std::string::npos) << s;
      EXPECT_EQ(s.find("SEQUENCE"), std::string::npos) << s;
    }
  EXPECT_EQ(l.back().compare(0, 18, "END reason=SIGTERM"), 0) << l.back();
}

TEST_F(KvnwatchProgram, StopsOnSigint) {
  start_feed();
  Watch w({"--host", "127.0.0.1:" + std::to_string(port), "-u", "demo", "-p", "demo", "SIM0004"},
          dir.path());
  ASSERT_TRUE(w.wait_line("UPDATE ", 10000)) << w.err();
  w.signal(SIGINT);
  ASSERT_EQ(w.wait(5000), 0) << w.err();
  EXPECT_EQ(w.lines().back().compare(0, 17, "END reason=SIGINT"), 0) << w.lines().back();
}

// Snapshots of keys read from a file (sent in bulk): one SNAPSHOT line
// each, then the program ends by itself, with no updates.
TEST_F(KvnwatchProgram, SnapshotsFromAKeyFileEndByThemselves) {
  start_feed();
  std::string keys = "# some instruments\n";
  for (int i = 10; i < 40; ++i) keys += "SIM00" + std::to_string(i) + "\n";
  const std::string file = dir.write_file("keys.txt", keys);
  Watch w({"-c", connection(), "--snapshot", "-f", file, "--fields", "SYMBOL,SEQUENCE"},
          dir.path());
  ASSERT_EQ(w.wait(15000), 0) << w.err();
  const std::vector<std::string> l = w.lines();
  EXPECT_EQ(count_prefix(l, "SNAPSHOT KVN1 SIM00"), 30u);
  EXPECT_EQ(count_prefix(l, "UPDATE "), 0u);
  // Only the two fields asked for.
  for (const std::string& s : l) {
    if (s.compare(0, 9, "SNAPSHOT ") != 0) continue;
    const std::string key = s.substr(14, 7);
    EXPECT_NE(s.find(" SYMBOL=" + key), std::string::npos) << s;
    EXPECT_NE(s.find(" SEQUENCE="), std::string::npos) << s;
    EXPECT_EQ(std::count(s.begin(), s.end(), '='), 2) << s;
  }
  EXPECT_EQ(l.back().rfind("END reason=\"all answered\"", 0), 0u) << l.back();
}

// A one-time-password login: kvnfeed names the service of the token
// service program in USER_HOST and accepts only its tokens; kvnwatch trusts
// its CA through a properties file and starts the device's counter file.
TEST_F(KvnwatchProgram, LogsInWithOneTimePasswords) {
  kvn_test::TokenService svc;
  const std::string key(128, 'C');
  kvn_test::TokenService::Options o;
  o.users += "device W1 " + key + " 5 otpuser\n";
  ASSERT_EQ(svc.start(o), "");
  start_feed({"--user-host", svc.host(), "--token-secret-file", svc.secret_file()});
  const std::string props =
      dir.write_file("otp.properties", "RT_HTTPS_CA_FILE = \"" + svc.ca_file() + "\"\n");
  char old_cwd[4096];
  ASSERT_EQ(getcwd(old_cwd, sizeof old_cwd), old_cwd);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);  // the session file goes there
  Watch w({"--properties", props, "--sync", "-H", "127.0.0.1:" + std::to_string(port), "-u",
           "otpuser", "--device", "W1", "--otp-key", key, "--counter", "5", "--counter-dir",
           dir.path(), "--snapshot", "SIM0001"},
          dir.path());
  const int status = w.wait(20000);
  EXPECT_EQ(chdir(old_cwd), 0);
  ASSERT_EQ(status, 0) << w.err();
  const std::vector<std::string> l = w.lines();
  ASSERT_FALSE(l.empty());
  EXPECT_EQ(l.front().rfind("CTRL CONNECTED", 0), 0u) << l.front();
  EXPECT_EQ(count_prefix(l, "SNAPSHOT - SIM0001 "), 1u) << ::testing::PrintToString(l);
  EXPECT_EQ(kvn_test::net_read_file(dir.path() + "/W1.data"), key + "\n6");
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/W1-Session.data"));
}

// kvnfeed serving TLS with a certificate of the test CA: kvnwatch reaches it
// through a tls:// entry when it trusts that CA, and is refused otherwise.
TEST_F(KvnwatchProgram, WatchesAFeedServedOverTls) {
  const kvn_tls_test::TlsCerts& certs = kvn_tls_test::TlsCerts::get();
  ASSERT_EQ(certs.error(), "");
  start_feed({"--tls-cert", certs.cert("server"), "--tls-key", certs.key("server")});
  {
    Watch w({"--tls-ca", certs.ca(), "--sync", "-c", "tls://" + connection(), "--snapshot", "-s",
             "KVN1", "SIM0001"},
            dir.path());
    ASSERT_EQ(w.wait(20000), 0) << w.err();
    const std::vector<std::string> l = w.lines();
    ASSERT_FALSE(l.empty());
    EXPECT_EQ(l.front().rfind("CTRL CONNECTED", 0), 0u) << l.front();
    EXPECT_EQ(count_prefix(l, "SNAPSHOT KVN1 SIM0001 "), 1u) << ::testing::PrintToString(l);
  }
  {
    // The system's CAs do not know the test CA.
    Watch w({"--sync", "-c", "tls://" + connection(), "--snapshot", "SIM0001"}, dir.path());
    EXPECT_EQ(w.wait(20000), 1);
    const std::string said = ::testing::PrintToString(w.lines()) + w.err();
    EXPECT_NE(said.find("TLS certificate not accepted"), std::string::npos) << said;
  }
}

TEST_F(KvnwatchProgram, ExitCodes) {
  {
    Watch w({"--help"}, dir.path());
    EXPECT_EQ(w.wait(5000), 0);
    EXPECT_EQ(count_prefix(w.lines(), "Usage: kvnwatch"), 1u);
  }
  {
    Watch w({"--duration", "x", "-H", "h", "K"}, dir.path());
    EXPECT_EQ(w.wait(5000), 2);
    EXPECT_NE(w.err().find("bad value for --duration"), std::string::npos) << w.err();
  }
  {
    // A synchronous connect to a port nobody listens on fails at once.
    Watch w({"--sync", "-H", "127.0.0.1:" + std::to_string(kvn_test::net_free_port()), "K"},
            dir.path());
    EXPECT_EQ(w.wait(20000), 1) << w.err();
    EXPECT_NE(w.err().find("connect failed"), std::string::npos) << w.err();
  }
}

}  // namespace
