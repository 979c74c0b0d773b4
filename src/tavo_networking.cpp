// Sockets, pipes, polling, name conversion and socket options over POSIX.
#include <tavo/TmpBuffer>
#include <tavo/private/logging>
#include <tavo/sys/networking>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace KVN {

// These asserts let sys_poll hand a caller's sys_poll_sock_t array straight to poll() by a cast,
// with no copy into pollfd records.
static_assert(sizeof(sys_poll_sock_t) == sizeof(pollfd), "sys_poll_sock_t must match pollfd");
static_assert(offsetof(sys_poll_sock_t, sock) == offsetof(pollfd, fd), "pollfd.fd");
static_assert(offsetof(sys_poll_sock_t, events) == offsetof(pollfd, events), "pollfd.events");
static_assert(offsetof(sys_poll_sock_t, events_ready) == offsetof(pollfd, revents),
              "pollfd.revents");
// Equal bit values let event masks pass between callers and poll() untranslated.
static_assert(SYS_POLL_READ == POLLIN && SYS_POLL_URGENT == POLLPRI && SYS_POLL_WRITE == POLLOUT &&
                  SYS_POLL_ERROR == POLLERR && SYS_POLL_HANGUP == POLLHUP,
              "poll bits are the POSIX values");

namespace {

// Send buffers beyond this are not requested.
const int MAX_SEND_SIZE = 262142;
// The resolver's work buffer is not grown past this.
const size_t MAX_RESOLVER_BUFFER = 16000000;
// Work buffer of getservbyname_r, and also the limit on a service name in sys_name_to_port: names
// of 256 characters or more are refused.
const size_t SERVICE_BUFFER_SIZE = 256;
// sys_parse_ip_port refuses input of this length or longer, because it copies the text in order to
// cut it at the colon.
const size_t PARSE_BUFFER_SIZE = 512;
const size_t HOSTNAME_BUFFER_SIZE = 512;
// How long sys_tcp_pipe_open waits for its own loopback connection to arrive.
const int PIPE_ACCEPT_WAIT_MS = 1000;

// Falls back to -1 when errno is 0, so a failed call always yields a nonzero code.
int last_error() {
  return sys_get_socket_errno(-1);
}

// ip and port come in host byte order and are converted here; the memset clears sin_zero and any
// other padding.
sockaddr_in make_sockaddr(unsigned ip, unsigned short port) {
  sockaddr_in sa;
  memset(&sa, 0, sizeof(sa));
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(ip);
  sa.sin_port = htons(port);
  return sa;
}

// Reads an IPv4 address and port out of a socket address; 0 and 0 for any
// other family.
void split_sockaddr(const sockaddr_storage& ss, unsigned* ip, unsigned short* port) {
  // Either output pointer may be null. Any pointer given is always written, so callers need not
  // preset it.
  unsigned a = 0;
  unsigned short p = 0;
  if (ss.ss_family == AF_INET) {
    const sockaddr_in* sa = reinterpret_cast<const sockaddr_in*>(&ss);
    a = ntohl(sa->sin_addr.s_addr);
    p = ntohs(sa->sin_port);
  }
  if (ip) *ip = a;
  if (port) *port = p;
}

int set_int_option(sys_socket_t sock, int level, int name, int value) {
  if (setsockopt(sock, level, name, &value, sizeof(value)) != 0) return last_error();
  return 0;
}

// value is written only when getsockopt succeeds, so on failure the caller's variable keeps its
// old contents.
int get_int_option(sys_socket_t sock, int level, int name, int* value) {
  int v = 0;
  socklen_t len = sizeof(v);
  if (getsockopt(sock, level, name, &v, &len) != 0) return last_error();
  *value = v;
  return 0;
}

// Buffer sizes only tune the socket: a failure is worth a warning, not a
// failed call.
void set_buffer_sizes(sys_socket_t sock, int send_size, int recv_size) {
  // A zero size asks for SYS_MAX_SOCKET_BUFFER_SIZE; the send size is then capped at MAX_SEND_SIZE
  // by sys_so_set_send_size.
  int rc = sys_so_set_send_size(sock, send_size ? send_size : SYS_MAX_SOCKET_BUFFER_SIZE);
  if (rc) TAVO_WARN("set_send_sockopt() failed to set sockopt send buff size e:" << rc << "\n");
  rc = sys_so_set_recv_size(sock, recv_size ? recv_size : SYS_MAX_SOCKET_BUFFER_SIZE);
  if (rc) TAVO_WARN("set_recv_sockopt() failed to set sockopt recv buff size e:" << rc << "\n");
}

// Closes *sock, stores -1 and hands back err: the exit of every TCP and UDP
// function that fails after creating its socket.
int fail_closed(sys_socket_t* sock, sys_socket_t s, int err) {
  sys_close_socket(s);
  *sock = SYS_INVALID_SOCKET;
  return err;
}

// Wall-clock milliseconds, not a monotonic clock, so a clock step can make a difference negative;
// sys_poll1_complete guards against that. Example: 12 s and 345678 us give 12345.
int64_t wall_ms() {
  sys_time_t sec = 0;
  unsigned usec = 0;
  sys_gettimeofday(&sec, &usec);
  return static_cast<int64_t>(sec) * 1000 + usec / 1000;
}

// The error rule of polling: an error wakes every interest of the caller.
short apply_error_rule(short interest, short ready) {
  // Example: interest POLLIN|POLLOUT with ready POLLERR gives POLLERR|POLLIN|POLLOUT. A caller
  // testing only its own bits still wakes and meets the error on its next read or write.
  return (ready & POLLERR) ? static_cast<short>(ready | interest) : ready;
}

// One write that never raises SIGPIPE: send with MSG_NOSIGNAL (and the
// caller's flags) on sockets, plain write on anything else (pipes, files).
ssize_t write_no_signal(sys_socket_t sock, const void* bytes, size_t n, int flags) {
  // ENOTSOCK is the only error that leads to the plain write; any other failure of send is
  // returned as it is.
  ssize_t rc = send(sock, bytes, n, MSG_NOSIGNAL | flags);
  if (rc < 0 && errno == ENOTSOCK) rc = write(sock, bytes, n);
  return rc;
}

// The count-and-error rule of a single transfer.
int finish_transfer(ssize_t rc, int nbytes, int* count) {
  // A request of more than 0 bytes that moves nothing means end of stream and gives
  // SYS_ERROR_ECLOSED. Asking for 0 bytes and getting 0 is success, which the zero-byte probe in
  // sys_tcp_connect relies on.
  if (rc < 0) {
    *count = 0;
    return last_error();
  }
  *count = static_cast<int>(rc);
  return (rc == 0 && nbytes > 0) ? SYS_ERROR_ECLOSED : 0;
}

// Moves all nbytes with transfer_once, retrying interruptions; the count moved
// so far is stored whatever the result.
template <class Once>
int transfer_complete(int nbytes, int* count, Once transfer_once) {
  // With nbytes 0 or less the loop never runs, giving a count of 0 and a result of 0.
  // transfer_once receives the offset already done and returns a result in the manner of read or
  // write.
  int done = 0;
  int rc = 0;
  while (done < nbytes) {
    ssize_t n = transfer_once(done);
    if (n > 0) {
      done += static_cast<int>(n);
    } else if (n == 0) {
      // Zero bytes before the end means the peer closed; the partial count still goes back to the
      // caller.
      rc = SYS_ERROR_ECLOSED;
      break;
    } else if (errno == EINTR) {
      errno = 0;
    } else {
      rc = last_error();
      break;
    }
  }
  *count = done;
  return rc;
}

// Moves all nbytes, waiting at most max_inactivity_ms for each step of
// progress. A hang-up or invalid descriptor lets the transfer run, so the
// caller gets its precise error rather than a time-out.
template <class Once>
int transfer_bounded(sys_socket_t sock, int wanted, int nbytes, int* count, int max_inactivity_ms,
                     Once transfer_once) {
  // Each pass waits afresh, so the bound applies to every gap between steps of progress, not to
  // the whole transfer: ten steps of 900 ms each succeed under a 1000 ms bound.
  int done = 0;
  int rc = 0;
  while (done < nbytes) {
    int ready = 0;
    // A failure of the poll itself ends the transfer with that error. A time-out comes back as
    // success with no ready bits and is caught by the next check.
    rc = sys_poll1_complete(sock, wanted, &ready, max_inactivity_ms);
    if (rc) break;
    if (!(ready & (wanted | POLLHUP | POLLNVAL))) {
      rc = SYS_ERROR_ETIMEDOUT;
      break;
    }
    int n = 0;
    rc = transfer_once(done, &n);
    if (rc == 0) {
      done += n;
    } else if (rc == SYS_ERROR_EINTR || rc == SYS_ERROR_EWOULDBLOCK) {
      rc = 0;
    } else {
      break;
    }
  }
  *count = done;
  return rc;
}

// Host name to the first IPv4 address of the answer, through the reentrant
// resolver. The work buffer starts inline and grows sixteenfold while the
// resolver finds it too small.
int resolve_host(const char* name, unsigned* ip) {
  // The resolver writes the answer's strings and address lists into work, so result points into
  // this buffer and must be read before the function returns.
  TmpBuffer<512> work;
  hostent he;
  hostent* result = nullptr;
  int herr = 0;
  int rc;
  for (;;) {
    rc = gethostbyname_r(name, &he, reinterpret_cast<char*>(work.data()), work.capacity(), &result,
                         &herr);
    // Only ERANGE grows the buffer. Growth ends after the first try with a capacity above
    // MAX_RESOLVER_BUFFER, and an ERANGE at that point goes back to the caller.
    if (rc != ERANGE || work.capacity() > MAX_RESOLVER_BUFFER) break;
    work.reserve(work.capacity() * 16);
  }
  if (rc != 0) return rc;
  // A lookup that finds nothing, or finds no IPv4 address, turns the resolver's h_errno into errno
  // values. Unknown values pass through as they are, and an h_errno of 0 gives -1.
  if (result == nullptr || result->h_addrtype != AF_INET || result->h_length != 4 ||
      result->h_addr_list[0] == nullptr) {
    switch (herr) {
      case 0:
        return -1;
      case HOST_NOT_FOUND:
        return ENOENT;
      case TRY_AGAIN:
        return EAGAIN;
      case NO_RECOVERY:
        return ENOMEM;
      case NO_DATA:
        return ENODATA;
      default:
        return herr;
    }
  }
  in_addr a;
  // The address list entry is a char pointer with no alignment promise, so its four bytes are
  // copied rather than read as an in_addr.
  memcpy(&a, result->h_addr_list[0], sizeof(a));
  *ip = ntohl(a.s_addr);
  return 0;
}

// s_port holds the port in network order inside an int and is narrowed to 16 bits before ntohs. A
// null result with rc 0 means the name is unknown for proto and gives -1.
int lookup_service(const char* name, const char* proto, unsigned short* port) {
  char work[SERVICE_BUFFER_SIZE];
  servent se;
  servent* result = nullptr;
  int rc = getservbyname_r(name, proto, &se, work, sizeof(work), &result);
  if (rc != 0) return rc;
  if (result == nullptr) return -1;
  *port = ntohs(static_cast<uint16_t>(result->s_port));
  return 0;
}

// The UDP open functions differ only in their log texts.
struct UdpTexts {
  // Each of these texts is followed by the error code in the log, except bind_failed, which is
  // followed by the port and then ") errno:".
  const char* socket_failed;
  const char* reuse_failed;
  const char* bind_failed;
};
const UdpTexts UDP_BIND_TEXTS = {
    "sys_udp_open socket() errno:", "sys_udp_open SO_REUSEADDR errno:", "sys_udp_open bind("};
const UdpTexts UDP_OPEN_TEXTS = {"socket() in sys_udp_open() errno:",
                                 "sys_udp_open() SO_REUSEADDR errno:", "sys_udp_open() bind("};

// ip 0 binds every local interface. When socket() itself fails nothing is stored in *sock; each
// later failure closes the socket and stores -1.
int udp_open(sys_socket_t* sock, unsigned ip, unsigned short port, bool reuse_flag,
             const UdpTexts& texts) {
  sys_socket_t s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s < 0) {
    int err = last_error();
    TAVO_ERROR(texts.socket_failed << err << "\n");
    return err;
  }
  // SO_REUSEADDR has to be set before bind for the bind to honour it.
  if (reuse_flag) {
    int rc = set_int_option(s, SOL_SOCKET, SO_REUSEADDR, 1);
    if (rc) {
      TAVO_ERROR(texts.reuse_failed << rc << "\n");
      return fail_closed(sock, s, rc);
    }
  }
  sockaddr_in sa = make_sockaddr(ip, port);
  if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    int err = last_error();
    TAVO_ERROR(texts.bind_failed << port << ") errno:" << err << "\n");
    return fail_closed(sock, s, err);
  }
  *sock = s;
  return 0;
}

// Both addresses are in host order, and what is the log prefix naming the operation. Returns 0 or
// the errno of setsockopt.
int mcast_membership(sys_socket_t sock, int option, unsigned mcast_ip, unsigned iface_ip,
                     const char* what) {
  ip_mreq mreq;
  memset(&mreq, 0, sizeof(mreq));
  mreq.imr_multiaddr.s_addr = htonl(mcast_ip);
  mreq.imr_interface.s_addr = htonl(iface_ip);
  if (setsockopt(sock, IPPROTO_IP, option, &mreq, sizeof(mreq)) != 0) {
    int err = last_error();
    TAVO_ERROR(what << sys_ip_to_string(mcast_ip) << "-" << sys_ip_to_string(iface_ip)
                    << " fd=" << sock << "errno:" << err << "\n");
    return err;
  }
  return 0;
}

// Binds a Unix-domain socket, replacing a stale socket file left at the path
// by an earlier server. Other kinds of file are never removed.
int bind_unix(sys_socket_t s, const sockaddr_un& sa) {
  if (bind(s, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) == 0) return 0;
  int err = last_error();
  struct stat st;
  // lstat judges a symbolic link at the path by itself, not by its target. For anything but a
  // socket file, the error of the first bind is returned.
  if (lstat(sa.sun_path, &st) != 0 || !S_ISSOCK(st.st_mode)) return err;
  unlink(sa.sun_path);
  // After the unlink, a second failure returns its own error, not the first one.
  if (bind(s, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) == 0) return 0;
  return last_error();
}

// The control block of a message that carries one descriptor.
union FdControl {
  // The cmsghdr member gives the buffer the alignment that CMSG_FIRSTHDR and CMSG_DATA need.
  char buf[CMSG_SPACE(sizeof(int))];
  cmsghdr align;
};
// The build stops wherever one control header plus one padded int does not come to 24 bytes.
static_assert(sizeof(FdControl) == 24, "one access-rights record");

// The control block of a time-stamped datagram.
union TimestampControl {
  char buf[CMSG_SPACE(sizeof(timeval))];
  cmsghdr align;
};
// The same check for one header plus a padded timeval, which must come to 32 bytes.
static_assert(sizeof(TimestampControl) == 32, "one time-stamp record");

}  // namespace

// default_error is returned only when errno is 0.
int sys_get_socket_errno(int default_error) {
  return errno ? errno : default_error;
}
void sys_set_socket_errno(int err) {
  errno = err;
}

std::ostream& operator<<(std::ostream& os, const ip_address& a) {
  return os << (a.port ? sys_ip_port_to_string(a.addr, a.port) : sys_ip_to_string(a.addr));
}

// --- Descriptors and blocking mode ---

int sys_close_socket(sys_socket_t sock) {
  // Closing SYS_INVALID_SOCKET is a no-op that returns 0, so failure paths may close without
  // checking first.
  if (sock == SYS_INVALID_SOCKET) return 0;
  return close(sock) == 0 ? 0 : last_error();
}

int sys_so_set_blocking(sys_socket_t sock, bool should_block) {
  int flags = fcntl(sock, F_GETFL, 0);
  if (flags < 0) return last_error();
  int wanted = should_block ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  // The set call is skipped when the flag already has the wanted value.
  if (wanted != flags && fcntl(sock, F_SETFL, wanted) < 0) return last_error();
  return 0;
}

int sys_so_get_blocking(sys_socket_t sock, bool* block_mode) {
  int flags = fcntl(sock, F_GETFL, 0);
  if (flags < 0) return last_error();
  *block_mode = (flags & O_NONBLOCK) == 0;
  return 0;
}

// Controls whether the descriptor is closed across exec; only the FD_CLOEXEC bit of the descriptor
// flags changes.
int sys_so_set_close_on_exec(sys_socket_t sock, bool should_close) {
  int flags = fcntl(sock, F_GETFD, 0);
  if (flags < 0) return last_error();
  int wanted = should_close ? (flags | FD_CLOEXEC) : (flags & ~FD_CLOEXEC);
  if (wanted != flags && fcntl(sock, F_SETFD, wanted) < 0) return last_error();
  return 0;
}

int sys_so_get_close_on_exec(sys_socket_t sock, bool* close_mode) {
  int flags = fcntl(sock, F_GETFD, 0);
  if (flags < 0) return last_error();
  *close_mode = (flags & FD_CLOEXEC) != 0;
  return 0;
}

// --- Name and address conversion ---

int sys_name_to_ip(const char* host_string, unsigned* ip_address) {
  if (host_string == nullptr) return SYS_ERROR_EINVAL;
  in_addr a;
  // A dotted-quad literal is parsed without the resolver. Only other text goes to resolve_host,
  // which may wait on DNS.
  if (inet_pton(AF_INET, host_string, &a) == 1) {
    *ip_address = ntohl(a.s_addr);
    return 0;
  }
  return resolve_host(host_string, ip_address);
}

// On any failure, including a null string, default_ip comes back.
unsigned sys_name_to_ip_w_default(const char* host_string, unsigned default_ip) {
  unsigned ip = default_ip;
  return sys_name_to_ip(host_string, &ip) == 0 ? ip : default_ip;
}

int sys_name_to_port(const char* port_string, unsigned short* port) {
  if (port_string == nullptr) return SYS_ERROR_EINVAL;
  // A leading digit means a number. atoi reads up to the first non-digit, so "8080/tcp" gives 8080
  // and the protocol part is ignored.
  if (port_string[0] >= '0' && port_string[0] <= '9') {
    *port = static_cast<unsigned short>(atoi(port_string));
    return 0;
  }
  char name[SERVICE_BUFFER_SIZE];
  size_t len = strlen(port_string);
  // The copy lets the slash be cut out without writing into the caller's string.
  if (len >= sizeof(name)) return SYS_ERROR_EINVAL;
  memcpy(name, port_string, len + 1);
  // The form name/proto looks the service up for that protocol only, as in "domain/udp". Without a
  // slash, tcp is tried first and then udp.
  char* slash = strchr(name, '/');
  if (slash) {
    *slash = 0;
    return lookup_service(name, slash + 1, port);
  }
  if (lookup_service(name, "tcp", port) == 0) return 0;
  return lookup_service(name, "udp", port);
}

unsigned short sys_name_to_port_w_default(const char* port_string, unsigned short default_port) {
  unsigned short port = default_port;
  return sys_name_to_port(port_string, &port) == 0 ? port : default_port;
}

int sys_parse_ip_port(const char* input_string, unsigned* ip, unsigned short* port,
                      unsigned short def_port) {
  if (input_string == nullptr) return SYS_ERROR_EINVAL;
  char text[PARSE_BUFFER_SIZE];
  size_t len = strlen(input_string);
  if (len >= sizeof(text)) return SYS_ERROR_EINVAL;
  memcpy(text, input_string, len + 1);

  unsigned a = 0;
  unsigned short p = def_port;
  char* colon = strchr(text, ':');
  if (colon) {
    *colon = 0;
    // Both halves are parsed before either is checked, and an address error takes precedence over
    // a port error; *ip and *port change only on full success.
    int port_rc = sys_name_to_port(colon + 1, &p);
    int ip_rc = sys_name_to_ip(text, &a);
    if (ip_rc) return ip_rc;
    if (port_rc) return port_rc;
  } else {
    // Without a colon a default port is required: def_port 0 makes the call fail with -1.
    if (def_port == 0) return -1;
    int ip_rc = sys_name_to_ip(text, &a);
    if (ip_rc) return ip_rc;
  }
  *ip = a;
  *port = p;
  return 0;
}

unsigned sys_ip_to_string(unsigned ip, char* dest) {
  int n = snprintf(dest, SYS_MAX_IP_PORT_STRING, "%i.%i.%i.%i", (ip >> 24) & 0xFF,
                   (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF);
  return static_cast<unsigned>(n);
}

unsigned sys_ip_port_to_string(unsigned ip, unsigned short port, char* dest) {
  int n = snprintf(dest, SYS_MAX_IP_PORT_STRING, "%i.%i.%i.%i:%i", (ip >> 24) & 0xFF,
                   (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF, static_cast<int>(port));
  return static_cast<unsigned>(n);
}

// buf needs no terminator here, because the string is built from the returned length.
std::string sys_ip_to_string(unsigned ip) {
  char buf[SYS_MAX_IP_PORT_STRING];
  return std::string(buf, sys_ip_to_string(ip, buf));
}

std::string sys_ip_port_to_string(unsigned ip, unsigned short port) {
  char buf[SYS_MAX_IP_PORT_STRING];
  return std::string(buf, sys_ip_port_to_string(ip, port, buf));
}

// A non-positive namelen is passed as 0. On failure the error is still returned, but name is
// filled with "localhost", cut to namelen - 1 characters, so a caller ignoring the code still gets
// a string.
int sys_gethostname(char* name, int namelen) {
  int rc = gethostname(name, namelen > 0 ? static_cast<size_t>(namelen) : 0);
  if (rc == 0) return 0;
  int err = last_error();
  TAVO_ERROR("sys_gethostname() errno: " << rc << "\n");
  if (namelen > 0) {
    strncpy(name, "localhost", static_cast<size_t>(namelen));
    name[namelen - 1] = 0;
  }
  return err;
}

std::string sys_gethostname() {
  char buf[HOSTNAME_BUFFER_SIZE];
  sys_gethostname(buf, sizeof(buf));
  // gethostname need not terminate a truncated name, so the last byte is forced to 0.
  buf[sizeof(buf) - 1] = 0;
  return buf;
}

int sys_getsockname(sys_socket_t sock, unsigned* local_address, unsigned short* local_port) {
  sockaddr_storage ss;
  socklen_t len = sizeof(ss);
  if (getsockname(sock, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return last_error();
  // Only IPv4 names split into ip and port. Other families, such as Unix-domain sockets, give
  // SYS_ERROR_EAFNOSUPPORT and leave the outputs untouched.
  if (ss.ss_family != AF_INET) return SYS_ERROR_EAFNOSUPPORT;
  split_sockaddr(ss, local_address, local_port);
  return 0;
}

int sys_getpeername(sys_socket_t sock, unsigned* peer_address, unsigned short* peer_port) {
  sockaddr_storage ss;
  socklen_t len = sizeof(ss);
  if (getpeername(sock, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return last_error();
  if (ss.ss_family != AF_INET) return SYS_ERROR_EAFNOSUPPORT;
  split_sockaddr(ss, peer_address, peer_port);
  return 0;
}

int sys_getpeername(sys_socket_t sock, std::string* peer_hostname, unsigned short* peer_port) {
  sockaddr_storage ss;
  socklen_t len = sizeof(ss);
  if (getpeername(sock, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return last_error();
  char host[NI_MAXHOST];
  // Unlike the numeric overload, this handles any family getnameinfo accepts. With no flags it
  // asks for a name and falls back to the numeric form; its nonzero results are EAI_ codes, not
  // errno values.
  int rc = getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof(host), nullptr, 0, 0);
  if (rc != 0) return rc;
  unsigned short p = 0;
  // The port is decoded only for IPv4; other families report port 0.
  split_sockaddr(ss, nullptr, &p);
  *peer_hostname = host;
  *peer_port = p;
  return 0;
}

// Gives "host:port", or logs a warning and gives an empty string when the peer cannot be named.
std::string sys_get_peer_hostname_port(sys_socket_t sock) {
  std::string host;
  unsigned short port = 0;
  int rc = sys_getpeername(sock, &host, &port);
  if (rc) {
    TAVO_WARN("sys_getpeername() err = " << rc << "\n");
    return std::string();
  }
  return host + ":" + std::to_string(port);
}

// --- TCP ---

int sys_tcp_connect(sys_socket_t* sock, unsigned ip_address, unsigned short port, int max_wait_ms,
                    int send_size, int recv_size) {
  // A max_wait_ms above 0 connects in non-blocking mode and waits at most that long; 0 or less
  // connects in blocking mode with no bound. On failure after socket(), *sock is -1.
  sys_socket_t s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s < 0) {
    int err = last_error();
    TAVO_ERROR("socket() in sys_tcp_connect errno: " << err << "\n");
    return err;
  }
  // Buffer sizes are set before connect, while they can still shape the window negotiated in the
  // handshake.
  set_buffer_sizes(s, send_size, recv_size);
  const bool bounded = max_wait_ms > 0;
  if (bounded) {
    int rc = sys_so_set_blocking(s, false);
    if (rc) {
      TAVO_ERROR("sys_so_set_blocking() in sys_tcp_connect errno:" << rc << "\n");
      return fail_closed(sock, s, rc);
    }
  }

  sockaddr_in sa = make_sockaddr(ip_address, port);
  if (connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0) {
    if (bounded) sys_so_set_blocking(s, true);
    *sock = s;
    return 0;
  }
  int err = last_error();
  // A blocking connect interrupted by a signal goes on in the background: wait
  // for it rather than report the interruption.
  const bool pending = bounded ? err == SYS_ERROR_EINPROGRESS : err == SYS_ERROR_EINTR;
  // Any other error ends the attempt at once.
  if (!pending) return fail_closed(sock, s, err);

  int ready = 0;
  // POLLOUT marks a finished connect; in the blocking case the wait is unbounded (-1).
  int rc = sys_poll1_complete(s, POLLPRI | POLLOUT, &ready, bounded ? max_wait_ms : -1);
  if (rc) {
    TAVO_ERROR("sys_poll1_complete() in sys_tcp_connect errno: " << rc << "\n");
    return fail_closed(sock, s, rc);
  }
  // When poll reports POLLERR, as it does for a failed connect, the error rule of sys_poll1 turns
  // it into every asked bit, POLLPRI included. Failures therefore land here, and the real cause is
  // read from SO_ERROR.
  if (ready & POLLPRI) {
    int so_error = 0;
    rc = sys_so_get_so_error(s, &so_error);
    if (rc) {
      TAVO_ERROR("sys_so_get_so_error() in sys_tcp_connect errno: " << rc << "\n");
      so_error = rc;
    } else if (so_error == 0) {
      TAVO_ERROR("OS reported no error on socket, set to -1\n");
      so_error = -1;
    }
    return fail_closed(sock, s, so_error);
  }
  // No bits after the poll means the wait ran out.
  if (!(ready & POLLOUT)) return fail_closed(sock, s, SYS_ERROR_ETIMEDOUT);

  int n = 0;
  // A zero-byte send confirms the connection. finish_transfer treats 0 of 0 bytes as success, so
  // only a send error fails here.
  rc = sys_write_socket(s, "", 0, &n);
  if (rc) return fail_closed(sock, s, rc);
  if (bounded) {
    rc = sys_so_set_blocking(s, true);
    if (rc)
      TAVO_WARN("sys_so_set_blocking() in sys_tcp_connect errno: "
                << rc << " Could not set socket to blocking after connect.\n");
  }
  *sock = s;
  return 0;
}

// Returns a non-blocking socket whose connect may still be under way; the caller learns the
// outcome by polling for writability. Any connect error other than EINPROGRESS closes the socket
// and stores -1.
int sys_tcp_connect_async(sys_socket_t* sock, unsigned ip_address, unsigned short port,
                          int send_size, int recv_size) {
  sys_socket_t s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s < 0) {
    int err = last_error();
    TAVO_ERROR("sys_tcp_connect_async socket() errno:" << err << "\n");
    return err;
  }
  set_buffer_sizes(s, send_size, recv_size);
  int rc = sys_so_set_blocking(s, false);
  if (rc) {
    TAVO_ERROR("sys_so_set_blocking() in sys_tcp_connect_async errno:" << rc << "\n");
    return fail_closed(sock, s, rc);
  }
  sockaddr_in sa = make_sockaddr(ip_address, port);
  if (connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    int err = last_error();
    if (err != SYS_ERROR_EINPROGRESS) return fail_closed(sock, s, err);
  }
  *sock = s;
  return 0;
}

// ip 0 listens on every interface, and port 0 lets the system choose a port, which
// sys_tcp_pipe_open reads back with sys_getsockname. The listen backlog is 5.
int sys_tcp_server_open(sys_socket_t* sock, unsigned short port, bool reuse_flag, unsigned ip,
                        int send_size, int recv_size) {
  sys_socket_t s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s < 0) {
    int err = last_error();
    TAVO_ERROR("sys_tcp_server_open socket() errno:" << err << "\n");
    return err;
  }
  set_buffer_sizes(s, send_size, recv_size);
  if (reuse_flag) {
    int rc = set_int_option(s, SOL_SOCKET, SO_REUSEADDR, 1);
    if (rc) {
      TAVO_ERROR("sys_tcp_server_open() SO_REUSEADDR errno:" << rc << "\n");
      return fail_closed(sock, s, rc);
    }
  }
  sockaddr_in sa = make_sockaddr(ip, port);
  if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    int err = last_error();
    TAVO_ERROR("sys_tcp_server_open bind(" << ip_address(ip, port) << ") errno:" << err << "\n");
    return fail_closed(sock, s, err);
  }
  if (listen(s, 5) != 0) {
    int err = last_error();
    TAVO_ERROR("sys_tcp_server_open listen(" << ip_address(ip, port) << ") errno:" << err << "\n");
    return fail_closed(sock, s, err);
  }
  *sock = s;
  return 0;
}

int sys_tcp_accept(sys_socket_t sock, sys_socket_t* new_sock, unsigned* peer_ip,
                   unsigned short* peer_port) {
  sockaddr_storage ss;
  socklen_t len = sizeof(ss);
  // A non-IPv4 peer yields 0 and 0. On failure *new_sock is -1 and the peer outputs are untouched.
  sys_socket_t s = accept(sock, reinterpret_cast<sockaddr*>(&ss), &len);
  if (s < 0) {
    *new_sock = SYS_INVALID_SOCKET;
    return last_error();
  }
  split_sockaddr(ss, peer_ip, peer_port);
  *new_sock = s;
  return 0;
}

int sys_tcp_accept_from(sys_socket_t sock, sys_socket_t* new_sock, unsigned peer_ip,
                        unsigned short peer_port, int max_wait_ms) {
  *new_sock = SYS_INVALID_SOCKET;
  // The deadline is fixed once, so retries and refused strangers all spend one budget: with 1000
  // ms and a stranger refused at 300 ms, the next poll waits at most 700 ms.
  const int64_t deadline = wall_ms() + max_wait_ms;
  for (;;) {
    int64_t remaining = deadline - wall_ms();
    // Past the deadline the poll still runs once with 0 ms, so a connection already queued is
    // taken.
    if (remaining < 0) remaining = 0;
    int ready = 0;
    int rc = sys_poll1_complete(sock, POLLIN, &ready, static_cast<int>(remaining));
    if (rc) return rc;
    if (!(ready & POLLIN)) return SYS_ERROR_ETIMEDOUT;
    sys_socket_t s = SYS_INVALID_SOCKET;
    unsigned ip = 0;
    unsigned short port = 0;
    rc = sys_tcp_accept(sock, &s, &ip, &port);
    if (rc == SYS_ERROR_EWOULDBLOCK || rc == SYS_ERROR_EINTR || rc == SYS_ERROR_ECONNABORTED)
      continue;  // the pending connection went away before it was taken
    if (rc) return rc;
    // Both address and port must match; any other connection is closed and the wait goes on.
    if (ip == peer_ip && port == peer_port) {
      *new_sock = s;
      return 0;
    }
    TAVO_WARN("sys_tcp_accept_from() refused connection from "
              << ip_address(ip, port) << " waiting for " << ip_address(peer_ip, peer_port) << "\n");
    sys_close_socket(s);
  }
}

// --- UDP and multicast ---

int sys_udp_bind(sys_socket_t* sock, unsigned ip, unsigned short port, bool reuse_flag) {
  return udp_open(sock, ip, port, reuse_flag, UDP_BIND_TEXTS);
}

// Same as sys_udp_bind with address 0, binding every interface; only the log texts differ.
int sys_udp_open(sys_socket_t* sock, unsigned short port, bool reuse_flag) {
  return udp_open(sock, 0, port, reuse_flag, UDP_OPEN_TEXTS);
}

int sys_mcast_join(sys_socket_t sock, unsigned mcast_ip, unsigned iface_ip) {
  return mcast_membership(sock, IP_ADD_MEMBERSHIP, mcast_ip, iface_ip, "sys_mcast_join() join ");
}

int sys_mcast_unjoin(sys_socket_t sock, unsigned mcast_ip, unsigned iface_ip) {
  return mcast_membership(sock, IP_DROP_MEMBERSHIP, mcast_ip, iface_ip,
                          "sys_mcast_unjoin() unjoin ");
}

// iface_ip, in host order, selects the interface for outgoing multicast.
int sys_so_set_mcast_if(sys_socket_t sock, unsigned iface_ip) {
  in_addr a;
  a.s_addr = htonl(iface_ip);
  if (setsockopt(sock, IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof(a)) != 0) return last_error();
  return 0;
}

int sys_so_get_mcast_if(sys_socket_t sock, unsigned* iface_ip) {
  in_addr a;
  socklen_t len = sizeof(a);
  if (getsockopt(sock, IPPROTO_IP, IP_MULTICAST_IF, &a, &len) != 0) return last_error();
  *iface_ip = ntohl(a.s_addr);
  return 0;
}

// The option takes one byte here, so only values 0 to 255 arrive unchanged.
int sys_so_set_ttl(sys_socket_t sock, int ttl) {
  unsigned char t = static_cast<unsigned char>(ttl);
  if (setsockopt(sock, IPPROTO_IP, IP_MULTICAST_TTL, &t, sizeof(t)) != 0) return last_error();
  return 0;
}

int sys_so_get_ttl(sys_socket_t sock, int* ttl) {
  unsigned char t = 0;
  socklen_t len = sizeof(t);
  if (getsockopt(sock, IPPROTO_IP, IP_MULTICAST_TTL, &t, &len) != 0) return last_error();
  *ttl = t;
  return 0;
}

// MSG_NOSIGNAL keeps a send on a broken socket from raising SIGPIPE; on error *bytes_written is 0.
int sys_sendto(sys_socket_t sock, void* bytes, int nbytes, int* bytes_written, unsigned to_ip,
               unsigned short to_port) {
  sockaddr_in sa = make_sockaddr(to_ip, to_port);
  ssize_t rc = sendto(sock, bytes, static_cast<size_t>(nbytes), MSG_NOSIGNAL,
                      reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  if (rc < 0) {
    *bytes_written = 0;
    return last_error();
  }
  *bytes_written = static_cast<int>(rc);
  return 0;
}

int sys_recvfrom(sys_socket_t sock, void* bytes, int nbytes, int* bytes_read, unsigned* from_ip,
                 unsigned short* from_port) {
  sockaddr_storage ss;
  socklen_t len = sizeof(ss);
  ssize_t rc =
      recvfrom(sock, bytes, static_cast<size_t>(nbytes), 0, reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc < 0) {
    *bytes_read = 0;
    return last_error();
  }
  *bytes_read = static_cast<int>(rc);
  split_sockaddr(ss, from_ip, from_port);
  return 0;
}

// The time outputs are zeroed first. A datagram without a kernel stamp gets the current time
// instead, and kernel stamps appear only after sys_so_set_timestamp.
int sys_recvfrom(sys_socket_t sock, void* bytes, int nbytes, int* bytes_read, unsigned* from_ip,
                 unsigned short* from_port, sys_time_t* sec, unsigned* usecs) {
  *sec = 0;
  *usecs = 0;
  sockaddr_storage ss;
  iovec iov;
  iov.iov_base = bytes;
  iov.iov_len = static_cast<size_t>(nbytes);
  TimestampControl control;
  msghdr msg;
  memset(&msg, 0, sizeof(msg));
  msg.msg_name = &ss;
  msg.msg_namelen = sizeof(ss);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.buf;
  msg.msg_controllen = sizeof(control.buf);
  ssize_t rc = recvmsg(sock, &msg, 0);
  if (rc < 0) {
    *bytes_read = 0;
    return last_error();
  }
  *bytes_read = static_cast<int>(rc);
  split_sockaddr(ss, from_ip, from_port);

  bool stamped = false;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    // The length check makes sure a whole timeval is present before it is copied out.
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMP &&
        c->cmsg_len == CMSG_LEN(sizeof(timeval))) {
      timeval tv;
      memcpy(&tv, CMSG_DATA(c), sizeof(tv));
      *sec = tv.tv_sec;
      *usecs = static_cast<unsigned>(tv.tv_usec);
      stamped = true;
      break;
    }
  }
  if (!stamped) sys_gettimeofday(sec, usecs);
  return 0;
}

int sys_so_set_timestamp(sys_socket_t sock) {
  return set_int_option(sock, SOL_SOCKET, SO_TIMESTAMP, 1);
}

// --- Local channels ---

int sys_tcp_pipe_open(sys_socket_t* sock1, sys_socket_t* sock2, bool should_block) {
  *sock1 = SYS_INVALID_SOCKET;
  *sock2 = SYS_INVALID_SOCKET;
  // Listening on loopback only, and accepting only our own connecting socket,
  // keeps other hosts and processes from becoming the peer.
  sys_socket_t server = SYS_INVALID_SOCKET;
  // Port 0 gives a system-chosen loopback port, which is read back right after.
  int rc = sys_tcp_server_open(&server, 0, true, SYS_LOCALHOST, 0, 0);
  if (rc) {
    TAVO_ERROR("sys_tcp_server_open() in sys_tcp_pipe_open errno:" << rc << "\n");
    return rc;
  }
  AutoSocket server_guard(&server);
  unsigned ip = 0;
  unsigned short port = 0;
  rc = sys_getsockname(server, &ip, &port);
  if (rc) {
    TAVO_ERROR("sys_getsockname() in sys_tcp_pipe_open errno:" << rc << "\n");
    return rc;
  }
  // In non-blocking mode, a pending connection that vanishes between poll and accept makes
  // sys_tcp_accept_from see EWOULDBLOCK and poll again instead of blocking.
  rc = sys_so_set_blocking(server, false);
  if (rc) {
    TAVO_ERROR("sys_so_set_blocking() in sys_tcp_pipe_open errno:" << rc << "\n");
    return rc;
  }
  sys_socket_t client = SYS_INVALID_SOCKET;
  // A blocking loopback connect completes in the listen backlog before any accept, so one thread
  // can both connect and accept.
  rc = sys_tcp_connect(&client, SYS_LOCALHOST, port, 0, 0, 0);
  if (rc) {
    TAVO_ERROR("sys_tcp_connect() in sys_tcp_pipe_open errno:" << rc << "\n");
    return rc;
  }
  AutoSocket client_guard(&client);
  unsigned client_ip = 0;
  unsigned short client_port = 0;
  // The client's own local port tells its connection apart from any other that reaches the
  // listener.
  rc = sys_getsockname(client, &client_ip, &client_port);
  if (rc) {
    TAVO_ERROR("sys_getsockname() in sys_tcp_pipe_open errno:" << rc << "\n");
    return rc;
  }
  sys_socket_t accepted = SYS_INVALID_SOCKET;
  rc = sys_tcp_accept_from(server, &accepted, client_ip, client_port, PIPE_ACCEPT_WAIT_MS);
  if (rc) {
    TAVO_ERROR("sys_tcp_accept() in sys_tcp_pipe_open errno:" << rc << "\n");
    return rc;
  }
  AutoSocket accepted_guard(&accepted);
  // An accepted socket may inherit the listener's non-blocking flag on some
  // systems, so both ends are set explicitly.
  rc = sys_so_set_blocking(client, should_block);
  if (rc == 0) rc = sys_so_set_blocking(accepted, should_block);
  if (rc) {
    TAVO_ERROR("sys_so_set_blocking() in sys_tcp_pipe_open errno:" << rc << "\n");
    return rc;
  }
  // The pair carries one-byte wake-ups: without TCP_NODELAY a byte written
  // while an earlier one is unacknowledged waits for the delayed ACK (about
  // 40 ms on Linux), and the side being woken waits with it.
  const int one = 1;
  for (sys_socket_t s : {client, accepted}) {
    if (setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
      rc = last_error();
      TAVO_ERROR("setsockopt(TCP_NODELAY) in sys_tcp_pipe_open errno:" << rc << "\n");
      return rc;
    }
  }
  client_guard.dismiss();
  accepted_guard.dismiss();
  *sock1 = client;
  *sock2 = accepted;
  return 0;
}

namespace {

// Sets both descriptors of a new pair to blocking mode should_block and
// stores them in first and second; on failure closes both and stores -1.
int adopt_pair(const int fds[2], bool should_block, sys_socket_t* first, sys_socket_t* second) {
  // fds[0] lands in first and fds[1] in second. A failure on the second descriptor still closes
  // both.
  int rc = sys_so_set_blocking(fds[0], should_block);
  if (rc == 0) rc = sys_so_set_blocking(fds[1], should_block);
  if (rc) {
    sys_close_socket(fds[0]);
    sys_close_socket(fds[1]);
    *first = SYS_INVALID_SOCKET;
    *second = SYS_INVALID_SOCKET;
    return rc;
  }
  *first = fds[0];
  *second = fds[1];
  return 0;
}

}  // namespace

// Both ends of the Unix-domain stream pair can read and write, unlike the one-way pair of
// sys_pipe_open.
int sys_local_pair_open(sys_socket_t* sock1, sys_socket_t* sock2, bool should_block) {
  *sock1 = SYS_INVALID_SOCKET;
  *sock2 = SYS_INVALID_SOCKET;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return last_error();
  return adopt_pair(fds, should_block, sock1, sock2);
}

// fds[0] is the read end and fds[1] the write end; selectable is not used.
int sys_pipe_open(sys_socket_t* read_desc, sys_socket_t* write_desc, bool /*selectable*/,
                  bool should_block) {
  int fds[2];
  if (pipe(fds) != 0) return last_error();
  return adopt_pair(fds, should_block, read_desc, write_desc);
}

// Both ends are closed even if the first close fails. Each error sits in its own 16 bits: a read
// error of 9 with a clean write close gives 9 << 16 = 589824, and 0 means both closes succeeded.
int sys_pipe_close(sys_socket_t read_desc, sys_socket_t write_desc, bool /*selectable*/) {
  int read_err = close(read_desc) == 0 ? 0 : last_error();
  int write_err = close(write_desc) == 0 ? 0 : last_error();
  return static_cast<int>((static_cast<unsigned>(read_err) << 16) |
                          static_cast<unsigned>(write_err));
}

// port is the filesystem path the server listens on.
int sys_unix_server_open(sys_socket_t* sock, const std::string& port, bool reuse_flag) {
  *sock = SYS_INVALID_SOCKET;
  sockaddr_un sa;
  memset(&sa, 0, sizeof(sa));
  sa.sun_family = AF_UNIX;
  // A longer path would be cut short and the server would listen somewhere
  // else than asked.
  if (port.empty() || port.size() >= sizeof(sa.sun_path) || port.find('\0') != std::string::npos) {
    TAVO_ERROR("sys_unix_server_open bind(" << port << ") errno:" << SYS_ERROR_EINVAL << "\n");
    return SYS_ERROR_EINVAL;
  }
  // The memset left sun_path zeroed and the size check kept one byte spare, so the copied path
  // stays terminated.
  memcpy(sa.sun_path, port.data(), port.size());

  sys_socket_t s = socket(AF_UNIX, SOCK_STREAM, 0);
  if (s < 0) {
    int err = last_error();
    TAVO_ERROR("sys_tcp_server_open socket() errno:" << err << "\n");
    return err;
  }
  AutoSocket guard(&s);
  if (reuse_flag) {
    int rc = set_int_option(s, SOL_SOCKET, SO_REUSEADDR, 1);
    if (rc) {
      TAVO_ERROR("sys_tcp_server_open() SO_REUSEADDR errno:" << rc << "\n");
      return rc;
    }
  }
  // bind_unix may remove a leftover socket file at the path and bind again.
  int rc = bind_unix(s, sa);
  if (rc) {
    TAVO_ERROR("sys_unix_server_open bind(" << port << ") errno:" << rc << "\n");
    return rc;
  }
  if (listen(s, 5) != 0) {
    rc = last_error();
    TAVO_ERROR("sys_unix_server_open listen(" << port << ") errno:" << rc << "\n");
    return rc;
  }
  guard.dismiss();
  *sock = s;
  return 0;
}

// s travels as SCM_RIGHTS ancillary data. The one data byte is there because a stream socket
// carries ancillary data only along with ordinary data. s stays open here, and the receiver gets
// its own descriptor for the same file.
int sys_unix_send_socket(sys_socket_t unix_sock, sys_socket_t s) {
  char data = 0;
  iovec iov;
  iov.iov_base = &data;
  iov.iov_len = 1;
  FdControl control;
  memset(&control, 0, sizeof(control));
  msghdr msg;
  memset(&msg, 0, sizeof(msg));
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.buf;
  msg.msg_controllen = sizeof(control.buf);
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(c), &s, sizeof(int));
  ssize_t rc = sendmsg(unix_sock, &msg, MSG_NOSIGNAL);
  // Anything but the one byte being sent counts as a failure; a short send with no error is
  // reported as SYS_ERROR_ECLOSED.
  if (rc == 1) return 0;
  return rc < 0 ? last_error() : SYS_ERROR_ECLOSED;
}

// Expects the format of sys_unix_send_socket: one byte with exactly one descriptor. The
// msg_controllen test keeps a header from being read when no control data came.
int sys_unix_recv_socket(sys_socket_t unix_sock, sys_socket_t* s) {
  char data = 0;
  iovec iov;
  iov.iov_base = &data;
  iov.iov_len = 1;
  FdControl control;
  memset(&control, 0, sizeof(control));
  msghdr msg;
  memset(&msg, 0, sizeof(msg));
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.buf;
  msg.msg_controllen = sizeof(control.buf);
  ssize_t rc = recvmsg(unix_sock, &msg, 0);
  if (rc < 0) return last_error();
  if (rc == 0) return SYS_ERROR_ECLOSED;
  cmsghdr* c = msg.msg_controllen >= sizeof(cmsghdr) ? CMSG_FIRSTHDR(&msg) : nullptr;
  // Any other control record leaves *s as -1 and returns SYS_ERROR_EINVAL. End of stream, above,
  // returns SYS_ERROR_ECLOSED with *s untouched.
  if (c == nullptr || c->cmsg_len != CMSG_LEN(sizeof(int)) || c->cmsg_level != SOL_SOCKET ||
      c->cmsg_type != SCM_RIGHTS) {
    *s = SYS_INVALID_SOCKET;
    return SYS_ERROR_EINVAL;
  }
  memcpy(s, CMSG_DATA(c), sizeof(int));
  return 0;
}

// --- Reads and writes ---

int sys_read(sys_socket_t sock, void* bytes, int nbytes, int* bytes_read) {
  // One read only. A 0-byte result for a nonzero request is SYS_ERROR_ECLOSED, and *bytes_read is
  // 0 on error.
  return finish_transfer(read(sock, bytes, static_cast<size_t>(nbytes)), nbytes, bytes_read);
}

// Works on pipes and files as well as sockets, through write_no_signal.
int sys_write(sys_socket_t sock, const void* bytes, int nbytes, int* bytes_written) {
  return finish_transfer(write_no_signal(sock, bytes, static_cast<size_t>(nbytes), 0), nbytes,
                         bytes_written);
}

// Sockets only: a non-socket descriptor fails with the error from send.
int sys_write_socket(sys_socket_t sock, const void* bytes, int nbytes, int* bytes_written) {
  return finish_transfer(send(sock, bytes, static_cast<size_t>(nbytes), MSG_NOSIGNAL), nbytes,
                         bytes_written);
}

// Blocks until all nbytes arrive, the stream ends (SYS_ERROR_ECLOSED) or an error occurs;
// *bytes_read always holds what did arrive.
int sys_read_complete(sys_socket_t sock, void* bytes, int nbytes, int* bytes_read) {
  char* p = static_cast<char*>(bytes);
  return transfer_complete(nbytes, bytes_read, [&](int done) {
    return read(sock, p + done, static_cast<size_t>(nbytes - done));
  });
}

int sys_write_complete(sys_socket_t sock, const void* bytes, int nbytes, int* bytes_written) {
  const char* p = static_cast<const char*>(bytes);
  return transfer_complete(nbytes, bytes_written, [&](int done) {
    return write_no_signal(sock, p + done, static_cast<size_t>(nbytes - done), 0);
  });
}

// max_inactivity_ms bounds each wait for data, not the whole read.
int sys_read_complete(sys_socket_t sock, void* bytes, int nbytes, int* bytes_read,
                      int max_inactivity_ms) {
  char* p = static_cast<char*>(bytes);
  return transfer_bounded(
      sock, POLLIN, nbytes, bytes_read, max_inactivity_ms,
      [&](int done, int* n) { return sys_read(sock, p + done, nbytes - done, n); });
}

// A blocking send of the whole remainder would wait for the peer to take all
// of it, past the inactivity bound; MSG_DONTWAIT makes each send take only
// what fits now and the poll does the waiting.
int sys_write_complete(sys_socket_t sock, const void* bytes, int nbytes, int* bytes_written,
                       int max_inactivity_ms) {
  const char* p = static_cast<const char*>(bytes);
  return transfer_bounded(
      sock, POLLOUT, nbytes, bytes_written, max_inactivity_ms, [&](int done, int* n) {
        size_t left = static_cast<size_t>(nbytes - done);
        return finish_transfer(write_no_signal(sock, p + done, left, MSG_DONTWAIT), nbytes - done,
                               n);
      });
}

// Sockets-only form of the bounded write, calling send directly.
int sys_write_socket_complete(sys_socket_t sock, const void* bytes, int nbytes, int* bytes_written,
                              int max_inactivity_ms) {
  const char* p = static_cast<const char*>(bytes);
  return transfer_bounded(
      sock, POLLOUT, nbytes, bytes_written, max_inactivity_ms, [&](int done, int* n) {
        size_t left = static_cast<size_t>(nbytes - done);
        return finish_transfer(send(sock, p + done, left, MSG_NOSIGNAL | MSG_DONTWAIT),
                               nbytes - done, n);
      });
}

// --- Polling ---

int sys_poll1(sys_socket_t sock1, int events_of_interest, int* events_ready,
              int max_wait_time_in_ms) {
  // A negative wait blocks without limit, and 0 only checks. A time-out is not an error: it
  // returns 0 with *events_ready 0, so callers must test the bits.
  pollfd p;
  p.fd = sock1;
  p.events = static_cast<short>(events_of_interest);
  p.revents = 0;
  int rc = poll(&p, 1, max_wait_time_in_ms < 0 ? -1 : max_wait_time_in_ms);
  if (rc < 0) {
    *events_ready = 0;
    return last_error();
  }
  *events_ready = rc == 0 ? 0 : apply_error_rule(p.events, p.revents);
  return 0;
}

int sys_poll1_complete(sys_socket_t sock, int events_of_interest, int* events_ready,
                       int max_wait_time_in_ms) {
  // An interruption restarts the poll with what is left of the wait: 500 ms interrupted after 200
  // ms resumes with 300 ms. A backward clock step counts as 0 ms passed.
  int remaining = max_wait_time_in_ms;
  int64_t noted = wall_ms();
  for (;;) {
    int rc = sys_poll1(sock, events_of_interest, events_ready, remaining);
    if (rc != SYS_ERROR_EINTR) return rc;
    // A negative or zero wait is retried unchanged, so an endless wait stays endless and 0 stays a
    // single check.
    if (max_wait_time_in_ms <= 0) continue;
    int64_t now = wall_ms();
    int64_t elapsed = now - noted;
    if (elapsed < 0) {
      TAVO_WARN("time went backwards by " << -elapsed << " ms\n");
      elapsed = 0;
    }
    // Time used up during interruptions is reported as a time-out: 0 is returned with no events.
    if (elapsed >= remaining) {
      *events_ready = 0;
      return 0;
    }
    remaining -= static_cast<int>(elapsed);
    noted = now;
  }
}

// socks must hold n_socks entries, and poll writes each entry's revents in place.
int sys_poll(sys_poll_sock_t* socks, int n_socks, int* n_socks_ready, int max_wait_time_in_ms) {
  pollfd* fds = reinterpret_cast<pollfd*>(socks);
  int rc =
      poll(fds, static_cast<nfds_t>(n_socks), max_wait_time_in_ms < 0 ? -1 : max_wait_time_in_ms);
  if (rc < 0) {
    *n_socks_ready = 0;
    return last_error();
  }
  // The error rule is applied to every entry. *n_socks_ready is poll's count of entries with
  // events, which the rule cannot change, since it only adds bits where POLLERR is already set.
  for (int i = 0; i < n_socks; ++i)
    socks[i].events_ready = apply_error_rule(socks[i].events, socks[i].events_ready);
  *n_socks_ready = rc;
  return 0;
}

int sys_poll_set_open(sys_socket_t* set) {
  // EPOLL_CLOEXEC keeps the set's descriptor from passing into programs started with exec.
  const int fd = epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) {
    *set = SYS_INVALID_SOCKET;
    return last_error();
  }
  *set = fd;
  return 0;
}

int sys_poll_set_add(sys_socket_t set, sys_socket_t sock) {
  epoll_event ev{};
  // Sockets are watched for input only, level-triggered, and data.fd names the socket in each
  // event.
  ev.events = EPOLLIN;
  ev.data.fd = sock;
  return epoll_ctl(set, EPOLL_CTL_ADD, sock, &ev) == 0 ? 0 : last_error();
}

int sys_poll_set_remove(sys_socket_t set, sys_socket_t sock) {
  return epoll_ctl(set, EPOLL_CTL_DEL, sock, nullptr) == 0 ? 0 : last_error();
}

// --- Socket options ---

int sys_so_set_send_size(sys_socket_t sock, int size) {
  // Requests are clamped to the range 1 through MAX_SEND_SIZE: 0 becomes 1 and 500000 becomes
  // 262142.
  if (size <= 0) size = 1;
  if (size > MAX_SEND_SIZE) size = MAX_SEND_SIZE;
  return set_int_option(sock, SOL_SOCKET, SO_SNDBUF, size);
}

int sys_so_get_send_size(sys_socket_t sock, int* size) {
  return get_int_option(sock, SOL_SOCKET, SO_SNDBUF, size);
}

int sys_so_set_recv_size(sys_socket_t sock, int size) {
  // Non-positive sizes become 1; larger values have no cap here.
  if (size <= 0) size = 1;
  return set_int_option(sock, SOL_SOCKET, SO_RCVBUF, size);
}

int sys_so_get_recv_size(sys_socket_t sock, int* size) {
  return get_int_option(sock, SOL_SOCKET, SO_RCVBUF, size);
}

int sys_so_set_keepalive(sys_socket_t sock, bool send_keepalives) {
  return set_int_option(sock, SOL_SOCKET, SO_KEEPALIVE, send_keepalives ? 1 : 0);
}

int sys_so_get_keepalive(sys_socket_t sock, bool* send_keepalives) {
  int v = 0;
  int rc = get_int_option(sock, SOL_SOCKET, SO_KEEPALIVE, &v);
  if (rc == 0) *send_keepalives = v != 0;
  return rc;
}

int sys_so_set_tcp_maxseg(sys_socket_t sock, int mss) {
  // Values from 1 to 31 are raised to 32; 0 and negative values pass to setsockopt unchanged.
  if (mss > 0 && mss < 32) mss = 32;
  return set_int_option(sock, IPPROTO_TCP, TCP_MAXSEG, mss);
}

int sys_so_get_tcp_maxseg(sys_socket_t sock, int* mss) {
  return get_int_option(sock, IPPROTO_TCP, TCP_MAXSEG, mss);
}

// Reading SO_ERROR also clears the pending error on the socket.
int sys_so_get_so_error(sys_socket_t sock, int* error) {
  return get_int_option(sock, SOL_SOCKET, SO_ERROR, error);
}

}  // namespace KVN
