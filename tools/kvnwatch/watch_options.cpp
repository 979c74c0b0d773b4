// kvnwatch: parsing and checking of the command line.
#include "watch_options.h"

#include <history_options.h>
#include <Level2Filter>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>

namespace KVN {
namespace kvnwatch {

namespace {

// check_key uses this limit, and its error text spells out 255, so the two must change together.
const size_t MAX_KEY_BYTES = 255;

// watch_usage returns this text. The options and rules it describes are the ones
// parse_watch_options accepts and checks, so a change to either needs the other.
const char* const kUsage =
    "Usage: kvnwatch [OPTION]... KEY...\n"
    "       kvnwatch [OPTION]... --keys-file FILE\n"
    "Subscribes to records of a real-time feed server and prints every image, update and\n"
    "connection event as one readable line, with field names from the field dictionary.\n"
    "\n"
    "Server:\n"
    "  -c, --connection STRING  servers as a connection string, in failover order:\n"
    "                           [USER[-SERIAL][:PASSWORD]@]HOST[:PORT]|HOST2[:PORT]...\n"
    "                           (the port defaults to 6681); \"tls://\" in front of an\n"
    "                           entry (or of --host) connects to that server over TLS,\n"
    "                           its certificate and host name verified\n"
    "  -H, --host HOST[:PORT]   one server (instead of --connection)\n"
    "  -u, --user USER          user for --host (default: the RT_USER property)\n"
    "  -p, --password PASSWORD  password for --host (default: the RT_PASSWD property)\n"
    "      --device ID          log in to --host with one-time passwords of device ID\n"
    "                           (instead of --password); its counter file is ID.data\n"
    "      --otp-key HEX        the device's key (64 bytes in hexadecimal) and\n"
    "      --counter N          its next counter value: used when there is no counter\n"
    "                           file yet\n"
    "      --counter-dir DIR    directory of the counter file (default: the current one)\n"
    "      --force-counter      overwrite the counter file with --otp-key and --counter\n"
    "      --properties URI     load global properties (RT_CONNECTION, RT_HTTPS_CA_FILE,\n"
    "                           RT_AUTH_HOSTS...) from a file or an http URL before\n"
    "                           connecting (repeatable; later sources add to earlier ones)\n"
    "      --tls-ca FILE        trust the CA certificates in FILE (PEM) for tls://\n"
    "                           servers instead of the system's (RT_TLS_CA_FILE)\n"
    "      --sync               connect synchronously: wait for the first login and stop\n"
    "                           with an error when it fails (default: connect in the\n"
    "                           background, report DISCONNECTED and keep retrying)\n"
    "\n"
    "Records:\n"
    "  -s, --service NAME       service of the keys (default: the server's default\n"
    "                           service)\n"
    "  -f, --keys-file FILE     read keys from FILE, one per line; blank lines and lines\n"
    "                           starting with '#' are skipped; '-' reads standard input\n"
    "                           (repeatable; adds to the keys given as arguments)\n"
    "      --watch              subscribe and print updates until stopped (default)\n"
    "      --snapshot           ask for one image per key and stop when all are answered\n"
    "      --bulk               send the keys in bulk requests (default with two keys or\n"
    "                           more; keys holding ',', '#', ':l2' or '::' always go\n"
    "                           singly)\n"
    "      --no-bulk            one request per key\n"
    "      --book KEY           book mode: watch the Level 2 key KEY (e.g. VOD-XLON:L2)\n"
    "                           with the Level 2 feature (market rules from\n"
    "                           Level2Markets.xml in the current directory) and show its\n"
    "                           order book, kept from the stamped indexes alone: redrawn\n"
    "                           in place on a terminal, else one BOOK line per change\n"
    "      --book-rows N        levels of each side shown in book mode (default 10)\n"
    "      --from TIME          history (nats:// servers only): each record as it was at\n"
    "                           TIME (UTC, 2026-12-14T10:31:00Z, or seconds since 1970),\n"
    "                           then its updates since; without --to it carries on live\n"
    "      --to TIME            end the history at TIME (kvnwatch stops when every\n"
    "                           record has ended)\n"
    "      --speed X            1: as fast as recorded (default); 2: twice as fast...;\n"
    "                           0: as fast as they come\n"
    "\n"
    "Output (standard output, one line per event):\n"
    "      --raw                print field identifiers (FIDs) instead of names\n"
    "  -d, --dictionary FILE    field dictionary (default: the shipped fields.xml)\n"
    "      --fields LIST        print only these fields: names or FIDs, comma separated\n"
    "      --images-only        do not print updates (they are still counted)\n"
    "  -q, --quiet              print only connection events, statistics and the end line\n"
    "  -t, --timestamps         start each line with the local time HH:MM:SS.mmm\n"
    "      --stats SECONDS      print the statistics every SECONDS seconds\n"
    "      --export FILE        also write every message received (images, updates, stale\n"
    "                           notices, closes, Level 2 order messages), with its recorded\n"
    "                           time, to the capture FILE, finished when kvnwatch ends;\n"
    "                           kvnfeed replays it to any client (not with --book, whose\n"
    "                           messages are the Level 2 feature's)\n"
    "\n"
    "Ending:\n"
    "      --duration SECONDS   stop after SECONDS seconds (fractions allowed)\n"
    "  -n, --count N            stop after N data messages (images, updates, closes)\n"
    "  Otherwise kvnwatch runs until SIGINT (Ctrl-C) or SIGTERM, or, with --snapshot,\n"
    "  until every key was answered. It then cancels everything, disconnects and prints\n"
    "  an END line.\n"
    "\n"
    "Library log:\n"
    "      --log FILE           write the library's log to FILE (default: standard error)\n"
    "      --log-level LEVEL    all, debug, info, warn (default), error, panic or none\n"
    "\n"
    "  -h, --help               this text\n"
    "\n"
    "Lines:\n"
    "  IMAGE SERVICE KEY FIELD=VALUE...    the whole record, first and after a recovery\n"
    "  PART SERVICE KEY FIELD=VALUE...     one part of an image sent in several parts\n"
    "  UPDATE SERVICE KEY FIELD=VALUE...   the fields that changed\n"
    "  SNAPSHOT SERVICE KEY FIELD=VALUE... the answer to --snapshot\n"
    "  STALE SERVICE KEY reason=TEXT       the data stopped (service or server lost); it\n"
    "                                      is requested again when the service returns\n"
    "  CLOSED SERVICE KEY error=CODE TEXT  the server closed the stream (an unknown key)\n"
    "  BOOK KEY bids=N asks=M BID PxS... | ASK PxS...\n"
    "                                      book mode: the best levels (price x size,\n"
    "                                      MKT for an order without a price)\n"
    "  CTRL NAME connected=0|1 [error=CODE TEXT] [services=A,B] [default=A]\n"
    "                                      a connection event: CONNECTED, DISCONNECTED,\n"
    "                                      SERVICE_ENABLE, SERVICE_DISABLE,\n"
    "                                      SERVICE_DISCONNECT, RECONNECTING, TERMINATE\n"
    "  STATS elapsed=S msgs=N images=N updates=N stale=N closed=N rate=N/s ...\n"
    "  END reason=TEXT msgs=N ...          the last line\n"
    "  A value holding blanks, quotes or '=' is quoted; bytes that are not printable\n"
    "  are written as \\xNN.\n"
    "\n"
    "Exit status: 0 done, 1 the connection or a request failed or the capture could not be\n"
    "written, 2 bad command line.\n";

// errno is reset first because strtod only sets it on failure. The check rejects empty text,
// trailing characters ("1.5s"), out-of-range values such as 1e999 (ERANGE), infinities, NaN and
// anything below lo. *out is written only on success.
bool to_double(const std::string& text, double lo, double* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  if (errno != 0 || *end != '\0' || !std::isfinite(v) || v < lo) return false;
  *out = v;
  return true;
}

// A sign is refused up front because strtoull accepts "-1" and turns it into a huge unsigned
// value. An overflow sets ERANGE and is rejected. *out is left untouched on failure.
bool to_u64(const std::string& text, uint64_t* out) {
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return false;
  *out = v;
  return true;
}

// Empty or all-blank input gives "". Otherwise e >= b, so the length e - b + 1 is at least 1.
std::string trim(const std::string& s) {
  const char* blanks = " \t\r\n\f\v";
  const size_t b = s.find_first_not_of(blanks);
  if (b == std::string::npos) return std::string();
  const size_t e = s.find_last_not_of(blanks);
  return s.substr(b, e - b + 1);
}

// A key from the command line or a file: not empty, at most 255 bytes, no
// control characters.
bool check_key(const std::string& key, std::string* why) {
  if (key.empty()) {
    *why = "empty key";
    return false;
  }
  // Only the first 40 bytes of an overlong key are copied into the message.
  if (key.size() > MAX_KEY_BYTES) {
    *why = "key longer than 255 bytes: " + key.substr(0, 40) + "...";
    return false;
  }
  // Bytes below 0x20 and 0x7f are refused, while bytes 0x80 and up pass, so UTF-8 keys are
  // accepted.
  for (unsigned char c : key)
    if (c < 0x20 || c == 0x7f) {
      *why = "key with a control character: " + key;
      return false;
    }
  return true;
}

}  // namespace

// Options go into a local copy that is written to *out only when RUN is returned, so on HELP or
// ERROR *out is unchanged. Arguments are handled left to right. Rules that involve several options
// are checked after the loop, once every option is known.
ParseResult parse_watch_options(const std::vector<std::string>& args, WatchOptions* out,
                                std::string* error) {
  WatchOptions o;
  bool only_keys = false;
  bool mode_given = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    // An argument is a key when it follows "--", is empty (check_key then refuses it), does not
    // start with '-', or is a lone "-".
    if (only_keys || a.empty() || a[0] != '-' || a == "-") {
      std::string why;
      if (!check_key(a, &why)) {
        *error = why;
        return ParseResult::ERROR;
      }
      o.keys.push_back(a);
      continue;
    }
    if (a == "--") {
      only_keys = true;
      continue;
    }
    // "--name=value" is the same as "--name value".
    std::string inline_value;
    bool has_inline = false;
    // Only long options are split at '=', so "-s=X" is an unknown option rather than -s with a
    // value. Only the first '=' splits, so the value may itself hold '='.
    if (a.compare(0, 2, "--") == 0) {
      const size_t eq = a.find('=');
      if (eq != std::string::npos) {
        inline_value = a.substr(eq + 1);
        a = a.substr(0, eq);
        has_inline = true;
      }
    }
    bool missing = false;
    // The lambda returns the inline value once; otherwise it consumes the next argument and
    // advances i, even when that argument starts with '-'. For example, "--service --raw" sets the
    // service to "--raw". With no argument left, it sets missing and returns "".
    auto value = [&]() -> std::string {
      if (has_inline) {
        has_inline = false;
        return inline_value;
      }
      if (i + 1 >= args.size()) {
        missing = true;
        return std::string();
      }
      return args[++i];
    };
    // Flags refuse an inline value, so "--raw=1" is an error.
    auto takes_no_value = [&]() {
      if (has_inline) {
        *error = "option " + a + " takes no value";
        return false;
      }
      return true;
    };
    auto bad = [&](const std::string& v) {
      *error = "bad value for " + a + ": '" + v + "'";
      return ParseResult::ERROR;
    };

    if (a == "-h" || a == "--help") {
      return ParseResult::HELP;
    } else if (a == "-c" || a == "--connection") {
      o.connection = value();
    } else if (a == "-H" || a == "--host") {
      o.host = value();
    } else if (a == "-u" || a == "--user") {
      o.user = value();
      o.has_user = true;
    } else if (a == "-p" || a == "--password") {
      o.password = value();
      o.has_password = true;
    } else if (a == "--device") {
      o.device_id = value();
      // Each per-option check is guarded by !missing, so a missing value is reported by the shared
      // "needs a value" check after the chain, not as a bad value.
      if (!missing && o.device_id.empty()) return bad(o.device_id);
    } else if (a == "--otp-key") {
      o.otp_key = value();
      o.has_otp_key = true;
    } else if (a == "--counter") {
      o.otp_counter = value();
      uint64_t n = 0;
      // The counter is checked as an unsigned 64-bit number but kept as text.
      if (!missing && !to_u64(o.otp_counter, &n)) return bad(o.otp_counter);
      o.has_otp_counter = true;
    } else if (a == "--counter-dir") {
      o.counter_dir = value();
      if (!missing && o.counter_dir.empty()) return bad(o.counter_dir);
    } else if (a == "--force-counter") {
      if (!takes_no_value()) return ParseResult::ERROR;
      o.force_counter = true;
    } else if (a == "--sync") {
      if (!takes_no_value()) return ParseResult::ERROR;
      o.sync_connect = true;
    } else if (a == "-s" || a == "--service") {
      o.service = value();
      if (!missing && o.service.empty()) return bad(o.service);
    } else if (a == "-f" || a == "--keys-file") {
      const std::string f = value();
      if (!missing && f.empty()) return bad(f);
      o.key_files.push_back(f);
    } else if (a == "--watch" || a == "--snapshot") {
      if (!takes_no_value()) return ParseResult::ERROR;
      const bool snap = a == "--snapshot";
      // Repeating the same mode is allowed; only mixing --watch and --snapshot is refused.
      // mode_given tells "not given" apart from the default watch mode.
      if (mode_given && snap != o.snapshot) {
        *error = "--watch and --snapshot exclude each other";
        return ParseResult::ERROR;
      }
      mode_given = true;
      o.snapshot = snap;
    } else if (a == "--book") {
      o.book = value();
      if (!missing && o.book.empty()) return bad(o.book);
    } else if (a == "--from" || a == "--to" || a == "--speed") {
      // field binds to whichever of the three strings matches, so one branch serves all three
      // options.
      std::string& field = a == "--from" ? o.from : a == "--to" ? o.to : o.speed;
      field = value();
      if (!missing && field.empty()) return bad(field);
    } else if (a == "--book-rows") {
      const std::string v = value();
      char* end = nullptr;
      const long n = strtol(v.c_str(), &end, 10);
      // Only 1..1000 with no trailing text is accepted; "10x" and "0" are refused.
      if (!missing && (end == v.c_str() || *end != '\0' || n < 1 || n > 1000)) return bad(v);
      o.book_rows = static_cast<int>(n);
    } else if (a == "--bulk" || a == "--no-bulk") {
      if (!takes_no_value()) return ParseResult::ERROR;
      const WatchOptions::Bulk b = a == "--bulk" ? WatchOptions::BULK_ON : WatchOptions::BULK_OFF;
      // BULK_AUTO means neither flag was given yet. The same flag twice is accepted; only the
      // opposite one is refused.
      if (o.bulk != WatchOptions::BULK_AUTO && o.bulk != b) {
        *error = "--bulk and --no-bulk exclude each other";
        return ParseResult::ERROR;
      }
      o.bulk = b;
    } else if (a == "--raw") {
      if (!takes_no_value()) return ParseResult::ERROR;
      o.raw = true;
    } else if (a == "-d" || a == "--dictionary") {
      o.dictionary = value();
      if (!missing && o.dictionary.empty()) return bad(o.dictionary);
    } else if (a == "--fields") {
      const std::string list = value();
      // The list is split at each comma and each item is trimmed, so "BID, ASK" gives BID and ASK.
      // An empty item, as from "A,,B", a trailing comma or an empty list, is refused. The loop is
      // skipped when the value is missing, and names are not resolved here.
      for (size_t start = 0; !missing;) {
        const size_t comma = list.find(',', start);
        const std::string f =
            trim(list.substr(start, comma == std::string::npos ? comma : comma - start));
        if (f.empty()) return bad(list);
        o.fields.push_back(f);
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    } else if (a == "--images-only") {
      if (!takes_no_value()) return ParseResult::ERROR;
      o.images_only = true;
    } else if (a == "-q" || a == "--quiet") {
      if (!takes_no_value()) return ParseResult::ERROR;
      o.quiet = true;
    } else if (a == "-t" || a == "--timestamps") {
      if (!takes_no_value()) return ParseResult::ERROR;
      o.timestamps = true;
    } else if (a == "--export") {
      o.export_file = value();
      if (!missing && o.export_file.empty()) return bad(o.export_file);
    } else if (a == "--stats") {
      const std::string v = value();
      // to_double admits 0 because lo is 0, so zero is refused separately; "0.5" is accepted.
      if (!missing && (!to_double(v, 0, &o.stats_interval_s) || o.stats_interval_s <= 0))
        return bad(v);
    } else if (a == "--duration") {
      const std::string v = value();
      if (!missing && (!to_double(v, 0, &o.duration_s) || o.duration_s <= 0)) return bad(v);
    } else if (a == "-n" || a == "--count") {
      const std::string v = value();
      // Zero is refused, so a given count is at least 1.
      if (!missing && (!to_u64(v, &o.max_messages) || o.max_messages == 0)) return bad(v);
    } else if (a == "--properties") {
      // Each occurrence appends, so the sources keep their command-line order.
      o.properties.push_back(value());
      if (!missing && o.properties.back().empty()) return bad(o.properties.back());
    } else if (a == "--tls-ca") {
      o.tls_ca = value();
      if (!missing && o.tls_ca.empty()) return bad(o.tls_ca);
    } else if (a == "--log") {
      o.log_file = value();
      if (!missing && o.log_file.empty()) return bad(o.log_file);
    } else if (a == "--log-level") {
      o.log_level = value();
      // Only names log_level_from_name knows pass, and the match is case-sensitive.
      if (!missing && log_level_from_name(o.log_level) < 0) return bad(o.log_level);
    } else {
      *error = "unknown option " + a;
      return ParseResult::ERROR;
    }
    // This check covers every option that takes a value.
    if (missing) {
      *error = "option " + a + " needs a value";
      return ParseResult::ERROR;
    }
  }

  // Exactly one of --connection and --host must be set; this check and the next enforce it.
  if (!o.connection.empty() && !o.host.empty()) {
    *error = "--connection and --host exclude each other";
    return ParseResult::ERROR;
  }
  if (o.connection.empty() && o.host.empty()) {
    *error = "no server: give --connection or --host";
    return ParseResult::ERROR;
  }
  // has_user and has_password record that the option was given even with an empty value, so
  // "--user=" counts too.
  if ((o.has_user || o.has_password) && o.host.empty()) {
    *error = "--user and --password go with --host (a connection string carries its own)";
    return ParseResult::ERROR;
  }
  if (o.from.empty() && (!o.to.empty() || !o.speed.empty())) {
    *error = "--to and --speed go with --from";
    return ParseResult::ERROR;
  }
  if (!o.from.empty()) {
    // The history is assembled as text and validated by parse_history_options, which sets *error
    // itself on failure. For example, "--from 100 --speed 2" gives "from=100 live=1 speed=2". Bulk
    // is then forced off, so each record gets its own request.
    o.history = "from=" + o.from + (o.to.empty() ? " live=1" : " to=" + o.to);
    if (!o.speed.empty()) o.history += " speed=" + o.speed;
    natsbus::HistoryOptions h;
    if (natsbus::parse_history_options(o.history, &h, error) != natsbus::HistoryParse::OK)
      return ParseResult::ERROR;
    if (o.snapshot || o.bulk == WatchOptions::BULK_ON) {
      *error = "--from watches each record with a request of its own: no --snapshot or --bulk";
      return ParseResult::ERROR;
    }
    o.bulk = WatchOptions::BULK_OFF;
  }
  if (!o.book.empty()) {
    if (!o.keys.empty() || !o.key_files.empty() || o.snapshot) {
      *error = "--book watches its one key: no other keys, key files or --snapshot";
      return ParseResult::ERROR;
    }
    if (!o.export_file.empty()) {
      *error = "--export keeps the feed's messages, --book shows the Level 2 feature's: not both";
      return ParseResult::ERROR;
    }
    if (!kvn::datafeed::is_level2(o.book.data(), o.book.size())) {
      *error = "--book needs a Level 2 key (one ending in :L2 or :TV)";
      return ParseResult::ERROR;
    }
    // The book key joins keys, so the final no-keys check passes and the key is subscribed like
    // any other.
    o.keys.push_back(o.book);
  }
  // Any OTP detail requires --device.
  const bool otp_detail =
      o.has_otp_key || o.has_otp_counter || !o.counter_dir.empty() || o.force_counter;
  if (otp_detail && o.device_id.empty()) {
    *error = "--otp-key, --counter, --counter-dir and --force-counter go with --device";
    return ParseResult::ERROR;
  }
  // --device requires --host and --user, and excludes --password.
  if (!o.device_id.empty() && (o.host.empty() || !o.has_user || o.has_password)) {
    *error = "--device goes with --host and --user, without --password";
    return ParseResult::ERROR;
  }
  if (o.force_counter && !(o.has_otp_key && o.has_otp_counter)) {
    *error = "--force-counter needs --otp-key and --counter";
    return ParseResult::ERROR;
  }
  // Key files count here even though they are read later. load_key_files repeats the check once
  // their keys are in.
  if (o.keys.empty() && o.key_files.empty()) {
    *error = "no keys: give them as arguments or with --keys-file";
    return ParseResult::ERROR;
  }
  *out = o;
  return ParseResult::RUN;
}

// Keys are appended to *keys, which is not cleared. Line numbers count every line read, skipped
// ones included, so an error names the real line of the file. Reading stops at the first bad key,
// and the keys before it stay appended.
bool read_keys(std::istream& in, std::vector<std::string>* keys, std::string* error) {
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    const std::string key = trim(line);
    if (key.empty() || key[0] == '#') continue;
    std::string why;
    if (!check_key(key, &why)) {
      *error = "line " + std::to_string(number) + ": " + why;
      return false;
    }
    keys->push_back(key);
  }
  // A getline that ends at end of file sets only eof and fail; bad() marks a real read failure.
  if (in.bad()) {
    *error = "read error after line " + std::to_string(number);
    return false;
  }
  return true;
}

// Files are read in the order given, with "-" meaning standard input, and their keys are appended
// after those from the arguments. The final check counts all keys, so it fails only when neither
// arguments nor files gave one. On error, opts->keys may already hold keys from earlier files.
bool load_key_files(WatchOptions* opts, std::string* error) {
  for (const std::string& f : opts->key_files) {
    std::string why;
    if (f == "-") {
      if (!read_keys(std::cin, &opts->keys, &why)) {
        *error = "standard input: " + why;
        return false;
      }
      continue;
    }
    std::ifstream in(f);
    if (!in) {
      *error = "cannot open key file " + f;
      return false;
    }
    if (!read_keys(in, &opts->keys, &why)) {
      *error = f + ": " + why;
      return false;
    }
  }
  if (opts->keys.empty()) {
    *error = "no keys: the key files hold none";
    return false;
  }
  return true;
}

// For example, "VOD.L" qualifies for bulk requests, while "VOD-XLON:L2" and any key holding ',',
// '#' or '::' do not.
bool bulk_capable(const std::string& key) {
  return key.find(',') == std::string::npos && key.find('#') == std::string::npos &&
         key.find(":l2") == std::string::npos && key.find(":L2") == std::string::npos &&
         key.find("::") == std::string::npos;
}

// Returns the level's index in order from all=0 to none=6, so "warn" gives 3. The match is
// case-sensitive, so "WARN" gives -1, which parse_watch_options treats as a bad value.
int log_level_from_name(const std::string& name) {
  static const char* const names[] = {"all", "debug", "info", "warn", "error", "panic", "none"};
  for (int i = 0; i < 7; ++i)
    if (name == names[i]) return i;
  return -1;
}

// Each call returns a new string copy of the usage text.
std::string watch_usage() {
  return kUsage;
}

}  // namespace kvnwatch
}  // namespace KVN
