// ConsumerConnection's settings: server entries and connection strings (with
// the configuration sources they name), the global properties they default
// to, the one-time-password variant, and the list the connection fails over
// across.
#include <tavo/ConfigFile>
#include <tavo/private/ConsumerConnection>
#include <tavo/private/OtpLogin>
#include <tavo/private/RT_GlobalState>
#include <tavo/private/logging>
#include <tavo/sys/networking>
#include <tavo/utils/string>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace KVN {

const char* const ATTACH_SOCKET_HOST = "&attach_socket&";
const char* const WORKSTATION_HOST = "&workstation&";

namespace {

// "file" sources may name further sources through their RT_CONNECTION; a
// source that names itself, directly or through others, stops here.
const unsigned kMaxSourceDepth = 16;

// Passwords and keys never go into the log in clear.
const char* masked(const std::string& secret) {
  return secret.empty() ? "" : "****";
}

// A connection string entry with the password of its user information
// masked, for error lines.
std::string masked_entry(const std::string& entry) {
  const size_t at = entry.find('@');
  if (at == std::string::npos) return entry;
  const size_t colon = entry.find(':', entry.compare(0, 2, "//") == 0 ? 2 : 0);
  if (colon == std::string::npos || colon >= at) return entry;
  return entry.substr(0, colon + 1) + masked(entry.substr(colon + 1, at - colon - 1)) +
         entry.substr(at);
}

// In front of a server entry or a host text: the server speaks TLS.
const char kTlsPrefix[] = "tls://";
const size_t kTlsPrefixLen = sizeof kTlsPrefix - 1;

bool has_tls_prefix(const std::string& text) {
  return text.compare(0, kTlsPrefixLen, kTlsPrefix) == 0;
}

struct ServerEntry {
  std::string host;  // with "tls://" in front for a TLS server
  std::string user_text;
  std::string passwd;

  bool no_host() const { return host.empty() || host == kTlsPrefix; }

  // "%00" decodes to a NUL byte, which would cut the host short where it is
  // used as C text (resolving it names another host than the one shown).
  bool has_nul() const {
    return host.find('\0') != std::string::npos || user_text.find('\0') != std::string::npos ||
           passwd.find('\0') != std::string::npos;
  }
};

// A server entry read like the authority of a URL: "//" is put in front
// unless it begins with '/', and '+' is protected from the decoding, which
// would make it a blank. A "tls://" in front stays in front of the host.
ServerEntry parse_server_entry(const std::string& entry) {
  if (has_tls_prefix(entry)) {
    ServerEntry out = parse_server_entry(entry.substr(kTlsPrefixLen - 2));
    out.host = kTlsPrefix + out.host;
    return out;
  }
  std::string text = entry.compare(0, 1, "/") == 0 ? std::string() : std::string("//");
  for (char c : entry) {
    if (c == '+')
      text += "%2B";
    else
      text += c;
  }
  ServerEntry out;
  split_url(text.c_str(), nullptr, &out.host, &out.user_text, &out.passwd, nullptr, nullptr,
            nullptr);
  return out;
}

// A NATS server entry of the fan-out.
const char kNatsPrefix[] = "nats://";
const size_t kNatsPrefixLen = sizeof kNatsPrefix - 1;

bool is_nats_entry(const std::string& text) {
  return text.compare(0, kNatsPrefixLen, kNatsPrefix) == 0;
}

// Appends the NATS servers of a "nats://" entry to *out: one, or several
// for a comma list of them. "user:password@" in front of the host is a user
// login, "token@" a token login. RT_E_INVAL, logged, for an entry without a
// host, or in a build without the NATS transport.
rt_errno parse_nats_entry(const std::string& entry, std::vector<ConnectionInfo>* out) {
#ifndef KVN_WITH_NATS
  TAVO_ERROR(
      "nats:// server entries need the NATS transport, which this build of the library "
      "does not have (CMake KVN_NATS): "
      << masked_entry(entry) << "\n");
  (void)out;
  return RT_E_INVAL;
#else
  std::vector<std::string> servers;
  split(&servers, entry.c_str(), ',', false, false);
  for (const std::string& server : servers) {
    if (!is_nats_entry(server)) {
      TAVO_ERROR("Not a nats:// server in a NATS entry: " << masked_entry(server) << "\n");
      return RT_E_INVAL;
    }
    ServerEntry e = parse_server_entry(server.substr(kNatsPrefixLen));
    if (e.no_host() || e.has_nul() || has_tls_prefix(e.host)) {
      TAVO_ERROR("Retrieving RT_CONNECTION from: " << masked_entry(server) << "\n");
      return RT_E_INVAL;
    }
    ConnectionInfo info;
    info.nats = true;
    info.host = e.host;
    // NATS user names are taken whole: no serial after a '-'.
    if (server.find(':', kNatsPrefixLen) < server.find('@')) {
      info.user = e.user_text;
      info.passwd = e.passwd;
    } else {
      info.token = e.user_text;
    }
    out->push_back(info);
  }
  return RT_NO_ERROR;
#endif
}

// The protocol of a connection string entry: the text before its first ':'
// when no '/' comes before it.
std::string entry_protocol(const std::string& entry) {
  const size_t end = entry.find_first_of(":/");
  if (end == std::string::npos || entry[end] != ':') return std::string();
  return entry.substr(0, end);
}

}  // namespace

// ---- ConnectionInfo ---------------------------------------------------------

void ConnectionInfo::set_user_text(const std::string& user_text) {
  const size_t dash = user_text.find('-');
  if (dash == std::string::npos) {
    user = user_text;
    serial.clear();
  } else {
    user = user_text.substr(0, dash);
    serial = user_text.substr(dash + 1);
  }
}

void ConnectionInfo::set_host(const std::string& host_text) {
  tls = has_tls_prefix(host_text);
  host = tls ? host_text.substr(kTlsPrefixLen) : host_text;
}

int ConnectionInfo::resolve(unsigned* ip, unsigned short* port) const {
  return sys_parse_ip_port(host.c_str(), ip, port, RT_DEFAULT_CONSUMER_PORT);
}

// ---- ConsumerConnection: settings -------------------------------------------
rt_errno ConsumerConnection::set_connection_info(const char* host, const char* user,
                                                 const char* passwd) {
  ScopedLock<ConsumerConnection> guard(*this);
  ServerEntry e;
  std::string property;
  if ((!host || !user || !passwd) && get_global_property("RT_CONNECTION", &property))
    e = parse_server_entry(property);

  auto pick = [](const char* arg, const char* name, std::string* part) {
    if (arg)
      *part = arg;
    else
      get_global_property(name, part);
  };
  if (is_nats_entry(property)) e = ServerEntry{property, "", ""};
  pick(host, "RT_HOST", &e.host);
  pick(user, "RT_USER", &e.user_text);
  pick(passwd, "RT_PASSWD", &e.passwd);
  if (is_nats_entry(e.host)) {
    std::vector<ConnectionInfo> infos;
    const rt_errno rc = parse_nats_entry(e.host, &infos);
    if (rc != RT_NO_ERROR) return rc;
    if (!e.user_text.empty()) {
      for (ConnectionInfo& info : infos) {
        info.user = e.user_text;
        info.passwd = e.passwd;
        info.token.clear();
      }
    }
    connection_infos.swap(infos);
    return RT_NO_ERROR;
  }

  if (e.no_host()) {
    TAVO_ERROR("host name not specified\n");
    return RT_E_INVAL;
  }
  if (e.has_nul()) {
    TAVO_ERROR("connection settings hold a NUL byte\n");
    return RT_E_INVAL;
  }
  ConnectionInfo info;
  info.set_host(e.host);
  info.passwd = e.passwd;
  info.set_user_text(e.user_text);
  connection_infos.clear();
  connection_infos.push_back(info);
  TAVO_DEBUG(DEB_TRACE, "set_connection {" << info.user << "}:{" << masked(info.passwd) << "}@"
                                           << info.host << "\n");
  return RT_NO_ERROR;
}

rt_errno ConsumerConnection::set_connection_info(const char* host_port, const char* user,
                                                 const char* device_id, const char* key,
                                                 const char* counter, const char* path,
                                                 bool force_input) {
  if (!host_port) {
    TAVO_ERROR("host name not specified\n");
    return RT_E_INVAL;
  }
  if (!user) {
    TAVO_ERROR("user not specified\n");
    return RT_E_INVAL;
  }
  if (!device_id) {
    TAVO_ERROR("device id not specified\n");
    return RT_E_INVAL;
  }
  const std::string device_fault = otp_device_id_fault(std::string(device_id));
  if (!device_fault.empty()) {
    TAVO_ERROR("device id cannot name the OTP counter and session files: " << device_fault << "\n");
    return RT_E_INVAL;
  }
  if (force_input && (!counter || !key)) {
    TAVO_ERROR("OTP key and counter must be provided when force_input is set to true\n");
    return RT_E_INVAL;
  }

  ScopedLock<ConsumerConnection> guard(*this);
  connection_infos.clear();
  ConnectionInfo info;
  info.set_host(host_port);
  info.device_id = device_id;
  info.counter_file = (path ? std::string(path) + "/" : std::string()) + device_id + ".data";

  if (!force_input && info.read_counter_file(info.key, info.counter)) {
    TAVO_INFO(
        "Found an existing counter file, use the values in the file instead. If this is not "
        "desired, pls set the flag force_input as true\n");
  } else {
    if (!counter) {
      TAVO_ERROR("OTP counter not provided\n");
      return RT_E_INVAL;
    }
    if (!key) {
      TAVO_ERROR("OTP key not provided\n");
      return RT_E_INVAL;
    }
    info.counter = counter;
    info.key = key;
    if (force_input)
      TAVO_INFO(
          "Flag force_input is set to true, will use the inputted counter value and overwrite "
          "the value in current counter file if it exists\n");
    else
      TAVO_INFO("No existing counter file found\n");
    if (!info.write_counter_file(key, counter)) return RT_E_INVAL;
    TAVO_INFO("Created a new counter file " << info.counter_file << "\n");
  }

  info.set_user_text(user);
  connection_infos.push_back(info);
  TAVO_DEBUG(DEB_TRACE, "set_connection {" << info.user << "}:{" << masked(info.key) << "}@"
                                           << info.host << "\n");
  return RT_NO_ERROR;
}

rt_errno ConsumerConnection::set_connection_info(const char* uri) {
  if (!uri) return set_connection_info(nullptr, nullptr, nullptr);
  std::vector<ConnectionInfo> infos;
  rt_errno rc = parse_connection_info(uri, 0, &infos);
  // One connection speaks to feed servers or to NATS, not to both: the
  // entries of the first kind stay, as before any other failing entry.
  const auto other = std::find_if(infos.begin(), infos.end(), [&](const ConnectionInfo& i) {
    return i.nats != infos.front().nats;
  });
  if (other != infos.end()) {
    TAVO_ERROR("A connection string cannot mix nats:// entries with feed servers: "
               << (other->nats ? "nats://" : "") << other->host << "\n");
    infos.erase(other, infos.end());
    rc = RT_E_INVAL;
  }
  ScopedLock<ConsumerConnection> guard(*this);
  connection_infos.swap(infos);
  return rc;
}

rt_errno ConsumerConnection::parse_connection_info(const char* uri, unsigned depth,
                                                   std::vector<ConnectionInfo>* out) {
  std::vector<std::string> entries;
  split(&entries, uri, '|', false, false);

  for (const std::string& entry : entries) {
    ServerEntry e;
    const std::string protocol = entry_protocol(entry);
    // A URL needs its "//": "http:8080" is a host named http.
    const bool url = entry.compare(0, 7, "http://") == 0 || entry.compare(0, 8, "https://") == 0;
    if (protocol == "reg" || protocol == "file" || url) {
      if (depth >= kMaxSourceDepth) {
        TAVO_ERROR("Connection sources nested too deeply at: " << entry << "\n");
        return RT_E_INVAL;
      }
      ConfigFile source;
      const int err = source.read(entry);
      if (err != 0) {
        TAVO_ERROR("Unable to open:" << entry << "\n");
        return static_cast<rt_errno>(err);
      }
      std::string nested;
      if (source.get("RT_CONNECTION", &nested)) {
        const rt_errno rc = parse_connection_info(nested.c_str(), depth + 1, out);
        if (rc != RT_NO_ERROR) return rc;
        continue;
      }
      source.get("RT_HOST", &e.host);
      source.get("RT_USER", &e.user_text);
      source.get("RT_PASSWD", &e.passwd);
    } else if (is_nats_entry(entry)) {
      const rt_errno rc = parse_nats_entry(entry, out);
      if (rc != RT_NO_ERROR) return rc;
      continue;
    } else {
      e = parse_server_entry(entry);
    }

    if (e.no_host() || e.has_nul()) {
      TAVO_ERROR("Retrieving RT_CONNECTION from: " << masked_entry(entry) << "\n");
      return RT_E_INVAL;
    }
    ConnectionInfo info;
    info.set_host(e.host);
    info.passwd = e.passwd;
    if (e.user_text.empty() && !out->empty() && !out->front().nats) {
      e.user_text = out->front().user;
      info.passwd = out->front().passwd;
    }
    info.set_user_text(e.user_text);
    out->push_back(info);
    TAVO_DEBUG(DEB_TRACE, "parse_connection_info {" << info.user << "}:{" << masked(info.passwd)
                                                    << "}@" << info.host << "\n");
  }
  return RT_NO_ERROR;
}

const char* ConsumerConnection::get_connection_info(size_t* dest_sz) {
  ScopedLock<ConsumerConnection> guard(*this);
  m_connection_string.clear();
  for (const ConnectionInfo& info : connection_infos) {
    if (&info != &connection_infos.front()) m_connection_string += '|';
    if (info.nats) {
      m_connection_string += kNatsPrefix;
      if (!info.user.empty()) m_connection_string += info.user + ":" + info.passwd + "@";
      if (!info.token.empty()) m_connection_string += info.token + "@";
      m_connection_string += info.host;
      continue;
    }
    std::string s = info.user;
    if (!info.serial.empty()) s += "-" + info.serial;
    if (!info.passwd.empty()) {
      s += ":" + info.passwd;
    } else {
      for (const std::string* part : {&info.device_id, &info.key, &info.counter})
        if (!part->empty()) s += ":" + *part;
    }
    if (!s.empty()) s += '@';
    m_connection_string += (info.tls ? kTlsPrefix : "") + s + info.host;
  }
  if (dest_sz) *dest_sz = m_connection_string.size();
  return m_connection_string.c_str();
}

const char* ConsumerConnection::get_connected_host() {
  ScopedLock<ConsumerConnection> guard(*this);
  if (m_transport) {
    current_connection.host = m_transport->connected_host();
    current_connection.nats = true;
  }
  return current_connection.host.empty() ? nullptr : current_connection.host.c_str();
}

void ConsumerConnection::prevent_future_reconnection() {
  current_connection.user.clear();
  for (ConnectionInfo& info : connection_infos) info.user.clear();
}

void ConsumerConnection::set_timing(const ConnectionTiming& timing) {
  ScopedLock<ConsumerConnection> guard(*this);
  m_timing = timing;
  connect_retry_timer_curr_ms = timing.connect_retry_ms;
}

int64_t ConsumerConnection::retry_wait_ms() {
  ScopedLock<ConsumerConnection> guard(*this);
  return connect_retry_timer_curr_ms;
}

}  // namespace KVN
