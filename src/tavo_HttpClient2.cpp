// The HTTP client over libcurl's easy interface (loaded on first use,
// CurlLibrary).
#include <tavo/HttpClient2>
#include <tavo/private/CurlLibrary>
#include <tavo/private/RT_GlobalState>
#include <tavo/private/logging>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace KVN {

namespace {

// Most bytes of header lines kept for one response: a peer sending header
// lines without end is cut off instead of being given memory.
const size_t MAX_RESPONSE_HEADER_BYTES = 16 * MAX_HEADER_LEN;

// Frees a header list through the loaded library, since the list was built by that library's
// slist_append.
struct CurlSlistFree {
  void operator()(curl_slist* l) const { curl_library()->slist_free_all(l); }
};
typedef std::unique_ptr<curl_slist, CurlSlistFree> CurlHeaders;

}  // namespace

// Owns one libcurl easy handle, reused across requests. Options set on it stay until changed or
// reset, which is why each exchange sets every per-request option again.
class HttpClient2Impl {
 public:
  // Per-exchange state, shared by the header and write callbacks through their userdata pointer.
  // It lives on curl_perform's stack for one transfer only.
  struct ResponseData {
    std::vector<std::string> header_lines;
    size_t header_bytes = 0;
    HttpResponse2* rsp = nullptr;
    const char* too_large = nullptr;  // what went over its limit
  };
  // Cursor over the request body. read_callback advances data and reduces size as libcurl pulls
  // bytes.
  struct RequestContent {
    const char* data = nullptr;
    size_t size = 0;
  };

  HttpClient2Impl() { m_err_buff[0] = '\0'; }
  ~HttpClient2Impl() {
    if (m_curl_handle) m_curl->easy_cleanup(m_curl_handle);
  }

  int curl_perform(const std::string& url, int max_inactivity_sec, HttpMethod method,
                   const char* body, size_t body_size, HttpVersion version, curl_slist* header_list,
                   const std::string& accept_encoding, HttpResponse2& response);

  // Null until the first successful init_curl_handle; the destructor relies on the handle being
  // null whenever this is unset.
  const CurlLibrary* m_curl = nullptr;  // set with the handle
  CURL* m_curl_handle = nullptr;
  char m_err_buff[CURL_ERROR_SIZE];
  std::string m_proxy_host;
  std::string m_proxy_user;
  std::string m_proxy_pass;
  long m_max_time_ms = 0;
  // Polled by progress_callback during a transfer. Returning true aborts the transfer.
  std::function<bool()> m_abandon;

 private:
  std::string m_ca_file;  // the CA file the handle uses; empty: libcurl's own store

  int init_curl_handle();
  void set_handle_options();
  void set_peer_verification(const std::string& url);
  static int parse_header(const std::vector<std::string>& lines, HttpResponse2& rsp);

  static size_t header_callback(char* ptr, size_t size, size_t nmemb, void* userdata);
  static size_t write_callback(char* ptr, size_t size, size_t nmemb, void* userdata);
  static size_t read_callback(char* ptr, size_t size, size_t nmemb, void* userdata);
  static int progress_callback(void* clientp, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
};

// Called lazily from curl_perform. On failure the handle stays null, so the next request tries
// again.
int HttpClient2Impl::init_curl_handle() {
  m_curl = curl_library();
  if (!m_curl) return -1;
  m_curl_handle = m_curl->easy_init();
  if (!m_curl_handle) {
    TAVO_ERROR("Error initializing CURL handle\n");
    return -1;
  }
  set_handle_options();
  return 0;
}

// Sets the options meant to outlive every request. It runs again after easy_reset, since a reset
// drops all of them, including the callbacks. CURLOPT_NOPROGRESS is set to 0 so the progress
// callback is called at all. NOSIGNAL keeps libcurl from using signals for timeouts.
void HttpClient2Impl::set_handle_options() {
  CURL* h = m_curl_handle;
  m_curl->easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  m_curl->easy_setopt(h, CURLOPT_ERRORBUFFER, m_err_buff);
  m_curl->easy_setopt(h, CURLOPT_HEADERFUNCTION, &HttpClient2Impl::header_callback);
  m_curl->easy_setopt(h, CURLOPT_WRITEFUNCTION, &HttpClient2Impl::write_callback);
  m_curl->easy_setopt(h, CURLOPT_READFUNCTION, &HttpClient2Impl::read_callback);
  m_curl->easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &HttpClient2Impl::progress_callback);
  m_curl->easy_setopt(h, CURLOPT_XFERINFODATA, this);
  m_curl->easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  m_curl->easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  m_curl->easy_setopt(h, CURLOPT_PROXYAUTH, CURLAUTH_BASIC | CURLAUTH_DIGEST | CURLAUTH_NTLM);
}

// Reads both global properties on every request, so changes take effect without a new client. The
// CA option is touched only when the property differs from what the handle last used. Verification
// is off only for the exact value "0"; any other value, or none, keeps both peer and host checks
// on.
void HttpClient2Impl::set_peer_verification(const std::string& url) {
  std::string ca_file;
  get_global_property("RT_HTTPS_CA_FILE", &ca_file);
  if (ca_file != m_ca_file) {
    if (ca_file.empty()) {
      // Only a reset brings back libcurl's own CA store.
      m_curl->easy_reset(m_curl_handle);
      set_handle_options();
    } else {
      m_curl->easy_setopt(m_curl_handle, CURLOPT_CAINFO, ca_file.c_str());
    }
    m_ca_file = ca_file;
  }
  std::string verify;
  const bool off = get_global_property("RT_HTTPS_VERIFY", &verify) && verify == "0";
  if (off && url.compare(0, 8, "https://") == 0)
    TAVO_WARN("HTTPS peer verification is off (RT_HTTPS_VERIFY=0) for " << url << "\n");
  m_curl->easy_setopt(m_curl_handle, CURLOPT_SSL_VERIFYPEER, off ? 0L : 1L);
  m_curl->easy_setopt(m_curl_handle, CURLOPT_SSL_VERIFYHOST, off ? 0L : 2L);
}

// Returns 0 on success, -1 for its own errors or a bad header block, and the nonzero CURLcode when
// libcurl fails. The response is cleared first, so on failure it holds at most partial data.
int HttpClient2Impl::curl_perform(const std::string& url, int max_inactivity_sec, HttpMethod method,
                                  const char* body, size_t body_size, HttpVersion version,
                                  curl_slist* header_list, const std::string& accept_encoding,
                                  HttpResponse2& response) {
  if (!m_curl_handle && init_curl_handle() != 0) return -1;
  CURL* h = m_curl_handle;
  // First: it may reset the handle.
  set_peer_verification(url);
  response.clear();
  ResponseData rd;
  rd.rsp = &response;
  RequestContent rc;
  rc.data = body;
  rc.size = body_size;
  m_err_buff[0] = '\0';

  m_curl->easy_setopt(h, CURLOPT_WRITEDATA, &rd);
  m_curl->easy_setopt(h, CURLOPT_HEADERDATA, &rd);
  m_curl->easy_setopt(h, CURLOPT_READDATA, &rc);
  m_curl->easy_setopt(h, CURLOPT_URL, url.c_str());
  // Combines two limits into libcurl's whole-transfer timeout, taking the smaller one that is set.
  // Example: max_inactivity_sec 30 with m_max_time_ms 10000 gives 10000. Inactivity 0 gives 10000.
  // Both unset gives 0, which libcurl treats as no timeout.
  long limit_ms = max_inactivity_sec > 0 ? 1000L * max_inactivity_sec : 0L;
  if (m_max_time_ms > 0)
    limit_ms = limit_ms > 0 ? std::min(limit_ms, m_max_time_ms) : m_max_time_ms;
  m_curl->easy_setopt(h, CURLOPT_TIMEOUT_MS, limit_ms);
  m_curl->easy_setopt(h, CURLOPT_PROXY, m_proxy_host.c_str());
  m_curl->easy_setopt(h, CURLOPT_PROXYUSERNAME, m_proxy_user.c_str());
  m_curl->easy_setopt(h, CURLOPT_PROXYPASSWORD, m_proxy_pass.c_str());
  m_curl->easy_setopt(h, CURLOPT_ACCEPT_ENCODING,
                      accept_encoding.empty() ? nullptr : accept_encoding.c_str());

  // Each exchange sets its method from scratch: the handle keeps options.
  m_curl->easy_setopt(h, CURLOPT_NOBODY, 0L);
  m_curl->easy_setopt(h, CURLOPT_UPLOAD, 0L);
  m_curl->easy_setopt(h, CURLOPT_POST, 0L);
  switch (method) {
    case HTTPMETHOD_GET:
      m_curl->easy_setopt(h, CURLOPT_HTTPGET, 1L);
      break;
    case HTTPMETHOD_POST:
      m_curl->easy_setopt(h, CURLOPT_POST, 1L);
      // A null POSTFIELDS makes libcurl take the body from read_callback. The explicit size tells
      // it how many bytes to pull.
      m_curl->easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
      m_curl->easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_size));
      break;
    case HTTPMETHOD_HEAD:
      m_curl->easy_setopt(h, CURLOPT_NOBODY, 1L);
      break;
    case HTTPMETHOD_PUT:
      m_curl->easy_setopt(h, CURLOPT_UPLOAD, 1L);
      m_curl->easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body_size));
      break;
    default:
      TAVO_ERROR("HTTP request method not supported: " << static_cast<int>(method) << "\n");
      return -1;
  }
  switch (version) {
    case HTTPVERSION_10:
      m_curl->easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_0));
      break;
    case HTTPVERSION_11:
      m_curl->easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
      break;
    default:
      TAVO_ERROR("HTTP request version has not been set\n");
      return -1;
  }
  // The list belongs to the caller and is freed once this returns, so it is detached from the
  // handle right after the transfer. Otherwise a later request would send freed memory.
  m_curl->easy_setopt(h, CURLOPT_HTTPHEADER, header_list);
  const CURLcode res = m_curl->easy_perform(h);
  m_curl->easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  if (res != CURLE_OK) {
    // A callback that refused data makes libcurl report a generic write error. The reason the
    // callback recorded is the more useful message to log.
    if (rd.too_large)
      TAVO_ERROR("Error during HTTP transfer: " << rd.too_large << "\n");
    else
      TAVO_ERROR("Error during HTTP transfer: "
                 << (m_err_buff[0] ? m_err_buff : m_curl->easy_strerror(res)) << "\n");
    return static_cast<int>(res);
  }
  long code = 0;
  m_curl->easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  // A status of 0 means no response status line was received, even though the transfer reported
  // success.
  if (code == 0) {
    TAVO_ERROR("Unable to get status code from HTTP response\n");
    return -1;
  }
  response.status(static_cast<HttpStatus>(code));
  // parse_header needs lines[0], so an empty header list skips parsing and keeps just the status.
  return rd.header_lines.empty() ? 0 : parse_header(rd.header_lines, response);
}

// lines[0] is the status line. The version word must equal one of the known version names exactly.
// A header line without a colon is logged and skipped, and makes the result -1, but the remaining
// lines are still stored.
int HttpClient2Impl::parse_header(const std::vector<std::string>& lines, HttpResponse2& rsp) {
  const std::string& status_line = lines[0];
  const size_t b1 = status_line.find(' ');
  if (b1 == std::string::npos) {
    TAVO_ERROR("Bad HTTP status line in response: " << log_escape(status_line) << "\n");
    return -1;
  }
  const std::string v = status_line.substr(0, b1);
  if (v == version_names[HTTPVERSION_10]) {
    rsp.version(HTTPVERSION_10);
  } else if (v == version_names[HTTPVERSION_11]) {
    rsp.version(HTTPVERSION_11);
  } else {
    rsp.version(HTTPVERSION_UNDEFINED);
    TAVO_ERROR("HTTP version not recognized in response: " << log_escape(v) << "\n");
    return -1;
  }
  // The header callback strips trailing blanks, so a status line with an
  // empty reason phrase ("HTTP/1.1 200 ") arrives without its second blank.
  const size_t b2 = status_line.find(' ', b1 + 1);
  rsp.reason(b2 == std::string::npos ? "" : status_line.c_str() + b2 + 1);
  int result = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    const size_t colon = l.find(':');
    if (colon == std::string::npos) {
      TAVO_ERROR_WINDOWED("bad_header", "Bad HTTP header in response: " << log_escape(l) << "\n");
      result = -1;
      continue;
    }
    // The value keeps its trailing text but loses leading blanks. Repeated names go through
    // append, which may merge them.
    rsp.header().append(l.substr(0, colon), ltrim(l.substr(colon + 1)));
  }
  return result;
}

// libcurl calls this once per header line, CRLF included. A new "HTTP/" line, such as after an
// interim or redirect response, starts the collection over, so only the final response's lines
// remain. The blank line ending the block is not stored. Returning anything other than n stops the
// transfer.
size_t HttpClient2Impl::header_callback(char* ptr, size_t size, size_t nmemb, void* userdata) {
  ResponseData* rd = static_cast<ResponseData*>(userdata);
  const size_t n = size * nmemb;
  std::string line(ptr, rtrim_size(ptr, n));
  if (line.compare(0, 5, "HTTP/") == 0) {
    rd->header_lines.clear();
    rd->header_bytes = 0;
  }
  if (line.empty()) return n;
  rd->header_bytes += line.size();
  if (rd->header_bytes > MAX_RESPONSE_HEADER_BYTES) {
    rd->too_large = "response header too large";
    return 0;  // libcurl ends the transfer with a write error
  }
  rd->header_lines.push_back(std::move(line));
  return n;
}

size_t HttpClient2Impl::write_callback(char* ptr, size_t size, size_t nmemb, void* userdata) {
  ResponseData* rd = static_cast<ResponseData*>(userdata);
  const size_t n = size * nmemb;
  // Written as a subtraction so that adding n to the current size can never overflow.
  if (n > MAX_HTTP_BODY_LEN - rd->rsp->content_size()) {
    rd->too_large = "response body too large";
    return 0;  // libcurl ends the transfer with a write error
  }
  rd->rsp->append_content(ptr, n);
  return n;
}

// Hands the body out in pieces no larger than libcurl's buffer. Once size reaches 0 it returns 0,
// which libcurl takes as the end of the upload.
size_t HttpClient2Impl::read_callback(char* ptr, size_t size, size_t nmemb, void* userdata) {
  RequestContent* rc = static_cast<RequestContent*>(userdata);
  const size_t n = std::min(size * nmemb, rc->size);
  if (n > 0) std::memcpy(ptr, rc->data, n);
  rc->data += n;
  rc->size -= n;
  return n;
}

// A nonzero return makes libcurl abort the transfer, which then fails in curl_perform with
// libcurl's abort code.
int HttpClient2Impl::progress_callback(void* clientp, curl_off_t, curl_off_t, curl_off_t,
                                       curl_off_t) {
  const HttpClient2Impl* self = static_cast<const HttpClient2Impl*>(clientp);
  return self->m_abandon && self->m_abandon() ? 1 : 0;
}

// ---- HttpClient2 -----------------------------------------------------------------

HttpClient2::HttpClient2() : m_impl(new HttpClient2Impl) {}

HttpClient2::~HttpClient2() = default;

void HttpClient2::set_proxy(const std::string& host, const std::string& user,
                            const std::string& pass) {
  m_impl->m_proxy_host = host;
  m_impl->m_proxy_user = user;
  m_impl->m_proxy_pass = pass;
}

void HttpClient2::clear_proxy() {
  set_proxy(std::string(), std::string(), std::string());
}

// A value of zero or less removes the cap. curl_perform then uses only the per-call inactivity
// limit.
void HttpClient2::set_max_time_ms(long ms) {
  m_impl->m_max_time_ms = ms > 0 ? ms : 0;
}

void HttpClient2::set_abandon(std::function<bool()> abandon) {
  m_impl->m_abandon = std::move(abandon);
}

// Builds libcurl's header list from the request, then runs the exchange. Accept-Encoding is not
// sent as a line but passed through CURLOPT_ACCEPT_ENCODING, so libcurl both sends it and decodes
// the body. The guard frees the list on every return path, including after curl_perform.
int HttpClient2::send_request(HttpResponse2& response, const HttpRequest2& request,
                              int max_inactivity_sec) {
  const CurlLibrary* lib = curl_library();
  if (!lib) return -1;
  curl_slist* list = nullptr;
  CurlHeaders guard;
  std::string accept_encoding;
  for (const HttpHeader2::Line& l : request.header()) {
    // A line break (or a NUL, which would cut the line short) would let a
    // value add header lines of its own.
    if ((l.first + l.second).find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
      TAVO_ERROR("HTTP request header line holds a line break or NUL: " << l.first << "\n");
      return -1;
    }
    if (strcasecmp(l.first.c_str(), "Accept-Encoding") == 0) {
      accept_encoding = l.second;
      continue;
    }
    // "Name;" is how libcurl sends a header with an empty value ("Name:"
    // would remove the header).
    const std::string entry = l.second.empty() ? l.first + ";" : l.first + ": " + l.second;
    curl_slist* grown = lib->slist_append(list, entry.c_str());
    if (!grown) {
      TAVO_ERROR("Error building HTTP request header list\n");
      return -1;
    }
    list = grown;
    // slist_append returns the same head once a list exists. Resetting the guard to the pointer it
    // already holds would free the list, so ownership is released first.
    guard.release();
    guard.reset(list);
  }
  return m_impl->curl_perform(request.url().to_string(), max_inactivity_sec, request.method(),
                              request.content(), request.content_size(), request.version(), list,
                              accept_encoding, response);
}

// A plain HTTP/1.1 GET with no extra header lines and libcurl's default encoding handling.
// response must not be null.
int HttpClient2::get(const std::string& url, HttpResponse2* response, int max_inactivity_sec) {
  return m_impl->curl_perform(url, max_inactivity_sec, HTTPMETHOD_GET, nullptr, 0, HTTPVERSION_11,
                              nullptr, std::string(), *response);
}

}  // namespace KVN
