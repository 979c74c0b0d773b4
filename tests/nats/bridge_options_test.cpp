// kvnbridge's command line: what a run is given, and the lines refused.
#include <bridge_options.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace KVN::kvnbridge;

// A full command line mixing the "option value" and "--option=value" forms, with --nats, --records
// and --properties given more than once so their values add up in the order given.
TEST(BridgeOptions, ParsesARun) {
  BridgeOptions o;
  std::string error;
  // ASSERT rather than EXPECT because every check below reads o; the error text is streamed so a
  // refused line shows why.
  ASSERT_EQ(parse_bridge_options({"-H",
                                  "feed:6681",
                                  "-u",
                                  "demo",
                                  "--password=pw",
                                  "--nats",
                                  "nats://a:4222",
                                  "--nats",
                                  "nats://b:4222",
                                  "--nats-user",
                                  "br",
                                  "--nats-password",
                                  "np",
                                  "-r",
                                  "KVN1=IBM,BRK.A",
                                  "--records",
                                  "KVN2=X",
                                  "--subject-prefix",
                                  "site.kvn",
                                  "--bucket",
                                  "IMG",
                                  "--properties",
                                  "p1",
                                  "--properties",
                                  "p2",
                                  "--log-level",
                                  "debug",
                                  "--lease-ms",
                                  "900",
                                  "--grace-ms=0",
                                  "--heartbeat-ms",
                                  "250",
                                  "--store-ms",
                                  "0",
                                  "--nats-send",
                                  "asap",
                                  "--replicas",
                                  "3"},
                                 &o, &error),
            ParseResult::RUN)
      << error;
  // The host value is kept exactly as given, port included.
  EXPECT_EQ(o.feed.host, "feed:6681");
  // Both flags are set, so user and password count as given, not just non-empty.
  EXPECT_TRUE(o.feed.has_user && o.feed.has_password);
  EXPECT_EQ(o.feed.user, "demo");
  EXPECT_EQ(o.feed.password, "pw");
  EXPECT_EQ(o.nats.urls, (std::vector<std::string>{"nats://a:4222", "nats://b:4222"}));
  EXPECT_EQ(o.nats.user, "br");
  EXPECT_EQ(o.nats.password, "np");
  // "KVN1=IBM,BRK.A" yields one record per key and "KVN2=X" one more: 2 + 1 = 3, in command-line
  // order, so index 1 is KVN1/BRK.A and index 2 is KVN2/X.
  ASSERT_EQ(o.records.size(), 3u);
  EXPECT_EQ(o.records[1].service, "KVN1");
  EXPECT_EQ(o.records[1].key, "BRK.A");
  EXPECT_EQ(o.records[2].service, "KVN2");
  EXPECT_EQ(o.subject_prefix, "site.kvn");
  EXPECT_EQ(o.bucket, "IMG");
  EXPECT_EQ(o.feed.properties, (std::vector<std::string>{"p1", "p2"}));
  EXPECT_EQ(o.feed.log_level, "debug");
  EXPECT_EQ(o.lease_ms, 900);
  // Zero is accepted for --grace-ms and --store-ms, while --lease-ms 0 is refused in
  // RefusesBadLines.
  EXPECT_EQ(o.grace_ms, 0);
  EXPECT_EQ(o.heartbeat_ms, 250);
  EXPECT_EQ(o.store_ms, 0);
  // "--nats-send asap" turns on send_asap; RefusesBadLines shows another word such as "now" is an
  // error.
  EXPECT_TRUE(o.nats.send_asap);
  EXPECT_EQ(o.replicas, 3);

  // No static record: the bridge carries what consumers ask for.
  BridgeOptions d;
  // The same error string is reused; the first parse succeeded, so it holds no earlier message
  // that matters here. A connection string via -c replaces -H, -u and --password, and no --records
  // is needed.
  ASSERT_EQ(parse_bridge_options({"-c", "u:p@h1|h2", "--nats", "nats://n:1", "--nats-token", "t"},
                                 &d, &error),
            ParseResult::RUN)
      << error;
  EXPECT_EQ(d.feed.connection, "u:p@h1|h2");
  EXPECT_EQ(d.nats.token, "t");
  // With no options given, every field below shows its default.
  EXPECT_EQ(d.subject_prefix, "kvn");
  EXPECT_EQ(d.bucket, "KVN_IMAGES");
  EXPECT_TRUE(d.records.empty());
  EXPECT_EQ(d.lease_ms, 30000);
  EXPECT_EQ(d.grace_ms, 10000);
  EXPECT_EQ(d.heartbeat_ms, 1000);
  EXPECT_EQ(d.store_ms, 200);
  EXPECT_EQ(d.replicas, 1);
  EXPECT_FALSE(d.nats.send_asap) << "batched unless asked";
}

// Table-driven: each case adds TLS options after two --nats URLs, and the expected TLS fields are
// derived from the first URL only.
TEST(BridgeOptions, TlsToNats) {
  struct Case {
    std::vector<std::string> tls;
    std::string first_url;
    // on and verify are the expected tls and verify flags; host is the expected TLS host name,
    // empty when none is derived.
    bool on, verify;
    std::string ca, host;
  } cases[] = {
      {{}, "nats://n1:4222", false, true, "", ""},
      {{"--nats-tls"}, "nats://n1.example:4222", true, true, "", "n1.example"},
      {{"--nats-ca", "ca.pem"}, "nats://u:p@10.0.0.7", true, true, "ca.pem", "10.0.0.7"},
      {{"--nats-tls", "--nats-tls-host", "bus.example"},
       "tls://n1:4222",
       true,
       true,
       "",
       "bus.example"},
      {{"--nats-no-verify"}, "nats://n1:4222", true, false, "", ""},
      {{"--nats-tls"}, "nats://[::1]:4222", true, true, "", "::1"},
      {{"--nats-tls"}, "n2", true, true, "", "n2"},
  };
  // Worked cases from the table. With no option, TLS stays off. --nats-ca alone turns TLS on and
  // takes the host from the URL without its "u:p@" part. --nats-tls-host overrides the URL host.
  // --nats-no-verify turns TLS on with verify false and no host. IPv6 brackets are stripped. A
  // bare "n2" is taken as the host.
  for (const Case& c : cases) {
    std::vector<std::string> args = {"-H", "h", "--nats", c.first_url, "--nats", "nats://n9:1"};
    args.insert(args.end(), c.tls.begin(), c.tls.end());
    BridgeOptions o;
    std::string error;
    ASSERT_EQ(parse_bridge_options(args, &o, &error), ParseResult::RUN) << error;
    // Streaming the URL names the failing case, since every case shares the same checks.
    EXPECT_EQ(o.nats.tls, c.on) << c.first_url;
    EXPECT_EQ(o.nats.verify, c.verify) << c.first_url;
    EXPECT_EQ(o.nats.ca_file, c.ca) << c.first_url;
    EXPECT_EQ(o.nats.expected_host, c.host) << c.first_url;
  }
}

// The one-time-password options are accepted here because --device is present. RefusesBadLines
// shows they are refused without it.
TEST(BridgeOptions, TakesOneTimePasswordLogins) {
  BridgeOptions o;
  std::string error;
  ASSERT_EQ(parse_bridge_options(
                {"-H", "h", "-u", "x", "--device", "dev1", "--otp-key", "ab", "--counter", "7",
                 "--counter-dir", "/tmp", "--force-counter", "--nats", "n", "-r", "S=K"},
                &o, &error),
            ParseResult::RUN)
      << error;
  EXPECT_EQ(o.feed.device_id, "dev1");
  EXPECT_EQ(o.feed.otp_key, "ab");
  // The counter is kept as the text given ("7"), not as a number.
  EXPECT_EQ(o.feed.otp_counter, "7");
  EXPECT_EQ(o.feed.counter_dir, "/tmp");
  EXPECT_TRUE(o.feed.force_counter);
}

// --help returns HELP even though the line has no feed server, which alone would be an error.
TEST(BridgeOptions, HelpNamesEveryOption) {
  BridgeOptions o;
  std::string error;
  EXPECT_EQ(parse_bridge_options({"--nats", "x", "--help"}, &o, &error), ParseResult::HELP);
  const std::string help = bridge_usage();
  // Each option name must appear somewhere in the usage text.
  for (const char* opt :
       {"--connection",    "--host",          "--user",          "--password",
        "--device",        "--otp-key",       "--counter",       "--counter-dir",
        "--force-counter", "--properties",    "--tls-ca",        "--nats",
        "--nats-user",     "--nats-password", "--nats-token",    "--subject-prefix",
        "--bucket",        "--records",       "--log",           "--log-level",
        "--lease-ms",      "--grace-ms",      "--heartbeat-ms",  "--store-ms",
        "--nats-tls",      "--nats-ca",       "--nats-tls-host", "--nats-no-verify",
        "--nats-send",     "--replicas"})
    EXPECT_NE(help.find(opt), std::string::npos) << opt;
}

TEST(BridgeOptions, RefusesBadLines) {
  // A minimal valid tail (a NATS URL and one record); each case adds to it only what it tests.
  const std::vector<std::string> run = {"--nats", "nats://n:1", "-r", "S=K"};
  // Takes extra by value and puts the tail after it, so the options under test come first.
  const auto with = [&](std::vector<std::string> extra) {
    extra.insert(extra.end(), run.begin(), run.end());
    return extra;
  };
  // why is the exact error text expected. Key lengths must be 1 to 255 bytes, so 256 'k' is
  // refused. --replicas 3 is accepted in ParsesARun, but 0, 6 and 12 are refused. --store-ms
  // 86400001 is just above 86,400,000 ms (24 h). The "-u" case is built without with() so that -u
  // is the last argument and has no value.
  struct Case {
    std::vector<std::string> args;
    std::string why;
  } cases[] = {
      // The feed options are checked as kvnwatch checks them.
      {run, "no server: give --connection or --host"},
      {with({"-c", "h", "-H", "h"}), "--connection and --host exclude each other"},
      {with({"-c", "h", "-u", "x"}),
       "--user and --password go with --host (a connection string carries its own)"},
      {with({"-H", "h", "--otp-key", "ab"}),
       "--otp-key, --counter, --counter-dir and --force-counter go with --device"},
      {with({"-H", "h", "--log-level", "loud"}), "bad value for --log-level: 'loud'"},
      {with({"-H", "h", "--raw"}), "unknown option '--raw'"},
      {{"-H", "h", "-r", "S=K"}, "no NATS server: give --nats URL"},
      {with({"-H", "h", "--nats-token", "t", "--nats-user", "u"}),
       "--nats-token and --nats-user exclude each other"},
      {with({"-H", "h", "-r", "NOKEYS"}), "--records wants SERVICE=KEY[,KEY...]: 'NOKEYS'"},
      {with({"-H", "h", "-r", "=K"}), "--records wants SERVICE=KEY[,KEY...]: '=K'"},
      {with({"-H", "h", "-r", "S=A,,B"}), "--records: a key must have 1 to 255 bytes: 'S=A,,B'"},
      {with({"-H", "h", "-r", "S=" + std::string(256, 'k')}),
       "--records: a key must have 1 to 255 bytes: 'S=" + std::string(256, 'k') + "'"},
      {with({"-H", "h", "--bucket", ""}), "--bucket must not be empty"},
      {with({"-H", "h", "--bogus"}), "unknown option '--bogus'"},
      {with({"-H", "h", "stray"}), "unexpected argument 'stray'"},
      {with({"-H", "h", "--subject-prefix", "a..b"}), "bad value for --subject-prefix: 'a..b'"},
      {with({"-H", "h", "--subject-prefix", "kvn.*"}), "bad value for --subject-prefix: 'kvn.*'"},
      {{"-H", "h", "--nats", "n", "-r", "S=K", "-u"}, "option -u needs a value"},
      {with({"-H", "h", "--lease-ms", "0"}), "bad value for --lease-ms: '0'"},
      {with({"-H", "h", "--heartbeat-ms", "-5"}), "bad value for --heartbeat-ms: '-5'"},
      {with({"-H", "h", "--grace-ms", "10s"}), "bad value for --grace-ms: '10s'"},
      {with({"-H", "h", "--store-ms", "86400001"}), "bad value for --store-ms: '86400001'"},
      {with({"-H", "h", "--store-ms", ""}), "bad value for --store-ms: ''"},
      {with({"-H", "h", "--nats-send", "now"}), "bad value for --nats-send: 'now'"},
      {with({"-H", "h", "--nats-tls=yes"}), "option --nats-tls takes no value"},
      {with({"-H", "h", "--nats-ca", ""}), "--nats-ca must not be empty"},
      {with({"-H", "h", "--replicas", "0"}), "bad value for --replicas: '0'"},
      {with({"-H", "h", "--replicas", "6"}), "bad value for --replicas: '6'"},
      {with({"-H", "h", "--replicas", "12"}), "bad value for --replicas: '12'"},
  };
  // Each line is parsed into fresh options.
  for (const Case& c : cases) {
    BridgeOptions o;
    std::string error;
    EXPECT_EQ(parse_bridge_options(c.args, &o, &error), ParseResult::ERROR) << c.why;
    // The message is compared word for word, so rewording a refusal in the parser means changing
    // its case here too.
    EXPECT_EQ(error, c.why);
  }
}
