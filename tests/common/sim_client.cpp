// The simulator tests' feed client.
#include "sim_client.h"

#include <tavo/private/ConsumerConnection>
#include <tavo/private/rt_msg_types>

#include <chrono>

namespace kvn_test {

using namespace KVN;

namespace {

// Steady clock in milliseconds, so deadlines do not move when the wall clock is changed.
int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::vector<BlockHeader> walk_blocks(const std::string& raw, size_t* rest) {
  std::vector<BlockHeader> blocks;
  size_t pos = 0;
  // Each block has a two-byte big-endian header: the low 11 bits give the body length and bit
  // 0x0800 gives the second field. For example, bytes 08 03 give word 0x0803, which is length 3
  // with the bit set, and the next header starts 5 bytes later.
  while (raw.size() - pos >= 2) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(raw.data()) + pos;
    const unsigned word = (unsigned(p[0]) << 8) | p[1];
    BlockHeader h{word & 0x07FF, (word & 0x0800) != 0};
    // A header whose body has not fully arrived ends the walk, and its header bytes count in
    // *rest. With the 4 bytes 00 05 xx xx, no block is returned and *rest is 4.
    if (raw.size() - pos - 2 < h.length) break;
    blocks.push_back(h);
    pos += 2 + h.length;
  }
  if (rest != nullptr) *rest = raw.size() - pos;
  return blocks;
}

SimClient::SimClient() : m_reader(client_stream_limits()) {}

SimClient::~SimClient() {
  close();
}

int SimClient::connect(unsigned short port) {
  // Closing first lets one object connect again. The reader, writer, raw copy and kept error are
  // reset only after a successful connect.
  close();
  const int rc = sys_tcp_connect(&m_sock, SYS_LOCALHOST, port, 5000, 0, 0);
  if (rc != 0) return rc;
  // Non-blocking, so a read after poll never hangs; read_some takes a would-block result as
  // nothing read.
  sys_so_set_blocking(m_sock, false);
  m_reader.begin_stream();
  m_writer.reset();
  m_raw.clear();
  m_error = 0;
  return 0;
}

void SimClient::close() {
  if (m_sock != SYS_INVALID_SOCKET) sys_close_socket(m_sock);
  m_sock = SYS_INVALID_SOCKET;
}

// Returns 0 when nothing is ready within timeout_ms or the read would block, and RT_E_NO_CONN for
// any other read failure. Otherwise it returns what unpacking the new blocks gives. Bytes land
// directly in the reader's input space and are also copied to m_raw.
int SimClient::read_some(int timeout_ms) {
  int ready = 0;
  const int rc = sys_poll1(m_sock, SYS_POLL_READ, &ready, timeout_ms);
  if (rc != 0) return rc;
  if (ready == 0) return 0;
  int n = 0;
  unsigned char* dst = m_reader.input_space(STREAM_MAX_BLOCK_SIZE * 8);
  const int r = sys_read(m_sock, dst, STREAM_MAX_BLOCK_SIZE * 8, &n);
  if (r == SYS_ERROR_EWOULDBLOCK || r == SYS_ERROR_EINTR) return 0;
  if (r != 0) return RT_E_NO_CONN;
  m_raw.append(reinterpret_cast<const char*>(dst), static_cast<size_t>(n));
  m_reader.commit_input(static_cast<size_t>(n));
  return m_reader.unpack_blocks();
}

// Messages already unpacked are handed out before a kept error. A server that sends and then
// closes therefore still yields its last messages before RT_E_NO_CONN.
int SimClient::next(SimMsg* m, int timeout_ms) {
  if (m_sock == SYS_INVALID_SOCKET) return RT_E_NO_CONN;
  const int64_t deadline = now_ms() + timeout_ms;
  for (;;) {
    StreamMessage sm;
    const int front = m_reader.front_message(&sm);
    if (front < 0) return front;
    if (front == 1) {
      m->type = sm.type;
      m->body.assign(reinterpret_cast<const char*>(sm.body), sm.length);
      m->decoded = false;
      // Only response and control bodies are decoded; for any other type decoded stays false.
      if (sm.type == RT_RESP_MSG || sm.type == RT_CTRL_MSG)
        m->decoded = m->msg.deserialize(sm.body, static_cast<unsigned>(sm.length)) == 0;
      m_reader.pop_message();
      return 1;
    }
    if (m_error != 0) return m_error;
    const int64_t left = deadline - now_ms();
    if (left <= 0) return 0;
    const int rc = read_some(static_cast<int>(left));
    // A read error is kept and returned on a later pass, once no complete message is left;
    // connect() alone clears it.
    if (rc != 0) m_error = rc;
  }
}

int SimClient::next_data(SimMsg* m, int timeout_ms) {
  const int64_t deadline = now_ms() + timeout_ms;
  for (;;) {
    const int64_t left = deadline - now_ms();
    // A negative remainder is clamped to 0, so next() still returns a message already unpacked.
    const int rc = next(m, static_cast<int>(left > 0 ? left : 0));
    if (rc != 1) return rc;
    // Keepalives share the caller's one deadline, so answering them never stretches the wait. The
    // reply copies the request's permissions.
    if (m->type == RT_CTRL_MSG && m->decoded && std::string(m->msg.get_key()) == "KA_REQ") {
      RT_Message resp;
      resp.set_key("KA_RESP");
      resp.set_permissions(m->msg.get_permissions());
      send_control(resp);
      continue;
    }
    return 1;
  }
}

bool SimClient::wait_closed(int timeout_ms, int* codec_error) {
  const int64_t deadline = now_ms() + timeout_ms;
  SimMsg m;
  for (;;) {
    const int64_t left = deadline - now_ms();
    if (left <= 0) return false;
    const int rc = next(&m, static_cast<int>(left));
    // The peer closed. Messages still arriving before that are read and dropped, and a 0 result
    // just loops until the deadline.
    if (rc == RT_E_NO_CONN) return true;
    // A codec error means blocks can no longer be parsed, so the socket is drained raw. Any read
    // failure other than would-block or interrupt counts as the close.
    if (rc < 0) {
      if (codec_error != nullptr) *codec_error = rc;
      // The stream is broken; the rest is only waiting for the end.
      for (;;) {
        const int64_t l = deadline - now_ms();
        if (l <= 0) return false;
        int ready = 0;
        if (sys_poll1(m_sock, SYS_POLL_READ, &ready, static_cast<int>(l)) != 0) return false;
        if (ready == 0) continue;
        char buf[4096];
        int n = 0;
        const int r = sys_read(m_sock, buf, sizeof buf, &n);
        if (r != 0 && r != SYS_ERROR_EWOULDBLOCK && r != SYS_ERROR_EINTR) return true;
      }
    }
  }
}

int SimClient::login(const std::string& user, const std::string& serial, const std::string& passwd,
                     RT_Message* reply, int timeout_ms) {
  SimMsg m;
  int rc = next(&m, timeout_ms);
  if (rc == 0) return RT_E_TIMEDOUT;
  if (rc < 0) return rc;
  if (m.type != RT_RESP_MSG || !m.decoded) return RT_E_PROTOCOL;
  // The init message is kept for init_message() and feeds the DH login builder.
  m_init = m.msg;
  ConnectionInfo who;
  who.user = user;
  who.serial = serial;
  who.passwd = passwd;
  who.host = WORKSTATION_HOST;
  RT_RequestRep req;
  rc = build_login_request_dh(m_dh, who, m_init, &req);
  if (rc != 0) return rc;
  rc = send_request(req);
  if (rc != 0) return rc;
  // next_data, so a keepalive that comes before the reply is answered rather than taken as the
  // reply.
  rc = next_data(&m, timeout_ms);
  if (rc == 0) return RT_E_TIMEDOUT;
  if (rc < 0) return rc;
  if (!m.decoded) return RT_E_PROTOCOL;
  *reply = m.msg;
  return 0;
}

// cut_blocks frames the pending messages into blocks. The output is cleared even after a failed
// write, so those bytes are never sent twice.
int SimClient::flush_writer() {
  int rc = m_writer.cut_blocks();
  if (rc != 0) return rc;
  DynBuffer& out = m_writer.output();
  int written = 0;
  rc = sys_write_socket_complete(m_sock, out.data(), static_cast<int>(out.size()), &written, 5000);
  out.clear();
  return rc;
}

int SimClient::send_request(const RT_RequestRep& req) {
  const int rc = m_writer.append_request(req);
  return rc != 0 ? rc : flush_writer();
}

int SimClient::send_control(const RT_Message& msg) {
  const int rc = m_writer.append_message(RT_CTRL_MSG, msg);
  return rc != 0 ? rc : flush_writer();
}

// Bypasses the writer's framing, so a test can send malformed or partial blocks.
int SimClient::send_raw(const std::string& bytes) {
  int written = 0;
  return sys_write_socket_complete(m_sock, bytes.data(), static_cast<int>(bytes.size()), &written,
                                   5000);
}

}  // namespace kvn_test
