// Command line of kvnwatch: the options, their parsing and checking, the
// reading of key files, and the help text. Kept apart from the program so the
// parsing can be tested without a consumer or a server.
//
// Threads: plain functions over their arguments; any thread.
#ifndef KVN_TOOLS_KVNWATCH_WATCH_OPTIONS_H
#define KVN_TOOLS_KVNWATCH_WATCH_OPTIONS_H

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

namespace KVN {
namespace kvnwatch {

struct WatchOptions {
  // Servers: a connection string, or a host with user and password.
  std::string connection;
  std::string host;
  std::string user;
  std::string password;
  bool has_user = false;
  bool has_password = false;
  bool sync_connect = false;  // connect() waits for the login
  // One-time-password login for --host: the device, and the key and counter
  // that start its counter file (when it has none, or with force_counter).
  std::string device_id;
  std::string otp_key;
  std::string otp_counter;
  std::string counter_dir;  // where the counter file is; empty: the current directory
  bool has_otp_key = false;
  bool has_otp_counter = false;
  bool force_counter = false;
  // Global properties loaded before connecting (a file or an "http" URL).
  std::vector<std::string> properties;
  // CA certificates trusted for TLS servers (sets RT_TLS_CA_FILE after the
  // properties); empty: as the properties say.
  std::string tls_ca;

  std::string service;            // empty: the server's default service
  std::vector<std::string> keys;  // from the arguments, then from the key files
  std::vector<std::string> key_files;
  bool snapshot = false;
  // Book mode: watch this Level 2 key with the Level 2 feature and show its
  // book kept from the stamped indexes (redrawn in place on a terminal, one
  // line per change otherwise), book_rows levels deep.
  std::string book;
  int book_rows = 10;
  // History (records read from NATS only): --from, --to, --speed as given,
  // and the request options they make ("" without --from).
  std::string from, to, speed;
  std::string history;
  enum Bulk { BULK_AUTO, BULK_ON, BULK_OFF } bulk = BULK_AUTO;

  // Output.
  bool raw = false;                 // FIDs instead of field names
  std::string dictionary;           // field dictionary file; empty: the shipped one
  std::vector<std::string> fields;  // print only these (names or FIDs); empty: all
  bool images_only = false;         // no UPDATE lines
  bool timestamps = false;          // a wall-clock time at the start of each line
  bool quiet = false;               // only control, statistics and end lines
  // Write every message received, with its recorded time, to this capture
  // file (capture_export.h); empty: none.
  std::string export_file;

  double stats_interval_s = 0;  // 0: no statistics lines
  double duration_s = 0;        // 0: until a signal (or, for snapshots, all answered)
  uint64_t max_messages = 0;    // stop after this many data messages; 0: no limit

  std::string log_file;  // the library's log; empty: standard error
  std::string log_level = "warn";
};

enum class ParseResult { RUN, HELP, ERROR };

// Parses args (without the program name). RUN with *out filled and checked,
// HELP for --help, or ERROR with the reason in *error. Key files are not read
// here (load_key_files).
ParseResult parse_watch_options(const std::vector<std::string>& args, WatchOptions* out,
                                std::string* error);

// Appends the keys of a key file: one per line, blanks around a key trimmed,
// empty lines and lines starting with '#' skipped. false with the reason
// (and the line number) for a key longer than 255 bytes or one holding a
// control character.
bool read_keys(std::istream& in, std::vector<std::string>* keys, std::string* error);
// Reads every file of opts->key_files ("-" is standard input) into
// opts->keys; false with the reason. Fails when no key results at all.
bool load_key_files(WatchOptions* opts, std::string* error);

// Whether a key can travel inside a bulk request: the bulk path splits its
// key at commas and drops option and Level 2 symbols, and names one service
// for all.
bool bulk_capable(const std::string& key);

// A library log level from its name ("all", "debug", "info", "warn",
// "error", "panic", "none"); -1 for an unknown name.
int log_level_from_name(const std::string& name);

std::string watch_usage();

}  // namespace kvnwatch
}  // namespace KVN

#endif
