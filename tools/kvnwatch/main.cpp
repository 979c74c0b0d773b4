// kvnwatch: a command-line consumer. Connects to feed servers, subscribes to
// records (in bulk when there are several), and prints every image, update
// and connection event as one line. See --help.
//
// One thread: the main loop polls the consumer's notify socket together with
// a pipe written by the signal handler, and dispatches on this thread; every
// callback runs here. The consumer's connection thread has SIGINT and SIGTERM
// blocked (its start hook), so the signals always reach the main thread's
// poll.
#include "book_ladder.h"
#include "capture_export.h"
#include "library_setup.h"
#include "watch_format.h"

#include <Level2Feature>
#include "watch_options.h"

#include <tavo/detail/RT_Consumer>
#include <tavo/detail/RT_FieldMap>
#include <tavo/detail/RT_Message>
#include <tavo/detail/RT_Record>
#include <tavo/detail/RT_Request>
#include <tavo/rt_api>
#include <tavo/rt_fields>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <sys/stat.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

using namespace KVN;
using namespace KVN::kvnwatch;

namespace {

using Clock = std::chrono::steady_clock;

// Self-pipe: the handler writes a byte to [1], and the main loop polls [0], so a signal wakes the
// poll.
int g_signal_pipe[2] = {-1, -1};
// Also read directly by the loop, so a stop is seen even when the byte could not be written to a
// full pipe.
volatile sig_atomic_t g_signal = 0;

// Does only async-signal-safe work; errno is saved and restored so that the code the signal
// interrupted sees its own errno.
void on_signal(int sig) {
  g_signal = sig;
  const char b = static_cast<char>(sig);
  const int saved = errno;
  (void)!write(g_signal_pipe[1], &b, 1);
  errno = saved;
}

// Runs on the consumer's connection thread as it starts.
void block_stop_signals(void*) {
  // Blocking both signals on the connection thread leaves the main thread as the only one that can
  // take them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool install_signals(std::string* error) {
  if (pipe(g_signal_pipe) != 0) {
    *error = std::string("pipe: ") + strerror(errno);
    return false;
  }
  for (int fd : g_signal_pipe) {
    // Non-blocking, so the handler never blocks on a full pipe; close-on-exec so child processes
    // do not inherit it.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a blocking call on this thread returns
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // With SIGPIPE ignored, writing to a closed standard output fails with EPIPE instead of ending
  // the process, and flush gives up on it.
  signal(SIGPIPE, SIG_IGN);
  return true;
}

bool file_exists(const std::string& path) {
  struct stat st;
  // Only a regular file counts; an empty path is never tried.
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The installed dictionary beside this program (PREFIX/bin/kvnwatch reads
// PREFIX/share/kvnrt/fields.xml), wherever the installation was put; "" when
// the program's path is unknown.
std::string dictionary_beside_program() {
  char exe[4096];
  // readlink does not add a terminating zero, and the length it returns is used instead; one byte
  // is kept spare.
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return std::string();
  const std::string path(exe, static_cast<size_t>(n));
  // Keeps the directory with its trailing slash: /opt/k/bin/kvnwatch gives
  // /opt/k/bin/../share/kvnrt/fields.xml. A path without '/' gives a path relative to the current
  // directory.
  return path.substr(0, path.rfind('/') + 1) + "../share/kvnrt/fields.xml";
}

// The dictionary named on the command line, else the installed one (beside
// the program, else under the prefix it was built for), else the one of the
// source tree this program was built from.
std::string find_dictionary(const std::string& given) {
  if (!given.empty()) return given;
  // The environment variable comes after the command line and before any installed file.
  const char* env = getenv("KVN_FIELD_DICTIONARY");
  if (env && *env) return env;
  const std::string beside = dictionary_beside_program();
  for (const std::string& p : {beside, std::string(KVNWATCH_INSTALLED_DICTIONARY),
                               std::string(KVNWATCH_SOURCE_DICTIONARY)})
    if (file_exists(p)) return p;
  // When no candidate exists the source-tree path is returned anyway, so the caller's failure to
  // open it names that path.
  return KVNWATCH_SOURCE_DICTIONARY;
}

// One per key given, in command-line order; m_tag_entry maps each subscription tag to its position
// here.
struct Entry {
  std::string service;  // as requested; empty: the server's default
  std::string key;
  bool answered = false;  // snapshot mode: final answer seen
};

// stale counts stale notices apart from msgs, so max_messages is not reached by them; ctrl counts
// control messages.
struct Counters {
  uint64_t msgs = 0;  // data messages: images, parts, updates, snapshots, closes
  uint64_t images = 0;
  uint64_t updates = 0;
  uint64_t stale = 0;
  uint64_t closed = 0;
  uint64_t ctrl = 0;
};

class Watcher {
 public:
  // exporter: where every message received is exported too; may be null.
  Watcher(const WatchOptions& opts, const LineFormatter& fmt, CaptureExport* exporter)
      : m_opts(opts), m_fmt(fmt), m_export(exporter) {}

  int run();

 private:
  // Static trampolines for the consumer's callbacks; the closure is the Watcher that registered
  // them.
  static void on_data(int tag, const RT_Message* msg, const RT_Record* rec, void* closure) {
    static_cast<Watcher*>(closure)->data(tag, *msg, rec);
  }
  static void on_ctrl(bool is_connected, const RT_Message* msg, void* closure) {
    static_cast<Watcher*>(closure)->control(is_connected, *msg);
  }
  void data(int tag, const RT_Message& msg, const RT_Record* rec);
  void control(bool is_connected, const RT_Message& msg);
  bool make_requests();
  void print_stats(double elapsed_s, double interval_s);
  void flush();
  // Output is gathered in m_out and written by flush, at once when it passes 64 KiB, otherwise
  // after each dispatch.
  void line(const std::string& l) {
    m_out += l;
    m_out += '\n';
    if (m_out.size() > (1u << 16)) flush();
  }
  // Keeps the first reason; the main loop ends as soon as one is set.
  void stop(const std::string& why) {
    if (m_stop_reason.empty()) m_stop_reason = why;
  }

  // Book mode: the ladder shown, on a terminal at most every kRedrawMs.
  void draw_book(bool force);

  const WatchOptions& m_opts;
  const LineFormatter& m_fmt;
  CaptureExport* const m_export;
  RT_Consumer m_consumer;
  BookLadder m_ladder;
  // Decided once, when the Watcher is made: on a terminal the book is redrawn in place, otherwise
  // it is printed as lines.
  const bool m_tty = isatty(1) != 0;
  bool m_book_dirty = false;
  Clock::time_point m_last_draw;
  std::string m_status;    // the last control line, shown under the ladder
  // How far draw_book moves the cursor back before the next drawing.
  long m_drawn_lines = 0;  // lines of the last drawing
  std::vector<Entry> m_entries;
  std::unordered_map<int, size_t> m_tag_entry;  // client tag -> entry
  size_t m_answered = 0;
  std::string m_default_service;
  Counters m_count;
  uint64_t m_msgs_at_last_stats = 0;
  std::string m_out;
  std::string m_stop_reason;
  bool m_failed = false;
};

// Writes m_out in full, retrying on EINTR; if standard output fails the rest is dropped, and m_out
// is always emptied.
void Watcher::flush() {
  size_t done = 0;
  while (done < m_out.size()) {
    const ssize_t n = write(1, m_out.data() + done, m_out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // standard output gone: nothing more to do with it
    done += static_cast<size_t>(n);
  }
  m_out.clear();
}

// Exports first, so quiet, book and images-only modes export every message; then counts it, shows
// it, and checks the ends of the watch.
void Watcher::data(int tag, const RT_Message& msg, const RT_Record* rec) {
  const auto it = m_tag_entry.find(tag);
  // A tag with no entry, such as a bulk master's, gets the default service and takes no part in
  // the answered count.
  Entry* e = it == m_tag_entry.end() ? nullptr : &m_entries[it->second];
  std::string service = e ? e->service : std::string();
  if (service.empty()) service = m_default_service;
  std::string export_error;
  // A failed export stops the watch at the next loop pass; this message is still counted and
  // shown.
  if (m_export && !m_export->add(tag, service, msg, &export_error)) {
    fprintf(stderr, "kvnwatch: %s\n", export_error.c_str());
    m_failed = true;
    stop("export failed");
  }

  const DataKind kind = classify(msg);
  switch (kind) {
    case DataKind::STALE:
      ++m_count.stale;
      break;
    case DataKind::IMAGE:
    case DataKind::PART:
    case DataKind::SNAPSHOT:
      ++m_count.images;
      ++m_count.msgs;
      break;
    case DataKind::UPDATE:
      ++m_count.updates;
      ++m_count.msgs;
      break;
    case DataKind::CLOSED:
      ++m_count.closed;
      ++m_count.msgs;
      break;
  }
  // In book mode every message of every tag goes to the one ladder. On a terminal the drawing
  // waits for draw_book; otherwise each message prints the ladder's line with its best five
  // levels.
  if (!m_opts.book.empty()) {
    if (!m_ladder.apply(msg)) line("BOOK " + m_opts.book + " out of step: an index did not fit");
    if (m_tty)
      m_book_dirty = true;
    else if (!m_opts.quiet)
      line(m_ladder.line(m_opts.book, 5));
  } else if (!m_opts.quiet && !(m_opts.images_only && kind == DataKind::UPDATE)) {
    line(m_fmt.data_line(service, msg, rec));
  }

  // A snapshot, or a history with an end, is done with its last message.
  if ((m_opts.snapshot || !m_opts.history.empty()) && e && !e->answered &&
      (kind == DataKind::SNAPSHOT || kind == DataKind::CLOSED ||
       (kind == DataKind::IMAGE && msg.is_closed()))) {
    // Each entry is answered once, so a second final message does not count again; the watch stops
    // when all entries are answered.
    e->answered = true;
    if (++m_answered == m_entries.size()) stop("all answered");
  }
  // max_messages 0 means no limit; stale notices are not counted in msgs.
  if (m_opts.max_messages != 0 && m_count.msgs >= m_opts.max_messages) stop("count reached");
}

void Watcher::control(bool is_connected, const RT_Message& msg) {
  ++m_count.ctrl;
  const std::string name = msg.get_key();
  // Any control key that begins with CONNECTED updates the default service, when it carries one,
  // for later data lines of entries without their own service.
  if (name.compare(0, 9, "CONNECTED") == 0) {
    const RT_Field def = msg.get(FIDS::DEFAULT_SERVICE);
    if (def.size > 0) m_default_service = def.to_string();
  }
  // On a terminal in book mode the control line becomes the status under the ladder instead of
  // scrolling the drawing away.
  if (!m_opts.book.empty() && m_tty) {
    m_status = m_fmt.control_line(is_connected, msg);
    m_book_dirty = true;
  } else {
    line(m_fmt.control_line(is_connected, msg));
  }
  if (name == "TERMINATE") stop("server sent TERMINATE");
}

void Watcher::draw_book(bool force) {
  static const int kRedrawMs = 100;
  const Clock::time_point now = Clock::now();
  // Draws only when something changed, and at most once every 100 ms unless forced.
  if (!m_book_dirty || (!force && now - m_last_draw < std::chrono::milliseconds(kRedrawMs))) return;
  m_book_dirty = false;
  m_last_draw = now;
  // Back to the first line of the last drawing, clear to the end of the
  // screen, then the ladder: the output above it stays.
  if (m_drawn_lines > 0) m_out += "\x1b[" + std::to_string(m_drawn_lines) + "F\x1b[J";
  const std::string drawing =
      m_ladder.render(m_opts.book, static_cast<size_t>(m_opts.book_rows)) + m_status + "\n";
  // Every row, the title, the header and the status end with "\n", so the count is the number of
  // lines drawn and the cursor ends just below them.
  m_drawn_lines = std::count(drawing.begin(), drawing.end(), '\n');
  m_out += drawing;
  flush();
}

bool Watcher::make_requests() {
  // Bulk is used when forced on, or in auto mode with at least two keys; a key that bulk_capable
  // refuses always goes alone.
  const bool use_bulk = m_opts.bulk == WatchOptions::BULK_ON ||
                        (m_opts.bulk == WatchOptions::BULK_AUTO && m_opts.keys.size() >= 2);
  std::vector<size_t> singles, bulk;
  for (const std::string& k : m_opts.keys) {
    const size_t idx = m_entries.size();
    m_entries.push_back(Entry{m_opts.service, k, false});
    if (use_bulk && bulk_capable(k))
      bulk.push_back(idx);
    else
      singles.push_back(idx);
  }
  // A bulk of one key is sent as a single request instead.
  if (bulk.size() == 1) {
    singles.push_back(bulk[0]);
    bulk.clear();
  }
  size_t made = 0;
  // No connection or no service yet counts as made, the same as success: the tags are recorded.
  auto held = [&](rt_errno rc) { return rc == RT_E_NO_CONN || rc == RT_E_NO_SERV; };
  if (!bulk.empty()) {
    // One bulk request has an empty key and all symbols encoded together; history options are set
    // only on single requests.
    RT_Request req(m_opts.service.c_str(), "", m_opts.snapshot);
    std::vector<std::string> symbols;
    symbols.reserve(bulk.size());
    for (size_t i : bulk) symbols.push_back(m_entries[i].key);
    std::vector<int> tags;
    rt_errno rc = static_cast<rt_errno>(req.encode_key(symbols));
    if (rc == RT_NO_ERROR) rc = m_consumer.request(req, on_data, this, tags);
    if (rc == RT_NO_ERROR || held(rc)) {
      // tags: the master, then one child per symbol in order.
      if (tags.size() != bulk.size() + 1)
        fprintf(stderr, "kvnwatch: bulk request gave %zu tags for %zu keys\n",
                tags.size() ? tags.size() - 1 : 0, bulk.size());
      // tags[0] is the master and is skipped; tag i belongs to bulk key i-1, stopping at whichever
      // list is shorter.
      for (size_t i = 1; i < tags.size() && i <= bulk.size(); ++i) {
        m_tag_entry[tags[i]] = bulk[i - 1];
        ++made;
      }
    } else {
      fprintf(stderr, "kvnwatch: bulk request for %zu keys failed: error %d\n", bulk.size(),
              static_cast<int>(rc));
      m_failed = true;
      // Keys whose request failed count as answered, so a snapshot of the other keys can still end
      // the watch.
      for (size_t i : bulk) {
        m_entries[i].answered = true;
        ++m_answered;
      }
    }
  }
  for (size_t i : singles) {
    // The request's service is taken from the options; a key written as SERVICE::KEY names its
    // own, read back just below.
    RT_Request req(m_opts.service.c_str(), m_entries[i].key.c_str(), m_opts.snapshot);
    if (!m_opts.history.empty()) req.set_options(m_opts.history.c_str());
    // A key 'SERVICE::KEY' names its own service.
    if (*req.get_service() != '\0') m_entries[i].service = req.get_service();
    int tag = 0;
    const rt_errno rc = m_consumer.request(req, on_data, this, &tag);
    if (rc == RT_NO_ERROR || held(rc)) {
      m_tag_entry[tag] = i;
      ++made;
    } else {
      fprintf(stderr, "kvnwatch: request for %s failed: error %d\n", m_entries[i].key.c_str(),
              static_cast<int>(rc));
      m_failed = true;
      m_entries[i].answered = true;
      ++m_answered;
    }
  }
  // false only when no request was made or held, which ends the program before the loop.
  return made > 0;
}

void Watcher::print_stats(double elapsed_s, double interval_s) {
  char text[512];
  // Rate over the last interval: 5000 messages since the last report over 2.0 s give rate=2500/s;
  // 0 when no time passed.
  const double rate =
      interval_s > 0 ? static_cast<double>(m_count.msgs - m_msgs_at_last_stats) / interval_s : 0;
  m_msgs_at_last_stats = m_count.msgs;
  unsigned int srv_subs = 0;
  // Returns the consumer's tags and puts the server-side subscriptions in srv_subs, printed as
  // streams.
  const unsigned int tags = m_consumer.num_tags(&srv_subs);
  snprintf(text, sizeof text,
           "STATS elapsed=%.1f msgs=%llu images=%llu updates=%llu stale=%llu closed=%llu "
           "rate=%.0f/s queue=%zu avg_msg_age_us=%.0f callbacks=%llu avg_cb_us=%.1f tags=%u "
           "streams=%u",
           elapsed_s, static_cast<unsigned long long>(m_count.msgs),
           static_cast<unsigned long long>(m_count.images),
           static_cast<unsigned long long>(m_count.updates),
           static_cast<unsigned long long>(m_count.stale),
           static_cast<unsigned long long>(m_count.closed), rate, m_consumer.message_queue_size(),
           m_consumer.avg_msg_age_in_queue(),
           static_cast<unsigned long long>(m_consumer.cb_count()), m_consumer.avg_cb_time(), tags,
           srv_subs);
  line(m_fmt.prefix() + text);
}

// Sets up the consumer, makes the requests, then runs the poll loop until a stop reason is set,
// and ends with an END line. Returns 2 for a bad server setting, 1 for a failure, otherwise 0.
int Watcher::run() {
  rt_errno rc = set_feed_servers(m_opts, &m_consumer);
  if (rc != RT_NO_ERROR) {
    fprintf(stderr, "kvnwatch: bad server setting (error %d)\n", static_cast<int>(rc));
    return 2;
  }
  m_consumer.set_connection_ctrl_cb(on_ctrl, this);
  Level2Feature level2;
  if (!m_opts.book.empty() && !level2.enable(m_consumer)) {
    fprintf(stderr, "kvnwatch: the Level 2 feature could not be enabled\n");
    return 1;
  }
  // The start hook must be set before connect, so the connection thread blocks the stop signals as
  // it starts.
  m_consumer.set_notify_function(nullptr, nullptr, block_stop_signals, nullptr);
  // Times callbacks (for avg_cb_us) only when statistics are asked for; the
  // threshold is high enough that the library's slow-callback warning means
  // a real stall.
  if (m_opts.stats_interval_s > 0) m_consumer.cb_warn_time_threshold(1000000);

  // The options ask for a synchronous connect; otherwise it is asynchronous and its result arrives
  // as control messages.
  rc = m_consumer.connect(!m_opts.sync_connect);
  if (rc != RT_NO_ERROR) {
    fprintf(stderr, "kvnwatch: connect failed: error %d\n", static_cast<int>(rc));
    return 1;
  }
  if (m_opts.sync_connect) {
    // The login reply of a synchronous connect is not dispatched: show the
    // state it left.
    RT_Message services;
    // The services state is relabelled CONNECTED so that it prints as the control line an
    // asynchronous connect would have shown.
    m_consumer.get_services(&services);
    services.set_key("CONNECTED");
    line(m_fmt.control_line(true, services));
  }
  if (!make_requests()) {
    fprintf(stderr, "kvnwatch: no request could be made\n");
    m_consumer.disconnect(false);
    return 1;
  }
  flush();

  int notify_fd = -1;  // a sys_socket_t
  // Without a notify socket the loop polls only the signal pipe, at most 50 ms at a time, and
  // dispatches after each wait.
  const bool have_fd = m_consumer.get_notify_socket(&notify_fd) == RT_NO_ERROR && notify_fd >= 0;

  const Clock::time_point start = Clock::now();
  const auto secs = [](double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
  };
  const bool timed = m_opts.duration_s > 0;
  // A deadline exists only when a duration above zero is given.
  const Clock::time_point deadline = timed ? start + secs(m_opts.duration_s) : Clock::time_point();
  // time_point::max keeps statistics from ever being due when no interval is given.
  Clock::time_point next_stats = m_opts.stats_interval_s > 0 ? start + secs(m_opts.stats_interval_s)
                                                             : Clock::time_point::max();
  Clock::time_point last_stats = start;

  while (m_stop_reason.empty()) {
    const Clock::time_point now = Clock::now();
    if (timed && now >= deadline) {
      stop("duration");
      break;
    }
    if (now >= next_stats) {
      print_stats(std::chrono::duration<double>(now - start).count(),
                  std::chrono::duration<double>(now - last_stats).count());
      last_stats = now;
      while (next_stats <= now) next_stats += secs(m_opts.stats_interval_s);
      flush();
    }
    draw_book(false);
    // A book change held back by the redraw limit is drawn within 100 ms.
    Clock::time_point until =
        std::min(next_stats,
                 now + (m_book_dirty ? std::chrono::milliseconds(100) : std::chrono::seconds(1)));
    if (timed) until = std::min(until, deadline);
    // Rounded up to whole milliseconds so that poll does not wake just before `until` and spin:
    // 0.3 ms waits 1 ms.
    int wait_ms =
        static_cast<int>(std::ceil(std::chrono::duration<double, std::milli>(until - now).count()));
    // A point already passed gives a zero wait, not a negative one, which poll would take as
    // forever.
    wait_ms = std::max(0, wait_ms);

    pollfd fds[2];
    fds[0] = pollfd{g_signal_pipe[0], POLLIN, 0};
    fds[1] = pollfd{have_fd ? notify_fd : -1, POLLIN, 0};
    // poll ignores an entry whose descriptor is -1.
    const int n = poll(fds, 2, have_fd ? wait_ms : std::min(wait_ms, 50));
    // g_signal is checked as well as the pipe, since a signal can interrupt poll before the byte
    // is seen; SIGINT is the name for any signal other than SIGTERM.
    if (g_signal != 0 || (n > 0 && (fds[0].revents & POLLIN))) {
      stop(g_signal == SIGTERM ? "SIGTERM" : "SIGINT");
      break;
    }
    // With a notify socket, dispatch only when it is readable or reports an error or hang-up; a
    // timeout goes back to the top for statistics, the deadline and the redraw.
    if (have_fd && (n <= 0 || !(fds[1].revents & (POLLIN | POLLERR | POLLHUP)))) continue;
    rc = m_consumer.dispatch(0);
    draw_book(false);
    flush();
    // A shutdown keeps a reason set earlier in this pass, such as one set by a callback.
    if (rc == RT_E_SHUTDOWN) stop(m_stop_reason.empty() ? "consumer shut down" : m_stop_reason);
  }

  // Forced, so a book change still held back by the redraw limit is shown before the END line.
  draw_book(true);
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  char text[320];
  snprintf(text, sizeof text,
           "END reason=%s elapsed=%.1f msgs=%llu images=%llu updates=%llu stale=%llu closed=%llu "
           "ctrl=%llu",
           quote_value(m_stop_reason).c_str(), elapsed,
           static_cast<unsigned long long>(m_count.msgs),
           static_cast<unsigned long long>(m_count.images),
           static_cast<unsigned long long>(m_count.updates),
           static_cast<unsigned long long>(m_count.stale),
           static_cast<unsigned long long>(m_count.closed),
           static_cast<unsigned long long>(m_count.ctrl));
  line(m_fmt.prefix() + text);
  flush();
  m_consumer.disconnect(false);
  // 1 when any request or the export failed, even if the watch ran to its end.
  return m_failed ? 1 : 0;
}

}  // namespace

// Exit status 2 for bad usage or setup, 1 for a failure at run time or in the export, otherwise
// the watch's own result.
int main(int argc, char** argv) {
  WatchOptions opts;
  std::string error;
  // argv[0], the program's name, is left out of the parsed arguments.
  const std::vector<std::string> args(argv + 1, argv + argc);
  switch (parse_watch_options(args, &opts, &error)) {
    case ParseResult::HELP:
      fputs(watch_usage().c_str(), stdout);
      return 0;
    case ParseResult::ERROR:
      fprintf(stderr, "kvnwatch: %s\nTry 'kvnwatch --help'.\n", error.c_str());
      return 2;
    case ParseResult::RUN:
      break;
  }
  if (!load_key_files(&opts, &error)) {
    fprintf(stderr, "kvnwatch: %s\n", error.c_str());
    return 2;
  }

  if (!apply_library_settings("kvnwatch", opts, &error)) {
    fprintf(stderr, "kvnwatch: %s\n", error.c_str());
    return 2;
  }

  std::unique_ptr<RT_FieldMap> dict;
  // A dictionary is needed for names unless raw output is asked for; named fields need it even
  // then, to be resolved.
  if (!opts.raw || !opts.fields.empty()) {
    const std::string path = find_dictionary(opts.dictionary);
    dict.reset(RT_FieldMap::create(path.c_str(), false));
    if (!dict) {
      // A dictionary named with the option must exist; one that was only looked for just turns the
      // output into FIDs.
      if (!opts.dictionary.empty()) {
        fprintf(stderr, "kvnwatch: cannot read the field dictionary %s\n", path.c_str());
        return 2;
      }
      fprintf(stderr, "kvnwatch: no field dictionary at %s; printing FIDs\n", path.c_str());
    }
  }
  std::vector<int> only;
  if (!resolve_fields(opts.fields, dict.get(), &only, &error)) {
    fprintf(stderr, "kvnwatch: %s\n", error.c_str());
    return 2;
  }
  const LineFormatter fmt(dict.get(), opts.raw, opts.timestamps, only);

  std::unique_ptr<CaptureExport> exporter;
  if (!opts.export_file.empty()) {
    char host[256] = "";
    // The buffer starts as "" and gethostname gets one byte less than its size, so the name stays
    // terminated even when cut short.
    gethostname(host, sizeof host - 1);
    exporter.reset(new CaptureExport);
    if (!exporter->open(opts.export_file, std::string("kvnwatch on ") + host, &error)) {
      fprintf(stderr, "kvnwatch: %s\n", error.c_str());
      return 1;
    }
  }

  // Handlers are installed before the Watcher connects, so the connection thread starts with them
  // in place and blocks the signals.
  if (!install_signals(&error)) {
    fprintf(stderr, "kvnwatch: %s\n", error.c_str());
    return 1;
  }
  Watcher w(opts, fmt, exporter.get());
  int rc = w.run();
  // However the watch ended, the capture gets its end entry.
  if (exporter) {
    // A failed finish turns the exit status to 1 even after a clean watch.
    if (exporter->finish(&error)) {
      fprintf(stderr, "kvnwatch: exported %llu messages of %zu records to %s\n",
              static_cast<unsigned long long>(exporter->messages()), exporter->records(),
              exporter->path().c_str());
    } else {
      fprintf(stderr, "kvnwatch: %s\n", error.c_str());
      rc = 1;
    }
  }
  return rc;
}
