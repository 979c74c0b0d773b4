// The logger's remote control: the "LOGGER.*" command interpreter, the
// "LOGGER_" environment reader run at library load and on every
// Logger::open, and the subscription the open and close hooks keep.
#include <tavo/Logger>
#include <tavo/PostOffice>
#include <tavo/detail/Lock>
#include <tavo/detail/debugcat>
#include <tavo/private/LoggerControl>
#include <tavo/private/PostOffice>
#include <tavo/private/RT_GlobalState>
#include <tavo/private/logging>
#include <tavo/sys/mutex>
#include <tavo/utils/string>

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace KVN {

const char* const LOGGER_REMOTE_HELP =
    "LOGGER.DEBUG         [category] [filter]\n"
    "LOGGER.DEBUG_ALL     Turn on all the categories\n"
    "LOGGER.PRINT         Prints the current debugs\n"
    "LOGGER.CLEAR         Clear all the debugs\n"
    "LOGGER.SEVERITY      [ALL|DEBUG|INFO|WARN|ERROR|PANIC|NONE]\n"
    "LOGGER.LIMIT         {specify log limit in MB}\n"
    "LOGGER.OPEN          [filename] re-opens the Logger\n"
    "LOGGER.TSTAMP        {true|false to turn on timestamps}\n"
    "LOGGER.TSTAMP_MS     {true|false to turn on milliseconds}\n"
    "LOGGER.THREAD_ID     {true|false to log thread id}\n"
    "LOGGER.LINE_NUM      {true|false to log file/line information}";

namespace {

typedef ScopedLock<sys_mutex_t> Guard;

// The subscription of handle_po_msg; guarded by the post office lock.
unsigned post_office_sub_id = PostOffice::INVALID_SUBSCRIPTION_ID;

const char* const kSeverities[] = {"ALL", "DEBUG", "INFO", "WARN", "ERROR", "PANIC", "NONE"};

// The commands that change the logger: its files, its size limit, what it
// writes. Those are obeyed only from a sender of this process's user or root;
// the others (PRINT, unknown subjects) change nothing and are open to all.
const char* const kChangingCommands[] = {
    "LOGGER.DEBUG", "LOGGER.DEBUG_ALL", "LOGGER.CLEAR",     "LOGGER.SEVERITY",  "LOGGER.LIMIT",
    "LOGGER.OPEN",  "LOGGER.TSTAMP",    "LOGGER.TSTAMP_MS", "LOGGER.THREAD_ID", "LOGGER.LINE_NUM"};

bool changes_logger(const std::string& subj) {
  for (const char* c : kChangingCommands)
    if (subj == c) return true;
  return false;
}

// Why the sender of the bus command being handled may not change this
// process's logger; "" when it may: it runs as root or as this process's
// user, or the operator opened the logger to every local user
// (RT_BUS_ANY_USER=1).
std::string refusal_reason() {
  std::string any;
  if (get_global_property("RT_BUS_ANY_USER", &any) && any == "1") return std::string();
  const PoSender sender = po_current_sender();
  const long self = static_cast<long>(geteuid());
  if (sender.uid == 0 || sender.uid == self) return std::string();
  if (sender.uid < 0) return "the sender's user cannot be told";
  return "the sender runs as user " + std::to_string(sender.uid) + ", this process as user " +
         std::to_string(self);
}

// The environment items applied through handle_po_msg, in this order.
const char* const kEnvironmentItems[] = {"DEBUG",     "LIMIT",     "SEVERITY", "TSTAMP",
                                         "TSTAMP_MS", "THREAD_ID", "LINE_NUM"};

// The body read as an unsigned decimal number of megabytes, in bytes; 0
// when it does not start with a digit, the largest size when it overflows.
size_t limit_in_bytes(const std::string& body) {
  const char* p = skip_ws(body.c_str());
  if (*p < '0' || *p > '9') return 0;
  errno = 0;
  const unsigned long long mb = strtoull(p, nullptr, 10);
  size_t bytes = 0;
  if (errno == ERANGE || __builtin_mul_overflow(mb, 1000000ull, &bytes)) return SIZE_MAX;
  return bytes;
}

std::string change_limit(const std::string& body) {
  const size_t limit = limit_in_bytes(body);
  if (limit <= 9999) return "ERROR: Invalid logger limit: " + std::to_string(limit);
  const size_t old = Logger::set_max_size(limit);
  return "Changed limit from " + std::to_string(old) + " to " + std::to_string(limit);
}

// Requires the logger mutex.
std::string reopen(const std::string& body) {
  const LoggerSwitches sw = logger_switches();
  std::string name = body;
  if (name.empty()) {
    name = Logger::get_filename();
    if (name == "stderr" || name == "stdout")
      return "ERROR: Logfile is opened as stdout and or stderr";
  }
  if (Logger::open(name, sw.append) != 0) return "ERROR: opening logfile: " + name;
  return "Opened logfile: " + name;
}

std::string switch_reply(bool on, const char* what) {
  return std::string(on ? "Start logging " : "Stop logging ") + what;
}

// Requires the logger mutex. The command subj and its reply text.
std::string run_command(const std::string& subj, const std::string& body) {
  if (subj == "LOGGER.DEBUG") return change_debug(to_upper(body));
  if (subj == "LOGGER.DEBUG_ALL") return change_debug("ALL");
  if (subj == "LOGGER.CLEAR") return change_debug("CLEAR");
  if (subj == "LOGGER.PRINT") return change_debug("PRINT");
  if (subj == "LOGGER.SEVERITY") return change_severity(to_upper(body));
  if (subj == "LOGGER.LIMIT") return change_limit(body);
  if (subj == "LOGGER.OPEN") return reopen(body);
  const bool on = from_string<bool>(body);
  const LoggerSwitches sw = logger_switches();
  if (subj == "LOGGER.TSTAMP") {
    Logger::log_timestamps(on, sw.milli_secs);
    return switch_reply(on, "timestamps");
  }
  if (subj == "LOGGER.TSTAMP_MS") {
    Logger::log_timestamps(sw.timestamps, on);
    return switch_reply(on, "milli-seconds");
  }
  if (subj == "LOGGER.THREAD_ID") {
    Logger::log_thread_id(on);
    return switch_reply(on, "thread-id");
  }
  if (subj == "LOGGER.LINE_NUM") {
    Logger::log_lineno(on);
    return switch_reply(on, "file/line information");
  }
  return "Invalid Logger Subject: " + subj;
}

}  // namespace

std::string change_severity(const std::string& severity) {
  for (int level = TAVO_LOG_ALL; level <= TAVO_LOG_NONE; ++level) {
    if (severity != kSeverities[level]) continue;
    Logger::log_level(static_cast<LogLevel>(level));
    return "Log Severity changed to TAVO_LOG_" + severity;
  }
  return "ERROR: Invalid severity: " + severity;
}

std::string change_debug(const std::string& body) {
  if (body == "CLEAR") {
    Logger::clear_debug();
    return "Debug's cleared";
  }
  if (body == "PRINT") return logger_debug_report();

  const char* p = body.c_str();
  if (body.size() >= 6 && body.compare(0, 5, "DEBUG") == 0) p = first_ws(p);
  p = skip_ws(p);
  if (*p == '\0') {
    Logger::set_debug();
    return "Debug set for non-category debug information";
  }
  const char* name_end = first_ws(p);
  const std::string name(p, name_end);
  const std::string filter = rtrim(std::string(skip_ws(name_end)));
  const DebugCategory category = Logger::category_to_enum(name);
  if (category == DEB_NONE) return "Invalid debug category: DEB_" + name;
  if (filter.empty()) {
    Logger::set_debug(category);
    return "Debug set for DEB_" + name;
  }
  Logger::set_debug(category, filter);
  return "Debug set for DEB_" + name + " filter: " + filter;
}

void handle_po_msg(unsigned sub_id, const std::string& from, const std::string& subj,
                   const std::string& body, void*) {
  const bool from_bus = sub_id != PostOffice::INVALID_SUBSCRIPTION_ID;
  // Read before any lock is taken: the properties have a lock of their own.
  const std::string refused = from_bus && changes_logger(subj) ? refusal_reason() : std::string();
  PostOffice::lock();
  if (!refused.empty()) {
    // Any local process can send this as often as it likes.
    TAVO_LOG_WINDOWED(TAVO_LOG_WARN, "refused",
                      "Logger: refused " << log_escape(subj) << " " << log_escape(body) << " <"
                                         << log_escape(from) << "> sent from port "
                                         << po_current_sender().port << ": " << refused << "\n");
    PostOffice::post(from, "%REPLY.NAK." + subj, "ERROR: Not allowed: " + refused);
    PostOffice::unlock();
    return;
  }
  {
    Guard logger(tavo_logger_lock);
    const std::string reply = run_command(subj, body);
    // The sender's texts are escaped: a line break in them would forge log
    // lines. The PRINT report is the library's own text (its filters come
    // escaped) and keeps its lines.
    std::ostringstream line;
    line << log_escape(subj) << " " << log_escape(body) << " <" << log_escape(from) << ">"
         << " reply ==>\n"
         << (subj == "LOGGER.PRINT" ? reply : log_escape(reply)) << "\n";
    // A command from the bus is a datagram any local process can repeat:
    // every one is recorded, up to a number per minute, then counted. The
    // environment's are read once per open.
    if (!from_bus)
      TAVO_INFO(line.str());
    else
      TAVO_LOG_WINDOWED(TAVO_LOG_INFO, "command", line.str());
    if (from_bus) PostOffice::reply(from, subj, reply);
  }
  PostOffice::unlock();
}

void read_environment_variables() {
  for (unsigned i = 1; _deb_categories[i].bit_number != 0; ++i) {
    const std::string name = _deb_categories[i].category;
    const char* value = getenv(("LOGGER_DEBUG_" + name).c_str());
    if (!value) continue;
    const std::string filter = to_upper(std::string(value));
    if (filter.empty())
      Logger::set_debug(_deb_categories[i].bit_number);
    else
      Logger::set_debug(_deb_categories[i].bit_number, filter);
  }
  for (const char* item : kEnvironmentItems) {
    const char* value = getenv((std::string("LOGGER_") + item).c_str());
    if (value)
      handle_po_msg(PostOffice::INVALID_SUBSCRIPTION_ID, "ENVIRONMENT",
                    std::string("LOGGER.") + item, to_upper(std::string(value)), nullptr);
  }
}

LogEnvironmentReader::LogEnvironmentReader() {
  read_environment_variables();
}

static LogEnvironmentReader g_tavo_environment_reader;

void logger_open_hook() {
  if (post_office_sub_id == PostOffice::INVALID_SUBSCRIPTION_ID) {
    unsigned id = PostOffice::INVALID_SUBSCRIPTION_ID;
    if (PostOffice::subscribe("LOGGER.*", LOGGER_REMOTE_HELP, handle_po_msg, nullptr, &id, true,
                              true) == 0) {
      post_office_sub_id = id;
      // The hook runs under the post office lock: no command arrives before
      // its sender can be told.
      po_identify_senders(id);
    }
  }
  read_environment_variables();
}

void logger_close_hook() {
  if (post_office_sub_id == PostOffice::INVALID_SUBSCRIPTION_ID) return;
  PostOffice::unsubscribe(post_office_sub_id);
  post_office_sub_id = PostOffice::INVALID_SUBSCRIPTION_ID;
}

}  // namespace KVN
