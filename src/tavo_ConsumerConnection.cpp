// ConsumerConnection: the communication thread with its reconnection policy
// and login handshake, the steady-state stream I/O with line control and
// keepalives (read by the dispatching thread in direct delivery), and the
// queue hand-off with the application. The settings are in
// tavo_ConnectionSettings.cpp.
#include <tavo/StatsManager>
#include <tavo/detail/RT_Message>
#include <tavo/detail/debugcat>
#include <tavo/private/ConsumerConnection>
#include <tavo/private/OtpLogin>
#include <tavo/private/RT_GlobalState>
#include <tavo/private/RT_Request>
#include <tavo/private/TokenLogin>
#include <tavo/private/logging>
#include <tavo/rt_fields>
#include <tavo/sys/networking>
#include <tavo/utils/ostream>
#include <tavo/utils/string>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#ifdef KVN_WITH_NATS
#include "nats_session.h"
#endif

namespace KVN {

ConsumerConnection::ConsumerConnection()
    : Lockable(false, false),
      connect_retry_timer_curr_ms(m_timing.connect_retry_ms),
      m_reader(client_stream_limits()) {}

ConsumerConnection::~ConsumerConnection() {
  close(false);
  ScopedLock<ConsumerConnection> guard(*this);
  sys_close_socket(app_comm_sock);
  sys_close_socket(thrd_comm_sock);
  sys_close_socket(m_direct_poll);
  app_comm_sock = SYS_INVALID_SOCKET;
  thrd_comm_sock = SYS_INVALID_SOCKET;
}

// ---- Life cycle ---------------------------------------------------------------

namespace {

// Timeouts run on a monotonic clock: a wall clock set forward would drop
// every idle connection and end every handshake at once.
int64_t mono_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int clamp_wait(int64_t ms) {
  return static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(ms, 0x7FFFFFFF)));
}

const char* const KEY_DISCONNECTED = "DISCONNECTED";

// The state every attempt's login message starts from.
void reset_login_msg(RT_Message* msg) {
  *msg = RT_Message();
  msg->set_tag(0);
  msg->set_key(KEY_DISCONNECTED);
  msg->set_error(RT_E_SHUTDOWN, "Shutdown");
}

// The key of a line-control message selects the first name it is a prefix of.
bool key_selects(const char* key, int key_len, const char* name) {
  return static_cast<size_t>(key_len) <= std::strlen(name) &&
         std::strncmp(key, name, static_cast<size_t>(key_len)) == 0;
}

const size_t kMaxDump = 1000;  // bytes of a hex dump in a log line
// The most one read of the server socket asks for. A fast stream fills many
// blocks between two readiness events: taking them in one system call, one
// batch and one wake-up byte, rather than a block's worth each, is most of
// what the communication thread saves under load. Larger reads save few
// more calls but make batches that no longer fit the processor caches
// between decoding and dispatch (64 KiB measured slower on a busy machine).
// A quiet stream's reads are as small as before.
const size_t kReadSize = 8 * STREAM_MAX_BLOCK_SIZE;

}  // namespace

rt_errno ConsumerConnection::open(bool async, RT_Message* auth_mesg) {
  ScopedLock<ConsumerConnection> guard(*this);
  if (opened) return RT_NO_ERROR;
  assert(m_messages.empty() && requests.size() == 0);
  assert(m_reader.empty() && m_writer.empty());
  assert(server_sock == SYS_INVALID_SOCKET && !shutdown);
  if (connection_infos.empty()) {
    TAVO_ERROR("RT: ConsumerConnection::open() no host name assigned\n");
    return RT_E_INVAL;
  }
  if (app_comm_sock == SYS_INVALID_SOCKET) {
    // A Unix-domain pair: a wake-up byte costs a fraction of what it costs
    // through the loopback TCP stack, on both threads.
    const int err = sys_local_pair_open(&app_comm_sock, &thrd_comm_sock, false);
    if (err != 0) {
      TAVO_ERROR("RT: ConsumerConnection(), Error creating TCP pipe e: " << err << "\n");
      return static_cast<rt_errno>(err);
    }
  }
  drain_notify_sock(app_comm_sock);
  drain_notify_sock(thrd_comm_sock);
  m_queue_marks.load_properties();
  if (nats_servers()) return open_transport(async, auth_mesg);
  std::string direct;
  // A notify function tells the application when to dispatch, and only this
  // thread sees data arrive: with one set, messages keep the hand-off.
  m_direct = get_global_property("RT_DIRECT_DELIVERY", &direct) && direct == "1" &&
             notify_function == nullptr;
  if (m_direct && m_direct_poll == SYS_INVALID_SOCKET) {
    int err = sys_poll_set_open(&m_direct_poll);
    if (err == 0) err = sys_poll_set_add(m_direct_poll, app_comm_sock);
    if (err != 0) {
      TAVO_ERROR("RT: ConsumerConnection, Error creating poll set e: " << err << "\n");
      sys_close_socket(m_direct_poll);
      m_direct_poll = SYS_INVALID_SOCKET;
      return static_cast<rt_errno>(err);
    }
  }

  if (async) {
    connect_retry_timer_curr_ms = 0;
  } else {
    RT_Message local;
    RT_Message* login_msg = auth_mesg ? auth_mesg : &local;
    guard.unlock();
    const int err = connect(login_msg);
    if (err != 0) return static_cast<rt_errno>(err);
    guard.lock();
    connect_retry_timer_curr_ms = m_timing.connect_retry_ms;
  }

  const int err = sys_thread_create(&thr_id, &ConsumerConnection::comm_thread_start_fxn, this);
  if (err != 0) {
    TAVO_ERROR("ConsumerConnection: error creating communication thread e:" << err << "\n");
    if (!async) disconnect();
    return static_cast<rt_errno>(err);
  }
  opened = true;
  m_msg_count = 0;
  m_avg_msg_age_us = 0.0;
  return RT_NO_ERROR;
}

rt_errno ConsumerConnection::open_transport(bool async, RT_Message* auth_mesg) {
#ifdef KVN_WITH_NATS
  m_direct = false;
  std::string error;
  m_transport = natsbus::make_nats_transport(this, connection_infos, &error);
  if (!m_transport) {
    TAVO_ERROR("RT: ConsumerConnection::open() " << error << "\n");
    return RT_E_INVAL;
  }
  const int err = m_transport->open(async, auth_mesg);
  if (err != 0) {
    m_transport.reset();
    return static_cast<rt_errno>(err);
  }
  m_transport_open = true;
  opened = true;
  m_msg_count = 0;
  m_avg_msg_age_us = 0.0;
  return RT_NO_ERROR;
#else
  (void)async;
  (void)auth_mesg;
  TAVO_ERROR(
      "RT: ConsumerConnection::open() nats:// servers need the NATS transport, which this "
      "build of the library does not have\n");
  return RT_E_INVAL;
#endif
}

rt_errno ConsumerConnection::close(bool wakeup_dispatch) {
  ScopedLock<ConsumerConnection> guard(*this);
  if (!opened) return RT_NO_ERROR;
  shutdown = true;
  if (m_transport) {
    m_transport_open = false;
    m_transport->close();
    m_transport.reset();
  } else {
    send_notify(app_comm_sock, 0);
    guard.unlock();
    sys_thread_join(thr_id, nullptr);
    guard.lock();
  }
  if (server_sock != SYS_INVALID_SOCKET)
    TAVO_INFO("RT: disconnected from server " << m_connect_string << "\n");
  disconnect();
  m_messages.clear();
  m_queue_marks.reset();
  m_spares.clear();
  requests.clear();
  opened = false;
  shutdown = false;
  connect_retry_timer_curr_ms = m_timing.connect_retry_ms;
  m_dh.reset();
  drain_notify_sock(app_comm_sock);
  drain_notify_sock(thrd_comm_sock);
  // Written after the drain: a byte written earlier could be drained before
  // the waiting thread ran, which would then sleep on.
  if (wakeup_dispatch) send_notify(thrd_comm_sock, 0);
  return RT_NO_ERROR;
}

int ConsumerConnection::disconnect() {
  clear_otp_session();
  if (m_stream_ready && m_direct) sys_poll_set_remove(m_direct_poll, server_sock);
  m_stream_ready = false;
  if (m_tls) {
    m_tls->close_notify();
    m_tls.reset();
  }
  sys_close_socket(server_sock);
  server_sock = SYS_INVALID_SOCKET;
  m_writer.reset();
  const int zrc = m_reader.end_stream();
  if (zrc != 0 && !shutdown) TAVO_ERROR("inflateEnd failed; e: " << zrc << "\n");
  return 0;
}

bool ConsumerConnection::disconnect_on_error(int err, const char* error_msg) {
  if (err == 0) return false;
  disconnect();
  post_control_msg(make_control_msg(KEY_DISCONNECTED, static_cast<rt_errno>(err), error_msg));
  return true;
}

unsigned ConsumerConnection::comm_thread_start_fxn(void* arg) {
  return static_cast<ConsumerConnection*>(arg)->main_loop();
}

void ConsumerConnection::connect_loop(bool& post_ctrl_msg) {
  int64_t prev = mono_ms();
  while (!shutdown) {
    int ready = 0;
    const int wait = clamp_wait(connect_retry_timer_curr_ms);
    unlock();
    sys_poll1(thrd_comm_sock, SYS_POLL_READ, &ready, wait);
    lock();
    // Requests made while there is no connection are dropped; the consumer
    // issues its subscriptions again once it hears of the new connection.
    requests.clear();
    drain_notify_sock(thrd_comm_sock);
    const int64_t now = mono_ms();
    connect_retry_timer_curr_ms -= std::max<int64_t>(0, now - prev);
    prev = now;
    if (shutdown) break;
    if (connect_retry_timer_curr_ms > 0) continue;

    RT_Message login_msg;
    unlock();
    const int err = connect(&login_msg);
    lock();
    connect_retry_timer_curr_ms = m_timing.connect_retry_ms;
    prev = mono_ms();
    if (shutdown) break;
    login_msg.set_tag(0);
    if (err == 0) {
      post_control_msg(new RT_Message(login_msg));
      break;
    }
    TAVO_ERROR("RT: ServerConnect, connect failed e:" << err << "\n");
    if (post_ctrl_msg) {
      post_control_msg(new RT_Message(login_msg));
      post_ctrl_msg = false;
    }
  }
}

int ConsumerConnection::connect(RT_Message* login_msg) {
  ScopedLock<ConsumerConnection> guard(*this);
  if (connection_infos.empty()) {
    reset_login_msg(login_msg);
    login_msg->set_error(RT_E_INVAL, "no host name assigned");
    return RT_E_INVAL;
  }
  const std::vector<ConnectionInfo> infos = connection_infos;
  int err = RT_E_INVAL;
  for (const ConnectionInfo& info : infos) {
    current_connection = info;
    guard.unlock();
    err = attempt_connection(login_msg);
    guard.lock();
    if (err == 0) {
      login_msg->set(FIDS::USER_HOST, current_connection.host.c_str());
      return 0;
    }
    if (shutdown) break;
  }
  current_connection.host.clear();
  current_connection.user.clear();
  current_connection.passwd.clear();
  return err;
}

int ConsumerConnection::fail_attempt(RT_Message* login_msg, int err, const char* desc) {
  login_msg->set_error(static_cast<rt_errno>(err), desc);
  disconnect();
  return err;
}

int ConsumerConnection::tls_handshake_step(sys_socket_t sock, const std::string& connect_string,
                                           RT_Message* login_msg, short* events) {
  if (!m_tls) {
    std::string why;
    m_tls = TlsStream::client(sock, tls_settings(), &why);
    if (!m_tls) {
      TAVO_ERROR("TLS set-up for " << connect_string << " failed: " << why << "\n");
      return fail_attempt(login_msg, RT_E_INVAL, why.c_str());
    }
  }
  const int err = m_tls->handshake();
  if (err == SYS_ERROR_EWOULDBLOCK) {
    *events = static_cast<short>(m_tls->wait_events());
    return err;
  }
  if (err != 0) {
    // Copied: failing the attempt ends the stream that holds the text.
    const std::string why = m_tls->error_text();
    TAVO_ERROR("TLS handshake with " << connect_string << " e:" << err << " " << why << "\n");
    return fail_attempt(login_msg, err, why.c_str());
  }
  TAVO_LOG_WINDOWED_N(
      TAVO_LOG_INFO, TAVO_CTRL_WINDOW_LIMIT, "tls",
      "TLS established with " << connect_string << ": " << m_tls->description() << "\n");
  return 0;
}

TlsClientSettings ConsumerConnection::tls_settings() const {
  if (current_connection.host != ATTACH_SOCKET_HOST)
    return tls_client_settings(current_connection.host);
  std::string name;
  get_global_property("RT_TLS_SERVER_NAME", &name);
  return tls_client_settings(name);
}

int ConsumerConnection::attempt_connection(RT_Message* login_msg) {
  ScopedLock<ConsumerConnection> guard(*this);
  reset_login_msg(login_msg);
  if (shutdown) return RT_E_SHUTDOWN;
  assert(server_sock == SYS_INVALID_SOCKET);
  const int zrc = m_reader.begin_stream();
  if (zrc != 0) TAVO_ERROR("inflateInit failed; e: " << zrc << "\n");

  if (current_connection.host == ATTACH_SOCKET_HOST) {
    if (current_connection.user.empty()) {
      TAVO_ERROR("RT: connect() waiting for new socket attachment\n");
      return fail_attempt(login_msg, RT_E_INVAL, "waiting for new socket attachment");
    }
    server_sock = std::atoi(current_connection.user.c_str());
    TAVO_INFO("RT: Attaching to socket: " << server_sock << "\n");
    // Writes go out without blocking the thread, as on a socket it made.
    sys_so_set_blocking(server_sock, false);
    m_connect_string = std::string(ATTACH_SOCKET_HOST) + "[" + current_connection.user + "]";
    prevent_future_reconnection();
    requests.clear();
    if (current_connection.tls) {
      // The application made the connection (through a proxy, say); the
      // TLS handshake still runs here, inside the attempt's time limit.
      const int err = run_handshake(server_sock, m_connect_string, login_msg, true);
      if (err != 0) return err;
    }
    *login_msg = RT_Message();
    login_msg->set_tag(0);
    login_msg->set_key("CONNECTED");
    return 0;
  }

  // A server can ask for a reconnect at once after every login: the lines
  // of a connection's life are limited like those of control messages.
  TAVO_LOG_WINDOWED_N(
      TAVO_LOG_INFO, TAVO_CTRL_WINDOW_LIMIT, "attempt",
      "Connect attempt " << current_connection.user << "@" << current_connection.host << "\n");
  unsigned ip = 0;
  unsigned short port = 0;
  int err = current_connection.resolve(&ip, &port);
  if (err != 0) {
    TAVO_ERROR("RT: connect() gethostbyname failure for:" << current_connection.host << " e:" << err
                                                          << "\n");
    return fail_attempt(login_msg, err, "gethostbyname() failure");
  }
  const std::string connect_string =
      current_connection.host + "[" + sys_ip_port_to_string(ip, port) + "]";

  sys_socket_t sock = SYS_INVALID_SOCKET;
  err = sys_tcp_connect_async(&sock, ip, port, 65536, 65536);
  if (err != 0) {
    TAVO_ERROR("RT: connect() failed: " << connect_string << " e:" << err << "\n");
    return fail_attempt(login_msg, err, "connect() failure");
  }
  server_sock = sock;
  m_connect_string = connect_string;
  err = sys_so_set_blocking(sock, false);
  if (err != 0) TAVO_WARN("RT: connect() failed to set socket to non-blocking e:" << err << "\n");

  return run_handshake(sock, connect_string, login_msg);
}

int ConsumerConnection::build_login_request_marlo(const RT_Message& init_msg,
                                                  RT_RequestRep* login_req, bool has_otp_session) {
  TokenLoginParams p;
  p.otp_session = has_otp_session;
  if (has_otp_session) {
    p.session_id = otp_kvnsession_id;
    p.auth_token = otp_auth_token;
  } else {
    p.user = current_connection.user;
    p.serial = current_connection.serial;
    p.passwd = current_connection.passwd;
  }
  p.time_limit_ms = static_cast<long>(
      std::max<int64_t>(1, std::min(auth_exchange_limit_ms(), m_auth_time_left_ms)));
  p.abandon = [this] { return shutdown.load(); };
  return build_login_request_token(init_msg, p, login_req);
}

int64_t ConsumerConnection::auth_exchange_limit_ms() const {
  int64_t limit = m_timing.auth_exchange_ms;
  std::string prop;
  if (get_global_property("RT_AUTH_TIMEOUT", &prop)) {
    const long s = std::atol(prop.c_str());
    if (s > 0) limit = int64_t(s) * 1000;
  }
  return limit;
}

int ConsumerConnection::build_login_request(const RT_Message& init_msg, RT_RequestRep* login_req,
                                            int64_t time_left_ms) {
  m_auth_time_left_ms = time_left_ms;
  if (current_connection.is_workstation_connection())
    return build_login_request_dh(m_dh, current_connection, init_msg, login_req);
  if (current_connection.is_otp_connection()) return build_otp_login(init_msg, login_req);
  std::string fallback;
  const bool fallback_off = get_global_property("RT_AUTH_FALLBACK", &fallback) && fallback == "0";
  // A server whose init message names no token service offers the DH login
  // only: its choice, not a failed token login (unless the DH login is
  // switched off, when the missing service is an error).
  int size = 0;
  if (!fallback_off && (!init_msg.get(FIDS::AUTH_SERVICE, &size) || size == 0)) {
    TAVO_DEBUG(DEB_TRACE, "Server names no token service: DH login\n");
    return build_login_request_dh(m_dh, current_connection, init_msg, login_req);
  }
  const int err = build_login_request_marlo(init_msg, login_req, false);
  if (err == 0 || shutdown) return err;
  if (fallback_off) {
    TAVO_ERROR("Error authenticating with Marlo: "
               << err << ". RT_AUTH_FALLBACK is 0: no old auth scheme\n");
    return err;
  }
  TAVO_WARN("Error authenticating with Marlo: " << err << ". Trying old auth scheme\n");
  *login_req = RT_RequestRep();
  return build_login_request_dh(m_dh, current_connection, init_msg, login_req);
}

int ConsumerConnection::run_handshake(sys_socket_t sock, const std::string& connect_string,
                                      RT_Message* login_msg, bool adopted) {
  RT_Message init_msg;
  RT_RequestRep login_req;
  bool init_msg_complete = false;
  bool login_req_built = false;
  bool login_msg_complete = false;
  int64_t connect_wait = m_timing.connect_wait_ms;
  sys_poll_sock_t ps[2];
  ps[0].sock = thrd_comm_sock;
  ps[0].events = SYS_POLL_READ;
  ps[1].sock = sock;
  ps[1].events = adopted ? SYS_POLL_WRITE : SYS_POLL_READ | SYS_POLL_WRITE | SYS_POLL_URGENT;
  ConnectionState state = adopted ? TLS_HANDSHAKE : WAIT_TCP_CONNECT;
  TAVO_DEBUG(DEB_TRACE, "Beginning auth protocol\n");

  for (;;) {
    if (login_msg_complete) {
      if (login_msg->get_error() != RT_NO_ERROR) {
        TAVO_ERROR("RT: authentication failure " << log_form(*login_msg) << "\n");
        const int err = login_msg->get_error();
        disconnect();
        return err;
      }
      // One line for the log; the whole reply for the TRACE category.
      TAVO_LOG_WINDOWED_N(TAVO_LOG_INFO, TAVO_CTRL_WINDOW_LIMIT, "connected",
                          "RT: connected to server "
                              << connect_string << ": " << log_escape(login_msg->get_key())
                              << (login_req.tag == AUTH_DH      ? " (DH login)"
                                  : login_req.tag == AUTH_MARLO ? " (token login)"
                                                                : "")
                              << "\n");
      TAVO_DEBUG(DEB_TRACE, "Login reply:" << log_form(*login_msg) << "\n");
      requests.clear();
      return 0;
    }

    server_sock = SYS_INVALID_SOCKET;
    ps[0].events_ready = 0;
    ps[1].events_ready = 0;
    int nready = 0;
    const int64_t before = mono_ms();
    unlock();
    const int perr = sys_poll(ps, 2, &nready, clamp_wait(connect_wait));
    lock();
    const int64_t waited = mono_ms() - before;
    server_sock = sock;
    if (shutdown) {
      disconnect();
      return RT_E_SHUTDOWN;
    }
    if (perr != 0 && perr != SYS_ERROR_EINTR)
      TAVO_ERROR("RT: ConsumerConnection sys_poll() failed e:" << perr << "\n");

    if (perr == 0 && ps[1].events_ready != 0) {
      switch (state) {
        case WAIT_TCP_CONNECT: {
          int err = 0;
          if (ps[1].events_ready & (SYS_POLL_URGENT | SYS_POLL_ERROR | SYS_POLL_HANGUP)) {
            int so_error = 0;
            const int qerr = sys_so_get_so_error(sock, &so_error);
            if (qerr != 0) {
              TAVO_ERROR("TCP Connection failed, no error available so_opt e:" << qerr << "\n");
              err = qerr;
            } else if (so_error == 0) {
              TAVO_ERROR("OS reported no error on socket, set to -51\n");
              err = RT_E_UNKNOWN;
            } else {
              err = so_error;
            }
          } else {
            int n = 0;
            err = sys_write_socket(sock, "", 0, &n);
          }
          if (err != 0) {
            TAVO_ERROR("TCP Connection failed e:" << err << "\n");
            return fail_attempt(login_msg, err, "TCP Connection failed");
          }
          state = current_connection.tls ? TLS_HANDSHAKE : READ_INIT_MSG;
          ps[1].events = current_connection.tls ? SYS_POLL_WRITE : SYS_POLL_READ;
          break;
        }
        case TLS_HANDSHAKE: {
          const int err = tls_handshake_step(sock, connect_string, login_msg, &ps[1].events);
          if (err == 0 && adopted) return 0;
          if (err == 0) {
            state = READ_INIT_MSG;
            ps[1].events = SYS_POLL_READ;
          } else if (err != SYS_ERROR_EWOULDBLOCK) {
            return err;
          }
          break;
        }
        case READ_INIT_MSG: {
          const int err = read_single_message(&init_msg, &init_msg_complete);
          if (err != 0) {
            TAVO_ERROR("Reading init msg " << connect_string << " e:" << err << "\n");
            return fail_attempt(login_msg, err, "Reading init message");
          }
          if (init_msg_complete) {
            state = SEND_LOGIN_REQ;
            ps[1].events = SYS_POLL_WRITE;
          }
          break;
        }
        case SEND_LOGIN_REQ: {
          int err = 0;
          if (!login_req_built) {
            // Time spent building (a login may make HTTP exchanges) is not
            // part of the socket waits the attempt is allowed. The lock is
            // released meanwhile, so that close() can stop an exchange.
            server_sock = SYS_INVALID_SOCKET;
            unlock();
            err = build_login_request(init_msg, &login_req, connect_wait);
            lock();
            server_sock = sock;
            if (shutdown) {
              disconnect();
              return RT_E_SHUTDOWN;
            }
            if (err != 0) {
              login_msg->set_error(static_cast<rt_errno>(err), login_req.key.c_str());
              disconnect();
              return err;
            }
            login_req_built = true;
            err = write_request(login_req);
          } else {
            err = flush_socket();
          }
          if (err != 0) {
            TAVO_ERROR("Writing login req " << connect_string << " e:" << err << "\n");
            return fail_attempt(login_msg, err, "Writing login req");
          }
          if (m_writer.empty()) {
            state = READ_LOGIN_MSG;
            ps[1].events = SYS_POLL_READ;
          }
          break;
        }
        case READ_LOGIN_MSG: {
          const int err = read_single_message(login_msg, &login_msg_complete);
          if (err != 0) {
            TAVO_ERROR("Reading login msg " << connect_string << " e:" << err << "\n");
            // The reply may have been half decoded into the login message.
            reset_login_msg(login_msg);
            return fail_attempt(login_msg, err, "Reading login message");
          }
          break;
        }
      }
    }
    if (ps[0].events_ready != 0) drain_notify_sock(thrd_comm_sock);

    connect_wait -= std::max<int64_t>(0, waited);
    if (!login_msg_complete && connect_wait <= 0) {
      TAVO_ERROR("RT: connect() time out: " << connect_string << " e:" << SYS_ERROR_ETIMEDOUT
                                            << "\n");
      return fail_attempt(login_msg, SYS_ERROR_ETIMEDOUT, "Connection Timed Out");
    }
  }
}

// ---- The communication thread ---------------------------------------------------

int ConsumerConnection::steady_poll_wait(int64_t now_ms, int64_t last_read_ms) const {
  const int64_t idle = m_timing.max_idle_ms;
  const int64_t silent = now_ms - last_read_ms;
  int64_t wait = idle;
  // Wake when the next keepalive is due; once one went out, when the line
  // is to be dropped (a keepalive also goes out on every pass in between).
  if (silent < idle)
    wait = std::min(wait, idle - silent);
  else
    wait = std::min(wait, 4 * idle - silent);
  if (!m_timers.empty())
    wait = std::min<int64_t>(wait, static_cast<int64_t>(m_timers.get_next_dispatch_time_ms()));
  return clamp_wait(wait);
}

unsigned ConsumerConnection::main_loop() {
  lock();
  if (thread_create_function) thread_create_function(notify_function_closure);
  bool post_disconnect_msg = server_sock == SYS_INVALID_SOCKET;
  const int64_t keep_alive_reply_wait_time = 4 * static_cast<int64_t>(m_timing.max_idle_ms);
  sys_poll_sock_t ps[2];
  ps[0].sock = thrd_comm_sock;
  ps[0].events = SYS_POLL_READ;
  // After a synchronous open the first login ran on the caller's thread:
  // what arrived with its reply (a "KILL", data) is taken now rather than
  // left for a read that may never come.
  if (server_sock != SYS_INVALID_SOCKET &&
      !disconnect_on_error(take_buffered_messages(), "Error during read"))
    stream_ready();

  while (!shutdown) {
    if (server_sock == SYS_INVALID_SOCKET) {
      connect_loop(post_disconnect_msg);
      post_disconnect_msg = false;
      if (shutdown) break;
      // What arrived together with the login reply is not left waiting for
      // the next read.
      if (disconnect_on_error(take_buffered_messages(), "Error during read")) continue;
      stream_ready();
    }
    if (write_all_requests() == -1) continue;

    // Above the queue's limit the server is not read (it then sees a slow
    // reader through TCP); the socket is left out of the poll unless there
    // is something to write. In direct delivery the dispatching thread
    // reads it, never this one.
    const bool paused = m_direct || m_queue_marks.update(m_messages.depth());
    const bool write_flag = !m_writer.output().empty();
    ps[1].sock = paused && !write_flag ? SYS_INVALID_SOCKET : server_sock;
    ps[1].events =
        static_cast<short>((paused ? 0 : SYS_POLL_READ) | (write_flag ? SYS_POLL_WRITE : 0));
    ps[0].events_ready = 0;
    ps[1].events_ready = 0;
    const int wait = steady_poll_wait(mono_ms(), m_last_read_ms);
    int nready = 0;
    unlock();
    const int perr = sys_poll(ps, 2, &nready, wait);
    lock();
    if (shutdown) break;
    if (perr != 0) {
      if (perr != SYS_ERROR_EINTR)
        TAVO_ERROR("RT: ConsumerConnection sys_poll() failed e:" << perr << "\n");
      continue;
    }
    if (!m_timers.empty()) {
      m_timers.dispatch();
      if (server_sock == SYS_INVALID_SOCKET) continue;
    }
    if (finish_otp_renewal()) continue;
    const int64_t now = mono_ms();
    if (error_processing_ready_events(nready, ps, now, write_flag)) continue;

    if (m_direct ? stream_unread() : paused) {
      // Silence while reading is paused, or while the application has not
      // read what came, is ours, not the server's.
      m_last_read_ms = now;
    } else if (now >= m_last_read_ms + keep_alive_reply_wait_time) {
      disconnect_on_error(SYS_ERROR_ETIMEDOUT, "Idle Connection Timeout");
    } else if (now >= m_last_read_ms + m_timing.max_idle_ms) {
      disconnect_on_error(write_keepalive_request(), "Error during KA write");
    }
  }
  if (thread_destroy_function) thread_destroy_function(notify_function_closure);
  unlock();
  return 0;
}

bool ConsumerConnection::error_processing_ready_events(int nready,
                                                       const sys_poll_sock_t* poll_socks,
                                                       int64_t now_ms, bool write_flag) {
  if (nready == 0) return false;
  if (poll_socks[0].events_ready != 0) drain_notify_sock(thrd_comm_sock);
  if (poll_socks[1].events_ready & SYS_POLL_READ) {
    if (disconnect_on_error(read_messages(), "Error during read")) return true;
    m_last_read_ms = now_ms;
  }
  if (write_flag && (poll_socks[1].events_ready & SYS_POLL_WRITE)) {
    if (disconnect_on_error(flush_socket(), "Error during write")) return true;
  }
  return false;
}

// ---- Stream I/O -------------------------------------------------------------------

int ConsumerConnection::transport_read(void* dst, int n, int* got) {
  return m_tls ? m_tls->read(dst, n, got) : sys_read(server_sock, dst, n, got);
}

int ConsumerConnection::transport_write(const void* src, int n, int* written) {
  return m_tls ? m_tls->write(src, n, written) : sys_write_complete(server_sock, src, n, written);
}

int ConsumerConnection::read_socket() {
  int n = 0;
  // A TLS record holds up to 16 KiB: what was decrypted beyond one read
  // stays in the stream, where polling the socket no longer sees it.
  do {
    unsigned char* dst = m_reader.input_space(kReadSize);
    int got = 0;
    const int err = transport_read(dst, static_cast<int>(kReadSize), &got);
    if (err != 0) return err;
    m_reader.commit_input(static_cast<size_t>(got));
    n += got;
  } while (m_tls && m_tls->pending() > 0);
  server_bytes_read += static_cast<uint64_t>(n);
  if (Logger::is_debug() && Logger::is_debug(DEB_SOCKET_IN)) {
    const DynBuffer& raw = m_reader.raw_input();
    TAVO_DEBUG_FILT(
        DEB_SOCKET_IN, std::to_string(server_sock),
        "read: " << n << " data: " << hex_dump(raw.data(), raw.size(), 0, kMaxDump) << "\n");
  }
  const int rc = m_reader.unpack_blocks();
  if (rc != 0) {
    TAVO_ERROR("zlib_inflate failed; e: " << rc << "\n");
    return rc;
  }
  return 0;
}

int ConsumerConnection::read_messages() {
  const int err = read_socket();
  if (err == SYS_ERROR_EWOULDBLOCK || err == SYS_ERROR_EINTR) {
    TAVO_ERROR("TODO: REMOVE RECEIVED UNEXPECTED ERR:" << err << "\n");
    return 0;
  }
  if (err != 0) {
    TAVO_ERROR("RT: Read Server e:" << err << "\n");
    return err;
  }
  return take_buffered_messages();
}

namespace {

void log_undecodable(int err, const StreamMessage& m) {
  TAVO_ERROR("RT: Msg Deserialization e:" << err << " Sz: " << m.length << " Msg->"
                                          << hex_dump(m.body, m.length, 0, kMaxDump) << "\n");
}

void log_line_ctrl_failure(int err, const StreamMessage& m) {
  TAVO_ERROR("RT: Handle Line Ctrl Msg e:" << err << " Sz: " << m.length << " Msg->"
                                           << hex_dump(m.body, m.length, 0, kMaxDump) << "\n");
}

}  // namespace

int ConsumerConnection::take_buffered_messages(QueuedMsgs_t* direct) {
  // The messages of one read arrived together: one reading of the process
  // clock and one of the local clock stamp them all (their queueing time and
  // get_msg_time(): when decoding of the read began), and they are queued
  // together, in stream order. Line control in between goes after the data
  // before it, so what it posts ("RECONNECTING") keeps its place.
  const clock_type arrival = clock_type::current();
  const uint64_t decoded_at = RT_Message::time_stamp_now();
  QueuedMsgs_t batch;
  size_t batch_size = 0;
  auto hand_over = [&] {
    if (direct) {
      direct->splice(direct->end(), batch);
      count_messages(batch_size, 0.0);
    } else {
      push_messages_and_notify(batch, batch_size);
    }
    batch_size = 0;
  };
  StreamMessage m;
  int result = 0;
  for (;;) {
    result = m_reader.front_message(&m);
    if (result <= 0) break;
    const unsigned len = static_cast<unsigned>(m.length);
    if (m.type == RT_RESP_MSG) {
      QueuedMsg& entry = m_messages.next_spare(m_spares);
      const int err = entry->deserialize(m.body, len, decoded_at);
      if (err != RT_NO_ERROR) {
        log_undecodable(err, m);
        result = RT_E_PROTOCOL;
        break;
      }
      entry.set_enqueue_time(arrival);
      batch.splice(batch.end(), m_spares, m_spares.begin());
      ++batch_size;
    } else if (m.type == RT_CTRL_MSG) {
      hand_over();
      RT_Message msg;
      int err = msg.deserialize(m.body, len, decoded_at);
      if (err != RT_NO_ERROR) {
        log_undecodable(err, m);
        result = RT_E_PROTOCOL;
        break;
      }
      err = handle_line_ctrl_msg(msg);
      if (err != 0) {
        log_line_ctrl_failure(err, m);
        result = err;
        break;
      }
    } else {
      TAVO_WARN_WINDOWED("bad_msg_type",
                         "RT: Bad Protocol; Dropping Msg. mtype: "
                             << log_escape(std::string(1, static_cast<char>(m.type))) << "\n");
      TAVO_DEBUG(DEB_MSG_IN, "Bad Msg->" << hex_dump(m.body, m.length, 0, kMaxDump) << "\n");
    }
    m_reader.pop_message();
  }
  hand_over();
  return result;
}

int ConsumerConnection::read_single_message(RT_Message* msg, bool* complete) {
  *complete = false;
  const int err = read_socket();
  if (err == SYS_ERROR_EWOULDBLOCK || err == SYS_ERROR_EINTR) {
    TAVO_ERROR("TODO: REMOVE RECEIVED UNEXPECTED ERR:" << err << "\n");
  } else if (err != 0) {
    TAVO_ERROR("RT: Read Server e:" << err << "\n");
    return err;
  }
  // Line-control messages ahead of the awaited one are handled and passed
  // over, so one that arrives in the same read cannot leave it waiting.
  StreamMessage m;
  for (;;) {
    const int rc = m_reader.front_message(&m);
    if (rc <= 0) return rc;
    const unsigned len = static_cast<unsigned>(m.length);
    if (m.type == RT_RESP_MSG) {
      const int derr = msg->deserialize(m.body, len);
      if (derr != RT_NO_ERROR) {
        log_undecodable(derr, m);
        return RT_E_PROTOCOL;
      }
      m_reader.pop_message();
      *complete = true;
      return 0;
    }
    if (m.type != RT_CTRL_MSG) {
      TAVO_ERROR("RT: Bad Protocol, Closing connection.  Msg type: "
                 << log_escape(std::string(1, static_cast<char>(m.type))) << "\n");
      return RT_E_PROTOCOL;
    }
    // Decoded apart from msg, which holds the handshake's own message.
    RT_Message ctrl;
    int cerr = ctrl.deserialize(m.body, len);
    if (cerr != RT_NO_ERROR) {
      log_undecodable(cerr, m);
      return RT_E_PROTOCOL;
    }
    cerr = handle_line_ctrl_msg(ctrl);
    if (cerr != 0) {
      log_line_ctrl_failure(cerr, m);
      return cerr;
    }
    m_reader.pop_message();
  }
}

int ConsumerConnection::handle_line_ctrl_msg(const RT_Message& msg) {
  int key_len = 0;
  const char* key = msg.get_key(&key_len);
  if (key_selects(key, key_len, "KA_REQ")) {
    TAVO_DEBUG(DEB_TRACE, "Received a Keepalive request:" << log_form(msg) << "\n");
    const int err = write_keepalive_response(msg);
    if (err != 0) TAVO_ERROR("CC: Writing keepalive response; err:" << err << "\n");
    return err;
  }
  if (key_selects(key, key_len, "KA_RESP")) {
    TAVO_DEBUG(DEB_TRACE, "Received a Keepalive response:" << log_form(msg) << "\n");
    return 0;
  }
  if (key_selects(key, key_len, "RECONNECT")) {
    TAVO_LOG_WINDOWED_N(TAVO_LOG_INFO, TAVO_CTRL_WINDOW_LIMIT, "reconnect",
                        "Received a Reconnect request\n");
    TAVO_DEBUG(DEB_TRACE, "Received a Reconnect request:" << log_form(msg) << "\n");
    post_control_msg(make_control_msg("RECONNECTING", RT_NO_ERROR, nullptr));
    // The delay comes from the server: a negative or huge one must not make
    // the thread wait for ever.
    const int delay_s = std::max(0, std::min<int>(msg.get_error(), MAX_RECONNECT_DELAY_S));
    connect_retry_timer_curr_ms = static_cast<int64_t>(delay_s) * 1000;
    return RT_E_NO_CONN;
  }
  if (key_selects(key, key_len, "KILL")) {
    TAVO_ERROR("Received a KILL message\n");
    if (msg.get_error() != RT_NO_ERROR)
      TAVO_ERROR("KILL reason: " << log_escape(msg.get_error_description())
                                 << "; err: " << msg.get_error() << "\n");
    TAVO_ERROR("Exiting\n");
    // Not exit(): static destructors would run on this thread while it
    // holds the connection's lock, and a connection destroyed there would
    // wait for this very thread. The log is written line by line.
    std::fflush(nullptr);
    _exit(0);
  }
  TAVO_WARN_WINDOWED(
      "unknown_ctrl",
      "Unknown control message type: " << log_escape(std::string(key, static_cast<size_t>(key_len)))
                                       << "; Ignoring.\n");
  return 0;
}

int ConsumerConnection::deserialize_to_buffer(const RT_RequestRep& req) {
  const int err = m_writer.append_request(req);
  if (err != 0)
    TAVO_ERROR_REPEATED("serialize",
                        "RT: Serializing req: " << static_cast<const void*>(&req) << "\n");
  return err;
}

int ConsumerConnection::write_request(const RT_RequestRep& req) {
  const int err = deserialize_to_buffer(req);
  return err != 0 ? err : write_socket();
}

int ConsumerConnection::write_control(const RT_Message& msg) {
  const int err = m_writer.append_message(RT_CTRL_MSG, msg);
  if (err != 0) {
    TAVO_ERROR("RT: Serializing msg: " << static_cast<const void*>(&msg) << "\n");
    return err;
  }
  return write_socket();
}

int ConsumerConnection::write_keepalive_request() {
  RT_Message ka;
  ka.set_tag(0);
  ka.set_key("KA_REQ");
  ka.set_permissions((current_connection.user + ":" + current_connection.host).c_str());
  return write_control(ka);
}

int ConsumerConnection::write_keepalive_response(const RT_Message& ka_req) {
  RT_Message ka;
  ka.set_tag(0);
  ka.set_key("KA_RESP");
  int perm_len = 0;
  const char* perms = ka_req.get_permissions(&perm_len);
  ka.set_permissions(perms, perm_len);
  return write_control(ka);
}

int ConsumerConnection::write_socket() {
  assert(!m_writer.pending_messages().empty());
  int err = m_writer.cut_blocks();
  if (err == 0) err = flush_socket();
  if (err != 0) return err;
  const size_t unwritten = m_writer.output().size();
  if (unwritten > MAX_UNWRITTEN_BYTES) {
    TAVO_ERROR("RT: Server not reading; bytes unwritten: " << unwritten << "\n");
    return RT_E_LIMIT;
  }
  return 0;
}

int ConsumerConnection::flush_socket() {
  DynBuffer& out = m_writer.output();
  if (out.empty()) return 0;
  int n = 0;
  // Neither sys_write_complete nor a TLS write raises SIGPIPE: a server that
  // went away is an error here, not the end of the process.
  const int chunk = static_cast<int>(std::min<size_t>(out.size(), size_t(1) << 30));
  const int err = transport_write(out.data(), chunk, &n);
  if (err != 0 && err != SYS_ERROR_EWOULDBLOCK) {
    TAVO_ERROR("RT: Write to Server e:" << err << "\n");
    return err;
  }
  if (Logger::is_debug() && Logger::is_debug(DEB_SOCKET_OUT)) {
    // The login request's token is masked in the dump.
    TAVO_DEBUG_FILT(DEB_SOCKET_OUT, std::to_string(server_sock),
                    "wrote: " << n
                              << " data: " << m_writer.dump_output(static_cast<size_t>(n), kMaxDump)
                              << " bytes left: " << out.size() - static_cast<size_t>(n) << "\n");
  }
  m_writer.consume_output(static_cast<size_t>(n));
  server_bytes_written += static_cast<uint64_t>(n);
  return 0;
}

int ConsumerConnection::write_all_requests() {
  RequestList_t work;
  {
    ScopedLock<RequestQueue> guard(requests);
    work.swap(requests.list);
  }
  int written = 0;
  for (const std::shared_ptr<RT_RequestRep>& req : work) {
    if (deserialize_to_buffer(*req) == 0)
      ++written;
    else
      drop_request(*req);
  }
  if (written == 0) return 0;
  if (disconnect_on_error(write_socket(), "Error during write")) return -1;
  return written;
}

void ConsumerConnection::drop_request(const RT_RequestRep& req) {
  std::string why = req.over_wire_limit();
  if (why.empty()) why = "its encoding failed";
  TAVO_ERROR_REPEATED("dropped", "RT: Dropping a request that cannot be encoded: "
                                     << why << "; tag " << req.tag << ", " << req.tags.size()
                                     << " bulk tags\n");
  // Its subscriptions close as if the server had refused them; the key goes
  // along when it is one a message can carry.
  const bool bulk = req.is_extended_req();
  std::vector<std::string> keys;
  if (bulk) req.decode_key(keys);
  const std::vector<int> tags = bulk ? req.tags : std::vector<int>{req.tag};
  const std::string text = "Request cannot be encoded: " + why;
  for (size_t i = 0; i < tags.size(); ++i) {
    const std::string key = bulk ? (keys.size() == tags.size() ? keys[i] : std::string()) : req.key;
    std::unique_ptr<RT_Message> m(new RT_Message());
    m->set_tag(tags[i]);
    if (key.size() <= static_cast<size_t>(MAX_KEY_SIZE))
      m->set_key(key.data(), static_cast<int>(key.size()));
    m->set_response_flag(true);
    m->set_error(RT_E_INVAL, text.c_str());
    post_control_msg(m.release());
  }
}

bool ConsumerConnection::reads_nats() {
  ScopedLock<ConsumerConnection> guard(*this);
  return nats_servers();
}

// ---- Queues -----------------------------------------------------------------------

void ConsumerConnection::add_request(const RT_RequestRep* req) {
  add_request(std::make_shared<RT_RequestRep>(*req));
}

void ConsumerConnection::add_request(const std::shared_ptr<RT_RequestRep>& req) {
  if (m_transport_open) {
    ScopedLock<ConsumerConnection> guard(*this);
    if (m_transport) m_transport->request(*req);
    return;
  }
  ScopedLock<RequestQueue> guard(requests);
  const bool was_empty = requests.list.empty();
  requests.list.push_back(req);
  if (was_empty) send_notify(app_comm_sock, 0);
}

void ConsumerConnection::add_requests(RequestList_t& reqs) {
  if (reqs.empty()) return;
  if (m_transport_open) {
    ScopedLock<ConsumerConnection> guard(*this);
    for (const std::shared_ptr<RT_RequestRep>& req : reqs)
      if (m_transport) m_transport->request(*req);
    reqs.clear();
    return;
  }
  ScopedLock<RequestQueue> guard(requests);
  const bool was_empty = requests.list.empty();
  requests.list.splice(requests.list.end(), reqs);
  if (was_empty) send_notify(app_comm_sock, 0);
}

void ConsumerConnection::add_cancel(int tag) {
  if (m_transport_open) {
    ScopedLock<ConsumerConnection> guard(*this);
    if (m_transport) m_transport->cancel(tag);
    return;
  }
  std::shared_ptr<RT_RequestRep> req = std::make_shared<RT_RequestRep>();
  req->tag = tag;
  req->type = RT_Request::REQUEST_TYPE_CANCEL;
  add_request(req);
}

sys_socket_t ConsumerConnection::getFD() {
  ScopedLock<ConsumerConnection> guard(*this);
  assert(app_comm_sock != SYS_INVALID_SOCKET && thrd_comm_sock != SYS_INVALID_SOCKET);
  return m_direct ? m_direct_poll : app_comm_sock;
}

sys_socket_t ConsumerConnection::wake_socket() {
  ScopedLock<ConsumerConnection> guard(*this);
  return app_comm_sock;
}

void ConsumerConnection::drain_notify() {
  ScopedLock<ConsumerConnection> guard(*this);
  if (app_comm_sock != SYS_INVALID_SOCKET) drain_notify_sock(app_comm_sock);
}

void ConsumerConnection::get_messages(QueuedMsgs_t& out) {
  const std::pair<size_t, double> got = m_messages.pop_all(out);
  if (got.first == 0) return;
  // The thread looks at the emptied queue at once: it may resume reading
  // and logs the fall below the low mark.
  if (m_queue_marks.high()) send_notify(app_comm_sock, 0);
  count_messages(got.first, got.second);
}

void ConsumerConnection::count_messages(size_t n, double age_sum_us) {
  if (n == 0) return;
  const double count = static_cast<double>(m_msg_count);
  m_avg_msg_age_us = (age_sum_us + count * m_avg_msg_age_us) / (count + static_cast<double>(n));
  m_msg_count = m_msg_count + n;
}

void ConsumerConnection::take_messages(QueuedMsgs_t& out) {
  if (!m_direct) {
    get_messages(out);
    return;
  }
  // Under the lock the thread posts nothing meanwhile: what it queued (a
  // login reply, a "DISCONNECTED") comes before what is read now, and
  // nothing read later can pass it.
  ScopedLock<ConsumerConnection> guard(*this);
  get_messages(out);
  if (!m_stream_ready) return;
  const uint64_t before = server_bytes_read;
  int err = read_socket();
  if (err == SYS_ERROR_EWOULDBLOCK || err == SYS_ERROR_EINTR) return;
  if (err == 0) {
    // A TLS read can take records that hold no data: only data is a sign
    // of the server's life.
    if (server_bytes_read == before) return;
    m_last_read_ms = mono_ms();
    err = take_buffered_messages(&out);
  } else {
    TAVO_ERROR("RT: Read Server e:" << err << "\n");
  }
  // The thread reconnects after a failure, and writes what a keepalive
  // answer left unwritten: either way it has to look now.
  if (disconnect_on_error(err, "Error during read") || !m_writer.output().empty())
    send_notify(app_comm_sock, 0);
}

void ConsumerConnection::stream_ready() {
  m_stream_ready = true;
  m_last_read_ms = mono_ms();
  if (!m_direct) return;
  const int err = sys_poll_set_add(m_direct_poll, server_sock);
  if (err != 0)
    TAVO_ERROR("RT: ConsumerConnection, Error watching server socket e: " << err << "\n");
  // Nothing waits unannounced: the complete messages of the login's reads
  // were taken, and a TLS read leaves nothing decrypted behind, so what
  // comes next arrives on the socket.
}

bool ConsumerConnection::stream_unread() const {
  int ready = 0;
  return server_sock != SYS_INVALID_SOCKET &&
         sys_poll1(server_sock, SYS_POLL_READ, &ready, 0) == 0 && ready != 0;
}

NtfyFxn ConsumerConnection::set_notify_function(NtfyFxn notify_fxn, void* closure,
                                                NtfyFxn thread_create_fxn,
                                                NtfyFxn thread_destroy_fxn, void** old_closure) {
  const NtfyFxn old = notify_function;
  if (old_closure) *old_closure = notify_function_closure;
  notify_function = notify_fxn;
  notify_function_closure = closure;
  thread_create_function = thread_create_fxn;
  thread_destroy_function = thread_destroy_fxn;
  return old;
}

RT_Message* ConsumerConnection::make_control_msg(const char* msg, rt_errno err,
                                                 const char* e_desc) {
  RT_Message* m = new RT_Message();
  m->set_tag(0);
  m->set_key(msg);
  if (err != RT_NO_ERROR) m->set_error(err, e_desc ? e_desc : "");
  return m;
}

void ConsumerConnection::post_control_msg(RT_Message* msg) {
  QueuedMsgs_t one;
  one.emplace_back(msg, clock_type::current());
  push_messages_and_notify(one, 1);
}

void ConsumerConnection::push_messages_and_notify(QueuedMsgs_t& msg_list, size_t num_msgs) {
  assert(msg_list.size() == num_msgs);
  if (num_msgs == 0) return;
  if (m_messages.push_all(msg_list, num_msgs) != num_msgs) return;
  send_notify(thrd_comm_sock, static_cast<unsigned char>(num_msgs));
  if (notify_function) notify_function(notify_function_closure);
}

// ---- Statistics ---------------------------------------------------------------------

void ConsumerConnection::on_print_stats(std::ostream& os, sys_time_t, int delta) {
  ScopedLock<ConsumerConnection> guard(*this);
  os << "host=" << current_connection.host << " fd=" << server_sock << " read=" << server_bytes_read
     << " written=" << server_bytes_written << " bps(R/W)= "
     << StatsManager::rate(static_cast<double>(server_bytes_read - l_server_bytes_read) * 8, delta)
     << "/"
     << StatsManager::rate(static_cast<double>(server_bytes_written - l_server_bytes_written) * 8,
                           delta)
     << "\n";
  l_server_bytes_read = server_bytes_read;
  l_server_bytes_written = server_bytes_written;
  m_queue_marks.print_stats(os, m_messages.depth());
}

void ConsumerConnection::on_clear_stats(sys_time_t) {
  ScopedLock<ConsumerConnection> guard(*this);
  server_bytes_read = 0;
  server_bytes_written = 0;
  l_server_bytes_read = 0;
  l_server_bytes_written = 0;
  m_messages.clear_peaks();
  m_queue_marks.clear_stats();
}

}  // namespace KVN
