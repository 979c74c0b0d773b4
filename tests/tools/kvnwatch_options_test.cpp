// kvnwatch without a server: its command line (accepted forms, every
// rejected one with its reason, the help text naming only options the
// parser takes), key files, which keys may travel in bulk, and the output
// lines for each kind of message.
#include <watch_format.h>
#include <watch_options.h>

#include <tavo/detail/RT_FieldMap>
#include <tavo/detail/RT_Message>
#include <tavo/detail/RT_Record>
#include <tavo/rt_fields>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>

namespace {

using namespace KVN;
using namespace KVN::kvnwatch;

ParseResult parse(const std::vector<std::string>& args, WatchOptions* o, std::string* err) {
  return parse_watch_options(args, o, err);
}

// Parses a series of good command lines into one reused WatchOptions. The later checks that flags
// are false only pass if each parse starts again from the defaults, so parse_watch_options must
// reset every field and not merely add to the last result.
TEST(KvnwatchOptions, AcceptedForms) {
  WatchOptions o;
  std::string err;
  // After -c the connection text is kept exactly as written, including its "|h2" part, and the
  // arguments without an option become keys in the order given.
  ASSERT_EQ(parse({"-c", "demo:demo@127.0.0.1:7001|h2", "SIM0001", "SIM0002"}, &o, &err),
            ParseResult::RUN)
      << err;
  EXPECT_EQ(o.connection, "demo:demo@127.0.0.1:7001|h2");
  EXPECT_EQ(o.keys, (std::vector<std::string>{"SIM0001", "SIM0002"}));
  // The value of --book becomes the only key, so no positional key is needed, and --book-rows is
  // read as an integer.
  ASSERT_EQ(parse({"-H", "h", "--book", "VOD-XLON:L2", "--book-rows", "4"}, &o, &err),
            ParseResult::RUN)
      << err;
  EXPECT_EQ(o.book, "VOD-XLON:L2");
  EXPECT_EQ(o.keys, std::vector<std::string>{"VOD-XLON:L2"});
  EXPECT_EQ(o.book_rows, 4);
  // None of these options appear here, so these are the defaults: watch rather than snapshot, bulk
  // left to the program, and an asynchronous connect.
  EXPECT_FALSE(o.snapshot);
  EXPECT_EQ(o.bulk, WatchOptions::BULK_AUTO);
  EXPECT_FALSE(o.sync_connect);

  // One command line that mixes short options, long options and the --name=value form, including
  // --properties given twice.
  ASSERT_EQ(parse({"--host",
                   "h:1",
                   "-u",
                   "u",
                   "-p",
                   "",
                   "--snapshot",
                   "-s",
                   "KVN2",
                   "--raw",
                   "--fields",
                   "BID_1, 22",
                   "--stats",
                   "2.5",
                   "--duration=1.5",
                   "-n",
                   "10",
                   "-t",
                   "-q",
                   "--images-only",
                   "--no-bulk",
                   "--sync",
                   "--log",
                   "/tmp/x.log",
                   "--log-level",
                   "error",
                   "-f",
                   "keys.txt",
                   "--properties",
                   "a.cfg",
                   "--properties=http://h/p.cfg",
                   "IBM"},
                  &o, &err),
            ParseResult::RUN)
      << err;
  EXPECT_EQ(o.host, "h:1");
  EXPECT_TRUE(o.has_user);
  EXPECT_TRUE(o.has_password) << "an empty password is still given";
  EXPECT_EQ(o.password, "");
  EXPECT_TRUE(o.snapshot);
  EXPECT_EQ(o.service, "KVN2");
  EXPECT_TRUE(o.raw);
  // The --fields list is split on commas and the spaces around each item are trimmed, so "BID_1,
  // 22" gives {"BID_1", "22"}. Names and numbers stay as text here until resolve_fields turns them
  // into FIDs.
  EXPECT_EQ(o.fields, (std::vector<std::string>{"BID_1", "22"}));
  EXPECT_DOUBLE_EQ(o.stats_interval_s, 2.5);
  EXPECT_DOUBLE_EQ(o.duration_s, 1.5);
  EXPECT_EQ(o.max_messages, 10u);
  EXPECT_TRUE(o.timestamps && o.quiet && o.images_only && o.sync_connect);
  // --no-bulk gives BULK_OFF, not just the absence of BULK_AUTO.
  EXPECT_EQ(o.bulk, WatchOptions::BULK_OFF);
  EXPECT_EQ(o.log_file, "/tmp/x.log");
  EXPECT_EQ(o.log_level, "error");
  // -f only records the file name. Keys are read from it later, by load_key_files.
  EXPECT_EQ(o.key_files, std::vector<std::string>{"keys.txt"});
  EXPECT_EQ(o.properties, (std::vector<std::string>{"a.cfg", "http://h/p.cfg"}));
  EXPECT_EQ(o.keys, std::vector<std::string>{"IBM"});

  // Keys that look like options follow "--"; a key file alone is enough.
  ASSERT_EQ(parse({"-H", "h", "--", "-ODD", "--help"}, &o, &err), ParseResult::RUN) << err;
  // After "--" even "--help" is taken as a key and does not ask for help.
  EXPECT_EQ(o.keys, (std::vector<std::string>{"-ODD", "--help"}));
  // A key file stands in for keys, so the "no keys" check is not made while a file is still to be
  // read, and the keys list stays empty.
  ASSERT_EQ(parse({"-H", "h", "-f", "-"}, &o, &err), ParseResult::RUN) << err;
  EXPECT_TRUE(o.keys.empty());

  // A device with its key and counter file.
  ASSERT_EQ(parse({"-H", "h", "-u", "u-7", "--device", "D1", "--otp-key", "AB", "--counter", "41",
                   "--counter-dir", "/var/otp", "--force-counter", "K"},
                  &o, &err),
            ParseResult::RUN)
      << err;
  EXPECT_EQ(o.device_id, "D1");
  EXPECT_EQ(o.otp_key, "AB");
  EXPECT_EQ(o.otp_counter, "41");
  EXPECT_EQ(o.counter_dir, "/var/otp");
  EXPECT_TRUE(o.has_otp_key && o.has_otp_counter && o.force_counter);
  // A device with neither a key nor a counter is still accepted.
  ASSERT_EQ(parse({"-H", "h", "-u", "u", "--device", "D1", "K"}, &o, &err), ParseResult::RUN)
      << err;
  // These flags were set by the parse before, so this line fails if parsing carries state over
  // from the previous result.
  EXPECT_FALSE(o.has_otp_key || o.has_otp_counter || o.force_counter);

  // --help still wins when it comes after a key.
  EXPECT_EQ(parse({"-H", "h", "A", "--help"}, &o, &err), ParseResult::HELP);
  // Even with no server and no key, -h gives HELP, so the help request is found before the
  // required options are checked.
  EXPECT_EQ(parse({"-h"}, &o, &err), ParseResult::HELP) << "help needs nothing else";
}

// Each case must give ERROR, and the error text must contain the reason. Matching only part of the
// text lets the rest of the message change.
TEST(KvnwatchOptions, RejectedWithReason) {
  // One character over the 255-character limit for a key.
  const std::string long_key(256, 'K');
  struct Case {
    std::vector<std::string> args;
    const char* reason;  // a part of the error text
  } cases[] = {
      {{"A"}, "no server"},
      {{"-c", "h", "-H", "h", "A"}, "exclude each other"},
      {{"-c", "h", "-u", "x", "A"}, "go with --host"},
      {{"-H", "h"}, "no keys"},
      {{"-H", "h", "--bogus", "A"}, "unknown option --bogus"},
      {{"-H", "h", "A", "--duration"}, "needs a value"},
      {{"-H", "h", "A", "--duration", "0"}, "bad value for --duration"},
      {{"-H", "h", "A", "--duration", "2s"}, "bad value for --duration"},
      {{"-H", "h", "A", "--stats", "-1"}, "bad value for --stats"},
      {{"-H", "h", "A", "--stats", "nan"}, "bad value for --stats"},
      {{"-H", "h", "A", "-n", "0"}, "bad value for -n"},
      {{"-H", "h", "A", "--count", "1.5"}, "bad value for --count"},
      {{"-H", "h", "A", "--count", "-3"}, "bad value for --count"},
      {{"-H", "h", "A", "--watch", "--snapshot"}, "exclude each other"},
      {{"-H", "h", "A", "--bulk", "--no-bulk"}, "exclude each other"},
      {{"-H", "h", "A", "--raw=1"}, "takes no value"},
      {{"-H", "h", "A", "--fields", "BID_1,,ASK_1"}, "bad value for --fields"},
      {{"-H", "h", "A", "--log-level", "loud"}, "bad value for --log-level"},
      {{"-H", "h", "A", "-s", ""}, "bad value for -s"},
      {{"-H", "h", "A", "--properties", ""}, "bad value for --properties"},
      {{"-H", "h", "A", "--tls-ca", ""}, "bad value for --tls-ca"},
      {{"-H", "h", "-u", "u", "--device", "", "A"}, "bad value for --device"},
      {{"-H", "h", "-u", "u", "--device", "D", "--counter", "x", "A"}, "bad value for --counter"},
      {{"-H", "h", "-u", "u", "--device", "D", "--counter", "-1", "A"}, "bad value for --counter"},
      {{"-H", "h", "-u", "u", "--otp-key", "K", "A"}, "go with --device"},
      {{"-H", "h", "--force-counter", "A"}, "go with --device"},
      {{"-H", "h", "--device", "D", "A"}, "--device goes with --host and --user"},
      {{"-c", "u@h", "--device", "D", "A"}, "--device goes with --host and --user"},
      {{"-H", "h", "-u", "u", "-p", "p", "--device", "D", "A"}, "without --password"},
      {{"-H", "h", "-u", "u", "--device", "D", "--force-counter", "--counter", "1", "A"},
       "--force-counter needs --otp-key and --counter"},
      {{"-H", "h", long_key}, "longer than 255"},
      {{"-H", "h", "A\tB"}, "control character"},
      {{"-H", "h", ""}, "empty key"},
      {{"-H", "h", "A", "--book", "B:L2"}, "--book watches its one key"},
      {{"-H", "h", "--book", "B:L2", "--snapshot"}, "--book watches its one key"},
      {{"-H", "h", "--book", ""}, "bad value for --book"},
      {{"-H", "h", "--book", "VOD-XLON"}, "needs a Level 2 key"},
      {{"-H", "h", "--book", "B:L2", "--book-rows", "0"}, "bad value for --book-rows"},
  };
  // Each case gets a fresh WatchOptions and a fresh error string, so nothing is left over from the
  // case before it.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    WatchOptions o;
    std::string err;
    EXPECT_EQ(parse(c.args, &o, &err), ParseResult::ERROR);
    EXPECT_NE(err.find(c.reason), std::string::npos) << err;
  }
}

// Every option the help text names is one the parser takes, and the parser
// takes no long option the help does not explain.
TEST(KvnwatchOptions, HelpNamesEveryOption) {
  // Collects every option the usage text names, then checks that set against the exact list and
  // that each option parses.
  const std::string usage = watch_usage();
  // An option counts only at the start of a line or after a space or comma, so hyphens inside
  // words are not taken. Group 2 is either a long option of lowercase letters and hyphens or a
  // dash and one letter.
  const std::regex opt("(^|[ ,])(--[a-z][a-z-]*|-[a-zA-Z])\\b");
  std::set<std::string> named;
  for (auto it = std::sregex_iterator(usage.begin(), usage.end(), opt);
       it != std::sregex_iterator(); ++it)
    named.insert((*it)[2]);
  // These options take the next argument as their value, so the loop must give them one.
  const std::set<std::string> with_value = {
      "-c",       "--connection", "-H",          "--host",        "-u",          "--user",
      "-p",       "--password",   "-s",          "--service",     "-f",          "--keys-file",
      "-d",       "--dictionary", "--fields",    "--stats",       "--duration",  "-n",
      "--count",  "--log",        "--log-level", "--book",        "--book-rows", "--properties",
      "--device", "--otp-key",    "--counter",   "--counter-dir", "--tls-ca",    "--export",
      "--from",   "--to",         "--speed"};
  // Comparing whole sets fails both when the help names an option that is not on this list and
  // when it leaves one out.
  const std::set<std::string> expected = {"-c",
                                          "--connection",
                                          "-H",
                                          "--host",
                                          "-u",
                                          "--user",
                                          "-p",
                                          "--password",
                                          "--sync",
                                          "--properties",
                                          "--tls-ca",
                                          "--device",
                                          "--otp-key",
                                          "--counter",
                                          "--counter-dir",
                                          "--force-counter",
                                          "-s",
                                          "--service",
                                          "-f",
                                          "--keys-file",
                                          "--watch",
                                          "--snapshot",
                                          "--bulk",
                                          "--no-bulk",
                                          "--raw",
                                          "-d",
                                          "--dictionary",
                                          "--fields",
                                          "--images-only",
                                          "-q",
                                          "--quiet",
                                          "-t",
                                          "--timestamps",
                                          "--stats",
                                          "--export",
                                          "--duration",
                                          "-n",
                                          "--count",
                                          "--log",
                                          "--log-level",
                                          "--book",
                                          "--book-rows",
                                          "--from",
                                          "--to",
                                          "--speed",
                                          "-h",
                                          "--help"};
  EXPECT_EQ(named, expected);
  for (const std::string& o : named) {
    if (o == "-h" || o == "--help") continue;
    SCOPED_TRACE(o);
    // The smallest line that is accepted: a host, one key, then the option under test.
    std::vector<std::string> args = {"-H", "h", "KEY", o};
    if (with_value.count(o))
      args.push_back(o == "--log-level" ? "info" : o == "--book" ? "K:L2" : "1");
    // -c excludes -H, so "-H h" is dropped and -c takes its place with "1" as the connection.
    if (o == "-c" || o == "--connection") args.erase(args.begin(), args.begin() + 2);
    // --book may not have other keys. For example, {"-H","h","KEY","--book","K:L2"} becomes
    // {"-H","h","--book","K:L2"}.
    if (o == "--book") args.erase(args.begin() + 2);  // its value is the one key
    if (o == "-u" || o == "--user" || o == "-p" || o == "--password") args[1] = "h";
    // The one-time-password options go with a device, a host and a user.
    if (o == "--device" || o == "--otp-key" || o == "--counter" || o == "--counter-dir" ||
        o == "--force-counter")
      args.insert(args.begin(), {"-u", "u", "--device", "D", "--otp-key", "K", "--counter", "1"});
    // --to and --speed are refused without --from.
    if (o == "--to" || o == "--speed") args.insert(args.begin(), {"--from", "0"});
    WatchOptions w;
    std::string err;
    EXPECT_EQ(parse(args, &w, &err), ParseResult::RUN) << err;
  }
}

// --from, --to and --speed make the history options of every request.
TEST(KvnwatchOptions, History) {
  WatchOptions o;
  std::string err;
  ASSERT_EQ(parse({"-c", "nats://h", "--from", "2026-12-14T10:31:00Z", "--to", "1797244320",
                   "--speed", "0", "A", "B"},
                  &o, &err),
            ParseResult::RUN)
      << err;
  // The history text lists from, to and speed in that order, with each value exactly as given. The
  // value is not converted.
  EXPECT_EQ(o.history, "from=2026-12-14T10:31:00Z to=1797244320 speed=0");
  // History turns bulk off even though both keys could travel in one request.
  EXPECT_EQ(o.bulk, WatchOptions::BULK_OFF) << "a request per key";
  ASSERT_EQ(parse({"-c", "nats://h", "--from", "1797237060", "--book", "VOD-XLON:L2"}, &o, &err),
            ParseResult::RUN)
      << err;
  // With no --to, "live=1" takes its place.
  EXPECT_EQ(o.history, "from=1797237060 live=1") << "live without --to";
  // The cases: --to or --speed without --from, a --from that is not a time, a --to smaller than
  // the --from, a speed that is not a number, and history combined with --snapshot or with --bulk.
  const std::vector<std::vector<std::string>> bad = {
      {"--to", "1797237060", "A"},
      {"--speed", "2", "A"},
      {"--from", "yesterday", "A"},
      {"--from", "1797237060", "--to", "1797237000", "A"},
      {"--from", "1797237060", "--speed", "fast", "A"},
      {"--from", "1797237060", "--snapshot", "A"},
      {"--from", "1797237060", "--bulk", "A", "B"},
  };
  // Taken by value, so putting the connection in front does not change the table. args[3] is then
  // the value of the first option, which is printed on failure.
  for (std::vector<std::string> args : bad) {
    args.insert(args.begin(), {"-c", "nats://h"});
    WatchOptions w;
    EXPECT_EQ(parse(args, &w, &err), ParseResult::ERROR) << args[3];
    // Only the ERROR result and a non-empty message are required. The wording is not checked.
    EXPECT_FALSE(err.empty());
  }
}

TEST(KvnwatchOptions, KeyFiles) {
  // A line whose first non-blank character is '#' is a comment, even after a tab. Blank lines are
  // skipped, and spaces and the trailing '\r' are trimmed from keys.
  std::istringstream good("# instruments\nSIM0001\n\n  SIM0002  \r\n\t#not a key\nIBM\n");
  std::vector<std::string> keys;
  std::string err;
  ASSERT_TRUE(read_keys(good, &keys, &err)) << err;
  EXPECT_EQ(keys, (std::vector<std::string>{"SIM0001", "SIM0002", "IBM"}));

  // The control byte is on the third line, and the error counts lines from 1.
  std::istringstream bad("A\nB\nC\x01D\n");
  keys.clear();
  EXPECT_FALSE(read_keys(bad, &keys, &err));
  EXPECT_NE(err.find("line 3"), std::string::npos) << err;

  // A 300-character line is over the 255 limit for a key.
  std::istringstream huge(std::string(300, 'X') + "\n");
  EXPECT_FALSE(read_keys(huge, &keys, &err));
  EXPECT_NE(err.find("line 1"), std::string::npos) << err;

  WatchOptions o;
  // A file that cannot be opened fails, and the error names its path.
  o.key_files = {"/nonexistent/keys.txt"};
  EXPECT_FALSE(load_key_files(&o, &err));
  EXPECT_NE(err.find("/nonexistent/keys.txt"), std::string::npos);

  const std::string path = ::testing::TempDir() + "kvnwatch_keys.txt";
  {
    std::ofstream f(path);
    f << "# nothing but comments\n\n";
  }
  o.key_files = {path};
  // A file that opens but holds only comments and blank lines is an error, not an empty success.
  EXPECT_FALSE(load_key_files(&o, &err));
  EXPECT_NE(err.find("no keys"), std::string::npos) << err;
  {
    std::ofstream f(path);
    f << "K1\nK2\n";
  }
  // Keys from files are added after the keys already given, so {"K0"} becomes {"K0","K1","K2"}.
  o.keys = {"K0"};
  ASSERT_TRUE(load_key_files(&o, &err)) << err;
  EXPECT_EQ(o.keys, (std::vector<std::string>{"K0", "K1", "K2"}));
  std::remove(path.c_str());
}

// Plain and dotted keys may go in bulk, as may a single colon. A comma, a '#', an ":L2" or ":l2"
// suffix, or a "::" service prefix keeps a key out of bulk.
TEST(KvnwatchOptions, BulkCapableKeys) {
  struct Case {
    const char* key;
    bool bulk;
  } cases[] = {{"SIM0001", true}, {"BRK.B", true}, {"A,B", false},       {"OPT#1", false},
               {"X:l2", false},   {"X:L2", false}, {"KVN2::IBM", false}, {"a:b", true}};
  for (const Case& c : cases) EXPECT_EQ(bulk_capable(c.key), c.bulk) << c.key;
}

// Each row sets message flags and checks the DataKind. A complete response with fields is IMAGE
// and an incomplete one is PART. A closed response with fields is SNAPSHOT, while a close without
// fields is CLOSED. Stale without fields is STALE, but stale with fields stays UPDATE.
TEST(KvnwatchFormat, Classify) {
  struct Case {
    bool response, complete, closed, stale, error, fields;
    DataKind kind;
  } cases[] = {
      {true, true, false, false, false, true, DataKind::IMAGE},
      {true, false, false, false, false, true, DataKind::PART},
      {false, false, false, false, false, true, DataKind::UPDATE},
      {false, false, false, true, false, true, DataKind::UPDATE},  // a stale update
      {true, true, true, false, false, true, DataKind::SNAPSHOT},
      {true, true, true, false, true, false, DataKind::CLOSED},
      {false, false, true, false, false, false, DataKind::CLOSED},
      {false, false, false, true, false, false, DataKind::STALE},
  };
  for (const Case& c : cases) {
    RT_Message m;
    m.set_key("K");
    // The setters return the message, so they can be chained.
    m.set_response_flag(c.response).set_complete(c.complete).set_close(c.closed);
    if (c.stale) m.set_stale(true, "why");
    if (c.error) m.set_error(RT_E_NOT_FOUND, "gone");
    if (c.fields) m.append(FIDS::BID_1, "1.25");
    // Streaming the message prints it when the kind does not match.
    EXPECT_EQ(classify(m), c.kind) << m;
  }
}

// A value stays bare unless it is empty or has a space, '=', a quote, a backslash, a control byte
// or a byte above 127. Then it is put in quotes, quotes and backslashes get a backslash, and other
// bytes become \xHH in uppercase hex.
TEST(KvnwatchFormat, QuoteValue) {
  EXPECT_EQ(quote_value("101.25"), "101.25");
  EXPECT_EQ(quote_value(""), "\"\"");
  EXPECT_EQ(quote_value("a b"), "\"a b\"");
  EXPECT_EQ(quote_value("x=y"), "\"x=y\"");
  EXPECT_EQ(quote_value("say \"hi\""), "\"say \\\"hi\\\"\"");
  EXPECT_EQ(quote_value("back\\slash"), "\"back\\\\slash\"");
  // The length 4 keeps the NUL byte, which the string literal alone would end on. The NUL prints
  // as \x00 and the newline as \x0A.
  EXPECT_EQ(quote_value(std::string("a\0b\n", 4)), "\"a\\x00b\\x0A\"");
  // Each byte of a multi-byte character is escaped on its own. The bytes are not kept as text.
  EXPECT_EQ(quote_value(std::string("\xC3\xA9")), "\"\\xC3\\xA9\"");
}

class KvnwatchLines : public ::testing::Test {
 protected:
  void SetUp() override {
    // The dictionary is loaded from the source tree before each test. A failed ASSERT here stops
    // the test before it uses a null dict.
    dict.reset(RT_FieldMap::create(KVN_SOURCE_DIR "/data/fields.xml", false));
    ASSERT_TRUE(dict != nullptr);
  }
  // The fixture owns the dictionary. The formatters only get the raw pointer and must not outlive
  // it.
  std::unique_ptr<RT_FieldMap> dict;
};

TEST_F(KvnwatchLines, DataAndControlLines) {
  RT_Message img;
  img.set_key("SIM0001");
  img.set_response_flag(true).set_complete(true);
  img.append(FIDS::BID_1, "101.25");
  img.append(FIDS::EXCHANGE, "NEW YORK");
  // The second argument picks FID numbers instead of names, the third adds timestamps, and a
  // fourth, optional list limits which FIDs print.
  const LineFormatter named(dict.get(), false, false);
  EXPECT_EQ(named.data_line("KVN1", img, nullptr),
            "IMAGE KVN1 SIM0001 BID_1=101.25 EXCHANGE=\"NEW YORK\"");
  const LineFormatter raw(dict.get(), true, false);
  // In raw mode each field prints as its FID number, which is 100 and 5 here.
  EXPECT_EQ(raw.data_line("KVN1", img, nullptr), "IMAGE KVN1 SIM0001 100=101.25 5=\"NEW YORK\"");
  const LineFormatter only(dict.get(), false, false, {FIDS::EXCHANGE});
  // An empty service name prints as "-", so the columns stay in place.
  EXPECT_EQ(only.data_line("", img, nullptr), "IMAGE - SIM0001 EXCHANGE=\"NEW YORK\"");

  // An image lists the whole record; an update only its own fields.
  RT_Record rec(img);
  // A complete response is an image. It is applied to rec first, and because the record is passed
  // in, the line lists every field rec holds: BID_1 from the first image and ASK_1 from this one.
  RT_Message part;
  part.set_key("SIM0001");
  part.set_response_flag(true).set_complete(true);
  part.append(FIDS::ASK_1, "101.30");
  ASSERT_EQ(rec.apply(part, true), RT_NO_ERROR);
  const std::string whole = named.data_line("KVN1", part, &rec);
  EXPECT_NE(whole.find("BID_1=101.25"), std::string::npos) << whole;
  EXPECT_NE(whole.find("ASK_1=101.30"), std::string::npos) << whole;
  // This update is not applied to rec, and its line shows only the one field it carries.
  RT_Message upd;
  upd.set_key("SIM0001");
  upd.append(FIDS::ASK_1, "101.31");
  EXPECT_EQ(named.data_line("KVN1", upd, &rec), "UPDATE KVN1 SIM0001 ASK_1=101.31");
  // A FID the dictionary does not know prints as its number.
  upd.append(64999, "x");
  EXPECT_EQ(named.data_line("KVN1", upd, &rec), "UPDATE KVN1 SIM0001 ASK_1=101.31 64999=x");

  // A stale message without fields prints its reason in quotes.
  RT_Message stale;
  stale.set_key("SIM0001");
  stale.set_stale(true, "Service Closed Connection");
  EXPECT_EQ(named.data_line("KVN1", stale, nullptr),
            "STALE KVN1 SIM0001 reason=\"Service Closed Connection\"");
  RT_Message closed;
  closed.set_key("NOPE");
  closed.set_response_flag(true);
  closed.set_error(RT_E_NOT_FOUND, "Unknown key");
  // An error on a response prints as CLOSED with the numeric code and then the quoted text.
  EXPECT_EQ(named.data_line("KVN1", closed, nullptr), "CLOSED KVN1 NOPE error=-53 \"Unknown key\"");

  // The same field given twice is joined with commas in the control line. "connected" comes from
  // the bool argument, not from the message.
  RT_Message conn;
  conn.set_key("CONNECTED");
  conn.append(FIDS::SERVICE_NAME, "KVN1");
  conn.append(FIDS::SERVICE_NAME, "KVN2");
  conn.append(FIDS::DEFAULT_SERVICE, "KVN1");
  EXPECT_EQ(named.control_line(true, conn),
            "CTRL CONNECTED connected=1 services=KVN1,KVN2 default=KVN1");
  RT_Message disc;
  disc.set_key("DISCONNECTED");
  disc.set_error(RT_E_NO_CONN, "Error during read");
  // A message with an error prints the error's code and its quoted text.
  EXPECT_EQ(named.control_line(false, disc),
            "CTRL DISCONNECTED connected=0 error=-61 \"Error during read\"");

  const LineFormatter stamped(dict.get(), false, true);
  // The pattern checks only the shape of the HH:MM:SS.mmm prefix, since the time itself changes
  // each run.
  EXPECT_TRUE(std::regex_match(stamped.control_line(false, disc),
                               std::regex("[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\\.[0-9]{3} CTRL .*")));
}

// Names are looked up in the dictionary and numbers are taken as they are, keeping the order of
// the list.
TEST_F(KvnwatchLines, ResolveFields) {
  std::vector<int> fids;
  std::string err;
  ASSERT_TRUE(resolve_fields({"BID_1", "22", "SEQUENCE"}, dict.get(), &fids, &err)) << err;
  EXPECT_EQ(fids, (std::vector<int>{FIDS::BID_1, 22, FIDS::SEQUENCE}));
  // An unknown name, 0, 65536 and a number with letters after it are all refused, each with a
  // message. The same fids and err are reused across these calls.
  for (const char* bad : {"NO_SUCH_FIELD", "0", "65536", "12x"}) {
    EXPECT_FALSE(resolve_fields({bad}, dict.get(), &fids, &err)) << bad;
    EXPECT_FALSE(err.empty());
  }
  // Even a name the dictionary knows fails when there is no dictionary.
  EXPECT_FALSE(resolve_fields({"BID_1"}, nullptr, &fids, &err)) << "names need a dictionary";
}

}  // namespace
