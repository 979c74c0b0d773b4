/*
 * Builds libnats options from a NatsLogin and, from those options, a connection. nats_connect
 * calls nats_login_options first and connects only if that returned options. At each step a
 * failure yields a null handle, with the reason written to *error.
 */
#include "nats_client.h"

#include <openssl/x509.h>

namespace KVN {
namespace natsbus {

NatsOptionsPtr nats_login_options(const NatsLogin& login, std::string* error) {
  natsOptions* raw_opts = nullptr;
  natsStatus s = natsOptions_Create(&raw_opts);
  // The handle owns the options from here on, so every early return destroys them. A null raw_opts
  // after a failed Create is simply held.
  NatsOptionsPtr opts(raw_opts);
  // These pointers borrow from login.urls, which must stay alive through the SetServers call.
  std::vector<const char*> urls;
  for (const std::string& u : login.urls) urls.push_back(u.c_str());
  // An empty server list is refused here. A failed Create is reported further down instead.
  if (s == NATS_OK && urls.empty()) {
    *error = "no NATS server given";
    return nullptr;
  }
  if (s == NATS_OK)
    s = natsOptions_SetServers(opts.get(), urls.data(), static_cast<int>(urls.size()));
  if (s == NATS_OK) s = natsOptions_SetTimeout(opts.get(), login.connect_timeout_ms);
  // The servers named are all there is: none learnt from the cluster is
  // tried in their place, and they are tried in the order given.
  if (s == NATS_OK) s = natsOptions_SetNoRandomize(opts.get(), true);
  if (s == NATS_OK && login.send_asap) s = natsOptions_SetSendAsap(opts.get(), true);
  if (s == NATS_OK && !login.user.empty())
    s = natsOptions_SetUserInfo(opts.get(), login.user.c_str(), login.password.c_str());
  if (s == NATS_OK && !login.token.empty())
    s = natsOptions_SetToken(opts.get(), login.token.c_str());
  if (s == NATS_OK && !login.inbox_prefix.empty())
    s = natsOptions_SetCustomInboxPrefix(opts.get(), login.inbox_prefix.c_str());
  if (s == NATS_OK && login.tls) {
    s = natsOptions_SetSecure(opts.get(), true);
    // libnats trusts no CA of its own accord: the system's store is named.
    const std::string ca = login.ca_file.empty() ? X509_get_default_cert_file() : login.ca_file;
    if (s == NATS_OK && login.verify)
      s = natsOptions_LoadCATrustedCertificates(opts.get(), ca.c_str());
    if (s == NATS_OK && login.verify && !login.expected_host.empty())
      s = natsOptions_SetExpectedHostname(opts.get(), login.expected_host.c_str());
    // Without verify, no CA file is loaded and the server's certificate goes unchecked, so ca goes
    // unused.
    if (s == NATS_OK && !login.verify) s = natsOptions_SkipServerVerification(opts.get(), true);
  }
  // Each step runs only while s is NATS_OK, so s holds the first failure.
  if (s != NATS_OK) {
    *error = "NATS options: " + nats_error_text(s);
    return nullptr;
  }
  return opts;
}

NatsConnectionPtr nats_connect(const NatsLogin& login, std::string* error) {
  NatsOptionsPtr opts = nats_login_options(login, error);
  if (!opts) return nullptr;
  natsConnection* conn = nullptr;
  // opts is destroyed when this function returns, whether or not the connection was made.
  const natsStatus s = natsConnection_Connect(&conn, opts.get());
  if (s != NATS_OK) {
    *error = "cannot connect to NATS: " + nats_error_text(s);
    return nullptr;
  }
  return NatsConnectionPtr(conn);
}

}  // namespace natsbus
}  // namespace KVN
