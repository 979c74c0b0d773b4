// The URL model of the HTTP classes.
#include <tavo/detail/HttpUrl>
#include <tavo/utils/string>

namespace KVN {

namespace {

// Null or empty gives "/"; "a/b" becomes "/a/b", and "/a" is kept as is.
std::string with_leading_slash(const char* p) {
  std::string s = p ? p : "";
  if (s.empty() || s[0] != '/') s.insert(s.begin(), '/');
  return s;
}

}  // namespace

// split_url fills the scheme, host, query and fragment; the two null outputs are parts not
// requested. The path gets its leading slash and the cached text is rebuilt.
HttpUrl& HttpUrl::reset(const char* escaped_url) {
  std::string path_text;
  split_url(escaped_url, &m_protocol, &m_host_port, nullptr, nullptr, &path_text, &m_query,
            &m_fragment);
  m_path = with_leading_slash(path_text.c_str());
  update();
  return *this;
}

HttpUrl& HttpUrl::path(const char* escaped_path) {
  m_path = with_leading_slash(escaped_path);
  update();
  return *this;
}

HttpUrl& HttpUrl::query(const char* escaped_query) {
  m_query = escaped_query ? escaped_query : "";
  update();
  return *this;
}

HttpUrl& HttpUrl::protocol(const char* unescaped_protocol) {
  m_protocol = unescaped_protocol ? unescaped_protocol : "";
  update();
  return *this;
}

HttpUrl& HttpUrl::host(const char* unescaped_host_port) {
  m_host_port = unescaped_host_port ? unescaped_host_port : "";
  update();
  return *this;
}

HttpUrl& HttpUrl::fragment(const char* unescaped_frag) {
  m_fragment = unescaped_frag ? unescaped_frag : "";
  update();
  return *this;
}

// The path becomes "/", so the cached text is "/" as well.
HttpUrl& HttpUrl::clear() {
  m_path = "/";
  m_query.clear();
  m_protocol.clear();
  m_host_port.clear();
  m_fragment.clear();
  update();
  return *this;
}

void HttpUrl::update() {
  m_url_escaped.clear();
  if (absolute()) m_url_escaped = m_protocol + "://" + m_host_port;
  m_url_escaped += m_path;
  if (!m_query.empty()) m_url_escaped += "?" + m_query;
  if (!m_fragment.empty()) m_url_escaped += "#" + m_fragment;
}

}  // namespace KVN
