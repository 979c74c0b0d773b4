// The kvnfeed program as a child process: its help text, its options, a
// control session over stdin, misbehaviour from the command line, the ways
// it stops (quit, end of stdin, SIGTERM), and recording then replaying a
// stream through files.
#include "sim_fixture.h"

#include <net_peers.h>
#include <replay.h>
#include <write_stamp.h>

#include <tavo/private/rt_msg_types>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace kvn_test {
namespace {

using namespace KVN;
using namespace KVN::kvnfeed;

// Absolute path of the built program, fixed at compile time from KVN_BINARY_DIR; each Child runs
// it with the test's arguments after it.
const char* const kProgram = KVN_BINARY_DIR "/tools/kvnfeed/kvnfeed";

// The program with pipes on stdin, stdout and stderr. Every wait is
// bounded; the destructor kills what is still running.
class Child {
 public:
  // If any pipe cannot be made, the constructor returns with every descriptor and m_pid still at
  // -1. Otherwise the forked child takes the pipe ends as its stdin, stdout and stderr and runs
  // kProgram.
  explicit Child(const std::vector<std::string>& args) {
    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return;
    m_pid = fork();
    if (m_pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      // Once dup2 has copied them, the original descriptors must all go. If the child kept in[1],
      // its own stdin pipe would still have a writer after the parent closes it, and the program
      // would never see the end of stdin.
      for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(kProgram));
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(kProgram, argv.data());
      // Reached only when execv fails. _exit skips the stdio buffers and exit handlers copied from
      // the parent, and wait() then reports 127.
      _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // The parent has just closed the child's ends. Closing out[1] and err[1] here is what lets
    // reads on m_out and m_err return 0 once the program exits.
    m_in = in[1];
    m_out = out[0];
    m_err = err[0];
  }
  // Stdin is closed first. A program that is still running and has not been reaped (m_status < 0)
  // is then killed at once with SIGKILL and reaped, so no test leaves a process behind.
  ~Child() {
    close_stdin();
    if (m_pid > 0 && m_status < 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
    if (m_out >= 0) ::close(m_out);
    if (m_err >= 0) ::close(m_err);
  }

  // One line of stdout without its newline, or "" after timeout_ms.
  std::string line(int timeout_ms = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      // m_buf keeps whatever was read past the last newline, for the next call and for
      // rest_of_output.
      const size_t nl = m_buf.find('\n');
      if (nl != std::string::npos) {
        const std::string l = m_buf.substr(0, nl);
        m_buf.erase(0, nl + 1);
        return l;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) return "";
      pollfd p{m_out, POLLIN, 0};
      // On a poll timeout or an interrupted poll, the loop goes round and recomputes how long is
      // left, so the deadline still holds.
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[4096];
      const ssize_t n = read(m_out, buf, sizeof buf);
      // End of file or a read error gives "". A partial line without its newline stays in m_buf.
      if (n <= 0) return "";
      m_buf.append(buf, static_cast<size_t>(n));
    }
  }
  // Sends a control line and returns the answer.
  std::string ask(const std::string& cmd) {
    // This works only because each control command is answered with exactly one line.
    say(cmd);
    return line();
  }
  void say(const std::string& cmd) {
    const std::string l = cmd + "\n";
    // The whole line must go out in one write, or the expectation fails.
    EXPECT_EQ(write(m_in, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }
  void close_stdin() {
    if (m_in >= 0) ::close(m_in);
    m_in = -1;
  }
  // The port of the "kvnfeed listening on 127.0.0.1:PORT" line.
  unsigned short listening() {
    // Must be the first line the program prints. --port 0 lets it pick the port, so this line is
    // the only way to learn which one.
    const std::string l = line();
    const std::string prefix = "kvnfeed listening on 127.0.0.1:";
    if (l.compare(0, prefix.size(), prefix) != 0) {
      ADD_FAILURE() << "first line: " << l << " stderr: " << error_text();
      return 0;
    }
    // stoi reads the digits after the prefix. A returned 0 is what the tests check for with
    // ASSERT_NE.
    return static_cast<unsigned short>(std::stoi(l.substr(prefix.size())));
  }
  // The exit status, or -1 when the child is still running after timeout_ms.
  int wait(int timeout_ms = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // The child is polled with WNOHANG every 5 ms. Once m_status is set, later calls return it at
    // once without calling waitpid again.
    while (m_status < 0 && std::chrono::steady_clock::now() < deadline) {
      int st = 0;
      // A normal exit gives its code. A death by signal gives 128 plus the signal number, so
      // SIGKILL (9) reads as 137.
      if (waitpid(m_pid, &st, WNOHANG) == m_pid)
        m_status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      else
        usleep(5000);
    }
    return m_status;
  }
  void signal(int sig) { kill(m_pid, sig); }
  // Everything on stdout until the end (after the child ended).
  std::string rest_of_output() {
    // This blocks until end of file, so it returns only once the program has closed stdout. Bytes
    // that line() buffered come first.
    std::string all = m_buf;
    char buf[4096];
    ssize_t n;
    while ((n = read(m_out, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
    return all;
  }
  std::string error_text() {
    std::string all;
    // Non-blocking, so the loop stops when read fails with nothing left instead of waiting for the
    // end. A second call returns only the text written after the first.
    fcntl(m_err, F_SETFL, O_NONBLOCK);
    char buf[4096];
    ssize_t n;
    while ((n = read(m_err, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
    return all;
  }

 private:
  pid_t m_pid = -1;
  int m_in = -1, m_out = -1, m_err = -1;
  // -1 until waitpid has reaped the child. Both the destructor and wait() read it.
  int m_status = -1;
  // Stdout bytes already read but not yet handed out as a line.
  std::string m_buf;
};

// --help must exit 0 and mention every option.
TEST(Program, HelpNamesEveryOptionAndCommand) {
  Child child({"--help"});
  ASSERT_EQ(child.wait(), 0);
  const std::string help = child.rest_of_output();
  for (const char* opt : {"--port",
                          "--control-port",
                          "--control-stdin",
                          "--group",
                          "--user",
                          "--login-window",
                          "--clock-offset",
                          "--dh-seed",
                          "--login-timeout",
                          "--service",
                          "--keys",
                          "--instruments",
                          "--default-service",
                          "--rate",
                          "--seed",
                          "--image-parts",
                          "--uncompressed",
                          "--level",
                          "--keepalive-idle",
                          "--idle-timeout",
                          "--no-init",
                          "--silent",
                          "--no-read",
                          "--on-accept",
                          "--on-login-request",
                          "--on-login",
                          "--outage",
                          "--stamp",
                          "--stamp-fid",
                          "--write-stamp",
                          "--blast",
                          "--blast-after",
                          "--replay",
                          "--replay-after",
                          "--replay-hold",
                          "--record",
                          "--record-messages",
                          "--capture",
                          "--capture-speed",
                          "--verbose",
                          "--tls-cert",
                          "--tls-key",
                          "127.0.0.1 only"})
    EXPECT_NE(help.find(opt), std::string::npos) << opt;
  // Commands are searched with two leading spaces, so "silent" is only found in the indented
  // command list and not inside the option "--silent".
  for (const char* cmd : {"reconnect",
                          "kill",
                          "terminate",
                          "service-enable",
                          "service-disable",
                          "service-disconnect",
                          "silent",
                          "reading",
                          "no-init",
                          "drop-mid-block",
                          "send-unknown-type",
                          "send-bad-body",
                          "send-bad-block",
                          "send-bomb",
                          "keepalive",
                          "drop",
                          "tick",
                          "rate",
                          "image",
                          "blast",
                          "stats"})
    EXPECT_NE(help.find(std::string("  ") + cmd), std::string::npos) << cmd;
}

TEST(Program, BadOptionsExitWith2) {
  // Each argument set must exit with 2 and print a "kvnfeed: " message. Among them are an option
  // missing its value (--port), an unknown option, and --tls-cert given alone. args[0] labels any
  // failure.
  for (std::vector<std::string> args : {std::vector<std::string>{"--bogus"},
                                        {"--group", "512"},
                                        {"--port"},
                                        {"--user", "nopassword"},
                                        {"--on-login", "explode"},
                                        {"--keys", "NOPE=A,B"},
                                        {"--outage", "KVN1:1"},
                                        {"--outage", "NOPE:1:1"},
                                        {"--blast", "0"},
                                        {"--blast", "10:-1"},
                                        {"--tls-cert", "cert.pem"}}) {
    Child child(args);
    EXPECT_EQ(child.wait(), 2) << args[0];
    EXPECT_NE(child.error_text().find("kvnfeed: "), std::string::npos) << args[0];
  }
}

TEST(Program, UnusableTlsFilesExitWith1) {
  // Both TLS options are given but the files do not exist. That is a different exit code (1) from
  // a bad command line (2).
  Child child(
      {"--port", "0", "--tls-cert", "/nonexistent/cert.pem", "--tls-key", "/nonexistent/key.pem"});
  EXPECT_EQ(child.wait(), 1);
  EXPECT_NE(child.error_text().find("kvnfeed: TLS: cannot use certificate /nonexistent/cert.pem"),
            std::string::npos)
      << child.error_text();
}

TEST(Program, ControlSessionOverStdin) {
  // --port 0 and --control-stdin make the program listen on a chosen port and read commands from
  // the pipe. Service A is given as A:3, with three instruments.
  Child child({"--port",
               "0",
               "--control-stdin",
               "--uncompressed",
               "--group",
               "2048",
               "--user",
               "x-1:y",
               "--service",
               "A:3",
               "--service",
               "B",
               "--keys",
               "B=IBM,MSFT",
               "--default-service",
               "B",
               "--rate",
               "0",
               "--keepalive-idle",
               "0"});
  const unsigned short port = child.listening();
  ASSERT_NE(port, 0);
  SimClient client;
  ASSERT_EQ(client.connect(port), 0);
  RT_Message reply;
  // The login passes x, 1 and y, the three parts of --user x-1:y.
  ASSERT_EQ(client.login("x", "1", "y", &reply), 0);
  // --group 2048 shows up as the MODP 2048 prime, in hex, in the init message's permissions.
  EXPECT_STREQ(client.init_message().get_permissions(), dh_prime_hex(DhGroup::MODP_2048));
  std::vector<std::string> services;
  // The login reply lists the services in the order given on the command line, and names B as the
  // default.
  for (const RT_FidField& f : reply)
    if (f.fid == FIDS::SERVICE_NAME) services.push_back(f.data.to_string());
  EXPECT_EQ(services, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(field(reply, FIDS::DEFAULT_SERVICE), "B");

  ASSERT_EQ(client.send_request(watch(1, "A", "SIM0002")), 0);
  SimMsg m;
  ASSERT_EQ(client.next_data(&m, 5000), 1);
  // The first answer to the watch is its image. The three ticked updates are merged into it field
  // by field.
  RT_Message image = m.msg;
  ASSERT_EQ(client.send_request(watch(2, "A", "SIM0003")), 0);
  ASSERT_EQ(client.next_data(&m, 5000), 1);
  EXPECT_TRUE(m.msg.is_error());  // three instruments: SIM0000 .. SIM0002
  EXPECT_EQ(child.ask("tick 3"), "OK 1");
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(client.next_data(&m, 5000), 1);
    for (const RT_FidField& f : m.msg) image.set(f);
  }
  // The answer to "image" is compared as a set of whitespace-separated words, so field order does
  // not matter. A key asked for as sim0002 must still come back as key=SIM0002.
  std::set<std::string> expected{"OK", "key=SIM0002"};
  for (const RT_FidField& f : image)
    expected.insert(std::to_string(f.fid) + "=" + f.data.to_string());
  std::istringstream answer(child.ask("image A sim0002"));
  EXPECT_EQ(std::set<std::string>(std::istream_iterator<std::string>(answer),
                                  std::istream_iterator<std::string>()),
            expected);
  EXPECT_EQ(child.ask("connections"), "OK 1*");
  // "reconnect 7" reaches the client as a control message with key RECONNECT and error 7.
  EXPECT_EQ(child.ask("reconnect 7"), "OK 1");
  ASSERT_EQ(client.next(&m, 5000), 1);
  EXPECT_STREQ(m.msg.get_key(), "RECONNECT");
  EXPECT_EQ(m.msg.get_error(), 7);
  EXPECT_EQ(child.ask("nonsense"), "ERR unknown command nonsense");
  // --uncompressed: every block the client received, handshake included, must be uncompressed.
  for (const BlockHeader& b : walk_blocks(client.raw())) EXPECT_FALSE(b.compressed);
  // "quit" must end the program with 0 and close the client's connection.
  child.say("quit");
  EXPECT_EQ(child.wait(), 0);
  EXPECT_TRUE(client.wait_closed(5000));
}

TEST(Program, MisbehaviourFromTheCommandLine) {
  {
    // With --no-init no message arrives within 300 ms. The stats line shows init_sent=0 between
    // spaces, so the match is on a whole token.
    Child child({"--port", "0", "--control-stdin", "--no-init"});
    const unsigned short port = child.listening();
    SimClient client;
    ASSERT_EQ(client.connect(port), 0);
    SimMsg m;
    EXPECT_EQ(client.next(&m, 300), 0);
    EXPECT_NE(child.ask("stats").find(" init_sent=0 "), std::string::npos);
    // The end of stdin stops the program.
    child.close_stdin();
    EXPECT_EQ(child.wait(), 0);
  }
  {
    // --on-login runs "kill 2 bye" as soon as the login is done. The client receives a KILL
    // control message with error 2 and description "bye". The destructor then kills this program.
    Child child({"--port", "0", "--control-stdin", "--on-login", "kill 2 bye"});
    const unsigned short port = child.listening();
    SimClient client;
    ASSERT_EQ(client.connect(port), 0);
    RT_Message reply;
    ASSERT_EQ(client.login("demo", "", "demo", &reply), 0);
    SimMsg m;
    ASSERT_EQ(client.next(&m, 5000), 1);
    EXPECT_EQ(m.type, RT_CTRL_MSG);
    EXPECT_STREQ(m.msg.get_key(), "KILL");
    EXPECT_EQ(m.msg.get_error(), 2);
    EXPECT_STREQ(m.msg.get_error_description(), "bye");
  }
}

TEST(Program, StopsOnSigterm) {
  // With --control-port 0, a second stdout line gives the control address.
  Child child({"--port", "0", "--control-port", "0"});
  const unsigned short port = child.listening();
  ASSERT_NE(port, 0);
  EXPECT_EQ(child.line().rfind("kvnfeed control on 127.0.0.1:", 0), 0u);
  SimClient client;
  ASSERT_EQ(client.connect(port), 0);
  // SIGTERM is a normal stop: the exit is 0 rather than 143 (128 + 15), and the client's
  // connection is closed.
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(), 0);
  EXPECT_TRUE(client.wait_closed(5000));
}

TEST(Program, RecordThenReplay) {
  NetTempDir dir;
  const std::string file = dir.path() + "/stream.rec";
  {
    // Without --port the program only writes the file, and exits on its own once 3000 messages are
    // recorded. The longer wait covers the time that takes.
    Child rec({"--record", file, "--record-messages", "3000", "--instruments", "7", "--seed", "9"});
    ASSERT_EQ(rec.wait(10000), 0) << rec.error_text();
  }
  std::string recorded;
  std::string error;
  ASSERT_TRUE(read_recording(file, &recorded, &error)) << error;
  RecordingSpec spec;
  spec.instruments = 7;
  spec.seed = 9;
  spec.messages = 3000;
  // The file must match make_recording byte for byte for the same instruments, seed and count.
  EXPECT_EQ(recorded, make_recording(spec));

  Child child({"--port", "0", "--control-stdin", "--replay", file});
  const unsigned short port = child.listening();
  SimClient client;
  ASSERT_EQ(client.connect(port), 0);
  RT_Message reply;
  ASSERT_EQ(client.login("demo", "", "demo", &reply), 0);
  // Replayed tags cycle 1 to 7. Message 0 has tag 1, message 6 tag 7, message 7 tag 1 again.
  for (int i = 0; i < 3000; ++i) {
    SimMsg m;
    ASSERT_EQ(client.next_data(&m, 5000), 1) << i;
    ASSERT_TRUE(m.decoded);
    ASSERT_EQ(m.msg.get_tag(), i % 7 + 1);
  }
  // Without --replay-hold, the connection is closed once the recording has been sent.
  EXPECT_TRUE(client.wait_closed(5000));
  // The handshake went out in uncompressed blocks, then the recording as it
  // was written.
  size_t handshake = 0;
  // The handshake is the run of uncompressed blocks up to the first compressed one. Each block
  // takes its two header bytes plus its length.
  for (const BlockHeader& b : walk_blocks(client.raw())) {
    if (b.compressed) break;
    handshake += 2 + b.length;
  }
  EXPECT_GT(handshake, 0u);
  // Everything after the handshake must be the recorded bytes unchanged.
  EXPECT_EQ(client.raw().substr(handshake), recorded);
  // The program is still running after closing this connection, so it can still answer stats.
  EXPECT_NE(child.ask("stats").find(" replays_done=1 "), std::string::npos);
}

}  // namespace
}  // namespace kvn_test

namespace kvn_test {
namespace {

// The options the demo and the end-to-end benchmark drive the program with:
// a blast once the client's bulk watch is answered, a scripted outage, and
// stamped live updates.
TEST(Program, BlastOutageAndStampFromTheCommandLine) {
  // Service KVN1 has 50 instruments. --blast 500 sends 500 updates, and "KVN1:3:0.3" scripts an
  // outage.
  Child child({"--port", "0", "--control-stdin", "--service", "KVN1:50", "--rate", "0",
               "--keepalive-idle", "0", "--blast", "500", "--blast-after", "50", "--outage",
               "KVN1:3:0.3", "--stamp"});
  const unsigned short port = child.listening();
  SimClient client;
  ASSERT_EQ(client.connect(port), 0);
  RT_Message reply;
  ASSERT_EQ(client.login("demo", "", "demo", &reply), 0);
  std::vector<std::string> keys;
  std::vector<int> tags;
  // One bulk watch asks for all 50 instruments, with tags 100 to 149.
  for (int i = 0; i < 50; ++i) {
    keys.push_back(instrument_key(i));
    tags.push_back(100 + i);
  }
  RT_RequestRep bulk;
  bulk.type = RT_Request::REQUEST_TYPE_WATCH;
  bulk.service = "KVN1";
  ASSERT_EQ(bulk.encode_key(keys), 0);
  bulk.tags = tags;
  ASSERT_EQ(client.send_request(bulk), 0);
  SimMsg m;
  std::map<int, int> updates;
  // 550 messages are 50 watch answers plus 500 blast updates. Only the updates are counted: 500
  // over 50 instruments gives 10 each, as checked for tag 100.
  for (int i = 0; i < 550; ++i) {
    ASSERT_EQ(client.next_data(&m, 10000), 1) << i;
    ASSERT_GE(m.msg.get_tag(), 100);
    ASSERT_LT(m.msg.get_tag(), 150);
    if (!m.msg.is_response()) ++updates[m.msg.get_tag()];
  }
  EXPECT_EQ(updates.size(), 50u);
  EXPECT_EQ(updates[100], 10);
  // After the blast, the outage sends SERVICE_DISCONNECT and then SERVICE_ENABLE. Those are the
  // two outage_changes in the stats.
  ASSERT_EQ(client.next_data(&m, 10000), 1);
  EXPECT_STREQ(m.msg.get_key(), "SERVICE_DISCONNECT");
  ASSERT_EQ(client.next_data(&m, 10000), 1);
  EXPECT_STREQ(m.msg.get_key(), "SERVICE_ENABLE");
  RT_RequestRep one;
  one.type = RT_Request::REQUEST_TYPE_WATCH;
  one.service = "KVN1";
  one.key = "SIM0007";
  one.tag = 1;
  ASSERT_EQ(client.send_request(one), 0);
  ASSERT_EQ(client.next_data(&m, 5000), 1);
  EXPECT_EQ(m.msg.get_tag(), 1);
  // One tick on the new single watch must carry a positive stamp under SIM_DEFAULT_STAMP_FID,
  // since --stamp is given.
  EXPECT_EQ(child.ask("tick 1"), "OK 1");
  ASSERT_EQ(client.next_data(&m, 5000), 1);
  EXPECT_GT(std::stoll(m.msg.get(SIM_DEFAULT_STAMP_FID).to_string()), 0);
  const std::string stats = child.ask("stats");
  EXPECT_NE(stats.find(" blasts_done=1 "), std::string::npos) << stats;
  EXPECT_NE(stats.find(" outage_changes=2 "), std::string::npos) << stats;
  child.say("quit");
  EXPECT_EQ(child.wait(), 0);
}

// With --write-stamp a stamped blast with a rate carries, beside the time
// each update was due, the time it was handed to the socket: never before it
// was due, never after it arrived, in order.
TEST(Program, WriteStampedBlastFromTheCommandLine) {
  // Five instruments and a blast of 50 updates. The five watch answers are skipped in the loop
  // below.
  Child child({"--port", "0", "--control-stdin", "--service", "KVN1:5", "--rate", "0",
               "--keepalive-idle", "0", "--blast", "50:2000", "--blast-after", "5", "--stamp",
               "--write-stamp"});
  const unsigned short port = child.listening();
  SimClient client;
  ASSERT_EQ(client.connect(port), 0);
  RT_Message reply;
  ASSERT_EQ(client.login("demo", "", "demo", &reply), 0);
  RT_RequestRep bulk;
  bulk.type = RT_Request::REQUEST_TYPE_WATCH;
  bulk.service = "KVN1";
  std::vector<std::string> keys;
  for (int i = 0; i < 5; ++i) {
    keys.push_back(instrument_key(i));
    bulk.tags.push_back(100 + i);
  }
  ASSERT_EQ(bulk.encode_key(keys), 0);
  ASSERT_EQ(client.send_request(bulk), 0);
  SimMsg m;
  int64_t last_written = 0;
  for (int updates = 0; updates < 50;) {
    ASSERT_EQ(client.next_data(&m, 10000), 1) << updates;
    if (m.msg.is_response()) continue;
    timespec ts;
    // now is taken after the update arrived. Comparing it with the stamps only makes sense if they
    // use the same CLOCK_MONOTONIC nanosecond scale.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const int64_t now = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    const RT_Field due = m.msg.get(SIM_DEFAULT_STAMP_FID);
    const RT_Field written = m.msg.get(SIM_DEFAULT_WRITE_STAMP_FID);
    // The write stamp has a fixed width of WRITE_STAMP_DIGITS. The due stamp only needs to be
    // present.
    ASSERT_EQ(written.size, static_cast<int>(WRITE_STAMP_DIGITS)) << updates;
    ASSERT_GT(due.size, 0) << updates;
    EXPECT_GE(written.to_int64(), due.to_int64()) << updates;
    EXPECT_LE(written.to_int64(), now) << updates;
    // Write stamps must never go down from one update to the next.
    EXPECT_GE(written.to_int64(), last_written) << updates;
    last_written = written.to_int64();
    ++updates;
  }
  child.say("quit");
  EXPECT_EQ(child.wait(), 0);
}

}  // namespace
}  // namespace kvn_test
