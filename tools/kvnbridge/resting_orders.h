// The resting orders of a Level 2 record as its order messages leave them,
// kept by kvnbridge so that a receiver that joins late is brought up to date
// as a feed server brings a new watcher: the record's image, then one "A"
// message per resting order. No I/O here.
//
// Per ORDER_CODE an order keeps the merged fields of each side it is on
// (price, size, time, date) and its other fields (market participant...).
// "D" removes the order; a message with an action other than "S" whose
// size on a side is present and 0 takes the order off that side; an order
// with no side left goes. An image or a stale or closing message empties
// the book (the orders that follow an image rebuild it, as the consumer's
// own Level 2 filter does).
//
// Threads: a RestingOrders belongs to the thread that dispatches the
// bridge's consumer.
#ifndef KVN_TOOLS_KVNBRIDGE_RESTING_ORDERS_H
#define KVN_TOOLS_KVNBRIDGE_RESTING_ORDERS_H

#include <tavo/detail/RT_Message>

#include <bus_frame.h>

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace KVN {
namespace kvnbridge {

// Whether key names a Level 2 record (ends in ":L2" or ":TV", any case).
bool is_level2_key(const std::string& key);

class RestingOrders {
 public:
  // Takes the next message of the record's stream.
  void take(const RT_Message& msg);
  // One "A" message per resting order, in order code order: its other
  // fields, then its bid side's, then its ask side's.
  std::vector<RT_Message> snapshot() const;
  // Removes from an image of the record the fields that only order messages
  // have brought (the last order message's values, merged into the record):
  // a receiver's Level 2 filter would take them for an order.
  void strip_order_fields(RT_Message* image) const;
  size_t size() const { return m_orders.size(); }

 private:
  struct Order {
    RT_Message other, bid, ask;
  };

  std::map<std::string, Order> m_orders;  // by order code
  std::set<int> m_order_fids;             // fields order messages have carried
  std::set<int> m_image_fids;             // fields images have carried
};

// The frame image_frame (an image frame of the record) with the order
// fields taken out of its image and the book's "A" messages after it, as one
// frame of the same sequence, into *out; any other frame as it is. false
// when image_frame does not decode or the result cannot be encoded.
bool image_with_orders(const std::string& image_frame, const RestingOrders& orders,
                       std::string* out);

}  // namespace kvnbridge
}  // namespace KVN

#endif
