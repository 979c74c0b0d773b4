/*
 * Rebuilds a Level 2 record's resting orders from its stream, so that a late joiner can be sent
 * them as "A" messages. take() empties the book on an image, a stale or a close message. For any
 * other message it merges the fields into the order's bid, ask or other part by side_of, and notes
 * which fids order messages and images have carried. snapshot() turns each order into one message,
 * and image_with_orders uses it together with strip_order_fields to re-encode an image frame under
 * its own sequence.
 */
#include "resting_orders.h"

#include <tavo/detail/RT_FidField>
#include <tavo/rt_fields>

#include <cctype>

namespace KVN {
namespace kvnbridge {

namespace {

enum class Side { NONE, BID, ASK };

// Only the level-1 price, size, time and date fids choose a side; every other fid goes into the
// order's other fields.
Side side_of(int fid) {
  switch (fid) {
    case FIDS::BID_1:
    case FIDS::BID_VOL_1:
    case FIDS::BID_TIME_1:
    case FIDS::BID_DATE_1:
      return Side::BID;
    case FIDS::ASK_1:
    case FIDS::ASK_VOL_1:
    case FIDS::ASK_TIME_1:
    case FIDS::ASK_DATE_1:
      return Side::ASK;
    default:
      return Side::NONE;
  }
}

// Whether msg carries the size field and it is 0.
bool zero_size(const RT_Message& msg, int fid) {
  const RT_Field f = msg.get(fid);
  return f && f.to_int() == 0;
}

}  // namespace

bool is_level2_key(const std::string& key) {
  if (key.size() < 3) return false;
  // Compares the last three characters upper-cased: "abc:l2" gives ":L2" and matches, while "L2"
  // is too short.
  std::string tail = key.substr(key.size() - 3);
  for (char& c : tail) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return tail == ":L2" || tail == ":TV";
}

void RestingOrders::take(const RT_Message& msg) {
  if (msg.is_response() || msg.is_stale() || msg.is_closed()) {
    m_orders.clear();
    if (msg.is_response())
      for (const RT_FidField& f : msg) m_image_fids.insert(f.fid);
    return;
  }
  const std::string id = msg.get(FIDS::ORDER_CODE).to_string();
  if (id.empty()) return;
  const RT_Field type = msg.get(FIDS::MSG_TYPE);
  // A message without MSG_TYPE yields '\0': it still updates the order, but it never clears a side
  // below.
  const char action = type.size > 0 ? type.ptr[0] : '\0';
  if (action == 'D') {
    m_orders.erase(id);
    return;
  }
  Order& o = m_orders[id];
  for (const RT_FidField& f : msg) {
    m_order_fids.insert(f.fid);
    // MSG_TYPE and SEQUENCE are not kept, since snapshot() writes its own "A" type.
    if (f.fid == FIDS::MSG_TYPE || f.fid == FIDS::SEQUENCE) continue;
    switch (side_of(f.fid)) {
      case Side::BID:
        o.bid.set(f);
        break;
      case Side::ASK:
        o.ask.set(f);
        break;
      case Side::NONE:
        o.other.set(f);
        break;
    }
  }
  // As the consumer's filter: a size of 0 ends a side only with an action
  // other than "S".
  if (action != '\0' && action != 'S') {
    if (zero_size(msg, FIDS::BID_VOL_1)) o.bid.clear();
    if (zero_size(msg, FIDS::ASK_VOL_1)) o.ask.clear();
  }
  if (o.bid.empty() && o.ask.empty()) m_orders.erase(id);
}

std::vector<RT_Message> RestingOrders::snapshot() const {
  std::vector<RT_Message> out;
  out.reserve(m_orders.size());
  for (const auto& o : m_orders) {
    out.emplace_back();
    RT_Message& m = out.back();
    m.set(FIDS::MSG_TYPE, "A", 1);
    for (const RT_Message* part : {&o.second.other, &o.second.bid, &o.second.ask})
      for (const RT_FidField& f : *part) m.append(f);
  }
  return out;
}

void RestingOrders::strip_order_fields(RT_Message* image) const {
  // Only fids that no image has carried are erased, so a fid brought by both images and orders
  // stays in the image.
  for (const int fid : m_order_fids)
    if (m_image_fids.count(fid) == 0) image->erase(fid);
}

bool image_with_orders(const std::string& image_frame, const RestingOrders& orders,
                       std::string* out) {
  natsbus::BusFrame f;
  std::string error;
  if (!natsbus::decode_frame(image_frame.data(), image_frame.size(), &f, &error)) return false;
  if (f.kind != natsbus::FrameKind::IMAGE) {
    *out = image_frame;
    return true;
  }
  orders.strip_order_fields(&f.message);
  out->clear();
  return natsbus::encode_frame(f.kind, f.sequence, f.message, out, orders.snapshot());
}

}  // namespace kvnbridge
}  // namespace KVN
