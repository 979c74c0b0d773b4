// The post office bus from Python: subscribing to subjects, posting and
// replying, and dispatching what arrived. The post office's callbacks
// (subscriptions that are not thread-safe) run inside bus_dispatch on the
// calling thread with the GIL released and only copy the message; the
// copies are handed to the Python callbacks after, with the GIL taken
// again, on that thread. A callback that raises stops the delivery; the
// rest come with the next bus_dispatch.
//
// Threads: with the GIL held, as Python calls it.
#include "kvnrt_py.h"

#include <tavo/PostOffice>

#include <arpa/inet.h>

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <deque>

namespace kvnrt_py {

namespace {

struct BusMessage {
  unsigned sid;
  std::string from, subject, body;
};

// The Python callback of each subscription, and what arrived for them;
// never destroyed (the callbacks outlive the interpreter's finalisation).
std::map<unsigned, py::object>& g_bus_callbacks = *new std::map<unsigned, py::object>;
std::deque<BusMessage> g_bus_inbox;

// A post office callback: on the dispatching thread, GIL released.
void on_bus_message(unsigned sid, const std::string& from, const std::string& subj,
                    const std::string& body, void*) {
  g_bus_inbox.push_back(BusMessage{sid, from, subj, body});
}

void bus_check(int rc, const std::string& what) {
  if (rc != 0) raise_error(RT_E_UNKNOWN, what + " failed (" + std::to_string(rc) + ")");
}

unsigned bus_subscribe(const std::string& subject, py::object callback, const std::string& help,
                       bool sends_reply) {
  if (!PyCallable_Check(callback.ptr())) throw py::type_error("callback is not callable");
  unsigned sid = PostOffice::INVALID_SUBSCRIPTION_ID;
  int rc;
  {
    py::gil_scoped_release nogil;
    rc = PostOffice::subscribe(subject, help, &on_bus_message, nullptr, &sid, sends_reply, false);
  }
  bus_check(rc, "subscribing to " + subject);
  g_bus_callbacks[sid] = std::move(callback);
  return sid;
}

void bus_unsubscribe(unsigned sid) {
  int rc;
  {
    py::gil_scoped_release nogil;
    rc = PostOffice::unsubscribe(sid);
  }
  bus_check(rc, "unsubscribing " + std::to_string(sid));
  g_bus_callbacks.erase(sid);
}

// Waits up to timeout seconds (in slices, so that Ctrl-C is seen) for bus
// messages and hands them to their callbacks; the number handed.
int bus_dispatch(double timeout) {
  if (timeout < 0) throw py::value_error("the timeout is not negative");
  sys_socket_t fd = SYS_INVALID_SOCKET;
  bus_check(PostOffice::get_notify_socket(&fd), "the bus's notify socket");
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(std::min(timeout, 1e6)));
  for (;;) {
    int rc;
    {
      py::gil_scoped_release nogil;
      rc = PostOffice::dispatch(0);
    }
    bus_check(rc < 0 ? rc : 0, "bus dispatch");
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (!g_bus_inbox.empty() || left <= 0) break;
    // The notify socket says when messages wait for dispatch.
    pollfd p{fd, POLLIN, 0};
    py::gil_scoped_release nogil;
    poll(&p, 1, static_cast<int>(std::min<long long>(left, 50)));
  }
  int handed = 0;
  while (!g_bus_inbox.empty()) {
    BusMessage m = std::move(g_bus_inbox.front());
    g_bus_inbox.pop_front();
    const auto cb = g_bus_callbacks.find(m.sid);
    if (cb == g_bus_callbacks.end()) continue;  // unsubscribed meanwhile
    py::object f = cb->second;
    f(m.from, m.subject, m.body);
    ++handed;
  }
  return handed;
}

// Posts or replies (send), the GIL released.
void send(int (*send)(const std::string&, const std::string&, const std::string&),
          const std::string& to, const std::string& subject, const std::string& body,
          const char* what) {
  int rc;
  {
    py::gil_scoped_release nogil;
    rc = send(to, subject, body);
  }
  bus_check(rc, what + subject);
}

}  // namespace

void init_bus(py::module_& m) {
  m.def(
      "bus_set_address",
      [](const std::string& group, unsigned short port) {
        in_addr a{};
        if (inet_pton(AF_INET, group.c_str(), &a) != 1)
          throw py::value_error("not an IPv4 group address: " + group);
        bus_check(PostOffice::set_listen_address(ntohl(a.s_addr), port), "setting the bus address");
      },
      py::arg("group"), py::arg("port"),
      "The multicast group and port of the bus, before it is first used.");
  m.def(
      "bus_set_application_name",
      [](const std::string& name) {
        bus_check(PostOffice::set_application_name(name), "setting the application name");
      },
      py::arg("name"), "This process's application name on the bus.");
  m.def("bus_subscribe", &bus_subscribe, py::arg("subject"), py::arg("callback"),
        py::arg("help") = "", py::arg("sends_reply") = false,
        "Subscribes to a subject pattern; callback(sender, subject, body) runs inside "
        "bus_dispatch. Returns the subscription id.");
  m.def("bus_unsubscribe", &bus_unsubscribe, py::arg("subscription_id"));
  m.def(
      "bus_post",
      [](const std::string& to, const std::string& subject, const std::string& body) {
        send(&PostOffice::post, to, subject, body, "posting ");
      },
      py::arg("to"), py::arg("subject"), py::arg("body") = "",
      "Posts to \"PID:APP\", either part \"*\" for any (\"*:rates\", \"4711:*\", \"*:*\"); "
      "\"\" is this process.");
  m.def(
      "bus_reply",
      [](const std::string& to, const std::string& subject, const std::string& body) {
        send(&PostOffice::reply, to, subject, body, "replying to ");
      },
      py::arg("to"), py::arg("subject"), py::arg("body") = "",
      "Replies to the sender of a message with that subject.");
  m.def("bus_dispatch", &bus_dispatch, py::arg("timeout") = 0.0,
        "Waits up to timeout seconds for bus messages (the GIL released) and runs their "
        "callbacks; returns how many ran.");
}

}  // namespace kvnrt_py
