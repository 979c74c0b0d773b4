// A minimal feed client for the simulator's tests, made of the library's
// socket calls, its stream codec and its DH login builder: it connects,
// logs in, sends requests and control messages, and reads messages one by
// one with bounded waits. Every raw byte read is kept, so a test can walk
// the blocks itself.
//
// Threads: one test thread per client.
#ifndef KVN_TESTS_SIM_SIM_CLIENT_H
#define KVN_TESTS_SIM_SIM_CLIENT_H

#include <tavo/detail/RT_Message>
#include <tavo/private/DHLogin>
#include <tavo/private/RT_Request>
#include <tavo/private/StreamCodec>
#include <tavo/sys/networking>

#include <cstddef>
#include <string>
#include <vector>

namespace kvn_test {

// One message read: its kind byte, its body and, for 'R' and 'C', the
// decoded message (decoded false when the body does not decode).
struct SimMsg {
  unsigned char type = 0;
  std::string body;
  KVN::RT_Message msg;
  bool decoded = false;
};

// The block headers of a raw block stream, walked by hand; a trailing
// incomplete block is reported through *rest (bytes left over).
std::vector<KVN::BlockHeader> walk_blocks(const std::string& raw, size_t* rest = nullptr);

class SimClient {
 public:
  SimClient();
  ~SimClient();
  SimClient(const SimClient&) = delete;
  SimClient& operator=(const SimClient&) = delete;

  // 0 or the socket error.
  int connect(unsigned short port);
  void close();
  bool connected() const { return m_sock != KVN::SYS_INVALID_SOCKET; }
  KVN::sys_socket_t socket() const { return m_sock; }

  // The next message: 1 when one arrived, 0 after timeout_ms without one, or
  // a negative error (RT_E_NO_CONN when the server closed, a codec error
  // when the stream broke).
  int next(SimMsg* m, int timeout_ms);
  // The next message that is not a line-control keepalive ('C' "KA_REQ",
  // which is answered as the library would).
  int next_data(SimMsg* m, int timeout_ms);
  // Reads until the server closes (or timeout_ms): true when it did.
  bool wait_closed(int timeout_ms, int* codec_error = nullptr);

  // Reads the init message, sends the DH login request for the credentials
  // and reads the reply into *reply. 0, or the builder's code, or an error
  // as next() gives it (RT_E_TIMEDOUT for a missing message).
  int login(const std::string& user, const std::string& serial, const std::string& passwd,
            KVN::RT_Message* reply, int timeout_ms = 5000);
  // The init message of the last login().
  const KVN::RT_Message& init_message() const { return m_init; }

  int send_request(const KVN::RT_RequestRep& req);
  int send_control(const KVN::RT_Message& msg);
  // Any bytes, as they are.
  int send_raw(const std::string& bytes);

  // Every byte read so far.
  const std::string& raw() const { return m_raw; }

 private:
  int read_some(int timeout_ms);
  int flush_writer();

  KVN::sys_socket_t m_sock = KVN::SYS_INVALID_SOCKET;
  KVN::StreamReader m_reader;
  KVN::StreamWriter m_writer;
  KVN::DhLoginState m_dh;
  KVN::RT_Message m_init;
  std::string m_raw;
  int m_error = 0;
};

}  // namespace kvn_test

#endif
