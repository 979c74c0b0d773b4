// The public RT_Consumer handle: each call checks the handle, takes the
// implementation's lock and forwards to RT_ConsumerImpl; the handle also
// checks the application's version at connect and keeps passwords out of the
// trace lines.
#include <tavo/private/RT_Consumer>

#include <tavo/detail/RT_Message>
#include <tavo/private/logging>
#include <tavo/rt_api>
#include <tavo/sys/mutex>
#include <tavo/sys/networking>

#include <cstring>
#include <string>

namespace KVN {

namespace {

// Exact text the application must pass to connect as its version; a different build is refused
// with RT_E_VERSION.
const char* const kLibVersion = TAVO_RT_VERSION;
const char* const kLibPlatform = TAVO_RT_PLATFORM;
const char* const kMasked = "****";

// Streaming a null char pointer is undefined behaviour, so each possibly-null argument goes
// through here before reaching a trace line.
const char* text(const char* s) {
  return s ? s : "";
}

// Passwords and keys never reach the log in clear.
const char* masked(const char* secret) {
  // A null or empty secret prints as nothing, so the trace still shows whether a password was
  // given without showing it.
  return secret && *secret ? kMasked : "";
}

// A connection string with the password of every server entry masked:
// entries are separated by '|'; in "user[:password]@host" the text between
// the first ':' and the last '@' is the password.
std::string masked_uri(const char* uri) {
  // A null URI traces as an empty string, not as a crash.
  if (!uri) return std::string();
  std::string out;
  const std::string all(uri);
  size_t start = 0;
  for (;;) {
    // Each pass handles one '|'-separated entry; npos means this is the last entry.
    const size_t bar = all.find('|', start);
    std::string entry =
        all.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
    // The last '@' ends the user part, so in "u:p@x@host" the whole "p@x" is masked.
    const size_t at = entry.rfind('@');
    if (at != std::string::npos) {
      // The first ':' must come before that '@'. In "u@h:80" the colon is at 3 and the '@' at 1,
      // so the port is left alone.
      const size_t colon = entry.find(':');
      if (colon != std::string::npos && colon < at)
        entry.replace(colon + 1, at - colon - 1, kMasked);
    }
    out += entry;
    // The '|' is written back only between entries, so "a@h1|b@h2" keeps its exact shape.
    if (bar == std::string::npos) break;
    out += '|';
    start = bar + 1;
  }
  return out;
}

}  // namespace

// Trace lines are emitted at DEB_TRACE level, each ending in a newline.
#define CONSUMER_TRACE(expr) TAVO_DEBUG(DEB_TRACE, expr << "\n")

RT_Consumer::RT_Consumer() : impl(nullptr) {
  CONSUMER_TRACE("RT_Consumer::RT_Consumer()");
  // Every handle owns exactly one implementation from construction. Only the destructor sets impl
  // back to null.
  impl = new RT_ConsumerImpl();
}

RT_Consumer::~RT_Consumer() {
  CONSUMER_TRACE("RT_Consumer::~RT_Consumer()");
  if (!impl) return;
  // The lock is taken before impl is cleared, so any call already holding it finishes first.
  impl->lock();
  RT_ConsumerImpl* p = impl;
  // From here every call through this handle sees a null impl and takes its no-implementation
  // path.
  impl = nullptr;
  if (p->in_dispatch) {
    // A dispatch runs (this is one of its callbacks, or it waits on another
    // thread): it deletes the implementation when it sees the flag cleared.
    p->in_dispatch = false;
    // A dispatch waiting on the notify socket is woken now, not when its
    // wait ends (which may be never).
    if (p->m_waiting) p->connection.close(true);
    p->unlock();
    return;
  }
  // No dispatch is running, so the implementation is deleted here rather than by dispatch.
  delete p;
}

namespace {
RT_Consumer* default_consumer = nullptr;
}

RT_Consumer* InitializeInstance() {
  ScopedLock<sys_mutex_t> guard(tavo_global_lock_r);
  // The global lock makes concurrent first callers agree on a single default consumer.
  if (!default_consumer) default_consumer = new RT_Consumer();
  return default_consumer;
}

RT_Consumer* RT_Consumer::get_default() {
  // A function-local static is initialised once, even when several threads call this at the same
  // time.
  static RT_Consumer* const instance = InitializeInstance();
  return instance;
}

rt_errno RT_Consumer::set_connection_info(const char* host_name, const char* user,
                                          const char* passwd) {
  CONSUMER_TRACE("RT_Consumer::set_connection_info(" << text(user) << ":" << masked(passwd) << "@"
                                                     << text(host_name));
  // A handle whose destructor has run answers RT_E_INVAL instead of touching freed memory.
  if (!impl) return RT_E_INVAL;
  ScopedLock<RT_ConsumerImpl> guard(*impl);
  return impl->connection.set_connection_info(host_name, user, passwd);
}

rt_errno RT_Consumer::set_connection_info(const char* host_port, const char* user,
                                          const char* device_id, const char* key,
                                          const char* counter, const char* path, bool force_input) {
  CONSUMER_TRACE("RT_Consumer::set_connection_info(" << text(user) << ":" << masked(key) << "@"
                                                     << text(host_port));
  if (!impl) return RT_E_INVAL;
  ScopedLock<RT_ConsumerImpl> guard(*impl);
  return impl->connection.set_connection_info(host_port, user, device_id, key, counter, path,
                                              force_input);
}

rt_errno RT_Consumer::set_connection_info(const char* uri) {
  // The whole connection string is masked per entry, because it may carry several passwords.
  CONSUMER_TRACE("RT_Consumer::set_connection_info(" << masked_uri(uri) << ")");
  if (!impl) return RT_E_INVAL;
  // Without the consumer lock: a source fetched by URL may take seconds, and
  // the connection takes its own lock only to store what was read.
  return impl->connection.set_connection_info(uri);
}

const char* RT_Consumer::get_connection_info(size_t* dest_sz) const {
  CONSUMER_TRACE("RT_Consumer::get_connection_info()");
  if (!impl) return nullptr;
  ScopedLock<RT_ConsumerImpl> guard(*impl);
  return impl->connection.get_connection_info(dest_sz);
}

rt_errno RT_Consumer::connect(bool async_connect, const char* version, const char* platform) {
  CONSUMER_TRACE("RT_Consumer::connect(" << text(version) << ")");
  // The label is what every login tells the server, the same in every
  // release; the package version says which release this is.
  TAVO_INFO("version: " << kvnrt_label << " (client label; package kvnrt " TAVO_PACKAGE_VERSION
                        << ")\n");
  if (!impl) return RT_E_INVAL;
  // The version must match the library's exactly, character for character. A null version is
  // refused as well, before the lock is taken or any connection is attempted.
  if (!version || std::strcmp(version, kLibVersion) != 0) {
    TAVO_ERROR_REPEATED("refused", "Client application connecting with version: "
                                       << text(version) << " library version = " << kLibVersion
                                       << "\n");
    return RT_E_VERSION;
  }
  // The platform is checked the same way. A mismatch also returns RT_E_VERSION, so the caller
  // cannot tell from the code alone which check failed.
  if (!platform || std::strcmp(platform, kLibPlatform) != 0) {
    TAVO_ERROR_REPEATED("refused", "Client application connecting with platform: "
                                       << text(platform) << " library platform = " << kLibPlatform
                                       << "\n");
    return RT_E_VERSION;
  }
  ScopedLock<RT_ConsumerImpl> guard(*impl);
  return impl->connect(async_connect);
}

rt_errno RT_Consumer::disconnect(bool keep_registrations) {
  CONSUMER_TRACE("RT_Consumer::disconnect(" << (keep_registrations ? 1 : 0) << ")");
  // Unlike most calls, a missing implementation counts as already disconnected and returns
  // success.
  if (!impl) return RT_NO_ERROR;
  ScopedLock<RT_ConsumerImpl> guard(*impl);
  return impl->disconnect(keep_registrations);
}

bool RT_Consumer::is_connected() const {
  CONSUMER_TRACE("RT_Consumer::is_connected()");
  if (!impl) return false;
  ScopedLock<RT_ConsumerImpl> guard(*impl);
  return impl->is_connected;
}

const char* RT_Consumer::get_connected_host() const {
  CONSUMER_TRACE("RT_Consumer::get_connected_host()");
  if (!impl) return nullptr;
  ScopedLock<RT_ConsumerImpl> guard(*impl);
  return impl->connection.get_connected_host();
}

// The arguments are ignored. The call is always refused with RT_E_INVAL.
rt_errno RT_Consumer::workstation_connect(const char*, const char*, bool) {
  return RT_E_INVAL;
}

void RT_Consumer::set_connection_ctrl_cb(CtrlCB cb, void* closure, void** old_closure) {
  CONSUMER_TRACE("RT_Consumer::set_connection_ctrl_cb(" << (cb ? 1 : 0) << ", " << closure << ")");
  if (!impl) return;
  ScopedLock<RT_ConsumerImpl> guard(*impl);
  // The previous closure is reported before it is replaced. The callback and its closure change
  // together while the lock is held once.
  if (old_closure) *old_closure = impl->conn_ctrl_closure;
  impl->connection_ctrl_cb = cb;
  impl->conn_ctrl_closure = closure;
}

NtfyFxn RT_Consumer::set_notify_function(NtfyFxn notify_fxn, void* closure,
                                         NtfyFxn thread_create_fxn, NtfyFxn thread_destroy_fxn,
                                         void** old_closure) {
  if (!impl) return nullptr;
  ScopedLock<RT_ConsumerImpl> guard(*impl);
  return impl->connection.set_notify_function(notify_fxn, closure, thread_create_fxn,
                                              thread_destroy_fxn, old_closure);
}

rt_errno RT_Consumer::get_notify_socket(void* notify_socket) const {
  // A null out-pointer is refused before anything is traced or locked.
  if (!notify_socket) return RT_E_INVAL;
  CONSUMER_TRACE("RT_Consumer::get_notify_socket(" << notify_socket << ")");
  if (!impl) return RT_E_INVAL;
  ScopedLock<RT_ConsumerImpl> guard(*impl);
  *static_cast<sys_socket_t*>(notify_socket) = impl->notify_fd;
  return impl->notify_fd == SYS_INVALID_SOCKET ? RT_E_NO_CONN : RT_NO_ERROR;
}

// Always refused, on every platform, with RT_E_INVAL.
rt_errno RT_Consumer::create_mswin_dispatch_window() {
  CONSUMER_TRACE("RT_Consumer::create_mswin_dispatch_window()");
  return RT_E_INVAL;
}

rt_errno RT_Consumer::destroy_mswin_dispatch_window() {
  CONSUMER_TRACE("RT_Consumer::destroy_mswin_dispatch_window()");
  return RT_E_INVAL;
}

rt_errno RT_Consumer::dispatch(int max_wait_time_in_ms) {
  CONSUMER_TRACE("RT_Consumer::dispatch(" << max_wait_time_in_ms << ")");
  // A handle being destroyed reports RT_E_SHUTDOWN here, not RT_E_INVAL, so a dispatch loop can
  // tell that it should stop.
  if (!impl) return RT_E_SHUTDOWN;
  // May delete the implementation (and this handle may be gone by then).
  return impl->dispatch(max_wait_time_in_ms);
}

rt_errno RT_Consumer::request(const RT_Request& req, MesgCB cb, void* closure, int* tag) {
  CONSUMER_TRACE("RT_Consumer::request(" << req << ", " << (cb ? 1 : 0) << ", " << closure << ", "
                                         << static_cast<const void*>(tag) << ")");
  if (!impl) return RT_E_INVAL;
  // No lock is taken in this handle before forwarding the request.
  return impl->request(req, cb, closure, tag);
}

rt_errno RT_Consumer::request(const RT_Request& req, MesgCB cb, void* closure,
                              std::vector<int>& tags) {
  CONSUMER_TRACE("RT_Consumer::request(" << req << ", " << (cb ? 1 : 0) << ", " << closure
                                         << ", tags)");
  if (!impl) return RT_E_INVAL;
  return impl->request(req, cb, closure, tags);
}

rt_errno RT_Consumer::cancel(int tag, void** closure) {
  CONSUMER_TRACE("RT_Consumer::cancel(" << tag << ", " << static_cast<const void*>(closure) << ")");
  if (!impl) return RT_E_INVAL;
  // Cancelling also forwards without taking the handle's lock.
  return impl->cancel(tag, closure);
}

rt_errno RT_Consumer::lock() const {
  CONSUMER_TRACE("RT_Consumer::lock()");
  // Lets the application hold the implementation lock across several calls. Without an
  // implementation, both lock and unlock still report success.
  if (impl) impl->lock();
  return RT_NO_ERROR;
}

rt_errno RT_Consumer::unlock() const {
  CONSUMER_TRACE("RT_Consumer::unlock()");
  if (impl) impl->unlock();
  return RT_NO_ERROR;
}

rt_errno RT_Consumer::get_record(int tag, const RT_Record** r, void** closure) const {
  CONSUMER_TRACE("RT_Consumer::get_record(" << tag << ", " << static_cast<const void*>(r) << ", "
                                            << static_cast<const void*>(closure) << ")");
  // A null output pointer is refused before the lock is taken.
  if (!impl || !r) return RT_E_INVAL;
  ScopedLock<RT_ConsumerImpl> guard(*impl);
  // rec starts null so that a failed lookup cannot leave a stale pointer behind.
  RT_Record* rec = nullptr;
  const rt_errno rc = impl->get_record(tag, &rec, closure);
  if (rc != RT_E_INVAL) *r = rec;  // an invalid tag leaves *r as it was
  return rc;
}

rt_errno RT_Consumer::get_record(int tag, RT_Record& r, void** closure) const {
  CONSUMER_TRACE("RT_Consumer::get_record(" << tag << ", " << static_cast<const void*>(&r) << ")");
  if (!impl) return RT_E_INVAL;
  ScopedLock<RT_ConsumerImpl> guard(*impl);
  RT_Record* rec = nullptr;
  rt_errno rc = impl->get_record(tag, &rec, closure);
  if (rc != RT_NO_ERROR) return rc;
  // A missing or empty record is reported as RT_E_NOT_FOUND, even when the lookup itself
  // succeeded.
  if (!rec || rec->empty()) return RT_E_NOT_FOUND;
  // The caller gets its own copy, made while the lock is still held.
  r = *rec;
  return RT_NO_ERROR;
}

size_t RT_Consumer::get_services(RT_Message* msg) const {
  CONSUMER_TRACE("RT_Consumer::get_services(" << static_cast<const void*>(msg) << ")");
  // A null message or a missing implementation yields a count of zero services.
  if (!impl || !msg) return 0;
  ScopedLock<RT_ConsumerImpl> guard(*impl);
  return impl->get_services(msg);
}

rt_errno RT_Consumer::update_cb(int tag, MesgCB cb, void* closure, void** old_closure) {
  CONSUMER_TRACE("RT_Consumer::update_cb(" << tag << ", " << (cb ? 1 : 0) << ", " << closure
                                           << ")");
  if (!impl) return RT_E_INVAL;
  ScopedLock<RT_ConsumerImpl> guard(*impl);
  return impl->update_cb(tag, cb, closure, old_closure);
}

unsigned int RT_Consumer::num_tags(unsigned int* num_srv_subs) const {
  CONSUMER_TRACE("RT_Consumer::num_tags()");
  if (!impl) return 0;
  ScopedLock<RT_ConsumerImpl> guard(*impl);
  return impl->num_tags(num_srv_subs);
}

int RT_Consumer::get_next_tag(int tag_after, unsigned int* srv_tag) const {
  CONSUMER_TRACE("RT_Consumer::get_next_tag(" << tag_after << ")");
  if (!impl) return 0;
  ScopedLock<RT_ConsumerImpl> guard(*impl);
  return impl->get_next_tag(tag_after, srv_tag);
}

size_t RT_Consumer::message_queue_size() const {
  // These statistics are read straight from the connection, without taking the consumer lock.
  return impl ? impl->connection.get_num_messages() : 0;
}

double RT_Consumer::avg_msg_age_in_queue() const {
  return impl ? impl->connection.avg_msg_age() : 0.0;
}

uint64_t RT_Consumer::msg_count() const {
  return impl ? impl->connection.msg_count() : 0;
}

size_t RT_Consumer::cb_warn_time_threshold() const {
  // The stored value is a double in microseconds. The cast drops any fraction, so 1500.7 is
  // returned as 1500.
  return impl ? static_cast<size_t>(impl->m_cb_warn_time_threshold_us) : 0;
}

void RT_Consumer::cb_warn_time_threshold(size_t threshold_us) {
  if (!impl) return;
  // The threshold is kept as microseconds in a double, alongside the callback time statistics.
  impl->m_cb_warn_time_threshold_us = static_cast<double>(threshold_us);
  // Each time the threshold is set, the warning limit goes back to CB_WARN_LIMIT_MAX.
  impl->m_cb_warn_limit = RT_ConsumerImpl::CB_WARN_LIMIT_MAX;
}

double RT_Consumer::avg_cb_time() const {
  return impl ? impl->m_avg_cb_time_us : 0.0;
}

uint64_t RT_Consumer::cb_count() const {
  return impl ? impl->m_cb_count : 0;
}

bool RT_Consumer::enable(RT_Feature& ftr) {
  // Without an implementation, enable, disable and is_active all report false.
  return impl ? impl->enable(ftr) : false;
}

bool RT_Consumer::disable(RT_Feature& ftr) {
  return impl ? impl->disable(ftr) : false;
}

bool RT_Consumer::is_active(RT_Feature& ftr) const {
  return impl ? impl->is_active(ftr) : false;
}

void RT_Consumer::set_send_unchanged_fields(bool enable) {
  // Without an implementation the setting is dropped, and the getter then reports false.
  if (impl) impl->is_send_unchanged_fields = enable;
}

bool RT_Consumer::get_send_unchanged_fields() {
  return impl ? impl->is_send_unchanged_fields : false;
}

}  // namespace KVN
