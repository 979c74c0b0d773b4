// Owning handles of libnats objects, each destroyed by libnats's own
// destroy call, for the programs and tests that talk to a NATS server (they
// link libnats themselves; the codecs beside this header do not need it).
//
// Threads: as libnats allows for the object held; a handle is moved, not
// shared.
#ifndef KVN_NATS_NATS_HANDLES_H
#define KVN_NATS_NATS_HANDLES_H

#include <nats/nats.h>

#include <memory>
#include <string>

namespace KVN {
namespace natsbus {

template <typename T, void (*Destroy)(T*)>
struct NatsDeleter {
  void operator()(T* p) const { Destroy(p); }
};

using NatsOptionsPtr = std::unique_ptr<natsOptions, NatsDeleter<natsOptions, natsOptions_Destroy>>;
using NatsConnectionPtr =
    std::unique_ptr<natsConnection, NatsDeleter<natsConnection, natsConnection_Destroy>>;
using NatsSubscriptionPtr =
    std::unique_ptr<natsSubscription, NatsDeleter<natsSubscription, natsSubscription_Destroy>>;
using NatsMsgPtr = std::unique_ptr<natsMsg, NatsDeleter<natsMsg, natsMsg_Destroy>>;
using JsContextPtr = std::unique_ptr<jsCtx, NatsDeleter<jsCtx, jsCtx_Destroy>>;
using KvStorePtr = std::unique_ptr<kvStore, NatsDeleter<kvStore, kvStore_Destroy>>;
using KvEntryPtr = std::unique_ptr<kvEntry, NatsDeleter<kvEntry, kvEntry_Destroy>>;

// libnats's text for a status, with the last error it recorded on this
// thread when there is one ("" for NATS_OK).
inline std::string nats_error_text(natsStatus s) {
  if (s == NATS_OK) return std::string();
  std::string text = natsStatus_GetText(s);
  const char* last = nats_GetLastError(nullptr);
  if (last != nullptr && *last != '\0' && text != last) text += std::string(": ") + last;
  return text;
}

}  // namespace natsbus
}  // namespace KVN

#endif
