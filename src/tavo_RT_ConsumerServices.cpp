// Service tracking and recovery of the consumer: the list of services the
// server reported, held requests sent when their service comes up, and
// subscriptions made stale when their service or the server goes and
// requested again when it is back. Everything runs with the consumer lock
// held, on the dispatching thread or inside connect.
#include <tavo/private/RT_Consumer>

#include <tavo/detail/RT_Message>
#include <tavo/private/RT_Request>
#include <tavo/private/logging>
#include <tavo/rt_fields>

#include <cassert>
#include <cstring>
#include <string>
#include <vector>

namespace KVN {

namespace {

const char* const kServerClosed = "Server Closed Connection";
const char* const kServiceClosed = "Service Closed Connection";
const char* const kReconnecting = "Reconnecting";

std::string field_text(const RT_FidField& f) {
  return f.data.to_string();
}

}  // namespace

void RT_ConsumerImpl::insert_services(const RT_Message* msg) {
  for (RT_Message::const_iterator it = msg->begin(); it != msg->end(); ++it) {
    if (it->fid != FIDS::SERVICE_NAME) continue;
    const std::string name = field_text(*it);
    TAVO_LOG_WINDOWED_N(TAVO_LOG_INFO, TAVO_CTRL_WINDOW_LIMIT, "service_ready",
                        "Service: " << log_escape(name) << " connected and ready\n");
    available_services.insert(name);
  }
  const std::string def = msg->get(FIDS::DEFAULT_SERVICE).to_string();
  if (!def.empty()) default_service = def;
}

void RT_ConsumerImpl::remove_services(const RT_Message* msg) {
  for (RT_Message::const_iterator it = msg->begin(); it != msg->end(); ++it)
    if (it->fid == FIDS::SERVICE_NAME) available_services.erase(field_text(*it));
}

void RT_ConsumerImpl::reconnect_services(const RT_Message* msg) {
  // The names first: recovery may not change the message, but reading it
  // whole before acting keeps the walk independent of it.
  std::vector<std::string> names;
  for (RT_Message::const_iterator it = msg->begin(); it != msg->end(); ++it)
    if (it->fid == FIDS::SERVICE_NAME) names.push_back(field_text(*it));
  for (const std::string& name : names) handle_server_reconnect(name);
}

rt_errno RT_ConsumerImpl::disconnect_services(const RT_Message* msg) {
  std::vector<std::string> names;
  for (RT_Message::const_iterator it = msg->begin(); it != msg->end(); ++it)
    if (it->fid == FIDS::SERVICE_NAME) names.push_back(field_text(*it));
  for (const std::string& name : names) {
    const rt_errno rc = handle_server_disconnect(name);
    if (rc != RT_NO_ERROR) return rc;
  }
  return RT_NO_ERROR;
}

size_t RT_ConsumerImpl::get_services(RT_Message* msg) const {
  msg->clear();
  for (const std::string& name : available_services)
    if (msg->append(FIDS::SERVICE_NAME, name.data(), static_cast<int>(name.size())) != RT_NO_ERROR)
      break;
  return static_cast<size_t>(msg->count());
}

rt_errno RT_ConsumerImpl::handle_server_disconnect(const std::string& serv_name) {
  const bool all = serv_name.empty();
  if (all) srv_sub_map.clear();
  TAVO_LOG_WINDOWED_N(
      TAVO_LOG_ERROR, TAVO_CTRL_WINDOW_LIMIT, "service_lost",
      "Service: " << (all ? std::string("ALL") : log_escape(serv_name)) << " is disconnected\n");
  const char* const reason = all ? kServerClosed : kServiceClosed;
  const int reason_len = static_cast<int>(std::strlen(reason));

  std::vector<int> stale_tags;
  for (size_t t = 1; t < srv_subs.size(); ++t) {
    SrvSubscription* s = srv_subs[t];
    if (!all && s->service != serv_name) continue;
    switch (s->state) {
      case SrvSubscription::STATE_PENDING_CONNECT:
        if (!s->clnt_tags.empty()) cb_tags.push_back(s->clnt_tags.front());
        s->parts.reset();  // the image is requested again from its first part
        // The filters see the notice the client sees: what they built from
        // the parts received so far goes with them.
        stale_tags.push_back(static_cast<int>(t));
        s->state = SrvSubscription::STATE_STALE_DISCONNECTED;
        break;
      case SrvSubscription::STATE_CONNECTED:
      case SrvSubscription::STATE_STALE_CONNECTED:
        stale_tags.push_back(static_cast<int>(t));
        cb_tags.insert(cb_tags.end(), s->clnt_tags.begin(), s->clnt_tags.end());
        if (caching_enabled && s->has_image()) s->rec->set_stale(true, reason, reason_len);
        s->state = SrvSubscription::STATE_STALE_DISCONNECTED;
        if (!all) srv_sub_map.erase(static_cast<int>(t));
        break;
      case SrvSubscription::STATE_PENDING_DISCONNECT:
        // The server will not confirm the cancel any more.
        s->state = SrvSubscription::STATE_DISCONNECTED;
        cancel_server(static_cast<int>(t));
        break;
      default:
        break;
    }
  }

  RT_Message notice;
  notice.set_stale(true, reason, reason_len);
  for (int t : stale_tags) {
    SrvSubscription* s = srv_subs[t];
    notice.set_tag(t);
    notice.set_key(s->key.data(), static_cast<int>(s->key.size()));
    process_filters(notice, *s->rec);
  }

  RT_Record notice_rec;
  while (!cb_tags.empty()) {
    const int ct = cb_tags.back();
    cb_tags.pop_back();
    ClntSubscription* c = clnt_subs[ct];
    SrvSubscription* s = srv_subs[c->srv_tag];
    notice.set_tag(ct);
    const std::string key = s->key.empty() ? std::string(c->req.get_key()) : s->key.str();
    notice.set_key(key.data(), static_cast<int>(key.size()));
    RT_Record* rec = s->rec.get();
    bool rec_is_image = s->image == SrvSubscription::IMAGE_RECORD;
    if (caching_enabled && !s->has_image()) {
      // No image yet: the record the client gets is the notice itself.
      notice_rec.clear();
      notice_rec.reset(key.data(), static_cast<int>(key.size()));
      notice_rec.set_stale(true, reason, reason_len);
      rec = &notice_rec;
      rec_is_image = false;
    }
    const rt_errno rc = invoke_cb(s, c->req.cb(), ct, &notice, rec, c->req.closure(), rec_is_image);
    if (rc != RT_NO_ERROR) {
      cb_tags.clear();
      return rc;
    }
  }
  return RT_NO_ERROR;
}

void RT_ConsumerImpl::handle_server_reconnect(const std::string& serv_name) {
  int recovered = 0;
  const size_t n = clnt_subs.size();
  for (size_t t = 1; t < n; ++t) {
    ClntSubscription* c = clnt_subs[t];
    if (c->empty() || c->local_only) continue;
    SrvSubscription* s = srv_subs[c->srv_tag];
    if (s->service != serv_name) continue;
    if (s->state == SrvSubscription::STATE_PENDING_SERVICE_ATTACH) {
      assert(s->clnt_tags.size() == 1);
      s->state = SrvSubscription::STATE_PENDING_CONNECT;
      TAVO_INFO("DEBUG: send held request S:" << s->service << " K:" << s->key << " Req:" << c->req
                                              << "\n");
      const std::shared_ptr<RT_RequestRep> rep = c->req.make_rep();
      send_request(rep);
      if (!rep->bypass_filters()) call_filters_on_request(s->tag, *rep);
    } else if (s->state == SrvSubscription::STATE_STALE_DISCONNECTED) {
      if (s->clnt_tags.size() > 1) {
        // Each client asks again with a server tag of its own; the complete
        // responses merge them back through srv_sub_map.
        s->clnt_tags.erase(c->tag);
        SrvSubscription* own = new_server_subscription();
        own->service = s->service;
        own->key = s->key;
        // Caching may have been switched on after the subscription started:
        // an image is copied only when there is one.
        if (caching_enabled && s->has_image() && !s->rec->empty()) {
          *own->rec = *s->rec;
          own->image = s->image;
        }
        own->clnt_tags.push_back(c->tag);
        c->srv_tag = own->tag;
        c->req.set_tag(own->tag);
        s = own;
        // The new tag may answer first and carry the record from then on
        // (the merge then cancels the old one): the filters keep for it
        // what they keep for the old tag.
        const std::shared_ptr<RT_RequestRep> rep = c->req.make_rep();
        if (!rep->bypass_filters()) call_filters_on_request(s->tag, *rep);
      }
      s->state = SrvSubscription::STATE_PENDING_CONNECT;
      TAVO_DEBUG(DEB_APP, "DEBUG: recover S:" << s->service << " K:" << log_escape(s->key.str())
                                              << " Req:" << c->req << "\n");
      ++recovered;
      if (caching_enabled && s->image == SrvSubscription::IMAGE_RECORD)
        s->rec->set_stale(true, kReconnecting, static_cast<int>(std::strlen(kReconnecting)));
      send_request(c->req.make_rep());
    }
  }
  // A service that comes back with nothing to recover (every first
  // connection) says so only to those who debug the application.
  if (recovered == 0)
    TAVO_DEBUG(DEB_APP, "DEBUG: server reconnect: " << log_escape(serv_name) << ", recovered: 0\n");
  else
    TAVO_LOG_WINDOWED_N(TAVO_LOG_INFO, TAVO_CTRL_WINDOW_LIMIT, "service_back",
                        "DEBUG: server reconnect: " << log_escape(serv_name)
                                                    << ", recovered: " << recovered << "\n");
}

}  // namespace KVN
