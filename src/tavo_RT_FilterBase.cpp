// The base behaviour of consumer filters.
#include <tavo/private/RT_FilterBase>

#include <tavo/detail/RT_Message>
#include <tavo/private/RT_Consumer>

namespace KVN {

bool RT_FilterBase::on_request(int, const RT_RequestRep&) {
  return true;
}

// Returning true makes process_filters skip the message, so a filter that does not override this
// sees no messages.
bool RT_FilterBase::filter_off(int, const RT_Message&) {
  return true;
}

void RT_FilterBase::on_control(bool, RT_Message&) {}

// start and stop only flip m_on_off, and both always succeed.
bool RT_FilterBase::start() {
  m_on_off = true;
  return true;
}

bool RT_FilterBase::stop() {
  m_on_off = false;
  return true;
}

void RT_FilterBase::produce_msg(RT_Message& msg) {
  // Tags the message with the feature's type name. Without a consumer, the message is dropped.
  msg.set_originator_id(feature_type().name());
  if (m_consumer) m_consumer->produce_msg(msg);
}

bool RT_FilterBase::follows_while_off() const {
  return false;
}

// Adds nothing to the vector by default.
void RT_FilterBase::replay(int, std::vector<RT_Message>&) const {}

}  // namespace KVN
