// The one-time-password login: passwords, the counter and session files,
// the exchange with the service, the login sequence of a one-time-password
// connection and the renewal of its session.
#include <tavo/HttpClient2>
#include <tavo/detail/RT_Message>
#include <tavo/detail/debugcat>
#include <tavo/private/ConsumerConnection>
#include <tavo/private/CurlLibrary>
#include <tavo/private/OtpLogin>
#include <tavo/private/RT_Request>
#include <tavo/private/TokenLogin>
#include <tavo/private/logging>
#include <tavo/rt_fields>
#include <tavo/utils/string>

#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <cryptopp/hmac.h>
#include <cryptopp/sha.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace KVN {

// The path the password request is posted to, on the auth host taken from the server's init
// message.
const char* const OTP_AUTH_SERVICE_NAME = "fetchotpv1";

namespace {

// The name of the cookie that carries the session id; find_session_value looks only inside the
// cookie with exactly this name, case included.
const char* const kSessionCookie = "KvnSessionId";

// True only for a non-empty, even-length run of hexadecimal digits, so that every pair decodes to
// one byte; "0a1B" passes, "abc" and "" fail.
bool is_hex_text(const std::string& s) {
  if (s.empty() || s.size() % 2 != 0) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// Any byte below 0x20 or DEL counts, so a value holding a line break cannot add a line to the
// three-line session file or to a log line.
bool has_control_char(const std::string& s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  return false;
}

// Secrets in debug lines: the first four characters, then stars.
std::string masked_secret(const std::string& s) {
  // Short values are masked whole; longer ones always get eight stars, whatever their length:
  // "abc" gives "***" and "abcdef12" gives "abcd********".
  return s.size() <= 4 ? std::string(s.size(), '*') : s.substr(0, 4) + std::string(8, '*');
}

// The whole of a regular file of at most OTP_MAX_FILE_SIZE bytes; false
// when it cannot be read or is larger.
bool read_whole_file(const std::string& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  // One byte more than the limit is asked for, so a file that fills the buffer is known to be too
  // large; a short read at end of file only sets failbit, which is not checked.
  std::vector<char> buf(OTP_MAX_FILE_SIZE + 1);
  in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
  const size_t n = static_cast<size_t>(in.gcount());
  if (in.bad() || n > OTP_MAX_FILE_SIZE) return false;
  text->assign(buf.data(), n);
  return true;
}

// Removes the temporary files of replace_private_file for base in dir that
// are older than OTP_STALE_TEMP_SECONDS: a writer that crashed left them,
// with part of a secret in them. Younger ones may belong to a writer at
// work (two connections of a device share its session file).
void remove_stale_temps(const std::string& dir, const std::string& base) {
  const std::string prefix = "." + base + ".";
  DIR* d = opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return;
  const time_t now = time(nullptr);
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    // Only names of the form ".base." followed by six characters match, the shape mkstemp gives
    // the pattern replace_private_file builds.
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
    if (!std::all_of(name.begin() + prefix.size(), name.end(),
                     [](char c) { return isalnum(static_cast<unsigned char>(c)) != 0; }))
      continue;
    struct stat st;
    const std::string path = dir + name;
    // lstat keeps a symbolic link from being followed; only regular files of this process's
    // effective user that are old enough are removed.
    if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
        now - st.st_mtime >= OTP_STALE_TEMP_SECONDS)
      unlink(path.c_str());
  }
  closedir(d);
}

// Replaces path with a file holding text, readable and writable by its owner
// only: a temporary file in the same directory, written and synced, then
// renamed over path, so that path always holds either the old or the new
// text whole.
bool replace_private_file(const std::string& path, const std::string& text) {
  // dir keeps its trailing slash so that dir + name is a path; for "/d/dev-Session.data", dir is
  // "/d/", base is "dev-Session.data" and the temporary is "/d/.dev-Session.data.XXXXXX".
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  remove_stale_temps(dir, base);
  std::string tmp = dir + "." + base + ".XXXXXX";
  const int fd = mkstemp(&tmp[0]);  // created 0600
  if (fd < 0) return false;
  bool ok = true;
  size_t done = 0;
  // write may store fewer bytes than asked; the loop resumes after the bytes done, retries on
  // EINTR and takes a return of 0 as failure so it cannot spin.
  while (ok && done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      ok = false;
    else
      done += static_cast<size_t>(n);
  }
  // The data is synced before the rename, so the name never points at a file whose contents are
  // not yet on disk.
  if (ok && fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  if (ok && std::rename(tmp.c_str(), path.c_str()) != 0) ok = false;
  // On any failure the temporary is removed and path keeps its old text.
  if (!ok) unlink(tmp.c_str());
  return ok;
}

// A decimal counter from 0 to INT64_MAX - 1 (its successor must fit), with
// blanks allowed around it.
bool parse_counter(const std::string& text, int64_t* value) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  const size_t first = i;
  int64_t v = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    const int d = text[i] - '0';
    // Checks v * 10 + d <= INT64_MAX - 1 before computing it, so nothing overflows. " 42\n" gives
    // 42; "4 2", "-1" and a blank text give false.
    if (v > (INT64_MAX - 1 - d) / 10) return false;
    v = v * 10 + d;
  }
  if (i == first) return false;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  if (i != text.size()) return false;
  *value = v;
  return true;
}

void json_string(std::string& out, const std::string& value) {
  out += '"';
  for (char c : value) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", u);
      out += buf;
    } else {
      out += c;
    }
  }
  out += '"';
}

bool blank(char c) {
  return c == ' ' || c == '\t';
}

// Returns s[b, e) without the spaces and tabs at either end; b and e are indexes into s.
std::string trimmed(const std::string& s, size_t b, size_t e) {
  while (b < e && blank(s[b])) ++b;
  while (e > b && blank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// Where a ',' starts another cookie: what follows it (blanks skipped) is a
// name and the delimiter. A comma inside an Expires date ("Tue, 01-Jan-2030
// ...") is followed by a day and a blank, so it never qualifies.
bool starts_cookie(const std::string& s, size_t pos, char delim, const char* end_mark) {
  size_t i = pos;
  while (i < s.size() && blank(s[i])) ++i;
  const size_t name = i;
  while (i < s.size() && s[i] != delim && !blank(s[i]) && s[i] != ',' &&
         !std::strchr(end_mark, s[i]))
    ++i;
  // For "a=1; Expires=Tue, 01-Jan-2030 00:00:00 GMT, b=2", the comma after "Tue" is followed by
  // "01-Jan-2030" and a blank, so it fails; the last comma is followed by "b" and '=', so it
  // starts a cookie.
  return i > name && i < s.size() && s[i] == delim;
}

struct CookieAttr {
  std::string name;
  std::string value;
  bool has_value = false;
};

// The cookies of a "Set-Cookie" value (several joined by ','), each as its
// attributes, the cookie's own name and value first.
std::vector<std::vector<CookieAttr>> split_cookies(const std::string& src, char delim,
                                                   const char* end_mark) {
  // Starts with one empty cookie; each attribute ends at an end_mark character, at a comma that
  // starts a cookie, or at the end of src, and is split at the first delimiter inside it.
  std::vector<std::vector<CookieAttr>> cookies(1);
  size_t start = 0;
  for (size_t i = 0; i <= src.size(); ++i) {
    const bool at_end = i == src.size();
    const bool attr_end = at_end || std::strchr(end_mark, src[i]) != nullptr;
    const bool cookie_end = !at_end && src[i] == ',' && starts_cookie(src, i + 1, delim, end_mark);
    if (!attr_end && !cookie_end) continue;
    CookieAttr a;
    const size_t eq = src.find(delim, start);
    if (eq != std::string::npos && eq < i) {
      a.name = trimmed(src, start, eq);
      a.value = trimmed(src, eq + 1, i);
      a.has_value = true;
    } else {
      a.name = trimmed(src, start, i);
    }
    // Empty names, such as the one after a trailing ';', are dropped. "KvnSessionId=abc; Path=/;
    // Secure" gives one cookie: KvnSessionId=abc, Path=/ and Secure with no value.
    if (!a.name.empty()) cookies.back().push_back(a);
    if (cookie_end) cookies.emplace_back();
    start = i + 1;
  }
  return cookies;
}

}  // namespace

// ---- Pure pieces -----------------------------------------------------------

std::string hmac_sha512_hex(const std::string& key, const std::string& data) {
  // HMAC-SHA512 of data under key; only the first OTP_HEX_LEN bytes of the digest are hex-encoded,
  // in upper case, so the result has twice that many characters.
  CryptoPP::HMAC<CryptoPP::SHA512> mac(reinterpret_cast<const CryptoPP::byte*>(key.data()),
                                       key.size());
  CryptoPP::byte digest[CryptoPP::SHA512::DIGESTSIZE];
  mac.CalculateDigest(digest, reinterpret_cast<const CryptoPP::byte*>(data.data()), data.size());
  std::string out;
  CryptoPP::StringSource src(digest, OTP_HEX_LEN, true,
                             new CryptoPP::HexEncoder(new CryptoPP::StringSink(out), true));
  return out;
}

void find_session_value(std::string& des, const std::string& src, const char* key,
                        const char* delimiter, const char* end_mark) {
  des.clear();
  // des stays empty on null arguments, when no cookie named KvnSessionId is found and when the
  // asked attribute has no value; only the first character of delimiter is used.
  if (!key || !delimiter || !*delimiter || !end_mark) return;
  for (const std::vector<CookieAttr>& cookie : split_cookies(src, delimiter[0], end_mark)) {
    // Only the first cookie named KvnSessionId is looked at; for that key its own value is
    // returned, for any other key its attributes are matched without regard to case, so "expires"
    // finds "Expires".
    if (cookie.empty() || cookie[0].name != kSessionCookie) continue;
    if (std::strcmp(key, kSessionCookie) == 0) {
      des = cookie[0].value;
      return;
    }
    for (size_t i = 1; i < cookie.size(); ++i) {
      if (cookie[i].has_value && strcasecmp(cookie[i].name.c_str(), key) == 0) {
        des = cookie[i].value;
        return;
      }
    }
    return;
  }
}

std::string otp_json_body(const std::string& user, const std::string& serial,
                          const std::string& otp, const std::string& device_id) {
  // The fields come in the order username, serial, otp, keyId; build_otp_request also calls this
  // with a masked password for its debug line.
  std::string body = "{\"username\":";
  json_string(body, user);
  body += ",\"serial\":";
  json_string(body, serial);
  body += ",\"otp\":";
  json_string(body, otp);
  body += ",\"keyId\":";
  json_string(body, device_id);
  body += '}';
  return body;
}

// Formats t in UTC in the cookie Expires form, t = 0 giving "Thu, 01-Jan-1970 00:00:00 GMT"; the
// text is stored in the session file and read back through curl_date.
std::string otp_cookie_date(sys_time_t t) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const time_t tt = static_cast<time_t>(t);
  struct tm tmv;
  gmtime_r(&tt, &tmv);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d-%s-%04d %02d:%02d:%02d GMT", kDays[tmv.tm_wday],
                tmv.tm_mday, kMonths[tmv.tm_mon], tmv.tm_year + 1900, tmv.tm_hour, tmv.tm_min,
                tmv.tm_sec);
  return buf;
}

OtpExpiry otp_session_expiry(const std::string& expire, sys_time_t now) {
  OtpExpiry e;
  // An empty or unreadable date yields DEFAULT with an expiry of now + OTP_SESSION_DURATION_SEC
  // and its formatted text; a readable one yields GOOD when later than now and EXPIRED when at or
  // before now.
  const time_t t = expire.empty() ? time_t(-1) : curl_date(expire.c_str());
  if (t == time_t(-1)) {
    e.result = SetTimerResult::DEFAULT;
    e.expiry = now + OTP_SESSION_DURATION_SEC;
    e.text = otp_cookie_date(e.expiry);
    return e;
  }
  e.expiry = static_cast<sys_time_t>(t);
  e.text = expire;
  e.result = e.expiry > now ? SetTimerResult::GOOD : SetTimerResult::EXPIRED;
  return e;
}

int64_t otp_renew_delay_ms(sys_time_t expiry, sys_time_t now, int64_t floor_ms) {
  // The time left is clamped to between 0 and OTP_RENEW_MAX_DELAY_S seconds, turned into
  // milliseconds and raised to floor_ms: with 90 s left and a larger cap it gives 90000; an expiry
  // already past gives floor_ms.
  const int64_t left_s =
      std::max<int64_t>(0, std::min<int64_t>(expiry - now, OTP_RENEW_MAX_DELAY_S));
  return std::max<int64_t>(floor_ms, left_s * 1000);
}

// ---- ConnectionInfo: password and files ----------------------------------------

std::string ConnectionInfo::generate_otp(int64_t cur_counter, int64_t& new_counter) const {
  // new_counter is set even when the key is refused; an empty return is the only sign of failure,
  // and build_otp_request turns it into "Invalid OTP key".
  new_counter = cur_counter + 1;
  if (!is_hex_text(key) || key.size() / 2 < OTP_KEY_HEX_LEN) {
    TAVO_ERROR("OTP key of device " << device_id << " must be at least " << OTP_KEY_HEX_LEN
                                    << " bytes in hexadecimal\n");
    return std::string();
  }
  std::string decoded;
  CryptoPP::StringSource src(key, true,
                             new CryptoPP::HexDecoder(new CryptoPP::StringSink(decoded)));
  std::string msg(8, '\0');
  const uint64_t c = static_cast<uint64_t>(cur_counter);
  // The counter is the HMAC message as eight bytes, most significant first: counter 1 gives seven
  // zero bytes then 0x01. Only the first OTP_KEY_HEX_LEN decoded key bytes are used.
  for (int i = 0; i < 8; ++i) msg[i] = static_cast<char>(c >> (56 - 8 * i));
  const std::string otp = hmac_sha512_hex(decoded.substr(0, OTP_KEY_HEX_LEN), msg);
  TAVO_DEBUG(DEB_APP, "OTP for counter " << cur_counter << ": " << masked_secret(otp) << "\n");
  return otp;
}

// Returns why device_id cannot be used, or "" when it can. It names the session file in the
// working directory, so ".", "..", '/' and control characters are refused to keep that a plain
// file name there.
std::string otp_device_id_fault(const std::string& device_id) {
  if (device_id.empty()) return "it is empty";
  if (device_id.find("..") != std::string::npos || device_id == ".")
    return "it holds \"..\" or is \".\"";
  for (char c : device_id) {
    if (c == '/') return "it holds a '/'";
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return "it holds a control character";
  }
  return std::string();
}

bool ConnectionInfo::read_counter_file(std::string& key_out, std::string& counter_out) const {
  key_out.clear();
  counter_out.clear();
  std::string text;
  if (!read_whole_file(counter_file, &text)) {
    TAVO_ERROR("Unable to read OTP counter file " << counter_file << "\n");
    return false;
  }
  const size_t lf = text.find('\n');
  // The file is the key on the first line and the counter after it; a file with no line break, or
  // with nothing after the first one, is malformed. A '\r' before the break is dropped from the
  // key.
  if (lf == std::string::npos || lf + 1 == text.size()) {
    TAVO_ERROR("Malformed OTP counter file " << counter_file << "\n");
    return false;
  }
  std::string k = text.substr(0, lf);
  if (!k.empty() && k.back() == '\r') k.pop_back();
  std::string c = text.substr(lf + 1);
  if (k.empty() || c.empty()) {
    TAVO_ERROR("Malformed OTP counter file " << counter_file << "\n");
    return false;
  }
  key_out.swap(k);
  counter_out.swap(c);
  return true;
}

// The counter text keeps any trailing line break, which parse_counter skips; on a bad counter
// key_out is cleared as well, so callers never see a key without a counter.
bool ConnectionInfo::read_counter_file(std::string& key_out, int64_t& counter_out) const {
  std::string text;
  if (!read_counter_file(key_out, text)) return false;
  if (!parse_counter(text, &counter_out)) {
    TAVO_ERROR("Malformed OTP counter file " << counter_file << "\n");
    key_out.clear();
    return false;
  }
  return true;
}

// Writes "key\ncounter" with no final line break, the form read_counter_file reads; null texts are
// written as empty.
bool ConnectionInfo::write_counter_file(const char* key_text, const char* counter_text) const {
  const std::string text =
      std::string(key_text ? key_text : "") + '\n' + (counter_text ? counter_text : "");
  if (!replace_private_file(counter_file, text)) {
    TAVO_ERROR("Unable to write OTP counter file " << counter_file << "\n");
    return false;
  }
  return true;
}

bool ConnectionInfo::write_counter_file(const char* key_text, int64_t counter_value) const {
  return write_counter_file(key_text, std::to_string(counter_value).c_str());
}

// A relative name, so it lives in the process's working directory and is shared by every
// connection with the same device_id.
std::string ConnectionInfo::session_file() const {
  return device_id + "-Session.data";
}

bool ConnectionInfo::read_session_file(std::string& token, std::string& session_id,
                                       std::string& expire) const {
  std::string text;
  if (!read_whole_file(session_file(), &text)) {
    TAVO_ERROR("Unable to read " << session_file() << "\n");
    return false;
  }
  std::vector<std::string> lines;
  split(&lines, text, '\n', false, false);
  // Lines are padded or cut to three, token, session id and expiry, so a missing line fails as
  // empty and extra lines are ignored; the outputs are touched only on success.
  lines.resize(3);
  for (std::string& l : lines)
    if (!l.empty() && l.back() == '\r') l.pop_back();
  if (lines[0].empty() || lines[1].empty() || lines[2].empty()) {
    TAVO_ERROR("Value in " << session_file() << " is empty\n");
    return false;
  }
  if (has_control_char(lines[0]) || has_control_char(lines[1]) || has_control_char(lines[2])) {
    TAVO_ERROR("Malformed " << session_file() << "\n");
    return false;
  }
  token = lines[0];
  session_id = lines[1];
  expire = lines[2];
  return true;
}

bool ConnectionInfo::write_session_file(const std::string& token, const std::string& session_id,
                                        const std::string& expire) const {
  if (!replace_private_file(session_file(), token + '\n' + session_id + '\n' + expire)) {
    TAVO_ERROR("Unable to write to " << session_file() << "\n");
    return false;
  }
  return true;
}

// ---- The exchange ---------------------------------------------------------------

int build_otp_request(ConnectionInfo& info, const OtpExchangeParams& params, OtpSession& session,
                      std::string& desc) {
  desc.clear();
  // A password would let whoever receives it open a session.
  if (!auth_host_allowed(params.host)) {
    TAVO_ERROR("OTP auth host " << params.host << " is not in RT_AUTH_HOSTS; password not sent\n");
    desc = "Auth host not allowed";
    return OTP_LOGIN_NO_RESPONSE;
  }
  std::string key;
  int64_t counter = 0;
  if (!info.read_counter_file(key, counter)) {
    desc = "Failed to read counter file";
    return OTP_LOGIN_NO_RESPONSE;
  }
  info.key = key;
  int64_t next = 0;
  const std::string otp = info.generate_otp(counter, next);
  if (otp.empty()) {
    desc = "Invalid OTP key";
    return OTP_LOGIN_REJECTED;
  }

  HttpRequest2 req;
  req.method(HTTPMETHOD_POST).version(HTTPVERSION_11);
  req.url().protocol("https").host(params.host.c_str()).path(OTP_AUTH_SERVICE_NAME);
  req.header().append("Content-Type", "application/json");
  const std::string body = otp_json_body(info.user, info.serial, otp, info.device_id);
  TAVO_DEBUG(DEB_APP, "Body para is " << otp_json_body(info.user, info.serial, masked_secret(otp),
                                                       info.device_id)
                                      << "\n");
  req.set_content(body.data(), body.size());

  HttpClient2 client;
  // A time limit of 0 or less becomes 1 ms, so the client always gets a positive limit.
  client.set_max_time_ms(params.time_limit_ms > 0 ? params.time_limit_ms : 1);
  client.set_abandon(params.abandon);
  HttpResponse2 rsp;
  const int err = client.send_request(rsp, req, 0);
  if (err != 0) {
    TAVO_ERROR("Error receiving response from OTP auth server, err:" << err << "\n");
    desc = "Error receiving response from OTP auth server";
    return OTP_LOGIN_NO_RESPONSE;
  }
  const int status = static_cast<int>(rsp.status());
  // Transport errors and status 500 return before the counter file is written, so the next attempt
  // uses the same counter; any other answer advances it.
  if (status == 500) {
    TAVO_ERROR("OTP auth server internal error\n");
    desc = "OTP auth server internal error";
    return OTP_LOGIN_NO_RESPONSE;
  }

  // The service has seen this counter value: it is never used again.
  if (!info.write_counter_file(key.c_str(), next)) {
    desc = "Failed to write counter file";
    return OTP_LOGIN_NO_RESPONSE;
  }
  // info.counter follows the file only after the write succeeded; info.key was set from the file
  // before the password was made.
  info.counter = std::to_string(next);

  if (status == 401) {
    TAVO_ERROR("OTP Authentication failed, marlo request key: "
               << log_escape(rsp.header().get<std::string>("X-Stelvo-Request-Key"))
               << ", status:" << status << "\n");
    desc = "OTP authentication failed";
    return OTP_LOGIN_REJECTED;
  }
  if (status != 200) {
    TAVO_ERROR("Unknown status: " << status << "\n");
    return OTP_LOGIN_REJECTED;
  }

  OtpSession s;
  if (!rsp.header().get("X-Kvn-Auth-Token", &s.auth_token) ||
      !rsp.header().get("Set-Cookie", &s.cookie) || s.auth_token.empty() || s.cookie.empty()) {
    TAVO_ERROR("OTP Authentication failed, No cookie or auth token found, status:" << status
                                                                                   << "\n");
    desc = "OTP Authentication failed";
    return OTP_LOGIN_REJECTED;
  }
  TAVO_INFO("OTP Authentication successfully\n");
  std::string cookie_id;
  find_session_value(cookie_id, s.cookie, kSessionCookie, "=", ";");
  if (Logger::is_debug() && Logger::is_debug(DEB_APP)) {
    std::string shown = s.cookie;
    const std::string mask = masked_secret(cookie_id);
    // Every occurrence of the session id in the debug copy is replaced by its mask; the next
    // search starts after the mask, so the stars are not searched again.
    for (size_t at = cookie_id.empty() ? std::string::npos : shown.find(cookie_id);
         at != std::string::npos; at = shown.find(cookie_id, at + mask.size()))
      shown.replace(at, cookie_id.size(), mask);
    TAVO_DEBUG(DEB_APP, "OTP Cookie: " << shown << "\n");
  }

  std::string expires;
  find_session_value(expires, s.cookie, "Expires", "=", ";");
  const sys_time_t now = sys_time(nullptr);
  if (expires.empty()) {
    TAVO_ERROR("No expire time found in the OTP cookie, use default value: "
               << OTP_SESSION_DURATION_SEC << " seconds\n");
  } else {
    TAVO_INFO("Current OTP session expires at " << expires << "\n");
    // The session's length by the service's own clock, counted from the
    // local now: a client clock that runs ahead or behind does not matter.
    std::string date;
    const time_t exp_t = curl_date(expires.c_str());
    // With Date 12:00:00 and Expires 20:00:00 in the reply, expires becomes the local now plus
    // eight hours; if either header cannot be read, the cookie's own text is kept.
    const time_t date_t = rsp.header().get("Date", &date) ? curl_date(date.c_str()) : time_t(-1);
    if (exp_t != time_t(-1) && date_t != time_t(-1))
      expires = otp_cookie_date(now + (static_cast<sys_time_t>(exp_t) - date_t));
  }
  const OtpExpiry e = otp_session_expiry(expires, now);
  if (e.result == SetTimerResult::EXPIRED) {
    TAVO_ERROR("OTP auth service returned cookie that was already expired\n");
    desc = "OTP Authentication failed";
    return OTP_LOGIN_REJECTED;
  }
  s.expire = e.text;
  s.session_id = cookie_id;
  // The session id and token go into the session file one per line, so an empty id or a control
  // character in either rejects the login.
  if (s.session_id.empty() || has_control_char(s.session_id) || has_control_char(s.auth_token)) {
    TAVO_ERROR("No KvnSessionId found in the OTP cookie\n");
    desc = "OTP Authentication failed";
    return OTP_LOGIN_REJECTED;
  }
  // The session is returned even when the file cannot be written; the write only logs its failure.
  info.write_session_file(s.auth_token, s.session_id, s.expire);
  session = s;
  return 0;
}

int run_otp_login(ConnectionInfo& info, const OtpExchangeParams& params, OtpSession& session,
                  std::string& desc) {
  int err = 0;
  // Attempts follow each other with no pause; each rereads the counter file, so one that was
  // answered and refused leaves the next a fresh counter. desc and the return are those of the
  // last attempt.
  for (int attempt = 1; attempt <= OTP_AUTH_MAX_RETRY; ++attempt) {
    err = build_otp_request(info, params, session, desc);
    if (err == 0) return 0;
    TAVO_ERROR("Attempt #" << attempt << " to perform OTP authentication failed, err: " << desc
                           << "\n");
    // Checked after each failed attempt, so a shutdown or a cancelled renewal stops the loop
    // without waiting for the remaining attempts.
    if (params.abandon && params.abandon()) return err;
  }
  TAVO_ERROR("OTP authentication failed for "
             << OTP_AUTH_MAX_RETRY
             << " times, pls check your credential or re-sync the OTP key and counter\n");
  return err;
}

// ---- The connection's side ------------------------------------------------------

int ConsumerConnection::init_otp(const RT_Message& init_msg) {
  int size = 0;
  const char* value = init_msg.get(FIDS::USER_HOST, &size);
  otp_auth_host = value ? std::string(value, static_cast<size_t>(size)) : std::string();
  // The auth host comes from the USER_HOST field of the init message; an empty or non-plain host
  // makes the init message a protocol error.
  if (otp_auth_host.empty()) {
    TAVO_ERROR("NO OTP auth host info, server sent invalid init msg\n");
    return RT_E_PROTOCOL;
  }
  if (!plain_host(otp_auth_host)) {
    TAVO_ERROR("Server sent invalid init msg, OTP auth host is not a host name: "
               << log_escape(otp_auth_host) << "\n");
    return RT_E_PROTOCOL;
  }
  return 0;
}

OtpExchangeParams ConsumerConnection::otp_exchange_params() {
  OtpExchangeParams p;
  p.host = otp_auth_host;
  // The exchange may take the smaller of the auth exchange limit and the time left for the login,
  // at least 1 ms; abandon reads shutdown through this, so the connection must outlive the
  // exchange.
  p.time_limit_ms = static_cast<long>(
      std::max<int64_t>(1, std::min(auth_exchange_limit_ms(), m_auth_time_left_ms)));
  p.abandon = [this] { return shutdown.load(); };
  return p;
}

int ConsumerConnection::build_login_request_otp(RT_RequestRep* login_req) {
  OtpSession s;
  // The failure text of the exchange goes into login_req->key; the session fields are set only on
  // success.
  const int err = run_otp_login(current_connection, otp_exchange_params(), s, login_req->key);
  if (err != 0) return err;
  otp_auth_token = s.auth_token;
  otp_kvnsession_id = s.session_id;
  otp_cookie = s.cookie;
  otp_expire_datetime = s.expire;
  return 0;
}

int ConsumerConnection::build_otp_login(const RT_Message& init_msg, RT_RequestRep* login_req) {
  int err = init_otp(init_msg);
  if (err != 0) return err;
  // A saved session is tried first; the password exchange runs only when there is none, it has
  // expired, or the server refused it.
  if (current_connection.read_session_file(otp_auth_token, otp_kvnsession_id,
                                           otp_expire_datetime)) {
    const SetTimerResult r = setup_otp_session_renew();
    if (r != SetTimerResult::EXPIRED) {
      err = build_login_request_marlo(init_msg, login_req, true);
      if (err == 0) {
        // DEFAULT means the file's expiry could not be read and setup_otp_session_renew replaced
        // it with now + OTP_SESSION_DURATION_SEC; rewriting the file stores that text.
        if (r == SetTimerResult::DEFAULT)
          current_connection.write_session_file(otp_auth_token, otp_kvnsession_id,
                                                otp_expire_datetime);
        return 0;
      }
      // On shutdown the error is returned at once; otherwise the request is reset so the new login
      // starts from an empty one.
      if (shutdown) return err;
      TAVO_INFO("The session of " << current_connection.session_file()
                                  << " was not accepted; fetching a new one\n");
      *login_req = RT_RequestRep();
    } else {
      TAVO_INFO("The session of " << current_connection.session_file()
                                  << " has expired; fetching a new one\n");
    }
    // Drops the saved session's fields and its renewal timer before a new one is fetched.
    clear_otp_session();
  }
  err = build_login_request_otp(login_req);
  if (err != 0) return err;
  // The new session is checked again here, since time passes between the exchange and this point;
  // an expired one rejects the login.
  if (setup_otp_session_renew() == SetTimerResult::EXPIRED) {
    login_req->key = "OTP Authentication failed";
    return OTP_LOGIN_REJECTED;
  }
  return build_login_request_marlo(init_msg, login_req, true);
}

SetTimerResult ConsumerConnection::setup_otp_session_renew() {
  // Any earlier timer is removed first, so a connection has at most one renewal timer.
  cancel_otp_timer();
  const sys_time_t now = sys_time(nullptr);
  const OtpExpiry e = otp_session_expiry(otp_expire_datetime, now);
  if (e.result == SetTimerResult::EXPIRED) return e.result;
  if (e.result == SetTimerResult::DEFAULT) otp_expire_datetime = e.text;
  const int64_t delay_ms = otp_renew_delay_ms(e.expiry, now, m_timing.otp_renew_min_ms);
  // Timers count from the manager's last dispatch, which may lie long ago.
  m_timers.dispatch();
  const int rc = m_timers.add_timer(static_cast<unsigned>(delay_ms), on_otp_session_expire, this,
                                    &otp_expire_timer_id);
  // A failed add is only logged: the session stays usable but no renewal will run.
  if (rc != 0) TAVO_ERROR("Adding the OTP renewal timer failed, err:" << rc << "\n");
  return e.result;
}

void ConsumerConnection::cancel_otp_timer() {
  if (otp_expire_timer_id == INVALID_TIMER_ID) return;
  const int rc = m_timers.remove_timer(otp_expire_timer_id);
  if (rc != 0) TAVO_ERROR("Remove OTP timer failed, err:" << rc << "\n");
  otp_expire_timer_id = INVALID_TIMER_ID;
}

// Setting cancel makes abandon true, so run_otp_login stops after its current attempt; join then
// waits until the thread has returned.
void ConsumerConnection::clear_otp_session() {
  otp_cookie.clear();
  otp_auth_token.clear();
  otp_kvnsession_id.clear();
  otp_expire_datetime.clear();
  cancel_otp_timer();
  if (m_otp_renewal) {
    m_otp_renewal->cancel = true;
    m_otp_renewal->thread.join();
    m_otp_renewal.reset();
  }
}

// closure is the ConsumerConnection that setup_otp_session_renew passed to add_timer.
void on_otp_session_expire(unsigned tid, void* closure, sys_time_t, int) {
  static_cast<ConsumerConnection*>(closure)->renew_otp_session(tid);
}

void ConsumerConnection::renew_otp_session(unsigned tid) {
  if (otp_expire_timer_id == INVALID_TIMER_ID) {
    TAVO_ERROR("Session contains invalid timer id\n");
    m_timers.remove_timer(tid);
    disconnect_on_error(RT_E_PROTOCOL, "Session contains invalid timer id");
    return;
  }
  // A timer that is not the current one is ignored; one firing while no renewal timer is set
  // disconnects with RT_E_PROTOCOL.
  if (tid != otp_expire_timer_id) {
    TAVO_ERROR("Wrong timer call, passed timer id(" << tid << ") does not match session's timer id("
                                                    << otp_expire_timer_id << ")\n");
    return;
  }
  TAVO_INFO("Current OTP session expires! Trying to renew.\n");
  clear_otp_session();
  // The exchanges run on a thread of their own: a slow service must not
  // stop this thread from reading the stream and answering keepalives.
  m_otp_renewal.reset(new OtpRenewal);
  OtpRenewal* r = m_otp_renewal.get();
  // The thread works on a copy of the connection info and its own params; finish_otp_renewal
  // copies the key and counter back.
  r->info = current_connection;
  r->params.host = otp_auth_host;
  r->params.time_limit_ms = static_cast<long>(auth_exchange_limit_ms());
  r->params.abandon = [this, r] { return r->cancel.load() || shutdown.load(); };
  const sys_socket_t wake = app_comm_sock;
  try {
    r->thread = std::thread([r, wake] {
      r->code = run_otp_login(r->info, r->params, r->session, r->desc);
      r->done = true;
      // Writes a single byte of 0 to the app socket; drain_notify_sock adds each byte to its
      // message count, so this wakes the reader without counting a message.
      send_notify(wake, 0);
    });
  } catch (const std::system_error& e) {
    // If no thread can be made, the renewal is dropped and the connection disconnects with
    // RT_E_RESOURCE.
    m_otp_renewal.reset();
    TAVO_ERROR("Renewing OTP session failed, no thread: " << e.what() << "\n");
    disconnect_on_error(RT_E_RESOURCE, "Renewing OTP session failed");
  }
}

bool ConsumerConnection::finish_otp_renewal() {
  // Returns false while no renewal has finished and after a good one; true only when it has
  // disconnected the connection.
  if (!m_otp_renewal || !m_otp_renewal->done) return false;
  std::unique_ptr<OtpRenewal> r = std::move(m_otp_renewal);
  r->thread.join();
  // Key and counter are copied back even on failure, since an answered attempt advanced the
  // counter in the file.
  current_connection.key = r->info.key;
  current_connection.counter = r->info.counter;
  if (r->code == 0) {
    otp_auth_token = r->session.auth_token;
    otp_kvnsession_id = r->session.session_id;
    otp_cookie = r->session.cookie;
    otp_expire_datetime = r->session.expire;
    // A renewed session that is already expired by now counts as a rejected login and disconnects
    // like any other failure.
    if (setup_otp_session_renew() != SetTimerResult::EXPIRED) {
      TAVO_INFO("OTP session is renewed, it will expire at " << otp_expire_datetime << "\n");
      return false;
    }
    r->code = OTP_LOGIN_REJECTED;
    r->desc = "OTP Authentication failed";
  }
  TAVO_ERROR("Renewing OTP session failed, disconnect the connection to server\n");
  disconnect_on_error(r->code, r->desc.empty() ? "Renewing OTP session failed" : r->desc.c_str());
  return true;
}

}  // namespace KVN
