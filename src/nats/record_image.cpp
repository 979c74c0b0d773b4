/*
 * Builds a record's full image as one message from the consumer's cached record, over fields from
 * earlier image parts when given.
 */
#include "record_image.h"

#include <tavo/detail/RT_FidField>

namespace KVN {
namespace natsbus {

RT_Message image_message(const RT_Record& rec, const RT_Message* earlier, bool complete) {
  RT_Message m;
  int size = 0;
  const char* key = rec.get_key(&size);
  m.set_key(key, size).set_response_flag(true).set_complete(complete);
  if (rec.is_stale()) {
    const char* reason = rec.get_stale_reason(&size);
    m.set_stale(true, reason, size);
  }
  if (rec.is_permissioned()) {
    const char* perms = rec.get_permissions(&size);
    m.set_permissions(perms, size);
  }
  // Earlier parts' fields go in first and set lays the record's fields over them, so for a field
  // in both the record's value is kept.
  if (earlier != nullptr)
    for (const RT_FidField& f : *earlier) m.append(f);
  for (const RT_FidField& f : rec) m.set(f);
  return m;
}

}  // namespace natsbus
}  // namespace KVN
