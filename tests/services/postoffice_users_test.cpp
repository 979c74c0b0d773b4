// Who may steer a process over the bus. Commands that change a logger are
// obeyed only when the sender runs as the receiving process's user or as
// root, as the kernel's socket table names the owner of the sending socket;
// reading commands stay open to every local user. Checked with real
// processes under real users: kvnctl run through setpriv (which switches
// group and user, then execs it), and "kvnctl listen" peers run the same
// way. Where users cannot be switched (not root, no setpriv, no second user)
// the tests skip and say why.
#include "net_peers.h"
#include "po_util.h"

#include <gtest/gtest.h>
#include <tavo/Logger>
#include <tavo/PostOffice>
#include <tavo/private/SocketOwner>
#include <tavo/rt_api>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

using namespace KVN;
using namespace kvn_test;

namespace {

const std::string g_bus = po_use_private_bus();
const std::string kKvnctl = KVN_BINARY_DIR "/tools/kvnctl/kvnctl";
const char* const kSetpriv = "/usr/bin/setpriv";
// A second unprivileged user: Debian's system user "daemon", present on
// every installation, so that the tests add no account to the machine.
const char* const kSecondUser = "daemon";

struct User {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
};

bool find_user(const char* name, User* u) {
  const passwd* pw = getpwnam(name);
  if (!pw) return false;
  *u = User{name, pw->pw_uid, pw->pw_gid};
  return true;
}

// argv run as u: setpriv takes the group and the user, drops the
// supplementary groups and execs argv.
std::vector<std::string> as_user(const User& u, std::vector<std::string> argv) {
  std::vector<std::string> out = {kSetpriv, "--reuid=" + std::to_string(u.uid),
                                  "--regid=" + std::to_string(u.gid), "--clear-groups"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

// Why processes cannot be run as u here, or "".
std::string cannot_run_as(const User& u, const std::string& dir) {
  if (geteuid() != 0) return "the tests do not run as root, so they cannot switch users";
  if (access(kSetpriv, X_OK) != 0) return std::string(kSetpriv) + " is missing";
  const std::string err = net_run(as_user(u, {"/bin/true"}), dir + "/probe.out", 10000);
  return err.empty() ? std::string() : "setpriv cannot switch to " + u.name + ": " + err;
}

class BusUsersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Other users must reach the directory; each peer writes its log in a
    // directory of its own user.
    chmod(m_dir.path().c_str(), 0755);
    if (!find_user("nobody", &m_nobody)) GTEST_SKIP() << "no user named nobody on this system";
    const std::string why = cannot_run_as(m_nobody, m_dir.path());
    if (!why.empty()) GTEST_SKIP() << why;
    m_replies = m_box.subscribe("%REPLY.>", false);
  }
  void TearDown() override {
    PostOffice::unsubscribe(m_replies);
    Pylon::set_property("RT_BUS_ANY_USER", "");
    Logger::close();
    Logger::log_level(TAVO_LOG_ALL);
  }

  // kvnctl with the given arguments, as u (root when null); its output.
  std::string kvnctl(const User* u, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {kKvnctl, "--group", g_bus};
    argv.insert(argv.end(), args.begin(), args.end());
    if (u) argv = as_user(*u, argv);
    const std::string out = m_dir.path() + "/ctl" + std::to_string(++m_runs) + ".out";
    net_run(argv, out, 20000);
    return net_read_file(out);
  }

  // A directory that u owns.
  std::string dir_of(const User& u) {
    const std::string d = m_dir.path() + "/" + u.name;
    mkdir(d.c_str(), 0755);
    EXPECT_EQ(chown(d.c_str(), u.uid, u.gid), 0);
    return d;
  }

  // A "kvnctl listen" peer run as u, with its log in u's directory.
  std::unique_ptr<NetChildProcess> peer_as(const User& u, std::string* log) {
    *log = dir_of(u) + "/peer.log";
    std::unique_ptr<NetChildProcess> p(new NetChildProcess);
    const std::string err = p->start_until_logged(
        as_user(u, {kKvnctl, "--group", g_bus, "--app", "victim", "--log", *log, "listen"}),
        m_dir.path() + "/peer.out", "kvnctl listening");
    EXPECT_EQ(err, "");
    return p;
  }

  NetTempDir m_dir;
  User m_nobody;
  PoMailbox m_box;
  unsigned m_replies = PostOffice::INVALID_SUBSCRIPTION_ID;
  int m_runs = 0;
};

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

}  // namespace

TEST(SocketOwnerTable, OwnersOfTheSocketsThatCouldHaveSent) {
  // Port 0x8B7E = 35710. Words of addresses are printed as this host holds
  // them in memory, so the test builds them the same way.
  const auto v4 = [](unsigned a, unsigned b, unsigned c, unsigned d) {
    const unsigned char bytes[4] = {static_cast<unsigned char>(a), static_cast<unsigned char>(b),
                                    static_cast<unsigned char>(c), static_cast<unsigned char>(d)};
    uint32_t w = 0;
    memcpy(&w, bytes, 4);
    char text[9];
    snprintf(text, sizeof text, "%08X", w);
    return std::string(text);
  };
  const std::string rest = " 00000000:0000 07 00000000:00000000 00:00000000 00000000 ";
  const std::string table =
      "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid\n"
      "  1: " +
      v4(127, 0, 0, 1) + ":8B7E" + rest + "  1001 0 111 2 0 0\n" + "  2: " + v4(0, 0, 0, 0) +
      ":8B7E" + rest + "  1002 0 112 2 0 0\n" + "  3: " + v4(127, 0, 0, 2) + ":8B7E" + rest +
      "  1003 0 113 2 0 0\n" +                                                 // another address
      "  4: " + v4(127, 0, 0, 1) + ":8B7F" + rest + "  1004 0 114 2 0 0\n" +   // another port
      "  5: " + v4(127, 0, 0, 1) + ":8B7E" + rest + "  x1005 0 115 2 0 0\n" +  // no number
      "  6: 7F00:8B7E" + rest + "  1006 0 116 2 0 0\n" +                       // short address
      "  7: " + v4(127, 0, 0, 1) + ":8B7E\n";                                  // cut short
  std::vector<unsigned> uids;
  udp_table_owners(table, false, SYS_LOCALHOST, 0x8B7E, &uids);
  EXPECT_EQ(uids, (std::vector<unsigned>{1001, 1002}));

  // v6: the wildcard and 127.0.0.1 mapped may send from 127.0.0.1; ::1 and
  // a mapped 127.0.0.2 may not.
  const std::string zero = v4(0, 0, 0, 0);
  const std::string mapped = zero + zero + v4(0, 0, 0xFF, 0xFF);
  const std::string table6 =
      "  sl  local_address                         remote_address\n"
      "  1: " +
      zero + zero + zero + zero + ":8B7E" + rest + "  2001 0 1 2 0 0\n" + "  2: " + mapped +
      v4(127, 0, 0, 1) + ":8B7E" + rest + "  2002 0 1 2 0 0\n" + "  3: " + zero + zero + zero +
      v4(0, 0, 0, 1) + ":8B7E" + rest + "  2003 0 1 2 0 0\n" + "  4: " + mapped + v4(127, 0, 0, 2) +
      ":8B7E" + rest + "  2004 0 1 2 0 0\n";
  uids.clear();
  udp_table_owners(table6, true, SYS_LOCALHOST, 0x8B7E, &uids);
  EXPECT_EQ(uids, (std::vector<unsigned>{2001, 2002}));

  // The kernel's own table names this process's socket with our user.
  sys_socket_t s = SYS_INVALID_SOCKET;
  ASSERT_EQ(sys_udp_bind(&s, SYS_LOCALHOST, 0, false), 0);
  unsigned ip = 0;
  unsigned short port = 0;
  ASSERT_EQ(sys_getsockname(s, &ip, &port), 0);
  EXPECT_EQ(udp_sender_uid(SYS_LOCALHOST, port), static_cast<long>(geteuid()));
  sys_close_socket(s);
  EXPECT_EQ(udp_sender_uid(SYS_LOCALHOST, port), -1);
}

TEST_F(BusUsersTest, AnotherUserReadsButCannotChangeThisProcessesLogger) {
  ASSERT_EQ(PostOffice::set_application_name("target"), 0);
  ASSERT_EQ(Logger::open(m_dir.path() + "/self.log", false), 0);
  const std::string self = std::to_string(getpid());
  const size_t limit = Logger::get_max_size();
  // A file of ours the other user would have the logger move and replace.
  const std::string victim = m_dir.write_file("victim", "keep\n");

  const std::string refused = self +
                              " target: refused:\n  ERROR: Not allowed: the sender runs as user " +
                              std::to_string(m_nobody.uid) + ", this process as user 0\n";
  std::string out = kvnctl(&m_nobody, {"log", self, "limit", "999999"});
  EXPECT_TRUE(has(out, refused)) << out;
  out = kvnctl(&m_nobody, {"log", self, "debug_all"});
  EXPECT_TRUE(has(out, refused)) << out;
  out = kvnctl(&m_nobody, {"log", self, "open", victim});
  EXPECT_TRUE(has(out, refused)) << out;
  EXPECT_EQ(Logger::get_max_size(), limit);
  EXPECT_EQ(Logger::is_debug(), 0);
  EXPECT_EQ(Logger::get_filename(), m_dir.path() + "/self.log");
  EXPECT_EQ(net_read_file(victim), "keep\n");
  EXPECT_NE(access((victim + ".old").c_str(), F_OK), 0);

  // Reading is open to all: the debug report and the subscriptions.
  out = kvnctl(&m_nobody, {"log", self, "print"});
  EXPECT_TRUE(has(out, self + " target:\n  The following filter descriptions are defined\n"))
      << out;
  out = kvnctl(&m_nobody, {"subs", self});
  EXPECT_TRUE(has(out, "LOGGER.*")) << out;

  // Each refusal is logged with the sender and its port; nothing was done.
  const std::string log = net_read_file(m_dir.path() + "/self.log");
  EXPECT_TRUE(has(log, "Logger: refused LOGGER.LIMIT 999999 <")) << log;
  EXPECT_TRUE(has(log, ":kvnctl> sent from port ")) << log;
  EXPECT_TRUE(has(log, "Logger: refused LOGGER.OPEN " + victim)) << log;
  EXPECT_FALSE(has(log, "Changed limit")) << log;

  // Root is obeyed.
  out = kvnctl(nullptr, {"log", self, "limit", "70"});
  EXPECT_TRUE(has(out, "Changed limit from " + std::to_string(limit) + " to 70000000")) << out;
  // The operator may open the logger to every user on purpose.
  Pylon::set_property("RT_BUS_ANY_USER", "1");
  out = kvnctl(&m_nobody, {"log", self, "limit", "50"});
  EXPECT_TRUE(has(out, "Changed limit from 70000000 to 50000000")) << out;
  EXPECT_EQ(Logger::get_max_size(), 50000000u);
}

TEST_F(BusUsersTest, ItsOwnUserAndRootAreObeyed) {
  std::string log;
  std::unique_ptr<NetChildProcess> p = peer_as(m_nobody, &log);
  const std::string pid = std::to_string(p->pid());

  std::string out = kvnctl(&m_nobody, {"log", pid, "severity", "warn"});
  EXPECT_TRUE(has(out, pid + " victim:\n  Log Severity changed to TAVO_LOG_WARN\n")) << out;
  out = kvnctl(nullptr, {"log", pid, "debug", "main"});
  EXPECT_TRUE(has(out, pid + " victim:\n  Debug set for DEB_MAIN\n")) << out;
  out = kvnctl(&m_nobody, {"log", pid, "print"});
  EXPECT_TRUE(has(out, "  Debug Cat: MAIN[9]  Filt: [{None}]\n")) << out;
}

TEST_F(BusUsersTest, AnotherUnprivilegedUserIsRefused) {
  User second;
  if (!find_user(kSecondUser, &second))
    GTEST_SKIP() << "no user named " << kSecondUser << " on this system";
  const std::string why = cannot_run_as(second, m_dir.path());
  if (!why.empty()) GTEST_SKIP() << why;

  std::string log;
  std::unique_ptr<NetChildProcess> p = peer_as(m_nobody, &log);
  const std::string pid = std::to_string(p->pid());
  std::string out = kvnctl(&second, {"log", pid, "debug_all"});
  EXPECT_TRUE(has(out, pid + " victim: refused:\n  ERROR: Not allowed: the sender runs as user " +
                           std::to_string(second.uid) + ", this process as user " +
                           std::to_string(m_nobody.uid) + "\n"))
      << out;
  out = kvnctl(&m_nobody, {"log", pid, "print"});
  EXPECT_FALSE(has(out, "Debug Cat: ALL")) << out;
  EXPECT_FALSE(has(out, "Debug Cat: MAIN")) << out;
  EXPECT_TRUE(has(net_read_file(log), "Logger: refused LOGGER.DEBUG_ALL  <")) << net_read_file(log);
}
