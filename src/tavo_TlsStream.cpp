// TLS over a connected non-blocking socket: the client's verification
// settings, the server's certificate context, and the stream itself.
#include <tavo/private/RT_GlobalState>
#include <tavo/private/TlsStream>
#include <tavo/private/logging>
#include <tavo/private/ssl_error>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

namespace KVN {

namespace {

// The socket a BIO of kSocketMethod works on.
int bio_fd(BIO* b) {
  // The socket number is stored as the BIO's data pointer value.
  return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
}

// Retries on EINTR. EAGAIN sets the retry-write flag, so SSL_get_error reports
// SSL_ERROR_WANT_WRITE. Other errors return -1 with errno left for fail().
int bio_write(BIO* b, const char* data, int n) {
  BIO_clear_retry_flags(b);
  ssize_t rc;
  do {
    rc = ::send(bio_fd(b), data, static_cast<size_t>(n), MSG_NOSIGNAL);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_write(b);
  return static_cast<int>(rc);
}

// Same as bio_write for reads. A peer close returns 0 with no retry flag, which OpenSSL takes as
// end of input.
int bio_read(BIO* b, char* data, int n) {
  BIO_clear_retry_flags(b);
  ssize_t rc;
  do {
    rc = ::recv(bio_fd(b), data, static_cast<size_t>(n), 0);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_read(b);
  return static_cast<int>(rc);
}

// Writes go straight to the socket, so a flush has nothing to do and reports success. Every other
// command returns 0.
long bio_ctrl(BIO*, int cmd, long, void*) {
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

// Marks the BIO ready at once; new_ssl sets the socket afterwards.
int bio_create(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

// A socket BIO that writes with MSG_NOSIGNAL (OpenSSL's own writes with
// write(), which raises SIGPIPE on a closed peer) and leaves the descriptor
// to its owner.
BIO_METHOD* socket_method() {
  // Built once on first use, or null if BIO_meth_new failed, which new_ssl checks.
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kvn socket");
    if (m) {
      BIO_meth_set_write(m, bio_write);
      BIO_meth_set_read(m, bio_read);
      BIO_meth_set_ctrl(m, bio_ctrl);
      BIO_meth_set_create(m, bio_create);
    }
    return m;
  }();
  return method;
}

// Only dotted IPv4 counts; anything else, an IPv6 literal included, is treated as a host name.
bool is_dotted_ipv4(const std::string& host) {
  in_addr a;
  return inet_pton(AF_INET, host.c_str(), &a) == 1;
}

// Settings every context shares: TLS 1.2 at least, writes that may return
// after part of the data and be offered again from a buffer that moved, no
// session tickets (nothing resumes, and a ticket is a read of nothing), and a
// peer's end without close_notify taken as its end.
void set_common_options(SSL_CTX* ctx) {
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_options(ctx,
                      SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_num_tickets(ctx, 0);
}

// Uses one BIO for both directions; after SSL_set_bio the SSL owns it and SSL_free releases it. On
// failure both are freed and why explains the cause.
SSL* new_ssl(SSL_CTX* ctx, sys_socket_t sock, std::string* why) {
  SSL* ssl = SSL_new(ctx);
  BIO* bio = socket_method() ? BIO_new(socket_method()) : nullptr;
  if (!ssl || !bio) {
    *why = "TLS set-up failed: " + take_ssl_error();
    BIO_free(bio);
    SSL_free(ssl);
    return nullptr;
  }
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(sock)));
  SSL_set_bio(ssl, bio, bio);
  return ssl;
}

// The host part of a server entry's host text: without ":port".
std::string host_name(const std::string& host_port) {
  // Cuts at the first ':', so "srv1:7000" gives "srv1", and text without a colon is returned
  // whole.
  return host_port.substr(0, host_port.find(':'));
}

}  // namespace

// The CA file comes from RT_TLS_CA_FILE, or from RT_HTTPS_CA_FILE when the former is unset or
// empty. Verification is off only for RT_TLS_VERIFY exactly "0".
TlsClientSettings tls_client_settings(const std::string& host_port) {
  TlsClientSettings s;
  s.host = host_name(host_port);
  if (!get_global_property("RT_TLS_CA_FILE", &s.ca_file) || s.ca_file.empty())
    get_global_property("RT_HTTPS_CA_FILE", &s.ca_file);
  std::string verify;
  if (get_global_property("RT_TLS_VERIFY", &verify) && verify == "0") {
    s.verify = false;
    TAVO_WARN("TLS peer verification is off (RT_TLS_VERIFY=0) for "
              << (host_port.empty() ? "a server without a name" : host_port) << "\n");
  }
  return s;
}

// ---- TlsServerContext -------------------------------------------------------------

std::shared_ptr<TlsServerContext> TlsServerContext::load(const std::string& cert_file,
                                                         const std::string& key_file,
                                                         std::string* why) {
  // Clearing the queue first makes take_ssl_error report only this load's errors.
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) {
    *why = "TLS set-up failed: " + take_ssl_error();
    return nullptr;
  }
  // From here the context belongs to out, so each early return frees it through the destructor.
  std::shared_ptr<TlsServerContext> out(new TlsServerContext(ctx));
  set_common_options(ctx);
  if (SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1) {
    *why = "cannot use certificate " + cert_file + ": " + take_ssl_error();
    return nullptr;
  }
  // The key must also match the certificate's public key.
  if (SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    *why = "cannot use key " + key_file + ": " + take_ssl_error();
    return nullptr;
  }
  return out;
}

TlsServerContext::~TlsServerContext() {
  SSL_CTX_free(m_ctx);
}

// ---- TlsStream ----------------------------------------------------------------------

TlsStream::TlsStream(SSL* ssl, bool server) : m_ssl(ssl), m_server(server) {}

TlsStream::~TlsStream() {
  SSL_free(m_ssl);
}

std::unique_ptr<TlsStream> TlsStream::client(sys_socket_t sock, const TlsClientSettings& settings,
                                             std::string* why) {
  ERR_clear_error();
  // A context per stream: it holds this attempt's CA file and verification.
  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) {
    *why = "TLS set-up failed: " + take_ssl_error();
    return nullptr;
  }
  // Without a name only the chain could be checked, and any certificate
  // the CA signed would pass for this server.
  if (settings.verify && settings.host.empty()) {
    *why = "no TLS server name to verify the certificate against";
    return nullptr;
  }
  set_common_options(ctx.get());
  if (settings.verify) {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    // An empty CA file means the system's default trust paths.
    const int ok = settings.ca_file.empty() ? SSL_CTX_set_default_verify_paths(ctx.get())
                                            : SSL_CTX_load_verify_locations(
                                                  ctx.get(), settings.ca_file.c_str(), nullptr);
    if (ok != 1) {
      *why = "cannot load TLS CA file " + settings.ca_file + ": " + take_ssl_error();
      return nullptr;
    }
  } else {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  }
  SSL* ssl = new_ssl(ctx.get(), sock, why);
  if (!ssl) return nullptr;
  // Owning the SSL from here frees it on the failing returns below.
  std::unique_ptr<TlsStream> s(new TlsStream(ssl, false));
  const bool ip = is_dotted_ipv4(settings.host);
  // SNI carries names only, so an IP address is not sent.
  if (!ip) SSL_set_tlsext_host_name(ssl, settings.host.c_str());
  if (settings.verify) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    // An address is matched against the certificate's IP entries, and a name against its DNS
    // names.
    const int ok = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, settings.host.c_str())
                      : SSL_set1_host(ssl, settings.host.c_str());
    if (ok != 1) {
      *why = "cannot check TLS host name " + settings.host + ": " + take_ssl_error();
      return nullptr;
    }
  }
  // The handshake itself runs on later handshake() calls.
  SSL_set_connect_state(ssl);
  return s;
}

std::unique_ptr<TlsStream> TlsStream::server(sys_socket_t sock, const TlsServerContext& context,
                                             std::string* why) {
  ERR_clear_error();
  // The stream shares the server context; SSL_new keeps its own reference to it.
  SSL* ssl = new_ssl(context.m_ctx, sock, why);
  if (!ssl) return nullptr;
  SSL_set_accept_state(ssl);
  return std::unique_ptr<TlsStream>(new TlsStream(ssl, true));
}

// Maps an SSL failure to 0 when waiting (m_wait names the direction), SYS_ERROR_ECLOSED, the
// socket errno, TLS_E_CERTIFICATE or TLS_E_HANDSHAKE. m_error gets the text.
int TlsStream::fail(int rc, const char* what) {
  // errno is saved first; the calls below may change it.
  const int sys_errno = errno;
  const int e = SSL_get_error(m_ssl, rc);
  switch (e) {
    case SSL_ERROR_WANT_READ:
      m_wait = SYS_POLL_READ;
      return 0;
    case SSL_ERROR_WANT_WRITE:
      m_wait = SYS_POLL_WRITE;
      return 0;
    case SSL_ERROR_ZERO_RETURN:
      ERR_clear_error();
      m_error =
          std::string(what) + ": connection closed by the " + (m_server ? "client" : "server");
      return SYS_ERROR_ECLOSED;
    case SSL_ERROR_SYSCALL:
      ERR_clear_error();
      // A syscall error with rc 0 or no errno is the peer closing without an alert.
      if (rc == 0 || sys_errno == 0) {
        m_error =
            std::string(what) + ": connection closed by the " + (m_server ? "client" : "server");
        return SYS_ERROR_ECLOSED;
      }
      m_error = std::string(what) + ": socket error " + std::to_string(sys_errno);
      return sys_errno;
    default:
      break;
  }
  // During a client handshake a failed verification is reported as the certificate's own reason.
  if (!m_established && !m_server) {
    const long v = SSL_get_verify_result(m_ssl);
    if (v != X509_V_OK) {
      ERR_clear_error();
      m_error = std::string("TLS certificate not accepted: ") + X509_verify_cert_error_string(v);
      return TLS_E_CERTIFICATE;
    }
  }
  m_error = std::string(what) + ": " + take_ssl_error();
  return TLS_E_HANDSHAKE;
}

// Returns 0 once established, SYS_ERROR_EWOULDBLOCK while waiting on m_wait, or fail()'s error.
int TlsStream::handshake() {
  if (m_established) return 0;
  ERR_clear_error();
  const int rc = SSL_do_handshake(m_ssl);
  if (rc == 1) {
    m_established = true;
    return 0;
  }
  const int err = fail(rc, "TLS handshake failed");
  return err != 0 ? err : SYS_ERROR_EWOULDBLOCK;
}

// A return of 0 with got 0 means wait as m_wait says; n of 0 or less returns at once.
int TlsStream::read(void* dst, int n, int* got) {
  *got = 0;
  if (n <= 0) return 0;
  ERR_clear_error();
  const int rc = SSL_read(m_ssl, dst, n);
  if (rc > 0) {
    *got = rc;
    return 0;
  }
  return fail(rc, "TLS read failed");
}

// Decrypted bytes already held by the SSL object; polling the socket does not show them, so they
// must be read before waiting.
size_t TlsStream::pending() const {
  return static_cast<size_t>(SSL_pending(m_ssl));
}

// Loops because partial writes let SSL_write take less than asked. On a wait it returns
// SYS_ERROR_EWOULDBLOCK with written counting bytes already taken, so the caller resumes from
// there.
int TlsStream::write(const void* src, int n, int* written) {
  *written = 0;
  const char* p = static_cast<const char*>(src);
  while (*written < n) {
    ERR_clear_error();
    const int rc = SSL_write(m_ssl, p + *written, n - *written);
    if (rc > 0) {
      *written += rc;
      continue;
    }
    const int err = fail(rc, "TLS write failed");
    return err != 0 ? err : SYS_ERROR_EWOULDBLOCK;
  }
  return 0;
}

std::string TlsStream::description() const {
  return std::string(SSL_get_version(m_ssl)) + " " + SSL_get_cipher_name(m_ssl);
}

// Sends close_notify at most once and only after the handshake. It does not wait for the peer's
// reply, and the result and any queued errors are discarded.
void TlsStream::close_notify() {
  if (m_closed || !m_established) return;
  m_closed = true;
  ERR_clear_error();
  SSL_shutdown(m_ssl);
  ERR_clear_error();
}

}  // namespace KVN
