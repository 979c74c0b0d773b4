// kvnfeed: the feed simulator as a program. See --help.
#include "capture_format.h"
#include "capture_replay.h"
#include "feed_sim.h"
#include "replay.h"
#include "tls_front.h"
#include "token_check.h"
#include "write_stamp.h"

#include <tavo/rt_api>

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using namespace KVN;
using namespace KVN::kvnfeed;

namespace {

const char* const kUsage =
    "Usage: kvnfeed [OPTION]...\n"
    "A feed server for tests, demos and benchmarks. It listens on 127.0.0.1 only, never on\n"
    "another interface, sends each connection the init message of a Diffie-Hellman login,\n"
    "checks the login against its users, answers watch, snapshot and cancel requests for\n"
    "synthetic instruments and sends their updates, compressed (one deflate stream per\n"
    "connection) unless told otherwise. It can be told to misbehave, from this command line\n"
    "or through control lines, and can replay a recorded stream.\n"
    "\n"
    "Listening and control:\n"
    "  --port N                 feed port on 127.0.0.1 (default 6681; 0 picks a free port)\n"
    "  --control-port N         also take control lines on this port of 127.0.0.1 (0 picks\n"
    "                           a free one); \"quit\" ends a control session\n"
    "  --control-stdin          take control lines on stdin and answer each with one line on\n"
    "                           stdout; \"quit\" or the end of stdin stops the simulator\n"
    "  --tls-cert FILE --tls-key FILE\n"
    "                           serve the feed port over TLS with this PEM certificate chain\n"
    "                           and key: a client's TLS handshake completes before anything\n"
    "                           of the feed protocol (a failed handshake never reaches it)\n"
    "  At start the program prints one line \"kvnfeed listening on 127.0.0.1:PORT\" (and\n"
    "  \"kvnfeed control on 127.0.0.1:PORT\" with --control-port) on stdout. Without\n"
    "  --control-stdin it runs until SIGINT or SIGTERM.\n"
    "\n"
    "Login:\n"
    "  --group 1024|2048        size of the published Diffie-Hellman group sent in the init\n"
    "                           message (default 1024); every connection gets a fresh key\n"
    "                           pair and a fresh 32-byte salt\n"
    "  --user NAME[-SERIAL]:PASSWORD\n"
    "                           a user the login accepts (repeatable; default demo:demo)\n"
    "  --login-window SECONDS   largest difference between the login's time stamp and the\n"
    "                           clock (default 300)\n"
    "  --clock-offset SECONDS   added to the clock the time stamp is checked against\n"
    "  --dh-seed N              draw connection n's key pair and salt from N + n - 1 instead\n"
    "                           of fresh randomness (repeatable sessions)\n"
    "  --login-timeout MS       drop a connection without a login request (default 60000)\n"
    "  --auth-service HOST:PORT name this token service in the init message (AUTH_SERVICE)\n"
    "  --user-host HOST:PORT    name this one-time-password service in the init message\n"
    "                           (USER_HOST)\n"
    "  --token-secret-file FILE accept token logins with the tokens of the token service\n"
    "                           that shares the secret in FILE (tools/token_service)\n"
    "\n"
    "Services and instruments:\n"
    "  --service NAME[:COUNT]   a service with COUNT instruments SIM0000, SIM0001, ...\n"
    "                           (repeatable; default one service KVN1)\n"
    "  --keys NAME=KEY,KEY,...  the record keys of service NAME instead of generated ones\n"
    "  --instruments N          instruments of a service named without a count (default 100)\n"
    "  --default-service NAME   the DEFAULT_SERVICE of the login reply (default: the first)\n"
    "  --rate R                 updates per second of each watched instrument (default 1;\n"
    "                           0: images only)\n"
    "  --seed N                 seed of the market: images and updates follow from it\n"
    "                           (default 1)\n"
    "  --image-parts N          send each image in N messages, the last one complete\n"
    "  --outage SERVICE:AFTER_S:FOR_S\n"
    "                           AFTER_S seconds after the start send \"SERVICE_DISCONNECT\"\n"
    "                           for SERVICE and refuse its requests, FOR_S seconds later\n"
    "                           \"SERVICE_ENABLE\" and answer them again (fractions allowed;\n"
    "                           repeatable)\n"
    "  --stamp                  put the send time in field 9021 of every timed or ticked\n"
    "                           update and of every update of a blast with a rate (its\n"
    "                           scheduled send time, when it is written): nanoseconds of\n"
    "                           CLOCK_MONOTONIC (the steady clock every process on this\n"
    "                           host shares) as decimal text\n"
    "  --stamp-fid FID          ... in field FID instead\n"
    "  --write-stamp            with --stamp, also put the time each update of a blast with\n"
    "                           a rate is actually handed to the socket in field 9022 (its\n"
    "                           19 digits in an uncompressed block of their own, filled in\n"
    "                           just before the write)\n"
    "  Keys are matched without regard to case, so \"sim0001\" names the record SIM0001.\n"
    "\n"
    "Level 2 books (every service):\n"
    "  A key SYMBOL-MARKET:L2 or SYMBOL-MARKET:TV (any case, any symbol) of one of the\n"
    "  Level 2 markets is an order book: its image names the record, one \"A\" message per\n"
    "  resting order follows, then the order flow: orders entering (bid, ask or both\n"
    "  sides, some without a price), changing size, moving, leaving by \"D\" or by size 0,\n"
    "  with ties, drawn from --seed and the key alone.\n"
    "  --l2-rate R              order messages per second of each watched book (default 4;\n"
    "                           0: only the image and the resting orders)\n"
    "  --l2-depth N             orders per side each book keeps near (default 10)\n"
    "  --l2-markets M,M,...     the Level 2 markets (default XLON,XNAS,XPAR,XTKS)\n"
    "  Unknown keys and services get an error reply.\n"
    "\n"
    "Stream:\n"
    "  --uncompressed           send uncompressed blocks\n"
    "  --level N                zlib compression level (default: zlib's)\n"
    "  --keepalive-idle MS      send a keepalive request after this much silence from the\n"
    "                           client (default 15000; 0 never)\n"
    "  --idle-timeout MS        drop a client silent this long (default 60000; 0 never)\n"
    "\n"
    "Misbehaviour from the start:\n"
    "  --no-init                never send the init message\n"
    "  --silent                 send nothing at all\n"
    "  --no-read                read nothing from the clients\n"
    "  --on-accept CMD          run control line CMD on each connection when it is accepted\n"
    "                           (before the init message)\n"
    "  --on-login-request CMD   ... after its login request was checked (before the reply)\n"
    "  --on-login CMD           ... after its login reply\n"
    "                           (each repeatable, e.g. --on-login \"reconnect 5\")\n"
    "\n"
    "Serving a capture (what a consumer received, written by kvnwatch --export):\n"
    "  --capture FILE           serve the records of the capture FILE instead of synthetic\n"
    "                           ones (its services; keys matched without regard to case):\n"
    "                           a watch gets the record's first captured image at once,\n"
    "                           then every message captured after it with the client's own\n"
    "                           tag, timed from the client's first watch as they were from\n"
    "                           the capture's start; a snapshot gets the image; any other\n"
    "                           key is not found. Each client gets its own replay. At the\n"
    "                           end a stream stays open and silent until cancelled. The\n"
    "                           format: tools/kvnfeed/capture_format.h\n"
    "  --capture-speed X        X times the recorded pace (default 1; 0: as fast as each\n"
    "                           connection takes them, in captured order)\n"
    "\n"
    "Replay (for the benchmarks):\n"
    "  --replay FILE            after the login reply send the recorded stream FILE as fast\n"
    "                           as the socket takes it, then close the connection; the\n"
    "                           handshake goes out uncompressed\n"
    "  --replay-after N         answer N requests before the replay starts\n"
    "  --replay-hold            keep the connection open after the replay\n"
    "  --blast COUNT[:RATE]     once a connection has had --blast-after requests answered,\n"
    "                           build COUNT updates for what it watches ahead, compressed,\n"
    "                           and write them at RATE updates per second (default and 0:\n"
    "                           as fast as the socket takes them); the server tags are the\n"
    "                           client's own\n"
    "  --blast-after N          requests answered before the blast starts (default 1)\n"
    "  --record FILE            write a recording of synthetic updates to FILE and exit\n"
    "  --record-messages N      messages in the recording (default 1000000); the first\n"
    "                           --service, --instruments and --seed choose the instruments,\n"
    "                           instrument i carrying server tag i + 1\n"
    "\n"
    "Other:\n"
    "  --verbose                tell every connection event on stderr\n"
    "  --help                   this text\n"
    "\n";

// Parses the whole of text as a base-10 integer in [lo, hi]. errno is cleared first because
// strtoll sets it only on overflow. Empty text, trailing characters ("12x" stops at 'x'), overflow
// or a value out of range return false and leave *out untouched.
bool to_long(const char* text, long long lo, long long hi, long long* out) {
  char* end = nullptr;
  errno = 0;
  const long long v = strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// Never returns: it exits with status 2, so a caller in parse can go on as if the value were good.
[[noreturn]] void fail(const std::string& why) {
  std::cerr << "kvnfeed: " << why << "\nTry 'kvnfeed --help'.\n";
  exit(2);
}

// config goes to FeedSimulator unchanged; the other fields are used by parse's final checks and by
// main. services and keys keep the raw option values until the end of parse, because an
// --instruments that comes after a --service must still apply to it.
struct Options {
  FeedConfig config;
  bool control_stdin = false;
  bool verbose = false;
  std::string replay_file;
  std::string record_file;
  std::string capture_file;
  bool capture_speed_given = false;
  std::string tls_cert;
  std::string tls_key;
  long long record_messages = 1000000;
  int instruments = 100;
  std::vector<std::pair<std::string, int>> services;  // count -1: --instruments
  std::vector<std::pair<std::string, std::vector<std::string>>> keys;
};

// Options are applied in command-line order, so a later single-valued option overwrites an earlier
// one. Checks that involve several options wait until after the loop.
Options parse(int argc, char** argv) {
  Options o;
  // These defaults are set before the loop so that --port and --blast-after can override them.
  o.config.port = RT_DEFAULT_CONSUMER_PORT;
  o.config.blast_after_requests = 1;
  std::vector<FeedUser> users;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the following argument and advances i past it, so the loop never reads a value as an
    // option; with none left it fails.
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) fail("option " + a + " needs a value");
      return argv[++i];
    };
    // Reads the next argument as an integer in [lo, hi], or fails and names the option and its
    // text.
    auto number = [&](long long lo, long long hi) {
      const char* v = value();
      long long n = 0;
      if (!to_long(v, lo, hi, &n)) fail("bad value for " + a + ": " + v);
      return n;
    };
    if (a == "--help" || a == "-h") {
      // The option list is followed by command_help(), the text for control lines; --help then
      // exits with status 0.
      std::cout << kUsage << command_help();
      exit(0);
    } else if (a == "--port") {
      o.config.port = static_cast<unsigned short>(number(0, 65535));
    } else if (a == "--control-port") {
      o.config.control_port = static_cast<int>(number(0, 65535));
    } else if (a == "--control-stdin") {
      o.control_stdin = true;
    } else if (a == "--group") {
      // The range check lets anything from 1024 to 2048 through, so the next line narrows it to
      // the two allowed sizes.
      const long long bits = number(1024, 2048);
      if (bits != 1024 && bits != 2048) fail("--group is 1024 or 2048");
      o.config.group = bits == 1024 ? DhGroup::MODP_1024 : DhGroup::MODP_2048;
    } else if (a == "--user") {
      const std::string u = value();
      // The split is at the first colon, so the password may hold colons: "bob:x:y" gives user
      // bob, no serial and password "x:y". An empty name (colon at 0) is rejected.
      const size_t colon = u.find(':');
      if (colon == std::string::npos || colon == 0) fail("--user is NAME[-SERIAL]:PASSWORD");
      FeedUser fu;
      const std::string name = u.substr(0, colon);
      // The serial starts after the first dash of the name: "alice-7:pw" gives user alice and
      // serial 7. Without a dash, substr(0, npos) keeps the whole name.
      const size_t dash = name.find('-');
      fu.user = name.substr(0, dash);
      fu.serial = dash == std::string::npos ? "" : name.substr(dash + 1);
      fu.passwd = u.substr(colon + 1);
      // Users are gathered here and replace config.users only if at least one was given, so the
      // default user stays otherwise.
      users.push_back(fu);
    } else if (a == "--login-window") {
      o.config.login_time_window = static_cast<int>(number(0, 1 << 30));
    } else if (a == "--clock-offset") {
      o.config.clock_offset_s = static_cast<int>(number(-(1 << 30), 1 << 30));
    } else if (a == "--dh-seed") {
      o.config.dh_seed = static_cast<uint64_t>(number(1, INT64_MAX));
    } else if (a == "--auth-service") {
      o.config.auth_service = value();
    } else if (a == "--user-host") {
      o.config.user_host = value();
    } else if (a == "--token-secret-file") {
      const std::string f = value();
      if (!read_token_secret(f, &o.config.token_secret)) fail("no secret in " + f);
    } else if (a == "--login-timeout") {
      o.config.login_timeout_ms = static_cast<int>(number(1, 1 << 30));
    } else if (a == "--service") {
      const std::string s = value();
      // "KVN2:50" gives a count of 50. Without a colon the count stays -1, and the --instruments
      // value is filled in after the loop; substr(0, npos) then takes the whole text as the name.
      const size_t colon = s.find(':');
      int count = -1;
      if (colon != std::string::npos) {
        long long n = 0;
        if (!to_long(s.c_str() + colon + 1, 1, 1000000, &n)) fail("bad count in --service " + s);
        count = static_cast<int>(n);
      }
      const std::string name = s.substr(0, colon);
      if (name.empty()) fail("--service needs a name");
      o.services.emplace_back(name, count);
    } else if (a == "--keys") {
      const std::string s = value();
      const size_t eq = s.find('=');
      if (eq == std::string::npos || eq == 0) fail("--keys is NAME=KEY,KEY,...");
      std::vector<std::string> list;
      // Splits the text after '=' at each comma and drops empty items, so "A=x,,y" gives {x, y}.
      // The last item is taken with length npos, which is the rest of the string.
      size_t start = eq + 1;
      for (;;) {
        const size_t comma = s.find(',', start);
        const std::string k = s.substr(start, comma == std::string::npos ? comma : comma - start);
        if (!k.empty()) list.push_back(k);
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
      if (list.empty()) fail("--keys names no key");
      // Several --keys for one service are applied in order after the loop, so the last one wins.
      o.keys.emplace_back(s.substr(0, eq), list);
    } else if (a == "--instruments") {
      o.instruments = static_cast<int>(number(1, 1000000));
    } else if (a == "--default-service") {
      o.config.default_service = value();
    } else if (a == "--rate" || a == "--l2-rate") {
      const char* v = value();
      char* end = nullptr;
      const double r = strtod(v, &end);
      // !(r >= 0) rejects NaN as well as negative rates. The conditional on the next line picks
      // which field, --rate or --l2-rate, receives the value.
      if (end == v || *end != '\0' || !(r >= 0) || r > 1e6) fail(std::string("bad rate ") + v);
      (a == "--rate" ? o.config.update_rate : o.config.level2.rate) = r;
    } else if (a == "--l2-depth") {
      o.config.level2.depth = static_cast<int>(number(1, 100000));
    } else if (a == "--l2-markets") {
      const std::string list = value();
      // The given list replaces the default markets. The loop runs while start <= size so that the
      // last item is also taken, and comma is clamped to size when none is left. "XLON,,XNAS"
      // gives XLON and XNAS; an empty value leaves no markets at all.
      o.config.level2.markets.clear();
      for (size_t start = 0; start <= list.size();) {
        const size_t comma = std::min(list.find(',', start), list.size());
        if (comma > start) o.config.level2.markets.push_back(list.substr(start, comma - start));
        start = comma + 1;
      }
    } else if (a == "--seed") {
      o.config.seed = static_cast<uint64_t>(number(0, INT64_MAX));
    } else if (a == "--image-parts") {
      o.config.image_parts = static_cast<int>(number(1, 254));
    } else if (a == "--uncompressed") {
      o.config.compress = false;
    } else if (a == "--level") {
      o.config.compression_level = static_cast<int>(number(-1, 9));
    } else if (a == "--keepalive-idle") {
      o.config.keepalive_idle_ms = static_cast<int>(number(0, 1 << 30));
    } else if (a == "--idle-timeout") {
      o.config.idle_timeout_ms = static_cast<int>(number(0, 1 << 30));
    } else if (a == "--no-init") {
      o.config.no_init = true;
    } else if (a == "--silent") {
      o.config.silent = true;
    } else if (a == "--no-read") {
      o.config.no_read = true;
    } else if (a == "--on-accept" || a == "--on-login-request" || a == "--on-login") {
      const HookPoint point = a == "--on-accept"          ? HookPoint::ACCEPT
                              : a == "--on-login-request" ? HookPoint::LOGIN_REQUEST
                                                          : HookPoint::LOGIN;
      const std::string cmd = value();
      SimCommand parsed;
      std::string error;
      // The command is parsed only to reject a bad one at startup. The parsed form is thrown away
      // and the raw text is stored in the hook.
      if (!parse_command(cmd, &parsed, &error)) fail(a + " \"" + cmd + "\": " + error);
      o.config.hooks.push_back(FeedHook{point, cmd});
    } else if (a == "--outage") {
      const std::string v = value();
      ServiceOutage out;
      if (!parse_outage(v, &out)) fail("--outage is SERVICE:AFTER_S:FOR_S, not " + v);
      o.config.outages.push_back(out);
    } else if (a == "--stamp") {
      // The default field is set only when no field was chosen yet, so --stamp-fid wins in either
      // order.
      if (o.config.stamp_fid == 0) o.config.stamp_fid = SIM_DEFAULT_STAMP_FID;
    } else if (a == "--stamp-fid") {
      o.config.stamp_fid = static_cast<int>(number(1, 65535));
    } else if (a == "--write-stamp") {
      o.config.write_stamp_fid = SIM_DEFAULT_WRITE_STAMP_FID;
    } else if (a == "--blast") {
      const std::string v = value();
      const size_t colon = v.find(':');
      long long n = 0;
      // The count before the colon must be 1..MAX_BLAST: "5000:200" gives 5000 updates at 200 per
      // second, and "5000" keeps the configured rate.
      if (!to_long(v.substr(0, colon).c_str(), 1, static_cast<long long>(FeedSimulator::MAX_BLAST),
                   &n))
        fail("--blast is COUNT[:RATE], not " + v);
      o.config.blast_messages = static_cast<size_t>(n);
      if (colon != std::string::npos) {
        const std::string r = v.substr(colon + 1);
        char* end = nullptr;
        const double rate = strtod(r.c_str(), &end);
        // r.empty() is tested on its own because strtod on "" leaves end at a '\0', which the
        // other tests would accept; so "5000:" is rejected.
        if (r.empty() || *end != '\0' || !(rate >= 0) || rate > 1e9)
          fail("bad rate in --blast " + v);
        o.config.blast_rate = rate;
      }
    } else if (a == "--blast-after") {
      o.config.blast_after_requests = static_cast<int>(number(0, 1 << 30));
    } else if (a == "--capture") {
      o.capture_file = value();
    } else if (a == "--capture-speed") {
      const char* v = value();
      char* end = nullptr;
      const double x = strtod(v, &end);
      if (end == v || *end != '\0' || !(x >= 0) || x > 1e6) fail(std::string("bad speed ") + v);
      o.config.capture_speed = x;
      // This flag is kept so that a speed given without --capture can be rejected after the loop.
      o.capture_speed_given = true;
    } else if (a == "--replay") {
      o.replay_file = value();
    } else if (a == "--replay-after") {
      o.config.replay_after_requests = static_cast<int>(number(0, 1 << 30));
    } else if (a == "--replay-hold") {
      o.config.replay_hold = true;
    } else if (a == "--record") {
      o.record_file = value();
    } else if (a == "--record-messages") {
      o.record_messages = number(1, 1ll << 40);
    } else if (a == "--tls-cert") {
      o.tls_cert = value();
    } else if (a == "--tls-key") {
      o.tls_key = value();
    } else if (a == "--verbose") {
      o.verbose = true;
    } else {
      fail("unknown option " + a);
    }
  }
  // A certificate needs its key and a key needs its certificate: only both or neither pass.
  if (o.tls_cert.empty() != o.tls_key.empty()) fail("--tls-cert and --tls-key go together");
  if (!users.empty()) o.config.users = users;
  // The remaining checks turn away combinations of modes that the usage text says exclude each
  // other.
  if (o.config.blast_messages > 0 && !o.replay_file.empty())
    fail("--blast and --replay exclude each other");
  if (!o.capture_file.empty() &&
      (o.config.blast_messages > 0 || !o.replay_file.empty() || !o.record_file.empty()))
    fail("--capture goes without --blast, --replay and --record");
  if (o.capture_speed_given && o.capture_file.empty()) fail("--capture-speed goes with --capture");
  if (!o.capture_file.empty() && (!o.services.empty() || !o.keys.empty()))
    fail("--capture serves the capture's services and keys: no --service or --keys");
  // With --service options, their list replaces the configured services, and a count of -1 takes
  // --instruments. Without any, front() assumes FeedConfig starts with at least one service, and
  // --instruments sets that service's size.
  if (!o.services.empty()) {
    o.config.services.clear();
    for (const auto& s : o.services) {
      ServiceConfig sc;
      sc.name = s.first;
      sc.instruments = s.second < 0 ? o.instruments : s.second;
      o.config.services.push_back(sc);
    }
  } else {
    o.config.services.front().instruments = o.instruments;
  }
  // Service names are compared exactly here, without case folding, unlike record keys.
  for (const auto& k : o.keys) {
    bool found = false;
    for (ServiceConfig& sc : o.config.services)
      if (sc.name == k.first) {
        sc.keys = k.second;
        found = true;
      }
    if (!found) fail("--keys names service " + k.first + ", which no --service gives");
  }
  // For a capture, this check is skipped, because the services are known only once load_capture
  // has read the file.
  for (const ServiceOutage& out : o.config.outages) {
    bool found = false;
    for (const ServiceConfig& sc : o.config.services) found = found || sc.name == out.service;
    if (!found && o.capture_file.empty())
      fail("--outage names service " + out.service + ", which no --service gives");
  }
  return o;
}

// Loads the capture of o.capture_file into o.config, its services in place
// of the synthetic ones; false after telling why.
bool load_capture(Options& o) {
  // Either reading or decoding the file can fail; both report through the same error string.
  std::string bytes, error;
  Capture capture;
  if (!read_recording(o.capture_file, &bytes, &error) ||
      !decode_capture(bytes.data(), bytes.size(), &capture, &error)) {
    std::cerr << "kvnfeed: capture " << o.capture_file << ": " << error << "\n";
    return false;
  }
  const size_t messages = capture.messages.size();
  std::vector<std::string> notes;
  o.config.capture = ServedCapture::make(std::move(capture), &error, &notes);
  // Notes are printed even when make fails, before its error is printed.
  for (const std::string& n : notes) std::cerr << "kvnfeed: capture: " << n << "\n";
  if (!o.config.capture) {
    std::cerr << "kvnfeed: capture " << o.capture_file << ": " << error << "\n";
    return false;
  }
  // The capture's services replace the synthetic ones, each with no instruments and no keys.
  o.config.services.clear();
  for (const std::string& s : o.config.capture->services())
    o.config.services.push_back(ServiceConfig{s, 0, {}});
  const std::vector<std::string>& served = o.config.capture->services();
  for (const ServiceOutage& out : o.config.outages)
    if (std::find(served.begin(), served.end(), out.service) == served.end()) {
      std::cerr << "kvnfeed: --outage names service " << out.service
                << ", which the capture does not serve\n";
      return false;
    }
  // This summary goes to stdout before the "listening" line; span_us is shown in milliseconds.
  std::cout << "kvnfeed capture " << o.capture_file << ": " << o.config.capture->records().size()
            << " records, " << messages << " messages over " << o.config.capture->span_us() / 1000
            << " ms, speed " << o.config.capture_speed << "\n";
  return true;
}

// Only the first service sets the instruments of the recording, with --seed and --level. The
// return value is the exit status, and no server is started.
int record(const Options& o) {
  RecordingSpec spec;
  spec.service = o.config.services.front().name;
  spec.instruments = o.config.services.front().instruments;
  spec.seed = o.config.seed;
  spec.messages = static_cast<size_t>(o.record_messages);
  spec.level = o.config.compression_level;
  const std::string bytes = make_recording(spec);
  std::string error;
  if (bytes.empty()) {
    std::cerr << "kvnfeed: cannot make the recording\n";
    return 1;
  }
  if (!write_recording(o.record_file, bytes, &error)) {
    std::cerr << "kvnfeed: " << error << "\n";
    return 1;
  }
  std::cout << "kvnfeed recorded " << spec.messages << " messages, " << bytes.size()
            << " bytes, in " << o.record_file << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  // --record ends the program here, before any capture or replay file is read.
  if (!o.record_file.empty()) return record(o);
  // The capture must be loaded before the simulator is built, because load_capture fills in
  // o.config.
  if (!o.capture_file.empty() && !load_capture(o)) return 1;
  if (!o.replay_file.empty()) {
    auto bytes = std::make_shared<std::string>();
    std::string error;
    if (!read_recording(o.replay_file, bytes.get(), &error)) {
      std::cerr << "kvnfeed: " << error << "\n";
      return 1;
    }
    // The file's bytes are handed to the simulator through a shared pointer.
    o.config.replay = bytes;
  }
  // The mutex keeps log lines from different threads from mixing on stderr. The lambda holds
  // err_mutex by reference, which works because err_mutex is declared before sim and sim is
  // stopped before main returns.
  std::mutex err_mutex;
  if (o.verbose)
    o.config.log = [&err_mutex](const std::string& line) {
      std::lock_guard<std::mutex> lk(err_mutex);
      std::cerr << "kvnfeed: " << line << std::endl;
    };

  // SIGINT and SIGTERM end the program through sigwait below; the loop
  // thread inherits the blocked mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // The signals are blocked only when stdin is not the control channel. This must happen before
  // sim.start(), so that no thread created later takes SIGINT or SIGTERM with its default action.
  // With --control-stdin the default actions stay in force.
  if (!o.control_stdin) pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  // With TLS the simulator's plain port is a free one that only the TLS
  // front, on the feed port, connects to.
  const bool tls = !o.tls_cert.empty();
  // The requested port is kept for the TLS front; port 0 lets the simulator pick a free port for
  // itself.
  const unsigned short feed_port = o.config.port;
  if (tls) o.config.port = 0;
  FeedSimulator sim(o.config);
  const int rc = sim.start();
  if (rc != 0) {
    std::cerr << "kvnfeed: cannot listen on 127.0.0.1:" << o.config.port << " (error " << rc
              << ")\n";
    return 1;
  }
  // The front is built in every case but started only with TLS. It forwards from feed_port to the
  // simulator's actual port and uses the same log.
  TlsFront front(TlsFrontConfig{feed_port, sim.port(), o.tls_cert, o.tls_key, 10000, o.config.log});
  if (tls) {
    const std::string why = front.start();
    if (!why.empty()) {
      std::cerr << "kvnfeed: TLS: " << why << "\n";
      return 1;
    }
  }
  // The address comes from the listener that faces clients, so with port 0 it shows the port that
  // was actually chosen.
  std::cout << "kvnfeed listening on " << (tls ? front.address() : sim.address()) << "\n";
  // parse sets control_port only to 0..65535, so a control line is printed only when a port was
  // asked for.
  if (o.config.control_port >= 0)
    std::cout << "kvnfeed control on 127.0.0.1:" << sim.control_port() << "\n";
  // The flush makes the startup lines reach a pipe at once rather than when the program exits.
  std::cout.flush();

  if (o.control_stdin) {
    std::string line;
    while (std::getline(std::cin, line)) {
      // A trailing CR is removed so that CRLF input works. Blank lines get no answer, and "quit"
      // or the end of stdin leaves the loop.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) continue;
      if (line == "quit") break;
      // Each command gets exactly one answer line, and endl flushes it at once.
      std::cout << sim.execute(line) << std::endl;
    }
  } else {
    int sig = 0;
    // Waits here until SIGINT or SIGTERM arrives; the signal's number is not used.
    sigwait(&stop_signals, &sig);
  }
  // The TLS front is stopped before the simulator it forwards to.
  front.stop();
  sim.stop();
  return 0;
}
