// The logger's remote control through the post office of this process: every
// "LOGGER.*" command with good and bad bodies, its reply, its effect and its
// INFO line; the "LOGGER_" environment at library load and on Logger::open,
// checked in a child run of this program with the variables set.
#include "../services/po_util.h"
#include "log_fixture.h"
#include "net_peers.h"

#include <tavo/Logger>
#include <tavo/PostOffice>
#include <tavo/private/LoggerControl>
#include <tavo/private/logging>

#include <cstdio>
#include <cstdlib>
#include <functional>

using namespace KVN;
using namespace kvn_test;

namespace {

const std::string g_bus = po_use_private_bus();

// The child run of LoggerEnvironment.AppliedAtLoadAndOpen: this program
// started again with KVN_LOGGER_ENV_CHILD (a log file) and the LOGGER_
// variables set. It checks, before any test could change the logger, what the
// library applied at load and what Logger::open applies again, prints every
// mismatch and exits with the result; no test runs in it.
int logger_env_child(const char* log) {
  int failed = 0;
  const auto check = [&](bool ok, const char* what) {
    if (!ok) {
      std::printf("child: %s\n", what);
      ++failed;
    }
  };
  const auto as_loaded = [&](const char* when) {
    std::printf("child: checking %s\n", when);
    check(Logger::log_level() == TAVO_LOG_INFO, "severity is not INFO (LOGGER_SEVERITY=info)");
    check(Logger::get_max_size() == 7000000u, "size limit is not 7000000 (LOGGER_LIMIT=7)");
    check(Logger::is_debug(DEB_MAIN, "quote"), "MAIN is off for quote (LOGGER_DEBUG_MAIN=quote)");
  };
  as_loaded("as the library was loaded");
  check(!logger_switches().timestamps, "time stamps are on (LOGGER_TSTAMP=no)");
  check(!Logger::is_debug(DEB_MAIN, "trade"), "MAIN is on for trade (filter: quote only)");
  check(Logger::is_debug(DEB_TIMER), "TIMER is off (LOGGER_DEBUG_TIMER=)");
  check(Logger::is_debug(DEB_INPUT), "INPUT is off (LOGGER_DEBUG=input)");
  // Logger::open applies them again over what the program set.
  Logger::log_level(TAVO_LOG_ERROR);
  Logger::set_max_size(1);
  check(Logger::open(log, false) == 0, "Logger::open failed");
  as_loaded("after Logger::open");
  Logger::close();
  std::printf("child: %s\n", failed ? "failed" : "every check passed");
  std::fflush(stdout);
  return failed ? 1 : 0;
}

const int g_logger_env_child = [] {
  if (const char* log = std::getenv("KVN_LOGGER_ENV_CHILD")) std::exit(logger_env_child(log));
  return 0;
}();

class RemoteControlTest : public LogFixture {
 protected:
  void SetUp() override {
    LogFixture::SetUp();
    m_log = path("rc.log");
    ASSERT_EQ(Logger::open(m_log, false), 0);
    m_replies = m_box.subscribe("%REPLY.>", false);
  }
  void TearDown() override {
    PostOffice::unsubscribe(m_replies);
    LogFixture::TearDown();
  }
  // Sends the command to this process and returns the reply.
  std::string command(const std::string& subj, const std::string& body) {
    const std::string reply_subj = "%REPLY.ACK." + subj;
    const size_t before = m_box.count(reply_subj);
    EXPECT_EQ(PostOffice::post("", subj, body), 0);
    if (!po_pump_until([&] { return m_box.count(reply_subj) > before; }))
      return "(no reply to " + subj + ")";
    return m_box.with(reply_subj).back().body;
  }

  std::string m_log;
  PoMailbox m_box;
  unsigned m_replies = PostOffice::INVALID_SUBSCRIPTION_ID;
};

}  // namespace

TEST_F(RemoteControlTest, CommandsRepliesAndEffects) {
  Logger::set_filt_info(DEB_MAIN, "quote filter: a|b");
  const struct {
    const char* subj;
    const char* body;
    const char* reply;
    std::function<bool()> effect;
  } cases[] = {
      {"LOGGER.DEBUG", "main", "Debug set for DEB_MAIN", [] { return Logger::is_debug(DEB_MAIN); }},
      {"LOGGER.DEBUG", "  timer  tick|tock ", "Debug set for DEB_TIMER filter: TICK|TOCK",
       [] { return Logger::is_debug(DEB_TIMER, "tock") && !Logger::is_debug(DEB_TIMER, "x"); }},
      {"LOGGER.DEBUG", "DEBUG INIT", "Debug set for DEB_INIT",
       [] { return Logger::is_debug(DEB_INIT); }},
      {"LOGGER.DEBUG", "debugx", "Debug set for non-category debug information",
       [] { return Logger::is_debug(DEB_APP); }},
      {"LOGGER.DEBUG", "", "Debug set for non-category debug information",
       [] { return Logger::is_debug(DEB_APP); }},
      {"LOGGER.DEBUG", "none", "Invalid debug category: DEB_NONE",
       [] { return !Logger::is_debug(DEB_OUTPUT); }},
      {"LOGGER.DEBUG", "debug", "Invalid debug category: DEB_DEBUG", [] { return true; }},
      {"LOGGER.PRINT", "ignored",
       "The following filter descriptions are defined\n"
       "---------------------------------------------\n"
       "  Debug Cat: MAIN  Filt Info: [quote filter: a|b]\n"
       "\nThe following DEBUGS are set for this process\n"
       "---------------------------------------------\n"
       "  Debug Cat: INIT[1]  Filt: [{None}]\n"
       "  Debug Cat: MAIN[9]  Filt: [{None}]\n"
       "  Debug Cat: TIMER[15]  Filt: [TICK|TOCK]\n"
       "  Debug Cat: APP[31]  Filt: [{None}]\n",
       [] { return true; }},
      {"LOGGER.CLEAR", "", "Debug's cleared", [] { return Logger::is_debug() == 0; }},
      {"LOGGER.DEBUG_ALL", "", "Debug set for DEB_ALL",
       [] { return Logger::is_debug() == static_cast<int>(DEB_ALL); }},
      {"LOGGER.SEVERITY", "bogus", "ERROR: Invalid severity: BOGUS",
       [] { return Logger::log_level() == TAVO_LOG_ALL; }},
      {"LOGGER.SEVERITY", "debug", "Log Severity changed to TAVO_LOG_DEBUG",
       [] { return Logger::log_level() == TAVO_LOG_DEBUG; }},
      {"LOGGER.LIMIT", "5", "Changed limit from 40000000 to 5000000",
       [] { return Logger::get_max_size() == 5000000; }},
      {"LOGGER.LIMIT", "0", "ERROR: Invalid logger limit: 0",
       [] { return Logger::get_max_size() == 5000000; }},
      {"LOGGER.LIMIT", "lots", "ERROR: Invalid logger limit: 0",
       [] { return Logger::get_max_size() == 5000000; }},
      {"LOGGER.LIMIT", "99999999999999999999", "Changed limit from 5000000 to 18446744073709551615",
       [] { return Logger::get_max_size() == SIZE_MAX; }},
      {"LOGGER.TSTAMP", "NO", "Stop logging timestamps",
       [] { return !logger_switches().timestamps; }},
      {"LOGGER.TSTAMP", "2", "Start logging timestamps",
       [] { return logger_switches().timestamps; }},
      {"LOGGER.TSTAMP_MS", "yes", "Start logging milli-seconds",
       [] { return logger_switches().milli_secs && logger_switches().timestamps; }},
      {"LOGGER.THREAD_ID", "true", "Start logging thread-id", [] { return true; }},
      {"LOGGER.LINE_NUM", "False", "Stop logging file/line information", [] { return true; }},
      {"LOGGER.FOO", "x", "Invalid Logger Subject: LOGGER.FOO", [] { return true; }},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(command(c.subj, c.body), c.reply) << c.subj << " " << c.body;
    EXPECT_TRUE(c.effect()) << c.subj << " " << c.body;
  }
  // The switches show in the lines written since: milliseconds and the
  // thread id, no file and line.
  TAVO_INFO("after the switches\n");
  const std::string text = read_file(m_log);
  EXPECT_TRUE(std::regex_search(text, std::regex("INFO \\[" LOG_TS_MS "\\] t:0x[0-9a-f]+ after the "
                                                 "switches\n")))
      << text;
  // Each command is logged with its sender and reply.
  EXPECT_NE(text.find("LOGGER.DEBUG main <" + std::to_string(getpid()) + ":"), std::string::npos);
  EXPECT_NE(text.find("> reply ==>\nDebug set for DEB_MAIN\n"), std::string::npos) << text;
}

TEST_F(RemoteControlTest, SeverityErrorSilencesItsOwnInfoLine) {
  EXPECT_EQ(command("LOGGER.SEVERITY", "error"), "Log Severity changed to TAVO_LOG_ERROR");
  EXPECT_EQ(Logger::log_level(), TAVO_LOG_ERROR);
  EXPECT_EQ(read_file(m_log).find("LOGGER.SEVERITY"), std::string::npos);
}

TEST_F(RemoteControlTest, OpenReopensOrMovesTheLog) {
  EXPECT_EQ(command("LOGGER.OPEN", ""), "Opened logfile: " + m_log);
  const std::string moved = path("Moved.log");
  EXPECT_EQ(command("LOGGER.OPEN", moved), "Opened logfile: " + moved);
  EXPECT_EQ(Logger::get_filename(), moved);
  const std::string bad = path("no/such/dir.log");
  EXPECT_EQ(command("LOGGER.OPEN", bad), "ERROR: opening logfile: " + bad);
  EXPECT_EQ(Logger::get_filename(), "stderr");
  EXPECT_EQ(command("LOGGER.OPEN", ""), "ERROR: Logfile is opened as stdout and or stderr");
  // The remote control still answers.
  EXPECT_EQ(command("LOGGER.CLEAR", ""), "Debug's cleared");
}

TEST_F(RemoteControlTest, SubjectsOutsideThePatternAreRefused) {
  for (const char* subj : {"LOGGER", "LOGGER.DEBUG.MAIN", "LOGGERS.DEBUG"}) {
    const std::string nak = "%REPLY.NAK." + std::string(subj);
    ASSERT_EQ(PostOffice::post("", subj, "main"), 0);
    EXPECT_TRUE(po_pump_until([&] { return m_box.count(nak) == 1; })) << subj;
    EXPECT_EQ(m_box.with(nak)[0].body, "ERROR: No subscriptions for this subject");
  }
  EXPECT_FALSE(Logger::is_debug(DEB_MAIN));
}

TEST(LoggerEnvironment, AppliedAtLoadAndOpen) {
  NetTempDir dir;
  const struct {
    const char* name;
    const char* value;
  } vars[] = {
      {"KVN_LOGGER_ENV_CHILD", nullptr}, {"LOGGER_SEVERITY", "info"},    {"LOGGER_LIMIT", "7"},
      {"LOGGER_TSTAMP", "no"},           {"LOGGER_DEBUG_MAIN", "quote"}, {"LOGGER_DEBUG_TIMER", ""},
      {"LOGGER_DEBUG", "input"},
  };
  const std::string child_log = dir.path() + "/child.log";
  for (const auto& v : vars) setenv(v.name, v.value ? v.value : child_log.c_str(), 1);
  const std::string out = dir.path() + "/child.out";
  // The child exits before its tests would run; the filter keeps it from
  // running them should it not.
  const std::string err = net_run({"/proc/self/exe", "--gtest_filter=-*"}, out, 60000);
  for (const auto& v : vars) unsetenv(v.name);
  const std::string text = net_read_file(out);
  EXPECT_EQ(err, "") << text;
  EXPECT_NE(text.find("child: checking after Logger::open\nchild: every check passed\n"),
            std::string::npos)
      << text;
  // At load the lines went to standard error, naming the environment.
  EXPECT_NE(text.find("LOGGER.SEVERITY INFO <ENVIRONMENT> reply ==>\nLog Severity changed to "
                      "TAVO_LOG_INFO\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("LOGGER.LIMIT 7 <ENVIRONMENT> reply ==>\nChanged limit from 40000000 to "
                      "7000000\n"),
            std::string::npos)
      << text;
  // Logger::open applied them again, before it opened its file.
  const std::string line = "LOGGER.SEVERITY INFO <ENVIRONMENT>";
  const size_t first = text.find(line);
  EXPECT_NE(first, std::string::npos);
  EXPECT_NE(text.find(line, first + 1), std::string::npos) << text;
}
