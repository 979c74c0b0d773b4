// Features: the public handle, the entry points of a feature implementation
// for a public consumer, and the consumer's side of the filter chain
// (switching filters on and off, running them over messages, taking the
// messages they produce).
#include <tavo/detail/RT_Feature>

#include <tavo/detail/RT_Consumer>
#include <tavo/detail/RT_Message>
#include <tavo/detail/RT_Record>
#include <tavo/private/RT_Consumer>
#include <tavo/private/RT_FeatureImpl>
#include <tavo/private/RT_FilterBase>

#include <memory>
#include <stdexcept>

namespace KVN {

// ---- RT_Feature ---------------------------------------------------------------------

RT_Feature::RT_Feature(RT_FeatureImpl* impl) : m_feature_impl(impl) {
  if (!impl) throw std::runtime_error("NULL impl ctor parameter");
}

RT_Feature::~RT_Feature() {
  delete m_feature_impl;
}

bool RT_Feature::enable(RT_Consumer& cons) {
  return m_feature_impl->enable(cons);
}

bool RT_Feature::disable(RT_Consumer& cons) {
  return m_feature_impl->disable(cons);
}

bool RT_Feature::is_active(const RT_Consumer& cons) const {
  return m_feature_impl->is_active(cons);
}

const std::type_info& RT_Feature::feature_type() const {
  return m_feature_impl->feature_type();
}

// ---- RT_FeatureImpl -----------------------------------------------------------------

bool RT_FeatureImpl::enable(RT_Consumer& cons) {
  return cons.impl ? enable(*cons.impl) : false;
}

bool RT_FeatureImpl::disable(RT_Consumer& cons) {
  return cons.impl ? disable(*cons.impl) : false;
}

bool RT_FeatureImpl::is_active(const RT_Consumer& cons) const {
  return cons.impl ? is_active(static_cast<const RT_ConsumerImpl&>(*cons.impl)) : false;
}

// ---- The consumer's filter chain --------------------------------------------------

bool RT_ConsumerImpl::enable(RT_Feature& ftr) {
  for (RT_FilterBase* f : m_filters)
    if (f->feature_type() == ftr.feature_type()) {
      if (f->is_active()) return true;
      if (!f->start()) return false;
      // Clients handed nothing by the filter while it was off get, at the
      // next dispatch, what it keeps for their streams.
      for (const SrvSubscription* s : srv_subs)
        if (s->tag > 0 && (s->state == SrvSubscription::STATE_CONNECTED ||
                           s->state == SrvSubscription::STATE_STALE_CONNECTED))
          for (const int ct : s->clnt_tags) m_replays.emplace_back(f, ct);
      return true;
    }
  std::unique_ptr<RT_FilterBase> made = ftr.m_feature_impl->create_filter(*this);
  if (!made) return false;
  m_filters.push_back(made.get());
  return made.release()->is_active();
}

bool RT_ConsumerImpl::disable(RT_Feature& ftr) {
  for (RT_FilterBase* f : m_filters)
    if (f->feature_type() == ftr.feature_type()) return f->is_active() ? f->stop() : true;
  return true;
}

bool RT_ConsumerImpl::is_active(RT_Feature& ftr) const {
  for (const RT_FilterBase* f : m_filters)
    if (f->feature_type() == ftr.feature_type()) return f->is_active();
  return false;
}

bool RT_ConsumerImpl::process_filters(RT_Message& msg, RT_Record& rec) {
  for (RT_FilterBase* f : m_filters) {
    // A filter that follows while off sees the message, but leaves it as it is.
    if ((!f->is_active() && !f->follows_while_off()) || f->filter_off(msg.get_tag(), msg)) continue;
    if (f->on_message(msg.get_tag(), msg, rec) && !msg.is_error() && !msg.is_stale())
      rec.apply(msg, true);
  }
  return true;
}

void RT_ConsumerImpl::produce_msg(RT_Message& msg) {
  ScopedLock<RT_ConsumerImpl> guard(*this);
  m_produced_messages.emplace_back(new RT_Message(msg), clock_type::current());
}

}  // namespace KVN
