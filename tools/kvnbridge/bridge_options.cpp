// kvnbridge: parsing and checking of the command line.
#include "bridge_options.h"

#include <nats_subject.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <set>

namespace KVN {
namespace kvnbridge {

namespace {

// The byte limit behind the "1 to 255 bytes" message in add_records.
const size_t MAX_KEY_BYTES = 255;

// Returned unchanged by bridge_usage(). The bounds it states must match the checks below, for
// example --takeover-ms at least 300 and --replicas 1 to 5.
const char* const kUsage =
    "Usage: kvnbridge [OPTION]... --nats URL [--records SERVICE=KEY[,KEY...]]...\n"
    "Logs in to real-time feed servers, subscribes to the records consumers on NATS\n"
    "ask for (and to those given with --records) and publishes every message of\n"
    "theirs onto NATS: each record on its own subject, every message as a frame\n"
    "numbered in the record's sequence, and the record's whole image in a JetStream\n"
    "key-value bucket from which a late joiner starts.\n"
    "\n"
    "Feed servers and the library (the options of kvnwatch, see kvnwatch --help):\n"
    "  -c, --connection STRING  servers as a connection string, in failover order\n"
    "  -H, --host HOST[:PORT]   one server, with -u, --user USER and -p, --password\n"
    "                           PASSWORD, or with a one-time-password device: --device ID,\n"
    "                           --otp-key HEX, --counter N, --counter-dir DIR,\n"
    "                           --force-counter\n"
    "      --properties URI     load global properties from a file or an http URL\n"
    "                           (repeatable)\n"
    "      --tls-ca FILE        trust the CA certificates in FILE for tls:// servers\n"
    "      --log FILE, --log-level LEVEL\n"
    "                           the library's log (default: warnings on standard error)\n"
    "\n"
    "NATS:\n"
    "      --nats URL           a NATS server, nats://HOST:PORT (repeatable: tried in\n"
    "                           the order given)\n"
    "      --nats-user USER     log in to NATS as USER with --nats-password\n"
    "      --nats-password PASSWORD\n"
    "      --nats-token TOKEN   log in to NATS with a token instead\n"
    "      --nats-tls           TLS to every NATS server, whose certificate is verified\n"
    "                           against the system's CAs and the first --nats URL's host\n"
    "      --nats-ca FILE       verify against the CA certificates in FILE (PEM) instead\n"
    "                           (implies --nats-tls)\n"
    "      --nats-tls-host NAME the name the certificates must carry instead of the\n"
    "                           first URL's host (implies --nats-tls)\n"
    "      --nats-no-verify     TLS without verifying the servers' certificates\n"
    "                           (implies --nats-tls)\n"
    "      --subject-prefix P   first tokens of the record subjects (default kvn)\n"
    "      --bucket NAME        the key-value bucket of the images (default KVN_IMAGES;\n"
    "                           made when missing)\n"
    "      --replicas N         copies a NATS cluster keeps of every bucket and stream\n"
    "                           the bridge makes (1 to 5, default 1; at most the\n"
    "                           cluster's servers); existing ones keep theirs\n"
    "      --nats-send MODE     asap: every frame is written to NATS as it is published\n"
    "                           (least latency); batched: frames wait for the NATS\n"
    "                           library's flusher thread, which writes them together\n"
    "                           (default batched)\n"
    "\n"
    "Records:\n"
    "  -r, --records SERVICE=KEY[,KEY...]\n"
    "                           records carried from the start until the program ends,\n"
    "                           wanted or not (repeatable; none: only what is asked for)\n"
    "      --lease-ms MS        a consumer's interest in a record lapses MS after its\n"
    "                           last join or keep (default 30000; told to consumers in\n"
    "                           the heartbeat)\n"
    "      --grace-ms MS        a record no consumer wants any more is given up after MS\n"
    "                           (default 10000)\n"
    "      --heartbeat-ms MS    time between heartbeats (default 1000)\n"
    "      --store-ms MS        at most one write of a record's image to the bucket per\n"
    "                           MS; the last image is always written (default 200)\n"
    "\n"
    "History (a JetStream stream of every frame, for consumers' replays):\n"
    "      --history NAME       the stream (default KVN_HISTORY; made when missing over\n"
    "                           the record subjects PREFIX.*.*, file storage, --replicas\n"
    "                           copies; an existing one is used as it is)\n"
    "      --no-history         make no stream and publish no checkpoints\n"
    "      --history-max-age AGE\n"
    "                           frames older than AGE go (NUMBER with s, m, h or d;\n"
    "                           default 24h)\n"
    "      --history-max-bytes SIZE\n"
    "                           the oldest frames go past SIZE (bytes, or with K, M, G,\n"
    "                           T; default 1G)\n"
    "      --checkpoint-ms MS   every MS, the image frame of each record whose sequence\n"
    "                           moved since its last image frame (default 60000)\n"
    "\n"
    "Failover (several bridges for the same feed and --subject-prefix):\n"
    "      --set NAME           the record set the bridge publishes (default: the\n"
    "                           subject prefix); of the bridges of one set, only the\n"
    "                           holder of its lease publishes, the others stand by\n"
    "      --lease-bucket NAME  the key-value bucket of the leases (default\n"
    "                           KVN_BRIDGES; made when missing, entries kept\n"
    "                           --takeover-ms)\n"
    "      --takeover-ms MS     the lease time (default 3000, at least 300): a\n"
    "                           standby takes over at most MS plus half a second\n"
    "                           after the holder died, at once after it stopped on a\n"
    "                           signal\n"
    "\n"
    "  -h, --help               this text\n"
    "\n"
    "On the bus, record (SERVICE, KEY) is the subject PREFIX.S.K, where S and K are\n"
    "SERVICE and KEY with every byte NATS reserves or that cannot stand in a subject\n"
    "('.', '*', '>', blanks and control bytes, bytes 0x7F and above) and '~' written\n"
    "as ~HH (hexadecimal, upper case); an empty name is '~'. Its image is kept in the\n"
    "bucket under the subject with every byte other than letters, digits, '-', '_',\n"
    "'/' and '.' written as =HH. A frame is a version byte (1), a kind byte (1 image,\n"
    "2 update, 3 status, 4 closed), the record's sequence number (8 bytes, big-endian)\n"
    "and the message in the feed's own encoding; an image carries the sequence of the\n"
    "last message it holds. An image of a Level 2 record (key ending in :L2 or :TV)\n"
    "that answers a join is followed, in the same frame, by one 'A' message per\n"
    "resting order: its kind byte has 0x80 set, the header is followed by the number\n"
    "of those messages (4 bytes), then come the image and each message, each after\n"
    "its length (4 bytes, big-endian). When a record starts being carried its\n"
    "sequence starts at the larger of the one stored in the bucket and the\n"
    "microseconds since 1970, so numbers only grow across restarts.\n"
    "\n"
    "Demands: a consumer publishes 'join ID', 'keep ID' (every lease/3) or 'drop ID'\n"
    "(ID: 16 hex digits) on PREFIX.~demand.S.K. A join of a record not carried makes\n"
    "the bridge subscribe to it upstream (its image comes as the next frame); a join\n"
    "of a record whose whole image is held is answered by that image on the record's\n"
    "subject, with its current sequence. A keep of a record not carried is a join.\n"
    "When no consumer's interest is left (dropped or lapsed) for --grace-ms, the\n"
    "bridge cancels the record upstream, publishes a status frame marking it stale\n"
    "with \"Not carried by the bridge\" and deletes its image from the bucket.\n"
    "Heartbeat on PREFIX.~bridge every --heartbeat-ms: 'v1 INSTANCE INTERVAL_MS\n"
    "LEASE_MS up|down' (INSTANCE drawn at start; up: logged in to a feed server).\n"
    "\n"
    "Failover: the lease of a record set is the entry --set NAME (bytes a key\n"
    "cannot hold written as =HH) in the lease bucket, holding the holder's\n"
    "INSTANCE, host and process id; the bucket keeps an entry --takeover-ms. The\n"
    "holder renews it every third of that against the revision it holds; a\n"
    "standby tries to create it every 250 ms, which succeeds once it expired or\n"
    "was deleted. A holder that could not renew within five sixths of the lease\n"
    "time (by its own clock, from the last renewal it sent), or finds the entry\n"
    "taken, stops publishing at once (frames, heartbeats, bucket writes), cancels\n"
    "its records upstream and stands by. A holder stopped by a signal deletes its\n"
    "entry, if it still holds it, once its last images are written. A standby\n"
    "follows the demands without carrying; when it takes the lease it carries\n"
    "every wanted record and every --records record at once and beats (another\n"
    "INSTANCE than the last holder's), so consumers join again and get its\n"
    "images. So one bridge at a time publishes a set: the frames of two are\n"
    "never interleaved on a record, and the new one's sequences are larger. On a\n"
    "NATS cluster, give --takeover-ms more than a JetStream leader election\n"
    "takes (10000, say): renewals fail meanwhile.\n"
    "\n"
    "Runs until SIGINT or SIGTERM. Exit status: 0 stopped by a signal, 1 a connection\n"
    "failed, 2 bad command line.\n";

// kvnwatch's options that kvnbridge takes, with a value and without.
const std::set<std::string> kFeedWithValue = {
    "-c",           "--connection", "-H",       "--host",     "-u",        "--user",
    "-p",           "--password",   "--device", "--otp-key",  "--counter", "--counter-dir",
    "--properties", "--tls-ca",     "--log",    "--log-level"};
// Feed options without a value; they are passed to kvnwatch's parser in the form given.
const std::set<std::string> kFeedFlags = {"--force-counter"};

// The host of a NATS URL ([SCHEME://][USER[:PASSWORD]@]HOST[:PORT]).
std::string url_host(const std::string& url) {
  const size_t scheme = url.find("://");
  std::string rest = scheme == std::string::npos ? url : url.substr(scheme + 3);
  const size_t at = rest.rfind('@');
  if (at != std::string::npos) rest = rest.substr(at + 1);
  if (!rest.empty() && rest[0] == '[') {
    const size_t close = rest.find(']');
    return close == std::string::npos ? rest.substr(1) : rest.substr(1, close - 1);
  }
  return rest.substr(0, rest.find_first_of(":/"));
}

// Splits "SERVICE=KEY,KEY..." into records.
bool add_records(const std::string& arg, std::vector<RecordName>* out, std::string* error) {
  // eq == 0 refuses an empty service name.
  const size_t eq = arg.find('=');
  if (eq == std::string::npos || eq == 0) {
    *error = "--records wants SERVICE=KEY[,KEY...]: '" + arg + "'";
    return false;
  }
  const std::string service = arg.substr(0, eq);
  // Example: "IDN=A,B" adds {IDN, A} and {IDN, B}. "IDN=", "IDN=A,,B" and "IDN=A," each stop at
  // their empty key. When the last key has no comma, the npos length makes substr take the rest of
  // the string.
  for (size_t start = eq + 1;;) {
    const size_t comma = arg.find(',', start);
    const std::string key = arg.substr(start, comma == std::string::npos ? comma : comma - start);
    if (key.empty() || key.size() > MAX_KEY_BYTES) {
      *error = "--records: a key must have 1 to 255 bytes: '" + arg + "'";
      return false;
    }
    out->push_back(RecordName{service, key});
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
}

}  // namespace

ParseResult parse_bridge_options(const std::vector<std::string>& args, BridgeOptions* out,
                                 std::string* error) {
  // Options are parsed into this local copy and copied to *out only on success, so *out is left
  // untouched on any error.
  BridgeOptions o;
  o.subject_prefix = natsbus::DEFAULT_SUBJECT_PREFIX;
  // kvnbridge's own options, each with a value: what it does with the value,
  // false when the value is refused (with *error set, or a general reason).
  using Setter = std::function<bool(const std::string&)>;
  const auto nonempty = [&](std::string* field, const char* name) {
    // Each call returns a setter bound to one field. It sets *error itself on an empty value, so
    // the generic "bad value" message is not used then.
    return [field, name, error](const std::string& v) {
      if (v.empty()) *error = std::string(name) + " must not be empty";
      return v.empty() ? false : ((*field = v), true);
    };
  };
  // A time in milliseconds, least and up to a day.
  const auto millis = [](int* field, long least) {
    return [field, least](const std::string& v) {
      char* end = nullptr;
      // A leading '-' is refused by hand because strtol accepts a sign. An empty value also yields
      // -1 and is refused. Examples with least 1: "250" is accepted; "250ms" fails because *end is
      // 'm'; "0" fails; "90000000" is over a day and fails. Out-of-range text clamps to LONG_MAX
      // and fails too.
      const long n = v.empty() || v[0] == '-' ? -1 : strtol(v.c_str(), &end, 10);
      if (n < least || n > 86400000 || end == nullptr || *end != '\0') return false;
      *field = static_cast<int>(n);
      return true;
    };
  };
  // kvnbridge's own options without a value.
  const std::map<std::string, std::function<void()>> own_flags = {
      {"--nats-tls", [&] { o.nats.tls = true; }},
      {"--nats-no-verify", [&] { o.nats.tls = true, o.nats.verify = false; }},
      {"--no-history", [&] { o.history.enabled = false; }},
  };
  // The TLS-related setters turn TLS on before checking their value; a refused value ends the
  // parse anyway.
  const std::map<std::string, Setter> own = {
      {"--nats-ca",
       [&](const std::string& v) {
         return o.nats.tls = true, nonempty(&o.nats.ca_file, "--nats-ca")(v);
       }},
      {"--nats-tls-host",
       [&](const std::string& v) {
         return o.nats.tls = true, nonempty(&o.nats.expected_host, "--nats-tls-host")(v);
       }},
      {"--nats", [&](const std::string& v) { return o.nats.urls.push_back(v), true; }},
      {"--nats-user", nonempty(&o.nats.user, "--nats-user")},
      {"--nats-password", [&](const std::string& v) { return (o.nats.password = v), true; }},
      {"--nats-token", nonempty(&o.nats.token, "--nats-token")},
      {"--subject-prefix",
       [&](const std::string& v) {
         // The prefix is checked by natsbus and, if refused, gets the generic message.
         return natsbus::valid_subject_prefix(v) && ((o.subject_prefix = v), true);
       }},
      {"--bucket", nonempty(&o.bucket, "--bucket")},
      {"--records", [&](const std::string& v) { return add_records(v, &o.records, error); }},
      {"-r", [&](const std::string& v) { return add_records(v, &o.records, error); }},
      {"--lease-ms", millis(&o.lease_ms, 1)},
      {"--grace-ms", millis(&o.grace_ms, 0)},
      {"--heartbeat-ms", millis(&o.heartbeat_ms, 1)},
      {"--store-ms", millis(&o.store_ms, 0)},
      {"--history", nonempty(&o.history.stream, "--history")},
      {"--history-max-age",
       [&](const std::string& v) { return parse_history_age(v, &o.history.max_age_ms); }},
      {"--history-max-bytes",
       [&](const std::string& v) { return parse_history_bytes(v, &o.history.max_bytes); }},
      {"--checkpoint-ms", millis(&o.history.checkpoint_ms, 1)},
      {"--takeover-ms", millis(&o.takeover_ms, 300)},
      {"--lease-bucket", nonempty(&o.lease_bucket, "--lease-bucket")},
      {"--set",
       [&](const std::string& v) {
         // A bucket key neither starts nor ends with '.', nor has an empty
         // token.
         if (v.empty() || v.front() == '.' || v.back() == '.' || v.find("..") != std::string::npos)
           return false;
         // Examples: "a.b" is accepted; ".a", "a." and "a..b" are refused with the generic
         // message.
         o.set_name = v;
         return true;
       }},
      {"--replicas",
       [&](const std::string& v) {
         // JetStream's own bounds.
         if (v.size() != 1 || v[0] < '1' || v[0] > '5') return false;
         // Only a single digit counts, so "05" and "10" are refused.
         o.replicas = v[0] - '0';
         return true;
       }},
      {"--nats-send",
       [&](const std::string& v) {
         if (v != "asap" && v != "batched") return false;
         o.nats.send_asap = v == "asap";
         return true;
       }},
  };

  // Feed options are collected in the order given, for kvnwatch's parser after the loop.
  std::vector<std::string> feed_args;  // for kvnwatch's parser, as given
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::string value;
    bool has_value = false;
    const size_t eq = name.find('=');
    // Only long options are split at the first '='. "--lease-ms=500" gives name "--lease-ms" and
    // value "500"; "--records=IDN=A" gives the value "IDN=A". "-r=X" stays whole and is reported
    // as an unknown option.
    if (name.compare(0, 2, "--") == 0 && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    // Help is returned as soon as it is seen. Arguments before it have already been checked; those
    // after it are not.
    if (name == "-h" || name == "--help") return ParseResult::HELP;
    const auto flag = own_flags.find(name);
    if (flag != own_flags.end()) {
      // A flag given with "=value", such as "--no-history=1", is refused.
      if (has_value) {
        *error = "option " + name + " takes no value";
        return ParseResult::ERROR;
      }
      flag->second();
      continue;
    }
    const auto setter = own.find(name);
    const bool feed_value = kFeedWithValue.count(name) > 0;
    if (setter == own.end() && !feed_value) {
      if (kFeedFlags.count(name) > 0) {
        // The original argument is passed, "=value" included, so kvnwatch's parser judges any
        // value attached to a feed flag.
        feed_args.push_back(args[i]);
        continue;
      }
      *error = (name.empty() || name[0] != '-' ? "unexpected argument '" : "unknown option '") +
               name + "'";
      return ParseResult::ERROR;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) {
        *error = "option " + name + " needs a value";
        return ParseResult::ERROR;
      }
      // The next argument is taken even if it looks like an option: "--bucket --set" makes the
      // bucket name "--set".
      value = args[++i];
    }
    if (feed_value) {
      // A feed option is always passed as two arguments, so "--host=h" reaches kvnwatch as
      // "--host" "h".
      feed_args.insert(feed_args.end(), {name, value});
      continue;
    }
    // Clearing *error lets the check below tell whether the setter wrote its own reason; if it did
    // not, the generic message is used.
    error->clear();
    if (!setter->second(value)) {
      if (error->empty()) *error = "bad value for " + name + ": '" + value + "'";
      return ParseResult::ERROR;
    }
  }

  // kvnwatch's parser checks the feed options as kvnwatch does. It wants a
  // key to watch: the bridge's records are given elsewhere, so it gets one
  // it never sees used.
  feed_args.insert(feed_args.end(), {"--", "records-given-apart"});
  // The feed options are checked by kvnwatch's parser. Any result other than RUN ends the parse as
  // an error.
  if (kvnwatch::parse_watch_options(feed_args, &o.feed, error) != kvnwatch::ParseResult::RUN)
    return ParseResult::ERROR;
  if (o.nats.urls.empty()) {
    *error = "no NATS server: give --nats URL";
    return ParseResult::ERROR;
  }
  if (!o.nats.token.empty() && !o.nats.user.empty()) {
    *error = "--nats-token and --nats-user exclude each other";
    return ParseResult::ERROR;
  }
  // Defaulting after the loop makes the order of --set and --subject-prefix irrelevant.
  if (o.set_name.empty()) o.set_name = o.subject_prefix;
  if (o.nats.tls && o.nats.verify && o.nats.expected_host.empty())
    o.nats.expected_host = url_host(o.nats.urls.front());
  *out = o;
  return ParseResult::RUN;
}

// Gives the usage text for -h and for errors.
std::string bridge_usage() {
  return kUsage;
}

}  // namespace kvnbridge
}  // namespace KVN
