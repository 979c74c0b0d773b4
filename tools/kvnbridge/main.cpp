// kvnbridge: logs in to feed servers, subscribes to a fixed list of records
// and publishes every message of theirs onto NATS, keeping each record's
// whole image in a JetStream key-value bucket. See --help.
//
// One thread of its own: the main loop polls the consumer's notify socket
// and a signalfd, and dispatches on this thread; every callback, and so every
// publication, runs here in the order the feed sent the messages. SIGINT and
// SIGTERM are blocked before any thread starts, so the consumer's and
// libnats's threads inherit the mask and the signals reach only the signalfd.
#include "bridge_options.h"
#include "nats_sink.h"
#include "record_frames.h"

#include <library_setup.h>
#include <nats_subject.h>

#include <tavo/detail/RT_Consumer>
#include <tavo/detail/RT_Message>
#include <tavo/detail/RT_Record>
#include <tavo/detail/RT_Request>
#include <tavo/rt_api>

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

using namespace KVN;
using namespace KVN::kvnbridge;

namespace {

class Bridge {
 public:
  Bridge(const BridgeOptions& opts, int signal_fd) : m_opts(opts), m_signal_fd(signal_fd) {}
  // Runs until a signal arrives on the signalfd; the exit status.
  int run();

 private:
  static void on_data(int tag, const RT_Message* msg, const RT_Record* rec, void* closure) {
    static_cast<Bridge*>(closure)->data(tag, *msg, rec);
  }
  static void on_ctrl(bool is_connected, const RT_Message* msg, void*) {
    printf("CTRL %s connected=%d\n", msg->get_key(), is_connected ? 1 : 0);
    fflush(stdout);
  }
  void data(int tag, const RT_Message& msg, const RT_Record* rec);
  // Whether a stop signal is waiting on the signalfd (it stays there).
  bool stop_signalled() const {
    pollfd p = {m_signal_fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
  }
  bool connect_feed();
  bool make_requests();

  const BridgeOptions& m_opts;
  const int m_signal_fd;
  bool m_stopping = false;     // a stop signal came in the middle of a batch
  unsigned m_since_check = 0;  // messages since the signalfd was last looked at
  NatsSink m_sink;
  RT_Consumer m_consumer;
  std::vector<RecordFrames> m_records;
  std::unordered_map<int, size_t> m_tag_record;  // client tag -> record
  bool m_failed = false;
};

void Bridge::data(int tag, const RT_Message& msg, const RT_Record* rec) {
  // One dispatch hands over everything queued, which is a long batch when
  // the feed sends faster than NATS takes it: a stop signal is looked for
  // every 256 messages, and ends the publishing at once (the rest of the
  // batch is dropped).
  if (m_stopping || (++m_since_check % 256 == 0 && stop_signalled())) {
    m_stopping = true;
    return;
  }
  const auto it = m_tag_record.find(tag);
  if (it == m_tag_record.end()) return;
  RecordFrames& record = m_records[it->second];
  std::string frame, stored, error;
  if (!record.next(msg, rec, &frame, &stored)) {
    fprintf(stderr, "kvnbridge: a message of %s cannot be encoded; not published\n",
            record.subject().c_str());
    return;
  }
  // The image first: a receiver that subscribed to the subject and then read
  // the bucket holds every frame after the image it read. A frame is
  // published even when its image could not be stored: the receivers already
  // there would see a gap otherwise.
  if (!stored.empty() && !m_sink.store(record.bucket_key(), stored, &error))
    fprintf(stderr, "kvnbridge: %s\n", error.c_str());
  if (!m_sink.publish(record.subject(), frame, &error))
    fprintf(stderr, "kvnbridge: %s\n", error.c_str());
}

bool Bridge::connect_feed() {
  rt_errno rc = kvnwatch::set_feed_servers(m_opts.feed, &m_consumer);
  if (rc != RT_NO_ERROR) {
    fprintf(stderr, "kvnbridge: bad server setting (error %d)\n", static_cast<int>(rc));
    return false;
  }
  m_consumer.set_connection_ctrl_cb(on_ctrl, nullptr);
  rc = m_consumer.connect(true);
  if (rc != RT_NO_ERROR) {
    fprintf(stderr, "kvnbridge: connect failed: error %d\n", static_cast<int>(rc));
    return false;
  }
  return true;
}

bool Bridge::make_requests() {
  for (size_t i = 0; i < m_opts.records.size(); ++i) {
    const RecordName& r = m_opts.records[i];
    RT_Request req(r.service.c_str(), r.key.c_str(), false);
    int tag = 0;
    const rt_errno rc = m_consumer.request(req, on_data, this, &tag);
    // Held until the login or the service comes: sent then.
    if (rc != RT_NO_ERROR && rc != RT_E_NO_CONN && rc != RT_E_NO_SERV) {
      fprintf(stderr, "kvnbridge: request for %s %s failed: error %d\n", r.service.c_str(),
              r.key.c_str(), static_cast<int>(rc));
      return false;
    }
    m_tag_record[tag] = i;
  }
  return true;
}

int Bridge::run() {
  std::string error;
  if (!m_sink.open(m_opts.nats, m_opts.bucket, &error)) {
    fprintf(stderr, "kvnbridge: %s\n", error.c_str());
    return 1;
  }
  for (const RecordName& r : m_opts.records) {
    const std::string subject = natsbus::record_subject(m_opts.subject_prefix, r.service, r.key);
    m_records.emplace_back(subject, m_sink.stored_sequence(natsbus::bucket_key(subject)));
  }
  if (!connect_feed()) return 1;
  if (!make_requests()) {
    m_consumer.disconnect(false);
    return 1;
  }
  printf("kvnbridge carrying %zu records\n", m_records.size());
  fflush(stdout);

  int notify_fd = -1;
  const bool have_fd = m_consumer.get_notify_socket(&notify_fd) == RT_NO_ERROR && notify_fd >= 0;
  for (;;) {
    pollfd fds[2] = {{m_signal_fd, POLLIN, 0}, {have_fd ? notify_fd : -1, POLLIN, 0}};
    const int n = poll(fds, 2, have_fd ? 1000 : 50);
    if (m_stopping || (n > 0 && (fds[0].revents & POLLIN))) break;
    if (have_fd && (n <= 0 || !(fds[1].revents & (POLLIN | POLLERR | POLLHUP)))) continue;
    if (m_consumer.dispatch(0) == RT_E_SHUTDOWN) {
      fprintf(stderr, "kvnbridge: the consumer shut down\n");
      m_failed = true;
      break;
    }
  }
  m_consumer.disconnect(false);
  if (!m_sink.flush(5000)) fprintf(stderr, "kvnbridge: NATS did not confirm the last frames\n");
  return m_failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  BridgeOptions opts;
  std::string error;
  switch (parse_bridge_options(std::vector<std::string>(argv + 1, argv + argc), &opts, &error)) {
    case ParseResult::HELP:
      fputs(bridge_usage().c_str(), stdout);
      return 0;
    case ParseResult::ERROR:
      fprintf(stderr, "kvnbridge: %s\nTry 'kvnbridge --help'.\n", error.c_str());
      return 2;
    case ParseResult::RUN:
      break;
  }

  // Before the log is opened: its post office reader is a thread too.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  const int signal_fd = signalfd(-1, &stop_signals, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signal_fd < 0) {
    perror("kvnbridge: signalfd");
    return 1;
  }

  if (!kvnwatch::apply_library_settings("kvnbridge", opts.feed, &error)) {
    fprintf(stderr, "kvnbridge: %s\n", error.c_str());
    close(signal_fd);
    return 2;
  }
  const int status = Bridge(opts, signal_fd).run();
  nats_Close();
  close(signal_fd);
  return status;
}
