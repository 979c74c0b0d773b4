// The post office between real processes of this machine: kvnctl commands
// this process's logger and that of peer processes ("kvnctl listen"), and
// this process addresses the peers by pid, by application name and "*".
// Every process of a test run shares a group and port of the run's own.
#include "net_peers.h"
#include "po_util.h"

#include <gtest/gtest.h>
#include <tavo/Logger>
#include <tavo/PostOffice>

#include <unistd.h>

#include <memory>
#include <regex>

using namespace KVN;
using namespace kvn_test;

namespace {

// Chosen once at static initialization, before any test runs, so this process and every kvnctl and
// peer started with "--group g_bus" share one group and port that no other test run uses.
const std::string g_bus = po_use_private_bus();
const std::string kKvnctl = KVN_BINARY_DIR "/tools/kvnctl/kvnctl";

// The outcome of one kvnctl run: ok is true only when net_run returned an empty error string, and
// out is the whole output file of that run.
struct CtlRun {
  bool ok;          // exit status 0
  std::string out;  // standard output and error
};

// Each test gets a fresh temporary directory for logs and outputs, and a mailbox subscribed to
// "%REPLY.>" that records the ACK and NAK answers of the peers and of this process.
class PostOfficeProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_replies = m_box.subscribe("%REPLY.>", false);
    ASSERT_NE(m_replies, PostOffice::INVALID_SUBSCRIPTION_ID);
  }
  // Closing the logger and restoring TAVO_LOG_ALL undo what a logger test changed, so the next
  // test starts with no logger subscription and the full level.
  void TearDown() override {
    PostOffice::unsubscribe(m_replies);
    Logger::close();
    Logger::log_level(TAVO_LOG_ALL);
  }

  // Each run writes to its own file, ctl1.out, ctl2.out and so on, numbered by m_runs, so a check
  // never reads an earlier run's output.
  CtlRun kvnctl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {kKvnctl, "--group", g_bus};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string log = m_dir.path() + "/ctl" + std::to_string(++m_runs) + ".out";
    const std::string err = net_run(argv, log, 20000);
    return CtlRun{err.empty(), net_read_file(log)};
  }

  // A "kvnctl listen" peer named app, answering "PEER.>"; with a log, it
  // also obeys the logger commands.
  std::unique_ptr<NetChildProcess> peer(const std::string& app, bool with_log) {
    std::unique_ptr<NetChildProcess> p(new NetChildProcess);
    std::vector<std::string> argv = {kKvnctl, "--group", g_bus, "--app", app};
    // Without --log the peer has no logger, so logger commands to it are refused, as the
    // application test checks for beta.
    if (with_log) {
      argv.push_back("--log");
      argv.push_back(log_of(app));
    }
    argv.push_back("listen");
    argv.push_back("PEER.>");
    // Starts the child with its output in app.out and passes the line "kvnctl listening" along; a
    // nonempty returned string fails the test, though the process is still returned.
    const std::string err =
        p->start_until_logged(argv, m_dir.path() + "/" + app + ".out", "kvnctl listening");
    EXPECT_EQ(err, "");
    return p;
  }
  std::string log_of(const std::string& app) const { return m_dir.path() + "/" + app + ".log"; }

  // The replies with subject subj, from the process pid.
  size_t replies(const std::string& subj, pid_t pid) const {
    size_t n = 0;
    // The sender is "pid:app", and only the part before the colon is compared: for pid 1234,
    // "1234:alpha" counts but "12345:alpha" does not; with no colon the whole string is compared.
    for (const PoReceived& r : m_box.with(subj))
      if (r.from.compare(0, r.from.find(':'), std::to_string(pid)) == 0) ++n;
    return n;
  }

  NetTempDir m_dir;
  PoMailbox m_box;
  unsigned m_replies = PostOffice::INVALID_SUBSCRIPTION_ID;
  // Numbers the output files of the kvnctl runs within one test.
  int m_runs = 0;
};

}  // namespace

TEST_F(PostOfficeProcessTest, KvnctlChangesThisProcessesLogger) {
  // Opening the log subscribes the logger to its commands, which is what lets kvnctl reach this
  // process.
  ASSERT_EQ(Logger::open(m_dir.path() + "/self.log", false), 0);
  const std::string self = std::to_string(getpid());

  CtlRun r = kvnctl({"log", self, "severity", "warn"});
  EXPECT_TRUE(r.ok) << r.out;
  EXPECT_NE(r.out.find(self + " "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n  Log Severity changed to TAVO_LOG_WARN\n"), std::string::npos) << r.out;
  EXPECT_EQ(Logger::log_level(), TAVO_LOG_WARN);

  // The filter "tick|tock" is reported upper-cased as TICK|TOCK; is_debug then accepts "tock" and
  // refuses "tack".
  r = kvnctl({"log", self, "debug", "timer", "tick|tock"});
  EXPECT_NE(r.out.find("  Debug set for DEB_TIMER filter: TICK|TOCK\n"), std::string::npos)
      << r.out;
  EXPECT_TRUE(Logger::is_debug(DEB_TIMER));
  EXPECT_TRUE(Logger::is_debug(DEB_TIMER, "tock"));
  EXPECT_FALSE(Logger::is_debug(DEB_TIMER, "tack"));

  r = kvnctl({"log", self, "bogus"});
  EXPECT_NE(r.out.find("  Invalid Logger Subject: LOGGER.BOGUS\n"), std::string::npos) << r.out;

  // After close the logger takes no more commands.
  Logger::close();
  // After close the logger's subscription is gone, so the command gets the NAK text of any subject
  // nobody subscribes to, and the level set earlier stays.
  r = kvnctl({"log", self, "severity", "info"});
  EXPECT_NE(r.out.find("refused:\n  ERROR: No subscriptions for this subject"), std::string::npos)
      << r.out;
  EXPECT_EQ(Logger::log_level(), TAVO_LOG_WARN);
}

TEST_F(PostOfficeProcessTest, KvnctlCommandsEveryProcessOfAnApplication) {
  // Two peers share the name alpha and both open logs; beta has none, so only the alphas obey
  // logger commands.
  std::unique_ptr<NetChildProcess> a1 = peer("alpha", true);
  std::unique_ptr<NetChildProcess> a2 = peer("alpha", true);
  std::unique_ptr<NetChildProcess> b = peer("beta", false);

  CtlRun r = kvnctl({"list"});
  EXPECT_TRUE(r.ok) << r.out;
  // Matches a line of "kvnctl list" that starts with the pid, then spaces, then the application
  // name and the line's end.
  const auto listed = [&](pid_t pid, const std::string& app) {
    return std::regex_search(r.out, std::regex("(^|\n)" + std::to_string(pid) + " +" + app + "\n"));
  };
  EXPECT_TRUE(listed(a1->pid(), "alpha")) << r.out;
  EXPECT_TRUE(listed(a2->pid(), "alpha")) << r.out;
  EXPECT_TRUE(listed(b->pid(), "beta")) << r.out;

  // The name is given upper case yet reaches both alpha processes within the 1500 wait, and beta
  // must not appear in the output at all.
  r = kvnctl({"--wait", "1500", "log", "ALPHA", "debug", "main", "quote"});
  EXPECT_TRUE(r.ok) << r.out;
  for (pid_t pid : {a1->pid(), a2->pid()})
    EXPECT_NE(r.out.find(std::to_string(pid) + " alpha:\n  Debug set for DEB_MAIN filter: QUOTE\n"),
              std::string::npos)
        << r.out;
  EXPECT_EQ(r.out.find("beta"), std::string::npos) << r.out;

  // The other process reports the change itself.
  r = kvnctl({"log", std::to_string(a1->pid()), "print"});
  EXPECT_NE(r.out.find("  Debug Cat: MAIN[9]  Filt: [QUOTE]\n"), std::string::npos) << r.out;
  // Its log names the sender and the reply.
  const std::string log = net_read_file(log_of("alpha"));
  // The peer's own log records the command with its sender in angle brackets, then the reply it
  // sent.
  EXPECT_NE(log.find("LOGGER.DEBUG main quote <"), std::string::npos) << log;
  EXPECT_NE(log.find(":kvnctl> reply ==>\nDebug set for DEB_MAIN filter: QUOTE\n"),
            std::string::npos)
      << log;

  // A process that never opened its log has no remote control.
  r = kvnctl({"log", "beta", "severity", "error"});
  EXPECT_NE(r.out.find(std::to_string(b->pid()) +
                       " beta: refused:\n  ERROR: No subscriptions for this subject\n"),
            std::string::npos)
      << r.out;

  // beta still answers the built-in ping and lists its subscription; only the logger commands need
  // an open log.
  r = kvnctl({"ping", "beta"});
  EXPECT_TRUE(r.ok) << r.out;
  EXPECT_NE(r.out.find(std::to_string(b->pid()) + " beta: alive\n"), std::string::npos) << r.out;
  r = kvnctl({"subs", std::to_string(b->pid())});
  EXPECT_NE(r.out.find("  PEER.>               <reply: true mt: false>\n"), std::string::npos)
      << r.out;

  // No process is named gamma, so after the short wait kvnctl reports that nobody answered and
  // exits nonzero.
  r = kvnctl({"--wait", "300", "ping", "gamma"});
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.out.find("no process of 'gamma' answered"), std::string::npos) << r.out;
}

TEST_F(PostOfficeProcessTest, HeartbeatsAndAddressingBetweenProcesses) {
  std::unique_ptr<NetChildProcess> a = peer("alpha", false);
  std::unique_ptr<NetChildProcess> b = peer("beta", false);
  const std::string pa = std::to_string(a->pid()), pb = std::to_string(b->pid());

  for (const std::string& pid : {pa, pb})
    ASSERT_EQ(PostOffice::post(pid + ":*", "_HEARTBEAT", ""), 0);
  // Each peer is addressed by pid with any name, and must answer the heartbeat exactly once.
  ASSERT_TRUE(po_pump_until([&] {
    return replies("%REPLY.ACK._HEARTBEAT", a->pid()) == 1 &&
           replies("%REPLY.ACK._HEARTBEAT", b->pid()) == 1;
  }));
  EXPECT_EQ(m_box.with("%REPLY.ACK._HEARTBEAT")[0].body, "I am alive\n");

  // Each peer answers its messages in order: once it answered PEER.SYNC, it
  // had its chance to answer everything sent before.
  const auto sync_with = [&](const std::string& pid, int n) {
    // A peer answers in order, so n ACKs of PEER.SYNC from it mean it already answered or refused
    // every earlier message; n counts the syncs sent to that peer so far.
    ASSERT_EQ(PostOffice::post(pid + ":*", "PEER.SYNC", ""), 0);
    ASSERT_TRUE(po_pump_until([&] {
      return replies("%REPLY.ACK.PEER.SYNC", atoi(pid.c_str())) == static_cast<size_t>(n);
    }));
  };
  // "*:ALPHA" reaches only alpha, by name, and its lower-case subject comes back upper-cased in
  // the reply subject; pb with any name reaches only beta; "*:*" reaches both peers and this
  // process.
  ASSERT_EQ(PostOffice::post("*:ALPHA", "peer.by_name", "x"), 0);
  ASSERT_EQ(PostOffice::post(pb + ":no matter", "PEER.BY_PID", "y"), 0);
  ASSERT_EQ(PostOffice::post("*:*", "PEER.ALL", "z"), 0);
  sync_with(pa, 1);
  sync_with(pb, 1);
  EXPECT_EQ(replies("%REPLY.ACK.PEER.BY_NAME", a->pid()), 1u);
  EXPECT_EQ(replies("%REPLY.ACK.PEER.BY_NAME", b->pid()), 0u);
  EXPECT_EQ(replies("%REPLY.ACK.PEER.BY_PID", a->pid()), 0u);
  EXPECT_EQ(replies("%REPLY.ACK.PEER.BY_PID", b->pid()), 1u);
  EXPECT_EQ(replies("%REPLY.ACK.PEER.ALL", a->pid()), 1u);
  EXPECT_EQ(replies("%REPLY.ACK.PEER.ALL", b->pid()), 1u);
  // The ACK body of a peer names the subject it received.
  EXPECT_EQ(m_box.with("%REPLY.ACK.PEER.BY_PID")[0].body, "received PEER.BY_PID");
  // This process heard its own "*" message too and, having no PEER
  // subscription, refused it.
  EXPECT_TRUE(po_pump_until([&] { return m_box.count("%REPLY.NAK.PEER.ALL") == 1; }));

  // A peer that goes away no longer answers.
  a->stop();
  // The stopped peer cannot answer a ping by its pid within 500, so kvnctl exits nonzero.
  const CtlRun r = kvnctl({"--wait", "500", "ping", pa});
  EXPECT_FALSE(r.ok);
}

TEST_F(PostOfficeProcessTest, KvnctlUsage) {
  // The help text must name every command and option.
  CtlRun r = kvnctl({"--help"});
  EXPECT_TRUE(r.ok);
  for (const char* text : {"list", "ping TARGET", "subs TARGET", "log TARGET CMD", "listen",
                           "kvnctl log kvnwatch debug TRACE", "--wait MS"})
    EXPECT_NE(r.out.find(text), std::string::npos) << text;
  // Each list is refused: no arguments, an unknown command, a command missing its target or its
  // arguments, a --wait that is not a number and a --group given as an address alone; each failure
  // prints a line with "kvnctl: ".
  for (const std::vector<std::string>& bad : {std::vector<std::string>{},
                                              {"frobnicate"},
                                              {"ping"},
                                              {"log", "x"},
                                              {"--wait", "soon", "list"},
                                              {"--group", "1.2.3.4", "list"}}) {
    r = kvnctl(bad);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.out.find("kvnctl: "), std::string::npos) << r.out;
  }
}
