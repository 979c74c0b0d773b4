// The consumer's implementation: the subscription tables with their request
// and cancel paths, the dispatch loop with the callback wrapper, and
// connecting. The public RT_Consumer handle lives in
// tavo_RT_ConsumerHandle.cpp, service tracking and recovery in
// tavo_RT_ConsumerServices.cpp, the filter chain in tavo_RT_Feature.cpp.
#include <tavo/private/RT_Consumer>

#include "nats/history_options.h"

#include <tavo/detail/RT_Message>
#include <tavo/detail/RT_Record>
#include <tavo/private/RT_GlobalState>
#include <tavo/private/RT_Request>
#include <tavo/private/logging>
#include <tavo/rt_api>
#include <tavo/rt_fields>
#include <tavo/sys/mutex>
#include <tavo/sys/networking>
#include <tavo/sys/threading>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstring>
#include <iomanip>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace KVN {

namespace {

// A text for a log line: at most 64 bytes of it, and its size when it is
// longer (a refused request can carry megabytes).
std::string clipped(const std::string& text) {
  // For example, a 100-byte key logs as its first 64 bytes followed by "... (100 bytes)"; a text
  // of 64 bytes or fewer is returned unchanged.
  const size_t shown = 64;
  if (text.size() <= shown) return text;
  return text.substr(0, shown) + "... (" + std::to_string(text.size()) + " bytes)";
}

// RT_E_INVAL, with the reason logged, for history options that cannot be
// served: malformed ones, on a snapshot, or where the servers are feed
// servers (only the NATS fan-out keeps history; conn is asked only then).
// *history says whether the request is a history replay.
rt_errno refuse_bad_history(const RT_RequestRep& req, ConsumerConnection& conn, bool* history) {
  *history = false;
  // With no options there is nothing to parse: the request is plain and *history stays false.
  if (req.options.empty()) return RT_NO_ERROR;
  natsbus::HistoryOptions opts;
  std::string why;
  // The parser's result has three cases. NONE means the options hold no history options, BAD means
  // they are malformed and why already holds the parser's reason, and OK means opts was filled.
  switch (natsbus::parse_history_options(req.options, &opts, &why)) {
    case natsbus::HistoryParse::NONE:
      return RT_NO_ERROR;
    case natsbus::HistoryParse::BAD:
      break;
    case natsbus::HistoryParse::OK:
      // Only a watch on a connection that reads NATS is accepted. The comma expression sets
      // *history and returns in one statement; the other two branches only fill why and fall
      // through to the shared refusal below.
      if (req.type != RT_Request::REQUEST_TYPE_WATCH)
        why = "a history request must be a watch";
      else if (!conn.reads_nats())
        why = "history is kept by the NATS fan-out only (nats:// servers)";
      else
        return (*history = true), RT_NO_ERROR;
      // Both refusal branches leave the switch with why set, so the single log line below serves
      // the BAD case and both OK refusals.
      break;
  }
  // The service and options are logged whole here, but the key is clipped. The caller returns this
  // code before any tag is taken, so the tables are unchanged.
  TAVO_ERROR_REPEATED("history", "request: " << why << ", request refused: service '" << req.service
                                             << "' key '" << clipped(req.key) << "' options '"
                                             << req.options << "'\n");
  return RT_E_INVAL;
}

// RT_E_INVAL, with the reason logged, when a request cannot be encoded;
// checked before a tag is taken so that such a request never reaches the
// connection, where it could only be dropped.
rt_errno refuse_unencodable(const RT_RequestRep& req) {
  // over_wire_limit reports why a field is too large for the wire; an empty text means every field
  // fits.
  const std::string why = req.over_wire_limit();
  if (why.empty()) return RT_NO_ERROR;
  TAVO_ERROR_REPEATED("unencodable", "request: " << why << ", request refused: service '"
                                                 << clipped(req.service) << "' key '"
                                                 << clipped(req.key) << "'\n");
  return RT_E_INVAL;
}

// Control names in the order a key is matched against them.
enum CtrlKind {
  // Each value is the index of its name in kCtrlNames. CTRL_OTHER equals the number of names, so
  // it bounds the loop in control_kind and also stands for a key that matches no name.
  CTRL_DISCONNECTED,
  CTRL_CONNECTED,
  CTRL_SERVICE_ENABLE,
  CTRL_SERVICE_DISCONNECT,
  CTRL_SERVICE_DISABLE,
  CTRL_TERMINATE,
  CTRL_OTHER
};
// The order matters because matching stops at the first prefix. The key "SERVICE_DIS" is a prefix
// of both SERVICE_DISCONNECT and SERVICE_DISABLE, and it is classed as SERVICE_DISCONNECT because
// that name comes first.
const char* const kCtrlNames[] = {"DISCONNECTED",       "CONNECTED",       "SERVICE_ENABLE",
                                  "SERVICE_DISCONNECT", "SERVICE_DISABLE", "TERMINATE"};

// The first control name the key (compared over its own length) is a
// prefix of; an empty key is a prefix of the first.
CtrlKind control_kind(const char* key, int key_len) {
  // Only key_len bytes are compared, so a key longer than a name never matches it. "CONN" matches
  // CONNECTED, while "CONNECTED_X" (11 bytes against 9) falls through to CTRL_OTHER.
  for (int i = 0; i < CTRL_OTHER; ++i) {
    const size_t n = std::strlen(kCtrlNames[i]);
    if (static_cast<size_t>(key_len) <= n &&
        std::strncmp(key, kCtrlNames[i], static_cast<size_t>(key_len)) == 0)
      return static_cast<CtrlKind>(i);
  }
  // CTRL_OTHER has no case in either switch of handle_control, so such a message only reaches the
  // connection control callback.
  return CTRL_OTHER;
}

template <class T>
void remove_all(std::vector<T>& v, const T& value) {
  // Every copy of value is removed, not just the first, and the order of the remaining elements is
  // kept.
  v.erase(std::remove(v.begin(), v.end(), value), v.end());
}

// Makes rec a record being built that holds msg's key, fields and stale
// state (the closing message of a stream that closed at once). The fields of
// parts, the earlier parts of the same response, go in first, so the
// closing message's values win.
void hold_message(RT_Record& rec, const RT_Message& msg, const RT_Record* parts) {
  int ksz = 0;
  const char* key = msg.get_key(&ksz);
  // Clearing before reset leaves no field of the previous image in the record, so only the parts
  // and the closing message remain.
  rec.clear();
  rec.reset(key, ksz);
  // Each later set of the same FID overwrites the earlier one, so applying the parts first gives
  // the message's fields the last word.
  if (parts)
    for (RT_Record::const_iterator it = parts->begin(); it != parts->end(); ++it)
      rec.set(it->fid, it->data.ptr, it->data.size);
  for (RT_Message::const_iterator it = msg.begin(); it != msg.end(); ++it)
    rec.set(it->fid, it->data.ptr, it->data.size);
  int rsz = 0;
  const char* reason = msg.get_stale_reason(&rsz);
  // The stale reason is read whatever the state, but only a stale message marks the record stale.
  if (msg.is_stale()) rec.set_stale(true, reason, rsz);
}

// Merges every field of src into dst, src's values winning, in messages of
// at most MAX_FIDS_PER_MSG fields named by key (an empty dst becomes a
// record of that key). Permissions of src go along; the stale state is left
// to the message applied next.
void merge_record(RT_Record& dst, const RT_Record& src, const char* key, int ksz) {
  // The fields go into the record through messages because apply is what takes them in. For a
  // limit of N fields, a src of 2N+1 fields reaches dst as three applies of N, N and 1 fields.
  RT_Message chunk;
  chunk.set_key(key, ksz);
  int psz = 0;
  const char* perms = src.get_permissions(&psz);
  // The permissions are set on the first chunk only. Each later chunk is rebuilt after clear with
  // just the key.
  if (src.is_permissioned()) chunk.set_permissions(perms, psz);
  for (RT_Record::const_iterator it = src.begin(); it != src.end(); ++it) {
    // A full chunk is applied before the next field is appended, and the key is set again on the
    // emptied chunk, so no chunk ever holds more than MAX_FIDS_PER_MSG fields.
    if (chunk.count() == MAX_FIDS_PER_MSG) {
      dst.apply(chunk, true);
      chunk.clear();
      chunk.set_key(key, ksz);
    }
    chunk.append(it->fid, it->data.ptr, it->data.size);
  }
  // The last, partly filled chunk is applied here. An empty src applies nothing, so dst keeps its
  // key and fields.
  if (chunk.count() > 0) dst.apply(chunk, true);
}

}  // namespace

// ---- Subscription objects -------------------------------------------------------

void ClntRequest::assign(const RT_RequestRep& r, MesgCB cb, void* closure,
                         const ClntRequest* like) {
  // The key and tag belong to each request. Everything else lives in the shared Common block.
  m_key = r.key;
  m_tag = r.tag;
  const Common* c = like ? like->m_common.get() : nullptr;
  // When like carries an identical Common, including the callback and closure, this request points
  // at the same block. Bulk children built in a row therefore share one copy instead of holding
  // one each.
  if (c && c->type == r.type && c->symbol_type == r.symbol_type && c->service == r.service &&
      c->options == r.options && c->auth_token == r.auth_token && c->tags == r.tags &&
      c->bypass_filters == r.m_bypass_filters && c->cb == cb && c->closure == closure) {
    m_common = like->m_common;
    return;
  }
  // Any difference, or no like, gets a fresh immutable block.
  m_common =
      std::make_shared<const Common>(Common{r.type, r.symbol_type, r.service, r.options,
                                            r.auth_token, r.tags, r.m_bypass_filters, cb, closure});
}

void ClntRequest::set_callback(MesgCB cb, void* closure) {
  // The block may be shared with other requests (bulk children made with like). It is copied
  // before the change, so only this request gets the new callback and closure.
  std::shared_ptr<Common> own = std::make_shared<Common>(*m_common);
  own->cb = cb;
  own->closure = closure;
  m_common = std::move(own);
}

// A fresh rep is built on each call, so changing it never touches the subscription. Without a
// Common block only the tag and key are filled.
std::shared_ptr<RT_RequestRep> ClntRequest::make_rep() const {
  std::shared_ptr<RT_RequestRep> rep = std::make_shared<RT_RequestRep>();
  rep->tag = m_tag;
  rep->key = m_key;
  if (m_common) {
    rep->type = m_common->type;
    rep->symbol_type = m_common->symbol_type;
    rep->service = m_common->service;
    rep->options = m_common->options;
    rep->auth_token = m_common->auth_token;
    rep->tags = m_common->tags;
    rep->m_bypass_filters = m_common->bypass_filters;
  }
  return rep;
}

std::ostream& operator<<(std::ostream& os, const ClntRequest& r) {
  // The request is printed through a temporary rep, which gives it the same text as any
  // RT_RequestRep.
  return os << *r.make_rep();
}

void ClientTags::push_back(int tag) {
  // When full, the storage doubles. A list holding 4 tags at capacity 4 copies them into a new
  // array of 8 before the fifth tag is stored, and m_more takes that array after release() is
  // called on the old storage.
  if (m_size == m_cap) {
    const uint32_t cap = m_cap * 2;
    std::unique_ptr<int[]> more(new int[cap]);
    std::copy(begin(), end(), more.get());
    release();
    m_more = more.release();
    m_cap = cap;
  }
  data()[m_size++] = tag;
}

// Only the first occurrence is removed. The tags after it shift down one place to keep their
// order, and the capacity stays as it is. A missing tag returns false and changes nothing.
bool ClientTags::erase(int tag) {
  int* const first = data();
  int* const last = first + m_size;
  int* const at = std::find(first, last, tag);
  if (at == last) return false;
  std::copy(at + 1, last, at);
  --m_size;
  return true;
}

SrvSubscription::~SrvSubscription() {
  // A subscription whose callback is running must not be deleted directly: clear_server_subs and
  // invoke_cb defer that with the in_cb markers.
  assert(in_cb == 0);
  clnt_tags.clear();
}

void SrvSubscription::clear() {
  // The slot is returned to the state that new_server_subscription asserts before reusing a free
  // tag. The precondition is a subscription in use with no callback running.
  assert(!empty() && in_cb == 0);
  tag = -1;
  state = STATE_EMPTY;
  clnt_tags.clear();
  service.clear();
  key.clear();
  drop_image();
  // Gathered parts and the history flag are reset so that a later subscription that reuses this
  // tag starts without them.
  parts.reset();
  apart = false;
}

std::ostream& operator<<(std::ostream& os, const SrvSubscription& s) {
  // The state is printed as its number, and the record only when one exists, NULL otherwise.
  os << "Srv subs, tag: " << s.tag << ", state: " << static_cast<int>(s.state)
     << ", svc: " << s.service << ", key: " << s.key << ", clients #: " << s.clnt_tags.size()
     << ", rec: ";
  if (s.rec)
    os << *s.rec;
  else
    os << "NULL";
  return os;
}

void ClntSubscription::clear() {
  // Neither req nor srv_tag is reset here. new_clnt_subscription overwrites the request through
  // assign when it reuses the slot.
  assert(!empty());
  tag = -1;
  is_bulk = false;
  local_only = false;
  bulk_info.clear();
}

std::ostream& operator<<(std::ostream& os, const ClntSubscription& c) {
  return os << "Client subs, clnt/svr tags[" << c.tag << "/" << c.srv_tag << "], req: " << c.req;
}

// ---- Construction and destruction ---------------------------------------------

RT_ConsumerImpl::RT_ConsumerImpl() : StatsClient("RT_Consumer", true), Lockable(false, true) {
  // Slot 0 of each table is taken by a placeholder, so tag 0 never names a subscription. Dispatch
  // treats a message with tag 0 as a control message, and the server tag checks start at 1.
  // m_stats_ready is only set once the placeholders exist.
  add_placeholders();
  m_stats_ready = true;
}

RT_ConsumerImpl::~RT_ConsumerImpl() {
  // Statistics are switched off first so that a stats callback arriving during teardown does not
  // reach the connection.
  m_stats_ready = false;
  stats_unsubscribe();
  if (window_id) destroy_dispatch_window(window_id, notify_fd);
  window_id = nullptr;
  connection_ctrl_cb = nullptr;
  conn_ctrl_closure = nullptr;
  // The consumer owns its filters: each is stopped before it is deleted.
  for (RT_FilterBase* f : m_filters) {
    f->stop();
    delete f;
  }
  m_filters.clear();
  cb_tags.clear();
  // Server subscriptions whose callback is running are only marked for deletion here; invoke_cb
  // deletes them when the callback returns.
  clear_server_subs();
  clear_clnt_subs();
  is_connected = false;
  is_opened = false;
  num_disconnects = 0;
  notify_fd = SYS_INVALID_SOCKET;
  wake_fd = SYS_INVALID_SOCKET;
  m_produced_messages.clear();
  m_held_msgs.clear();
  // The consumer lock is held when the implementation is destroyed, and this is how the delete
  // this paths in dispatch and invoke_cb give it up.
  unlock();
}

void RT_ConsumerImpl::add_placeholders() {
  // Each placeholder stays owned by a unique_ptr until push_back has succeeded, so a throwing
  // push_back frees it instead of leaking it.
  std::unique_ptr<SrvSubscription> s(new SrvSubscription());
  std::unique_ptr<ClntSubscription> c(new ClntSubscription());
  srv_subs.push_back(s.get());
  s.release();
  clnt_subs.push_back(c.get());
  c.release();
}

void RT_ConsumerImpl::on_print_stats(std::ostream& os, sys_time_t ctime, int delta) {
  // Before construction ends and after destruction starts the flag is false, so the connection is
  // not touched.
  if (m_stats_ready) connection.on_print_stats(os, ctime, delta);
}

void RT_ConsumerImpl::on_clear_stats(sys_time_t ctime) {
  if (m_stats_ready) connection.on_clear_stats(ctime);
}

rt_errno RT_ConsumerImpl::create_dispatch_window() {
  // These builds have no dispatch window, so this always logs and returns RT_E_INVAL. The
  // destructor only calls destroy_dispatch_window when window_id is set.
  TAVO_ERROR_REPEATED("no_window",
                      "create_dispatch_window() called in a non-windows environment\n");
  return RT_E_INVAL;
}

rt_errno RT_ConsumerImpl::destroy_dispatch_window(void*, sys_socket_t) {
  TAVO_ERROR_REPEATED("no_window",
                      "destroy_dispatch_window() called in a non-windows environment\n");
  return RT_E_INVAL;
}

// ---- Tag tables ------------------------------------------------------------------

SrvSubscription* RT_ConsumerImpl::new_server_subscription() {
  SrvSubscription* s = nullptr;
  // The most recently freed tag is reused first (last in, first out). Otherwise a new slot is
  // appended, so a subscription's tag always equals its index in srv_subs.
  if (!free_srv_tags.empty()) {
    const int tag = free_srv_tags.back();
    free_srv_tags.pop_back();
    s = srv_subs[tag];
    assert(s->empty() && s->in_cb == 0 && s->clnt_tags.empty() && s->service.empty() &&
           s->key.empty() && !s->has_image());
    s->tag = tag;
  } else {
    // The new slot stays owned by the unique_ptr until push_back has succeeded, so a throwing
    // push_back does not leak it.
    std::unique_ptr<SrvSubscription> fresh(new SrvSubscription());
    fresh->tag = static_cast<int>(srv_subs.size());
    srv_subs.push_back(fresh.get());
    s = fresh.release();
  }
  return s;
}

ClntSubscription* RT_ConsumerImpl::new_clnt_subscription(const RT_Request& req,
                                                         const std::string& service,
                                                         SrvSubscription::State srv_state,
                                                         MesgCB cb, void* closure, bool local_only,
                                                         const ClntRequest* like) {
  ClntSubscription* c = nullptr;
  // Client tags are handed out like server tags: the last freed tag first, otherwise a new slot at
  // the end of clnt_subs.
  if (!free_clnt_tags.empty()) {
    const int tag = free_clnt_tags.back();
    free_clnt_tags.pop_back();
    c = clnt_subs[tag];
    assert(c->empty());
    c->tag = tag;
  } else {
    std::unique_ptr<ClntSubscription> fresh(new ClntSubscription());
    fresh->tag = static_cast<int>(clnt_subs.size());
    clnt_subs.push_back(fresh.get());
    c = fresh.release();
  }
  // Expanding UNCHANGED_FIELDS needs the image.
  if (is_send_unchanged_fields) enable_caching(true);
  // like lets a run of bulk children share one Common block when their requests match.
  c->req.assign(*req.rep, cb, closure, like);
  c->local_only = local_only;
  c->is_bulk = false;
  c->bulk_info = BulkSubInfo(false);
  // A local-only client (a bulk master) gets no server subscription, and its srv_tag is not set
  // here. Every other client gets its own new server subscription; two clients come to share one
  // only when route_first_response finds the record in srv_sub_map.
  if (!local_only) {
    SrvSubscription* s = new_server_subscription();
    s->state = srv_state;
    s->clnt_tags.push_back(c->tag);
    c->srv_tag = s->tag;
    // The request carries the server tag, which goes on the wire. The client tag is the one the
    // application sees.
    c->req.set_tag(s->tag);
    s->service = service;
  }
  return c;
}

void RT_ConsumerImpl::clear_server_subs() {
  for (SrvSubscription* s : srv_subs) {
    // Filters are told about every subscription that carries a positive tag, so that nothing they
    // keep outlives the tables.
    if (s->tag > 0)
      for (RT_FilterBase* f : m_filters) f->on_cancel(s->tag);
    // A subscription whose callback runs (also one whose cancel waits for
    // that callback) is deleted when the callback returns.
    if (s->in_cb != 0)
      s->in_cb = 2;
    else
      delete s;
  }
  // All tags become invalid here. Queued replays name client tags that no longer exist, and the
  // generation bump makes dispatch drop the rest of its current batch.
  srv_subs.clear();
  free_srv_tags.clear();
  srv_sub_map.clear();
  m_replays.clear();
  ++m_table_generation;
}

void RT_ConsumerImpl::clear_clnt_subs() {
  // Client subscriptions are deleted outright: no callback marker refers to them.
  for (ClntSubscription* c : clnt_subs) delete c;
  clnt_subs.clear();
  free_clnt_tags.clear();
}

void RT_ConsumerImpl::send_request(const std::shared_ptr<RT_RequestRep>& req) {
  // While the consumer is closed nothing is queued to the connection; the subscription still stays
  // in the tables.
  if (is_opened) connection.add_request(req);
}

void RT_ConsumerImpl::send_cancel(int srv_tag) {
  if (is_opened) connection.add_cancel(srv_tag);
}

void RT_ConsumerImpl::call_filters_on_request(int srv_tag, const RT_RequestRep& req) {
  // Filters that are switched off still see requests when they follow while off, so they know the
  // stream when they are switched on.
  for (RT_FilterBase* f : m_filters)
    if (f->is_active() || f->follows_while_off()) f->on_request(srv_tag, req);
}

// ---- Requests --------------------------------------------------------------------

namespace {

bool subscribable(RT_Request::ReqType t) {
  // Only these two types create subscriptions; every other type is refused before any tag is
  // taken.
  return t == RT_Request::REQUEST_TYPE_WATCH || t == RT_Request::REQUEST_TYPE_SNAP;
}

}  // namespace

rt_errno RT_ConsumerImpl::request(const RT_Request& req, MesgCB cb, void* closure, int* tag) {
  // Everything runs under the consumer lock, so the tag tables and the connection queue change
  // together.
  ScopedLock<RT_ConsumerImpl> guard(*this);
  std::shared_ptr<RT_RequestRep> tagged_req;
  const rt_errno rc = request_internal(req, cb, closure, tag, tagged_req);
  // tagged_req is set only when the service is available, so a request held for its service is not
  // sent. The filters see the request after it is queued, under its server tag.
  if (rc == RT_NO_ERROR && tagged_req) {
    send_request(tagged_req);
    if (!req.rep->bypass_filters()) call_filters_on_request(tagged_req->tag, *tagged_req);
  }
  return rc;
}

rt_errno RT_ConsumerImpl::request_internal(const RT_Request& req, MesgCB cb, void* closure,
                                           int* tag, std::shared_ptr<RT_RequestRep>& tagged_req) {
  // The checks come before any tag is taken, so a refused request leaves the tables unchanged.
  tagged_req.reset();
  if (!tag) {
    TAVO_ERROR_REPEATED(
        "refused",
        "request: no place for the tag (null tag pointer), request refused: " << req << "\n");
    return RT_E_INVAL;
  }
  if (!subscribable(req.get_type())) {
    TAVO_ERROR_REPEATED(
        "refused",
        "request: only watch and snapshot requests subscribe, request refused: " << req << "\n");
    return RT_E_INVAL;
  }
  const std::string& key = req.rep->key;
  if (key.empty()) {
    TAVO_ERROR_REPEATED("refused", "request: empty key, request refused: " << req << "\n");
    return RT_E_INVAL;
  }
  // A key with a comma would go out in the extended encoding without the
  // per-key tags it needs, a frame no server can decode.
  if (key.find(',') != std::string::npos) {
    TAVO_ERROR_REPEATED("refused", "request: the key '"
                                       << clipped(key)
                                       << "' names several symbols; a bulk request must use the "
                                          "bulk request interface. Request refused.\n");
    return RT_E_INVAL;
  }
  const rt_errno encodable = refuse_unencodable(*req.rep);
  if (encodable != RT_NO_ERROR) return encodable;
  bool history = false;
  const rt_errno servable = refuse_bad_history(*req.rep, connection, &history);
  if (servable != RT_NO_ERROR) return servable;
  // A request without a service goes to default_service. The service name is stored even when the
  // service is not yet announced.
  const std::string service = req.rep->service.empty() ? default_service : req.rep->service;
  const bool available = available_services.count(service) != 0;
  // The starting state records whether the request can be sent now or must wait for its service to
  // be announced.
  ClntSubscription* c =
      new_clnt_subscription(req, service,
                            available ? SrvSubscription::STATE_PENDING_CONNECT
                                      : SrvSubscription::STATE_PENDING_SERVICE_ATTACH,
                            cb, closure, false);
  // A history replay is kept apart: route_first_response does not enter it in srv_sub_map, so no
  // other request joins that stream.
  srv_subs[c->srv_tag]->apart = history;
  *tag = c->tag;
  if (!available) {
    if (is_connected) TAVO_WARN_REPEATED("held", "RT: No service, queuing req:" << c->req << "\n");
    return is_connected ? RT_E_NO_SERV : RT_E_NO_CONN;
  }
  // The rep is built only after assign and set_tag, so it carries the server tag.
  tagged_req = c->req.make_rep();
  return RT_NO_ERROR;
}

rt_errno RT_ConsumerImpl::request(const RT_Request& req, MesgCB cb, void* closure,
                                  std::vector<int>& tags) {
  ScopedLock<RT_ConsumerImpl> guard(*this);
  std::list<std::shared_ptr<RT_RequestRep>> tagged_reqs;
  const rt_errno rc = request_internal(req, cb, closure, tags, tagged_reqs);
  // The batches were already queued to the connection inside request_internal; only the filters
  // are told here.
  if (rc == RT_NO_ERROR && !req.rep->bypass_filters()) {
    // Each child is shown with the batch that carries it: a batch says
    // nothing about the children of the other batches, and pairing every
    // child with every batch made a large request cost the square of its size.
    for (const std::shared_ptr<RT_RequestRep>& batch : tagged_reqs)
      for (const int srv_tag : batch->tags) call_filters_on_request(srv_tag, *batch);
  }
  return rc;
}

rt_errno RT_ConsumerImpl::request_internal(const RT_Request& req, MesgCB cb, void* closure,
                                           std::vector<int>& tags,
                                           std::list<std::shared_ptr<RT_RequestRep>>& tagged_reqs) {
  // A bulk request gets the same type check as a single request.
  if (!subscribable(req.get_type())) {
    TAVO_ERROR_REPEATED(
        "refused",
        "request: only watch and snapshot requests subscribe, request refused: " << req << "\n");
    return RT_E_INVAL;
  }
  // The key list is cut into requests that fit; the texts every one of
  // them carries must fit on their own.
  RT_RequestRep common;
  // Only the texts shared by every batch are checked here. The per-batch key size is bounded by
  // the batching loop below.
  common.service = req.rep->service;
  common.options = req.rep->options;
  common.auth_token = req.rep->auth_token;
  const rt_errno encodable = refuse_unencodable(common);
  if (encodable != RT_NO_ERROR) return encodable;
  natsbus::HistoryOptions history;
  std::string why;
  // Any history option, well formed or not, refuses a bulk request.
  if (natsbus::parse_history_options(common.options, &history, &why) !=
      natsbus::HistoryParse::NONE) {
    TAVO_ERROR_REPEATED("history",
                        "request: a history request names one record; bulk request "
                        "refused\n");
    return RT_E_INVAL;
  }
  std::vector<std::string> symbols;
  if (req.decode_key(symbols) != 0) {
    TAVO_ERROR_REPEATED("refused", "Failed to decode the requested key.\n");
    return RT_E_PROTOCOL;
  }
  // Only a list of two or more symbols is filtered: a single option or Level II symbol passes. For
  // example, {"AAA", "BBB#1", "CCC:L2"} becomes {"AAA"} with a warning.
  if (symbols.size() >= 2) {
    std::vector<std::string> kept;
    for (const std::string& s : symbols)
      if (s.find('#') == std::string::npos && s.find(":l2") == std::string::npos &&
          s.find(":L2") == std::string::npos)
        kept.push_back(s);
    if (kept.empty()) {
      TAVO_ERROR_REPEATED("refused",
                          "All requested symbols are option symbols "
                          "or Level II (total view) symbols. These "
                          "symbols are currently not supported in "
                          "bulk subscription request.\n");
      return RT_E_INVAL;
    }
    if (kept.size() != symbols.size())
      TAVO_WARN_REPEATED("bulk_dropped",
                         "Option symbols or Level II (total view) symbols are "
                         "found and removed from the "
                         "request. Option symbols and Level II (total view) "
                         "symbols are currently not supported "
                         "in bulk subscription request.\n");
    symbols.swap(kept);
  }
  // A symbol over MAX_SYMBOL_SIZE_PER_REQ bytes cannot fit in any batch, so it is skipped with a
  // warning.
  auto oversized = [](const std::string& s) { return s.size() > MAX_SYMBOL_SIZE_PER_REQ; };
  auto warn_oversized = [](const std::string& s) {
    TAVO_WARN_REPEATED("bulk_oversized", "The size of the symbol '"
                                             << clipped(s) << "' exceeds the limit. The limit is"
                                             << MAX_SYMBOL_SIZE_PER_REQ
                                             << " bytes. The symbol will be ignored.\n");
  };
  // A master without a single child could never be served.
  if (std::all_of(symbols.begin(), symbols.end(), oversized)) {
    for (const std::string& s : symbols) warn_oversized(s);
    TAVO_ERROR_REPEATED("refused", "No symbol of the bulk request fits the limit of "
                                       << MAX_SYMBOL_SIZE_PER_REQ << " bytes.\n");
    return RT_E_INVAL;
  }

  // The service and starting state are chosen once, and every child gets the same state.
  const std::string service = req.rep->service.empty() ? default_service : req.rep->service;
  const bool available = available_services.count(service) != 0;
  const SrvSubscription::State state = available ? SrvSubscription::STATE_PENDING_CONNECT
                                                 : SrvSubscription::STATE_PENDING_SERVICE_ATTACH;
  tags.clear();
  // The master is a local-only client with an empty key. It has no server subscription or record
  // and only groups the children; its tag is always tags[0].
  ClntSubscription* master =
      new_clnt_subscription(RT_Request(req.get_type(), req.rep->service.c_str(), "",
                                       req.rep->options.c_str(), req.rep->auth_token.c_str()),
                            service, state, cb, closure, true);
  master->is_bulk = true;
  master->bulk_info = BulkSubInfo(true);
  const int master_tag = master->tag;
  tags.push_back(master_tag);

  // len_sum counts each symbol's bytes plus one separator byte.
  std::vector<std::string> batch;
  size_t len_sum = 0;
  // The children share the parts of their requests that are the same.
  const ClntRequest* like = nullptr;
  // Each batch becomes one wire request. encode_key joins the batch, and split makes one single
  // request per symbol. Each single gets its own client and server subscription, rep->tags lists
  // the children's server tags, and rep->tag ends as the last child's server tag.
  auto close_batch = [&]() -> rt_errno {
    if (batch.empty()) return RT_NO_ERROR;
    std::shared_ptr<RT_RequestRep> rep = std::make_shared<RT_RequestRep>();
    rep->type = req.rep->type;
    rep->symbol_type = req.rep->symbol_type;
    rep->options = req.rep->options;
    rep->auth_token = req.rep->auth_token;
    rep->m_bypass_filters = req.rep->m_bypass_filters;
    rep->encode_key(batch);
    rep->service = service;
    RT_Request whole;
    *whole.rep = *rep;
    std::vector<RT_Request> singles;
    if (whole.split(batch, singles) != 0) {
      TAVO_ERROR_REPEATED("refused", "Failed to split the request.\n");
      return RT_E_PROTOCOL;
    }
    rep->tags.clear();
    for (const RT_Request& r : singles) {
      ClntSubscription* c = new_clnt_subscription(r, service, state, cb, closure, false, like);
      // Each child is compared with the one before it, so a run of identical children shares one
      // Common block.
      like = &c->req;
      c->is_bulk = true;
      c->bulk_info.master_tag = master_tag;
      // The child's index in the master's list is kept so that cancel_client can hand it to
      // remove.
      c->bulk_info.index = clnt_subs[master_tag]->bulk_info.children->add(c->tag);
      tags.push_back(c->tag);
      rep->tags.push_back(c->srv_tag);
      rep->tag = c->srv_tag;
    }
    tagged_reqs.push_back(rep);
    // The batch is queued as soon as it is built; request() tells the filters afterwards.
    send_request(rep);
    batch.clear();
    len_sum = 0;
    return RT_NO_ERROR;
  };
  // The loop runs one step past the end so that the last batch is closed. With a limit of 10 and
  // symbols "ABCD", "EFGH" and "IJ", len_sum reaches 5, then 10, then 10+2 exceeds the limit:
  // {ABCD, EFGH} goes out, IJ starts a new batch, and that batch closes at the final step.
  for (size_t i = 0; i <= symbols.size(); ++i) {
    if (i == symbols.size() || len_sum + symbols[i].size() > MAX_SYMBOL_SIZE_PER_REQ) {
      const rt_errno rc = close_batch();
      if (rc != RT_NO_ERROR) return rc;
    }
    if (i == symbols.size()) break;
    // An oversized symbol can still close the current batch in the check above before it is
    // skipped here.
    if (!oversized(symbols[i])) {
      batch.push_back(symbols[i]);
      len_sum += symbols[i].size() + 1;
    } else {
      warn_oversized(symbols[i]);
    }
  }
  // The children are tagged and queued even without the service; the return codes match the single
  // request's codes.
  if (!available) {
    if (is_connected) TAVO_WARN_REPEATED("held", "RT: No service, queuing req:" << req << "\n");
    return is_connected ? RT_E_NO_SERV : RT_E_NO_CONN;
  }
  return RT_NO_ERROR;
}

// ---- Cancels ---------------------------------------------------------------------

rt_errno RT_ConsumerImpl::cancel(int tag, void** closure) {
  // The cancel runs under the lock, like requests do.
  ScopedLock<RT_ConsumerImpl> guard(*this);
  return cancel_internal(tag, closure);
}

rt_errno RT_ConsumerImpl::cancel_internal(int tag, void** closure) {
  // On a bad tag the closure is reported as null, so the caller never reads a stale closure.
  if (!valid_clnt_tag(tag)) {
    TAVO_ERROR_REPEATED("bad_tag", "Invalid client tag: " << tag << "\n");
    if (closure) *closure = nullptr;
    return RT_E_INVAL;
  }
  return cancel_client(*clnt_subs[tag], closure);
}

rt_errno RT_ConsumerImpl::cancel_client(ClntSubscription& clnt_s, void** closure) {
  // Cancelling a master cancels the whole bulk subscription.
  if (clnt_s.is_bulk && clnt_s.bulk_info.is_master()) return cancel_bulk_client(clnt_s, closure);
  const int tag = clnt_s.tag;
  ClntSubscription* master = nullptr;
  // A child is taken off its master's list first. If the master is gone or already cancelled, the
  // child is left in place and RT_E_NOT_FOUND is returned.
  if (clnt_s.is_bulk) {
    const int mt = clnt_s.bulk_info.master_tag;
    bool found = false;
    if (mt >= 1 && static_cast<size_t>(mt) < clnt_subs.size()) {
      master = clnt_subs[mt];
      if (master->is_live_master()) {
        master->bulk_info.children->remove(tag, clnt_s.bulk_info.index);
        found = true;
      }
    }
    if (!found) {
      TAVO_ERROR_REPEATED(
          "refused",
          "Invalid master bulk subscription or the master bulk subscription has been cancelled "
          "while cancelling this non-master bulk subscription.\n");
      return RT_E_NOT_FOUND;
    }
  }
  SrvSubscription* s = srv_subs[clnt_s.srv_tag];
  s->clnt_tags.erase(tag);
  // The tag also leaves cb_tags, so a fan_out in progress in this dispatch does not call a client
  // that was just cancelled.
  remove_all(cb_tags, tag);
  // The stream is cancelled only when its last client leaves; other clients that joined it keep
  // it.
  if (s->clnt_tags.empty()) cancel_server(s->tag);
  // The closure is read before clear.
  if (closure) *closure = clnt_s.req.closure();
  // When the last child goes, the master is cancelled too, and *closure then receives the master's
  // closure in place of the child's.
  if (master && master->bulk_info.children->empty()) {
    TAVO_DEBUG(DEB_APP, "Cancelling empty master bulk subscription.\n");
    cancel_bulk_client(*master, closure);
  }
  clnt_s.clear();
  free_clnt_tags.push_back(tag);
  return RT_NO_ERROR;
}

rt_errno RT_ConsumerImpl::cancel_bulk_client(ClntSubscription& master, void** closure) {
  // A master already cancelled, or a client that is not a master, is a no-op returning success.
  if (!master.is_live_master()) {
    TAVO_DEBUG(DEB_APP, "Invalid function call or subscription has already been cancelled.\n");
    return RT_NO_ERROR;
  }
  TAVO_DEBUG(DEB_APP, "Cancelling master bulk subscription.\n");
  // A negative entry in the children list is a child already removed.
  const std::vector<int>& children = master.bulk_info.children->tags;
  std::vector<int> live;
  live.reserve(master.bulk_info.children->live);
  for (int t : children)
    if (t >= 0) live.push_back(t);
  // The live tags are sorted so that pruning cb_tags costs n log n binary searches instead of
  // comparing every queued tag with every child.
  std::sort(live.begin(), live.end());
  cb_tags.erase(
      std::remove_if(cb_tags.begin(), cb_tags.end(),
                     [&](int t) { return std::binary_search(live.begin(), live.end(), t); }),
      cb_tags.end());
  TAVO_DEBUG(DEB_APP, "Cancelling all underlying tags.\n");
  // Last made first: the first child's tag is the first one reused.
  for (auto it = children.rbegin(); it != children.rend(); ++it) {
    const int t = *it;
    if (t < 0) continue;
    ClntSubscription* c = clnt_subs[t];
    SrvSubscription* s = srv_subs[c->srv_tag];
    s->clnt_tags.erase(t);
    if (s->clnt_tags.empty()) cancel_server(s->tag);
    c->clear();
    free_clnt_tags.push_back(t);
  }
  if (closure) *closure = master.req.closure();
  // The master's tag goes on the free list last, so it is the next tag reused.
  free_clnt_tags.push_back(master.tag);
  master.clear();
  return RT_NO_ERROR;
}

rt_errno RT_ConsumerImpl::cancel_server(int srv_tag) {
  // Tag 0 (the placeholder) and empty slots are refused, so a second cancel of a freed stream only
  // logs.
  if (srv_tag < 1 || static_cast<size_t>(srv_tag) >= srv_subs.size() ||
      srv_subs[srv_tag]->empty()) {
    TAVO_ERROR_REPEATED("bad_tag",
                        "cancel_server on empty, or cancelled already tag:" << srv_tag << "\n");
    return RT_E_INVAL;
  }
  SrvSubscription* s = srv_subs[srv_tag];
  // Every filter, switched on or not, drops what it keeps for the tag: a
  // later subscription that reuses the tag must not inherit it.
  for (RT_FilterBase* f : m_filters) f->on_cancel(srv_tag);
  switch (s->state) {
    // A request never sent needs no cancel on the wire: the slot is freed at once.
    case SrvSubscription::STATE_PENDING_SERVICE_ATTACH:
      s->clear();
      free_srv_tags.push_back(srv_tag);
      break;
    // The server already closed this stream, so only the slot is freed. in_cb 3 makes invoke_cb
    // free it after the callback.
    case SrvSubscription::STATE_STALE_DISCONNECTED:
    case SrvSubscription::STATE_DISCONNECTED:
      // The callback running for it (a stale notice or a close) still reads
      // the record: the cancel is finished when it returns.
      if (s->in_cb != 0) {
        s->in_cb = 3;
        break;
      }
      s->clear();
      free_srv_tags.push_back(srv_tag);
      break;
    // The request is out but unanswered. A cancel is sent, and route frees the slot when the
    // closing message arrives in PENDING_DISCONNECT.
    case SrvSubscription::STATE_PENDING_CONNECT:
      s->state = SrvSubscription::STATE_PENDING_DISCONNECT;
      send_cancel(srv_tag);
      break;
    case SrvSubscription::STATE_CONNECTED:
    case SrvSubscription::STATE_STALE_CONNECTED: {
      // The stream leaves srv_sub_map first, so a new request for the same record does not join a
      // stream that is closing. A stream kept apart was never entered.
      const bool entered = srv_sub_map.erase(srv_tag) || s->apart;
      assert(entered);
      (void)entered;
      s->state = SrvSubscription::STATE_PENDING_DISCONNECT;
      send_cancel(srv_tag);
      break;
    }
    // A stream already being cancelled, or an empty slot, needs nothing more.
    default:
      break;
  }
  return RT_NO_ERROR;
}

// ---- Records and accessors ---------------------------------------------------------

rt_errno RT_ConsumerImpl::get_record(int clnt_tag, RT_Record** r, void** closure) const {
  if (!valid_clnt_tag(clnt_tag)) {
    TAVO_ERROR_REPEATED("bad_tag", "Invalid client tag: " << clnt_tag << "\n");
    if (closure) *closure = nullptr;
    return RT_E_INVAL;
  }
  const ClntSubscription* c = clnt_subs[clnt_tag];
  if (closure) *closure = c->req.closure();
  // A local-only client (a bulk master) has no server subscription and so no record.
  if (c->local_only) {
    TAVO_WARN_REPEATED(
        "no_record",
        "Record for tag: " << clnt_tag
                           << " does not exist as the clnt sub is local-only subscription, "
                              "clnt sub: "
                           << *c << "\n");
    *r = nullptr;
    return RT_E_NOT_FOUND;
  }
  // The client's record is its server subscription's image; that image is shared with every client
  // that joined the stream.
  if (get_record(c->srv_tag, r) != RT_NO_ERROR) {
    TAVO_WARN_REPEATED(
        "no_record", "Record for tag: " << clnt_tag << " has not arrived, return NULL, clnt sub: "
                                        << *c << ", svr sub: "
                                        << static_cast<const void*>(srv_subs[c->srv_tag]) << "\n");
    *r = nullptr;
    return RT_E_NOT_FOUND;
  }
  return RT_NO_ERROR;
}

rt_errno RT_ConsumerImpl::get_record(int srv_tag, RT_Record** r) const {
  if (srv_tag >= 1 && static_cast<size_t>(srv_tag) < srv_subs.size()) {
    const SrvSubscription* s = srv_subs[srv_tag];
    // A record is returned only with caching on and an image present, which is either an applied
    // record or a held closing message.
    if (caching_enabled && s->has_image()) {
      *r = s->rec.get();
      return RT_NO_ERROR;
    }
  }
  *r = nullptr;
  return RT_E_INVAL;
}

rt_errno RT_ConsumerImpl::update_cb(int clnt_tag, MesgCB cb, void* closure, void** old_closure) {
  if (!valid_clnt_tag(clnt_tag)) {
    TAVO_ERROR_REPEATED("bad_tag", "Invalid client tag: " << clnt_tag << "\n");
    if (old_closure) *old_closure = nullptr;
    return RT_E_INVAL;
  }
  ClntSubscription* c = clnt_subs[clnt_tag];
  // The old closure is reported before set_callback copies the shared block and replaces it.
  if (old_closure) *old_closure = c->req.closure();
  c->req.set_callback(cb, closure);
  return RT_NO_ERROR;
}

unsigned int RT_ConsumerImpl::num_tags(unsigned int* num_srv_subs) const {
  if (num_srv_subs)
    *num_srv_subs = static_cast<unsigned int>(srv_subs.size() - free_srv_tags.size() - 1);
  return static_cast<unsigned int>(clnt_subs.size() - free_clnt_tags.size() - 1);
}

int RT_ConsumerImpl::get_next_tag(int tag_after, unsigned int* srv_tag) const {
  // The search starts after tag_after and never below 1, skipping the placeholder. Free and
  // local-only clients are skipped, so a bulk master is never returned. 0 means no more tags,
  // since 0 never names a client.
  for (size_t t = static_cast<size_t>(std::max(tag_after + 1, 1)); t < clnt_subs.size(); ++t) {
    const ClntSubscription* c = clnt_subs[t];
    if (c->empty() || c->local_only) continue;
    if (srv_tag) *srv_tag = static_cast<unsigned int>(c->srv_tag);
    return static_cast<int>(t);
  }
  return 0;
}

// ---- Dispatch --------------------------------------------------------------------

namespace {

// Polls fd for reading without blocking until it is readable or spin_us
// microseconds have passed; *ready holds the last poll's events. Keeps the
// dispatching processor awake for an update that arrives soon, at the cost of
// that processor's time. Dispatching thread, consumer lock released.
void spin_on_notify(sys_socket_t fd, unsigned int spin_us, int* ready) {
  // Each poll has a timeout of 0. A failed poll counts as not ready, so the spin just goes on
  // until it times out.
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(spin_us);
  do {
    if (sys_poll1(fd, SYS_POLL_READ, ready, 0) != 0) *ready = 0;
  } while (!*ready && std::chrono::steady_clock::now() < until);
}

}  // namespace

rt_errno RT_ConsumerImpl::dispatch(int max_wait_time_in_ms) {
  // The consumer lock is taken here and released on every way out, either directly or by the
  // destructor.
  lock();
  if (!is_opened) {
    unlock();
    // A closed consumer sleeps 10 ms before returning, so a caller looping on dispatch does not
    // spin at full speed.
    sys_thread_sleep(10);
    return RT_E_SHUTDOWN;
  }
  if (in_dispatch) {
    TAVO_ERROR_REPEATED("dispatch_refused",
                        "Only a single thread is allowed to call dispatch()"
                            << " at a time, Recursive calls to dispatch from a callback is"
                            << " also not allowed\n");
    unlock();
    return RT_E_INVAL;
  }
  // in_dispatch marks the dispatching thread; the destructor clears it, which is how the later
  // checks detect a consumer destroyed meanwhile.
  in_dispatch = true;
  if (max_wait_time_in_ms != 0) {
    // The descriptor is copied before unlocking, and the wait runs without the lock, so other
    // threads can request and cancel meanwhile.
    const sys_socket_t fd = notify_fd;
    m_waiting = true;
    unlock();
    int ready = 0;
    // The spin never outlasts the wait asked for; with the sleep after it,
    // dispatch returns at most one millisecond past that wait.
    if (m_dispatch_spin_us)
      spin_on_notify(fd,
                     max_wait_time_in_ms > 0
                         ? std::min<unsigned int>(m_dispatch_spin_us, max_wait_time_in_ms * 1000u)
                         : m_dispatch_spin_us,
                     &ready);
    // The poll waits only when the spin found nothing.
    if (!ready) sys_poll1(fd, SYS_POLL_READ, &ready, max_wait_time_in_ms);
    lock();
    m_waiting = false;
    if (!in_dispatch) {
      delete this;  // destroyed meanwhile; the destructor releases the lock
      return RT_E_SHUTDOWN;
    }
    // A close during the wait ends this dispatch with RT_E_NO_CONN after the notifications are
    // drained.
    if (!is_opened) {
      connection.drain_notify();
      in_dispatch = false;
      unlock();
      return RT_E_NO_CONN;
    }
  }
  // The wake socket is drained so that a wake-up already seen does not end the next wait at once.
  if (wake_fd != SYS_INVALID_SOCKET) drain_notify_sock(wake_fd);

  QueuedMsgs_t messages;
  QueuedMsgs_t delivered;  // handed back to the connection to decode into again
  // The generation taken with a batch lets the loop notice a callback that emptied the tables.
  unsigned int generation = m_table_generation;
  // Each pass handles either the queued filter replays or one message, then checks for
  // destruction, an error and a change of tables.
  for (;;) {
    if (messages.empty()) {
      // The batch delivered goes back before the next is taken: a dispatch
      // that keeps finding messages holds one batch at a time, not all it
      // has delivered.
      connection.recycle_messages(delivered);
      delivered.clear();
      connection.take_messages(messages);
      generation = m_table_generation;
      // Dispatch returns once the connection, the produced messages and the replays are all empty:
      // RT_NO_ERROR when connected, RT_E_NO_CONN otherwise.
      if (messages.empty() && m_produced_messages.empty() && m_replays.empty()) {
        in_dispatch = false;
        const rt_errno rc = is_connected ? RT_NO_ERROR : RT_E_NO_CONN;
        unlock();
        return rc;
      }
    }
    rt_errno rc = RT_NO_ERROR;
    // Replays go before the next message, so a client that joined a stream sees the filters' state
    // before any later update.
    if (!m_replays.empty()) {
      rc = deliver_replays();
    } else {
      // Produced messages go in front. The connection's batch is spliced behind them, and the swap
      // leaves m_produced_messages empty with messages holding both.
      if (!m_produced_messages.empty()) {
        m_produced_messages.splice(m_produced_messages.end(), messages);
        messages.swap(m_produced_messages);
      }
      // The message is moved to delivered rather than released, so its buffer lives through the
      // callbacks and is recycled with the batch.
      delivered.splice(delivered.end(), messages, messages.begin());
      RT_Message* const msg = delivered.back().get();
      if (!msg) continue;
      const int tag = msg->get_tag();
      if (tag < 0) {
        TAVO_ERROR_WINDOWED("bad_msg", "Assertion Failed: "
                                           << "srv_tag >= 0 && \"Negative srv_tag\"\n");
      } else if (tag == 0) {
        rc = handle_control(msg);
      } else if (static_cast<size_t>(tag) >= srv_subs.size()) {
        TAVO_ERROR_WINDOWED("bad_msg",
                            "NOT_POSSIBLE, investigate bad tag ASAP M:" << log_form(*msg) << "\n");
        if (!msg->is_closed()) {
          TAVO_WARN_WINDOWED("bad_msg_cancel", "Sending a cancel for invalid tag: " << tag << "\n");
          send_cancel(tag);
        }
      } else {
        rc = route(srv_subs[tag], msg);
      }
      // An oversized message is not kept for reuse: clearing its entry frees the buffer instead of
      // handing it back.
      if (msg->size() > MessageQueue::MAX_SPARE_MSG_SIZE) delivered.back().clear();
    }
    if (!in_dispatch) {
      delete this;  // destroyed by a callback; the destructor releases the lock
      return RT_E_SHUTDOWN;
    }
    // A callback's error, or the end of the tables, stops this dispatch with that code.
    if (rc != RT_NO_ERROR) {
      in_dispatch = false;
      unlock();
      return rc;
    }
    // A callback emptied the tables (disconnect or connect): what is left of
    // the batch came from the closed connection and names tags now reused.
    if (generation != m_table_generation) {
      messages.clear();
      generation = m_table_generation;
    }
  }
}

// route drives the server subscription's state machine: the first response, the updates of an open
// stream, and the close of a stream being cancelled.
rt_errno RT_ConsumerImpl::route(SrvSubscription* srv_s, RT_Message* msg) {
  const int tag = msg->get_tag();
  switch (srv_s->state) {
    case SrvSubscription::STATE_PENDING_CONNECT:
      return route_first_response(srv_s, msg);
    case SrvSubscription::STATE_CONNECTED:
    case SrvSubscription::STATE_STALE_CONNECTED: {
      int ksz = 0;
      msg->get_key(&ksz);
      // An update without a key gets the stream's key, so the record and the callbacks see it.
      if (ksz == 0) msg->set_key(srv_s->key.data(), static_cast<int>(srv_s->key.size()));
      if (caching_enabled) {
        srv_s->rec->apply(*msg, true);
        srv_s->image = SrvSubscription::IMAGE_RECORD;
      }
      // A closed stream leaves srv_sub_map, so a later request for the record opens a new stream.
      // The slot stays until its clients cancel, which goes through cancel_server's DISCONNECTED
      // case.
      if (msg->is_closed()) {
        srv_s->state = SrvSubscription::STATE_DISCONNECTED;
        srv_sub_map.erase(tag);
      } else {
        srv_s->state = msg->is_stale() ? SrvSubscription::STATE_STALE_CONNECTED
                                       : SrvSubscription::STATE_CONNECTED;
      }
      // fan_out pops cb_tags from the back, so the client that joined last is called first.
      cb_tags.insert(cb_tags.end(), srv_s->clnt_tags.begin(), srv_s->clnt_tags.end());
      return fan_out(srv_s, msg);
    }
    // Updates for a stream being cancelled are dropped. Its close frees the slot through
    // cancel_server.
    case SrvSubscription::STATE_PENDING_DISCONNECT:
      if (msg->is_closed()) {
        srv_s->state = SrvSubscription::STATE_DISCONNECTED;
        cancel_server(tag);
      }
      return RT_NO_ERROR;
    default:
      TAVO_ERROR_WINDOWED("bad_msg",
                          "NOT_POSSIBLE, investigate bad state ASAP M:" << log_form(*msg) << "\n");
      TAVO_LOG_WINDOWED(TAVO_LOG_INFO, "bad_state_sub",
                        "tag={" << tag << "},in_cb={" << static_cast<int>(srv_s->in_cb)
                                << "},state={" << static_cast<int>(srv_s->state) << "},nctags={"
                                << srv_s->clnt_tags.size() << "},service={"
                                << log_escape(srv_s->service.str()) << "},key={"
                                << log_escape(srv_s->key.str()) << "}\n");
      if (caching_enabled)
        TAVO_LOG_WINDOWED(TAVO_LOG_INFO, "bad_state_rec",
                          "rec_p=" << static_cast<const void*>(srv_s->rec.get()) << "\n");
      else
        TAVO_LOG_WINDOWED(TAVO_LOG_INFO, "bad_state_rec", "rec_p=NULL\n");
      if (!msg->is_closed()) {
        TAVO_WARN_WINDOWED("bad_msg_cancel", "Sending a cancel for invalid tag: " << tag << "\n");
        send_cancel(tag);
      }
      return RT_NO_ERROR;
  }
}

rt_errno RT_ConsumerImpl::fan_out(SrvSubscription* srv_s, RT_Message* msg) {
  // With no client waiting, the filters do not run either.
  if (cb_tags.empty()) return RT_NO_ERROR;
  // The filters run once per message, not once per client.
  process_filters(*msg, *srv_s->rec);
  while (!cb_tags.empty()) {
    const int ct = cb_tags.back();
    cb_tags.pop_back();
    ClntSubscription* c = clnt_subs[ct];
    // The shared message is re-tagged for each client before its callback.
    msg->set_tag(ct);
    const rt_errno rc = invoke_cb(srv_s, c->req.cb(), ct, msg, srv_s->rec.get(), c->req.closure(),
                                  srv_s->image == SrvSubscription::IMAGE_RECORD);
    if (rc != RT_NO_ERROR) {
      // On an error the remaining clients are dropped from cb_tags, so they are not called in a
      // later pass.
      cb_tags.clear();
      return rc;
    }
  }
  return RT_NO_ERROR;
}

rt_errno RT_ConsumerImpl::route_first_response(SrvSubscription* srv_s, RT_Message* msg) {
  // Before the first response a server subscription has exactly one client, because each request
  // gets its own; joining happens only below.
  assert(srv_s->clnt_tags.size() == 1);
  if (srv_s->clnt_tags.empty()) {
    TAVO_ERROR_WINDOWED("bad_msg",
                        "NOT_POSSIBLE, first response for a subscription without client M:"
                            << log_form(*msg) << "\n");
    return RT_NO_ERROR;
  }
  // The callback and closure are read before any callback, so a later update_cb does not affect
  // this delivery.
  ClntSubscription* c = clnt_subs[srv_s->clnt_tags.front()];
  const MesgCB cb = c->req.cb();
  void* const closure = c->req.closure();
  const int ct = c->tag;

  if (!msg->is_complete() && !msg->is_closed()) {
    // A part of an image the server sends in several messages: the callback
    // sees a record of just this part. With caching on the parts also gather
    // beside the subscription's image (which may be one kept from before a
    // re-request, left alone until the complete response), so that the image
    // the complete response makes holds the fields of every part.
    if (caching_enabled) {
      if (!srv_s->parts) srv_s->parts.reset(new RT_Record());
      srv_s->parts->apply(*msg, true);
    }
    // The part is copied into a record of its own, so the callback sees only this part's fields
    // and the subscription's image stays untouched.
    const RT_Message part(*msg);
    RT_Record part_rec(part);
    process_filters(*msg, part_rec);
    msg->set_tag(ct);
    // rec_is_image is true here, so UNCHANGED_FIELDS is expanded against this part only.
    return invoke_cb(srv_s, cb, ct, msg, &part_rec, closure, true);
  }

  // The parts received before this message, taken off the subscription so
  // that every way out below leaves it without any.
  const std::unique_ptr<RT_Record> parts(std::move(srv_s->parts));

  // A first response that closes the stream is a snapshot or a refusal. The client gets it with
  // the record kept as a message image.
  if (msg->is_closed()) {
    srv_s->state = SrvSubscription::STATE_DISCONNECTED;
    // A complete closing response (a snapshot in several parts) keeps the
    // parts; a stream closed part way through keeps just its closing message.
    const RT_Record* complete_parts =
        parts && msg->is_complete() && !msg->is_error() ? parts.get() : nullptr;
    if (caching_enabled) {
      // After a re-request the old image's key wins. The message is re-keyed to it, so the held
      // record keeps the key clients already know.
      if (srv_s->image == SrvSubscription::IMAGE_RECORD) {
        const std::string rkey = srv_s->rec->get_key().to_string();
        TAVO_WARN_WINDOWED("closing_valid",
                           "Closing stream for a once valid record: " << log_escape(rkey) << "\n");
        int ksz = 0;
        const char* mkey = msg->get_key(&ksz);
        if (std::string(mkey, static_cast<size_t>(ksz)) != rkey) {
          TAVO_WARN_WINDOWED("reset_key", "reset msg key: " << log_escape(mkey) << "\n");
          msg->set_key(rkey.data(), static_cast<int>(rkey.size()));
        }
      }
      srv_s->drop_image();
      hold_message(*srv_s->rec, *msg, complete_parts);
      srv_s->image = SrvSubscription::IMAGE_MESSAGE;
    }
    process_filters(*msg, *srv_s->rec);
    msg->set_tag(ct);
    // rec_is_image is false: a closing message is not expanded.
    return invoke_cb(srv_s, cb, ct, msg, srv_s->rec.get(), closure, false);
  }

  srv_s->state =
      msg->is_stale() ? SrvSubscription::STATE_STALE_CONNECTED : SrvSubscription::STATE_CONNECTED;
  // A snapshot is expected to close on its first complete response, so an open snapshot stream is
  // only logged.
  if (c->req.is_snapshot())
    TAVO_ERROR_WINDOWED("bad_msg", "server should send a complete message and close stream\n");
  int ksz = 0;
  const char* mkey = msg->get_key(&ksz);
  const std::string key(mkey, static_cast<size_t>(ksz));
  // The key is stored for keyless updates in route and for filter replays.
  srv_s->key = key;
  if (key.empty())
    TAVO_ERROR_WINDOWED("bad_msg", "empty key in message: " << log_form(*msg) << "\n");
  // An image kept from before (a re-request) is dropped, so the new stream starts from its own
  // response and parts.
  if (caching_enabled && srv_s->has_image()) {
    if (srv_s->image == SrvSubscription::IMAGE_RECORD) {
      const std::string old_key = srv_s->rec->get_key().to_string();
      if (old_key != key)
        TAVO_WARN_WINDOWED("key_changed", "Key changed on re-request from "
                                              << log_escape(old_key) << " to " << log_escape(key)
                                              << "\n");
    }
    srv_s->drop_image();
  }
  // insert returns the tag of a subscription that already holds this record, or a negative value
  // when this one is entered. A stream kept apart skips the map and so is never joined.
  int dup_tag = srv_s->apart ? -1 : srv_sub_map.insert(srv_s->tag);
  bool joined = false;
  if (dup_tag >= 0) {
    const SrvSubscription::State dup_state = srv_subs[dup_tag]->state;
    assert(dup_state == SrvSubscription::STATE_CONNECTED ||
           dup_state == SrvSubscription::STATE_STALE_CONNECTED);
    if (dup_state != SrvSubscription::STATE_CONNECTED &&
        dup_state != SrvSubscription::STATE_STALE_CONNECTED) {
      // An entry left behind by a stream that no longer carries the record:
      // this one takes its place.
      srv_sub_map.replace(srv_s->tag);
      dup_tag = -1;
    }
  }
  if (dup_tag >= 0) {
    // The record is carried already: the client joins that subscription and
    // this stream is cancelled.
    SrvSubscription* dup_s = srv_subs[dup_tag];
    if (dup_s->state != srv_s->state)
      TAVO_WARN_WINDOWED("bad_state", "TODO: check state: new="
                                          << static_cast<int>(srv_s->state)
                                          << " old=" << static_cast<int>(dup_s->state) << "\n");
    // The client moves to the existing stream, under its tag on the wire and in the tables.
    c->srv_tag = dup_tag;
    c->req.set_tag(dup_tag);
    dup_s->clnt_tags.push_back(ct);
    srv_s->clnt_tags.clear();
    // Setting PENDING_CONNECT makes cancel_server send a cancel without touching srv_sub_map,
    // where the record belongs to dup_s. The dropped stream then waits for its close in
    // PENDING_DISCONNECT.
    srv_s->state = SrvSubscription::STATE_PENDING_CONNECT;
    cancel_server(srv_s->tag);
    srv_s = dup_s;
    msg->set_tag(dup_tag);
    joined = true;
  }
  // When joined, this response goes into the shared image, so every client of that stream sees its
  // values.
  if (caching_enabled) {
    // The earlier parts first, then this message: later values win.
    if (parts) merge_record(*srv_s->rec, *parts, key.data(), static_cast<int>(key.size()));
    srv_s->rec->apply(*msg, true);
    srv_s->image = SrvSubscription::IMAGE_RECORD;
  }
  process_filters(*msg, *srv_s->rec);
  msg->set_tag(ct);
  const rt_errno rc = invoke_cb(srv_s, cb, ct, msg, srv_s->rec.get(), closure,
                                srv_s->image == SrvSubscription::IMAGE_RECORD);
  // A client that joins a stream others hold gets, after its image, what the
  // filters keep for the stream (a Level 2 book's resting orders), before
  // any later update.
  if (rc != RT_NO_ERROR || !joined || !in_dispatch) return rc;
  return replay_filters(ct, nullptr);
}

rt_errno RT_ConsumerImpl::replay_filters(int ct, const RT_FilterBase* only) {
  // The client may have been cancelled since the replay was queued; a bad tag is skipped quietly.
  if (!valid_clnt_tag(ct)) return RT_NO_ERROR;
  ClntSubscription* const c = clnt_subs[ct];
  SrvSubscription* const s = srv_subs[c->srv_tag];
  // Only open streams are replayed; a closed or pending stream has no state to show.
  if (s->state != SrvSubscription::STATE_CONNECTED &&
      s->state != SrvSubscription::STATE_STALE_CONNECTED)
    return RT_NO_ERROR;
  std::vector<RT_Message> replay;
  for (const RT_FilterBase* f : m_filters)
    if (f->is_active() && (only == nullptr || f == only)) f->replay(s->tag, replay);
  for (RT_Message& m : replay) {
    m.set_tag(ct);
    m.set_key(s->key.data(), static_cast<int>(s->key.size()));
    // The image already holds these orders' fields: nothing is expanded
    // into the replayed messages.
    const rt_errno rc = invoke_cb(s, c->req.cb(), ct, &m, s->rec.get(), c->req.closure(), false);
    if (rc != RT_NO_ERROR) return rc;
    // Cancelled, or moved to another stream, by the callback.
    if (!valid_clnt_tag(ct) || clnt_subs[ct] != c || c->srv_tag != s->tag) break;
  }
  return RT_NO_ERROR;
}

rt_errno RT_ConsumerImpl::deliver_replays() {
  std::vector<std::pair<const RT_FilterBase*, int>> replays;
  // The queue is swapped out first, so replays queued by these callbacks wait for the next pass of
  // dispatch.
  replays.swap(m_replays);
  for (const auto& r : replays) {
    const rt_errno rc = replay_filters(r.second, r.first);
    // A callback that destroyed the consumer ends the loop; dispatch then detects this through
    // in_dispatch.
    if (rc != RT_NO_ERROR || !in_dispatch) return rc;
  }
  return RT_NO_ERROR;
}

// handle_control works in two phases. The connection state and the service list are updated before
// the connection control callback so that it sees them, and the subscriptions are acted on after
// it.
rt_errno RT_ConsumerImpl::handle_control(RT_Message* msg) {
  TAVO_LOG_WINDOWED_N(TAVO_LOG_INFO, TAVO_CTRL_WINDOW_LIMIT, "ctrl",
                      "CTRL message: " << log_form(*msg) << "\n");
  int ksz = 0;
  const char* key = msg->get_key(&ksz);
  // The message is handled even with an empty key. control_kind then matches it as DISCONNECTED.
  if (ksz <= 0) {
    TAVO_ERROR_WINDOWED("bad_ctrl", "Assertion Failed: "
                                        << "ctrl_sz > 0\n");
    TAVO_ERROR_WINDOWED("bad_ctrl",
                        "Assertion Failed: "
                            << "ctrl_type != NULL && *ctrl_type && \"Empty control type\"\n");
  }
  const CtrlKind kind = control_kind(key, ksz);
  switch (kind) {
    case CTRL_DISCONNECTED:
      is_connected = false;
      available_services.clear();
      break;
    case CTRL_CONNECTED:
      is_connected = true;
      insert_services(msg);
      break;
    case CTRL_SERVICE_ENABLE:
      insert_services(msg);
      break;
    case CTRL_SERVICE_DISCONNECT:
    case CTRL_SERVICE_DISABLE:
      remove_services(msg);
      break;
    case CTRL_TERMINATE:
      TAVO_ERROR("Received a TERMINATE message\n");
      if (msg->get_error() != RT_NO_ERROR)
        TAVO_ERROR("TERMINATE reason: " << log_escape(msg->get_error_description())
                                        << "; err: " << msg->get_error() << "\n");
      break;
    default:
      break;
  }
  // disconnect raises num_disconnects. If the control callback disconnects on TERMINATE, the count
  // differs and TERMINATE counts as handled.
  const unsigned int disconnects = num_disconnects;
  if (connection_ctrl_cb) {
    connection_ctrl_cb(is_connected, msg, conn_ctrl_closure);
    if (!in_dispatch) return RT_E_SHUTDOWN;  // destroyed in the callback
  }
  switch (kind) {
    case CTRL_DISCONNECTED:
      return handle_server_disconnect(std::string());
    case CTRL_CONNECTED:
    case CTRL_SERVICE_ENABLE:
      reconnect_services(msg);
      return RT_NO_ERROR;
    case CTRL_SERVICE_DISCONNECT:
      return disconnect_services(msg);
    case CTRL_TERMINATE:
      if (disconnects == num_disconnects) {
        TAVO_ERROR("Client didn't handle TERMINATE control message.  "
                   << "Disconnecting and returning RT_E_SHUTDOWN from "
                   << "dispatch()\n");
        // disconnect(true) keeps the registrations and queues a DISCONNECTED control message.
        disconnect(true);
        return RT_E_SHUTDOWN;
      }
      return RT_NO_ERROR;
    default:
      return RT_NO_ERROR;
  }
}

void RT_ConsumerImpl::expand_unchanged_fields(RT_Message* msg, const RT_Record* rec) {
  // The field holds decimal FIDs separated by commas. "22,25,,abc" copies fields 22 and 25 from
  // the image, skips the empty piece, and logs and skips "abc" after stoi throws. std::stoi also
  // reads "7x" as 7.
  const std::string list = msg->get(FIDS::UNCHANGED_FIELDS).to_string();
  size_t start = 0;
  while (start < list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    const std::string piece = list.substr(start, comma - start);
    start = comma + 1;
    if (piece.empty()) continue;
    try {
      const int fid = std::stoi(piece, nullptr, 10);
      // A FID outside the 16-bit range names no field: skip it like a piece
      // that does not parse.
      if (fid < 0 || fid > MAX_FID) throw std::out_of_range("FID out of range: " + piece);
      const std::string value = rec->get(fid).to_string();
      msg->set(fid, value.data(), static_cast<int>(value.size()));
    } catch (const std::exception& e) {
      TAVO_LOG_WINDOWED(
          TAVO_LOG_INFO, "unchanged_fields",
          "Exception with UNCHANGED_FIELDS manipulation :" << log_escape(e.what()) << "\n");
    }
  }
  // The list is always removed, so the callback never sees UNCHANGED_FIELDS, and a second client
  // of the same message finds nothing to expand.
  msg->erase(FIDS::UNCHANGED_FIELDS);
}

rt_errno RT_ConsumerImpl::invoke_cb(SrvSubscription* srv_s, MesgCB cb, int clnt_tag,
                                    RT_Message* msg, RT_Record* rec, void* closure,
                                    bool rec_is_image) {
  // A client without a callback is skipped, so no in_cb marker is set.
  if (!cb) return RT_NO_ERROR;
  assert(srv_s->in_cb == 0);
  // in_cb 1 marks a running callback. Code run from the callback turns it into 2 (delete on
  // return, after the tables were cleared) or 3 (finish a cancel on return).
  srv_s->in_cb = 1;
  // -1 means timing is off; start is read only when a warning threshold is set.
  clock_type start(-1);
  if (m_cb_warn_time_threshold_us > 0) start.now();
  if (is_send_unchanged_fields && rec_is_image) expand_unchanged_fields(msg, rec);

  cb(clnt_tag, msg, rec, closure);

  if (start != clock_type(-1)) {
    const double elapsed = clock_type::current() - start;
    // This is a running mean. With 3 calls averaging 10 µs, a 30 µs call gives (3·10 + 30) / 4 =
    // 15 µs.
    m_avg_cb_time_us = (static_cast<double>(m_cb_count) * m_avg_cb_time_us + elapsed) /
                       static_cast<double>(m_cb_count + 1);
    if (elapsed >= m_cb_warn_time_threshold_us && m_cb_warn_limit != 0) {
      int ksz = 0;
      const char* key = msg->get_key(&ksz);
      // Bounded by its own budget, which a new threshold restores.
      TAVO_WARN(std::fixed << std::setprecision(0) << "Spent in call-back: " << elapsed
                           << " usec, warning threshold: " << m_cb_warn_time_threshold_us
                           << " usec, total calls: " << (m_cb_count + 1)
                           << ", average cb time: " << m_avg_cb_time_us << " usec"
                           << ", warning # " << (CB_WARN_LIMIT_MAX + 1 - m_cb_warn_limit) << "/"
                           << CB_WARN_LIMIT_MAX << ", queue size: " << connection.get_num_messages()
                           << ", avg msg age: " << connection.avg_msg_age() << " usec"
                           << ", msg key: "
                           << log_escape(std::string(key, static_cast<size_t>(ksz)))
                           << ", tag: " << msg->get_tag() << ", size: " << msg->size()
                           << ", fields #: " << msg->count() << ", e: " << msg->get_error() << ", "
                           << log_escape(msg->get_error_description()) << "\n");
      --m_cb_warn_limit;
    }
    ++m_cb_count;
  }

  // After the consumer is destroyed, only a subscription already taken out of the tables is
  // deleted here. The others belong to the implementation being destroyed.
  if (!in_dispatch) {
    // Destroyed in the callback; a subscription already taken out of the
    // tables goes now, the others with the implementation.
    if (srv_s->in_cb == 2) {
      srv_s->in_cb = 0;
      delete srv_s;
    } else {
      srv_s->in_cb = 0;
    }
    return RT_E_SHUTDOWN;
  }
  switch (srv_s->in_cb) {
    case 3:
      // The last client cancelled during the callback: finish the cancel.
      srv_s->in_cb = 0;
      // The slot is freed only if it is still in use and still has no client; a new client that
      // joined during the callback keeps it.
      if (!srv_s->empty() && srv_s->clnt_tags.empty()) {
        const int tag = srv_s->tag;
        srv_s->clear();
        free_srv_tags.push_back(tag);
      }
      return RT_NO_ERROR;
    // The tables were emptied during the callback. The subscription is deleted, and RT_E_NO_CONN
    // ends this dispatch.
    case 2:
      srv_s->in_cb = 0;
      delete srv_s;
      return RT_E_NO_CONN;
    default:
      srv_s->in_cb = 0;
      return RT_NO_ERROR;
  }
}

// ---- Connecting --------------------------------------------------------------------

rt_errno RT_ConsumerImpl::connect(bool async_connect) {
  // Reconnecting an open consumer calls disconnect(false), which drops every subscription.
  if (is_opened) disconnect(false);
  // What the closed connection still queues (the "DISCONNECTED" of
  // disconnect(true)) goes back in front of the new connection's messages.
  QueuedMsgs_t held;
  // Messages held by an earlier failed connect come before what the closed connection still
  // queues.
  held.splice(held.end(), m_held_msgs);
  connection.get_messages(held);
  bool held_disconnect = false;
  for (const QueuedMsg& q : held) {
    int ksz = 0;
    const char* key = q->get_key(&ksz);
    // A held DISCONNECTED means the subscriptions are being kept through this reconnection.
    if (q->get_tag() == 0 && control_kind(key, ksz) == CTRL_DISCONNECTED) held_disconnect = true;
  }

  RT_Message login_message;
  const rt_errno rc = connection.open(async_connect, &login_message);
  if (rc != RT_NO_ERROR) {
    // On failure the held messages are kept for the next connect.
    m_held_msgs.splice(m_held_msgs.end(), held);
    return rc;
  }
  // A synchronous open is already logged in. An asynchronous one waits for the CONNECTED control
  // message.
  is_connected = !async_connect;
  notify_fd = connection.getFD();
  wake_fd = connection.wake_socket();
  // The spin is read again on every connect and capped at DISPATCH_SPIN_US_MAX.
  m_dispatch_spin_us = static_cast<unsigned int>(decimal_global_property(
      "RT_DISPATCH_SPIN_US", DISPATCH_SPIN_US_MAX, "not a number of microseconds up to 1000"));
  is_opened = true;
  // Callback timing and the warning budget start again with each connection.
  m_avg_cb_time_us = 0;
  m_cb_count = 0;
  m_cb_warn_limit = CB_WARN_LIMIT_MAX;

  // The services are announced here only when no held control message must come first. Otherwise
  // dispatch announces them in order.
  const bool announce_now = !async_connect && !held_disconnect;
  if (!async_connect && held_disconnect) {
    // The kept subscriptions go stale with the held "DISCONNECTED" and are
    // requested again by the login message behind it, as after an
    // asynchronous reconnection.
    RT_Message* connected = new RT_Message(login_message);
    connected->set_tag(0);
    held.emplace_back(connected, clock_type::current());
  }
  if (!held.empty()) {
    // Under the connection lock nothing new is queued meanwhile; whatever
    // the communication thread queued since it started goes behind.
    ScopedLock<ConsumerConnection> guard(connection);
    QueuedMsgs_t raced;
    connection.get_messages(raced);
    held.splice(held.end(), raced);
    const size_t n = held.size();
    // Held messages are pushed back in front and the dispatcher is notified, so dispatch sees them
    // before anything newer.
    connection.push_messages_and_notify(held, n);
  }
  if (announce_now) {
    // A plain synchronous connect announces the services at once, and held requests go out without
    // waiting for a dispatch.
    insert_services(&login_message);
    reconnect_services(&login_message);
  }
  return rc;
}

rt_errno RT_ConsumerImpl::disconnect(bool keep_registrations) {
  const bool was_open = is_opened;
  // The close is told whether it runs inside dispatch.
  connection.close(in_dispatch);
  is_connected = false;
  is_opened = false;
  // TERMINATE handling in handle_control compares this count to see whether the control callback
  // disconnected.
  ++num_disconnects;
  // Not logged in: requests made from now on are held until the services
  // are announced again.
  available_services.clear();
  // Registrations are kept only when there was a connection. The DISCONNECTED posted here reaches
  // handle_control in the next dispatch, and connect moves it in front of the new connection's
  // messages.
  if (keep_registrations && was_open) {
    connection.post_control_msg(
        ConsumerConnection::make_control_msg("DISCONNECTED", RT_E_SHUTDOWN, "disconnect() called"));
  } else {
    // Otherwise everything goes: the tables are emptied and rebuilt with their placeholders, and
    // the messages still queued are taken out and discarded when left goes out of scope.
    cb_tags.clear();
    clear_server_subs();
    clear_clnt_subs();
    add_placeholders();
    m_produced_messages.clear();
    m_held_msgs.clear();
    QueuedMsgs_t left;
    connection.get_messages(left);
  }
  return RT_NO_ERROR;
}

}  // namespace KVN
