// The token login request over HTTPS.
#include <tavo/HttpClient2>
#include <tavo/detail/RT_Message>
#include <tavo/private/DHLogin>
#include <tavo/private/RT_GlobalState>
#include <tavo/private/RT_Request>
#include <tavo/private/TokenLogin>
#include <tavo/private/logging>
#include <tavo/rt_api>
#include <tavo/rt_fields>

#include <cctype>
#include <string>
#include <vector>

namespace KVN {

// Description texts that fail() stores in the request: the first for transport and status
// failures, the second for an init message without a usable host.
const char* const TOKEN_LOGIN_NO_RESPONSE_TEXT = "Error receiving response from auth server";
const char* const TOKEN_LOGIN_BAD_INIT_TEXT = "Server sent invalid init msg";

namespace {

// Records desc in the request's key field and hands code back, so each failure path both reports
// and returns in one statement.
int fail(RT_RequestRep* login_req, int code, const std::string& desc) {
  login_req->key = desc;
  return code;
}

// Drops the port from a host[:port] string: "feed.local:8443" gives "feed.local", and a bracketed
// form keeps everything through the first ']', so "[::1]:8443" gives "[::1]".
std::string host_part(const std::string& host_port) {
  if (!host_port.empty() && host_port[0] == '[')
    return host_port.substr(0, host_port.find(']') + 1);
  return host_port.substr(0, host_port.find(':'));
}

}  // namespace

// Accepts only letters, digits and the characters . - : [ ] _, and never an empty string, so a
// host taken from the init message cannot bring '/', '@' or '?' into the URL built from it.
bool plain_host(const std::string& h) {
  for (char c : h) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (!std::isalnum(u) && c != '.' && c != '-' && c != ':' && c != '[' && c != ']' && c != '_')
      return false;
  }
  return !h.empty();
}

// With RT_AUTH_HOSTS unset, every host passes. Once it is set, a host passes only if some
// comma-separated entry equals the whole host or its part before the port, ignoring case.
bool auth_host_allowed(const std::string& host) {
  std::string list;
  if (!get_global_property("RT_AUTH_HOSTS", &list)) return true;
  std::vector<std::string> allowed;
  split(&allowed, list, ',', true, true);
  const std::string h = to_lower(host);
  for (const std::string& a : allowed) {
    const std::string entry = to_lower(a);
    if (entry == h || entry == host_part(h)) return true;
  }
  return false;
}

int build_login_request_token(const RT_Message& init_msg, const TokenLoginParams& params,
                              RT_RequestRep* login_req) {
  // An OTP session takes its host from the USER_HOST field and any other login takes it from
  // AUTH_SERVICE. The host must pass all three checks below before any credential is put into a
  // header.
  const int host_fid = params.otp_session ? FIDS::USER_HOST : FIDS::AUTH_SERVICE;
  int size = 0;
  const char* value = init_msg.get(host_fid, &size);
  const std::string host = value ? std::string(value, static_cast<size_t>(size)) : std::string();
  if (host.empty()) {
    TAVO_ERROR((params.otp_session ? "Server sent invalid init msg, cannot find OTP host\n"
                                   : "Server sent invalid init msg, cannot find auth host\n"));
    return fail(login_req, TOKEN_LOGIN_BAD_INIT, TOKEN_LOGIN_BAD_INIT_TEXT);
  }
  if (!plain_host(host)) {
    TAVO_ERROR("Server sent invalid init msg, auth host is not a host name: " << log_escape(host)
                                                                              << "\n");
    return fail(login_req, TOKEN_LOGIN_BAD_INIT, TOKEN_LOGIN_BAD_INIT_TEXT);
  }
  if (!auth_host_allowed(host)) {
    TAVO_ERROR("Auth host " << log_escape(host)
                            << " is not in RT_AUTH_HOSTS; credentials not sent\n");
    return fail(login_req, TOKEN_LOGIN_NO_RESPONSE, "Auth host not allowed");
  }

  // A GET over HTTPS to the checked host; the credentials travel only in the request headers.
  HttpRequest2 req;
  req.method(HTTPMETHOD_GET).version(HTTPVERSION_11);
  req.url().protocol("https").host(host.c_str());
  if (params.otp_session) {
    req.url().path("XMLTokenAuth");
    req.header()
        .append("Accept-Encoding", "deflate")
        .append("X-Kvn-KvnSessionId", params.session_id)
        .append("X-Kvn-Auth-Token", params.auth_token);
  } else {
    req.url().path("DataFeedTokenAuth/getToken");
    req.header()
        .append("X-Kvn-Username", params.user)
        .append("X-Kvn-Serial", params.serial)
        .append("X-Kvn-Password", params.passwd);
  }

  HttpClient2 client;
  // A non-positive limit becomes 1 ms instead of being passed on.
  client.set_max_time_ms(params.time_limit_ms > 0 ? params.time_limit_ms : 1);
  client.set_abandon(params.abandon);
  HttpResponse2 rsp;
  const int err = client.send_request(rsp, req, 0);
  // 200 and 401 are the only statuses taken as an answer; a 401 is reported below as a rejection
  // carrying the server's reason phrase.
  if (err != 0 || (rsp.status() != HTTPSTATUS_OK && rsp.status() != HTTPSTATUS_UNAUTHORIZED)) {
    if (err != 0)
      TAVO_ERROR("Error receiving response from auth server: " << err << "\n");
    else
      TAVO_ERROR("Error receiving response from auth server: "
                 << log_escape(rsp.reason()) << "(" << static_cast<int>(rsp.status()) << ")\n");
    return fail(login_req, TOKEN_LOGIN_NO_RESPONSE, TOKEN_LOGIN_NO_RESPONSE_TEXT);
  }
  if (rsp.status() == HTTPSTATUS_UNAUTHORIZED) {
    TAVO_ERROR("Error authenticating: " << log_escape(rsp.reason()) << "\n");
    return fail(login_req, TOKEN_LOGIN_REJECTED, rsp.reason());
  }
  // The body is the token itself; a body above MAX_LOGIN_TOKEN_SIZE is refused rather than copied.
  if (rsp.content_size() > MAX_LOGIN_TOKEN_SIZE) {
    TAVO_ERROR("Token from auth server is too long: " << rsp.content_size() << " bytes\n");
    return fail(login_req, TOKEN_LOGIN_NO_RESPONSE, "Token from auth server is too long");
  }
  // These fields are filled only after every check has passed, so a failure changes only key.
  login_req->tag = AUTH_MARLO;
  login_req->type = RT_Request::REQUEST_TYPE_LOGIN;
  login_req->service = "LOGIN";
  login_req->options = kvnrt_label;
  login_req->auth_token.assign(rsp.content(), rsp.content_size());
  return 0;
}

}  // namespace KVN
