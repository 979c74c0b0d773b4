// Record memory and merge speed.
//
// Memory is counted by this program's own operator new and delete: the bytes
// of every live allocation as the allocator hands it out (its usable size
// plus the allocator's 8-byte header), read before and after a step.
// mallinfo2 (in-use plus mapped bytes, every arena) is printed beside it as a
// check that sees malloc calls too. Resident-set deltas cannot measure a few
// hundred bytes per record: the allocator keeps freed pages.
//
// 1. Subscribed records, the honest figure: a real kvnfeed (the program, in
//    a child process, so its memory is not counted) serves N instruments of
//    12 fields (10-20 is typical of the feed); one consumer connects,
//    subscribes all N in one bulk request and dispatches until every image
//    has arrived. The growth of the heap from the logged-in consumer to
//    that point is set against the floor (the key and value bytes of the
//    images) and broken down by structure: record objects, field storage,
//    schema, per-request state, subscription tables, hash tables, and the
//    rest (what the image flood leaves in the message queue's spares).
// 2. A plain RT_FidCache holding 10,000 records of 20 feed-style fields,
//    beside a std::unordered_map<std::string, std::map<int, std::string>>
//    holding the same images.
// 3. Speed: 5-field updates (values mostly of the same length, some longer,
//    some shorter) merged by RT_FidCache::apply and RT_Record::apply against
//    plain maps, and the lookup of those five fields in an RT_Record against
//    std::map. Best of five timed passes each.
//
// Usage: bench_records [N ...] (default 10000 500000); "0" skips part 1.
#include <tavo/detail/RT_Consumer>
#include <tavo/detail/RT_Record>
#include <tavo/private/RT_Consumer>
#include <tavo/private/RT_FidCache>
#include <tavo/private/RT_Request>
#include <tavo/private/Schema>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <random>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "kvnfeed_process.h"

// ---- counting allocator ------------------------------------------------------

namespace {

std::atomic<long long> g_heap_bytes{0};

// The bytes an allocation takes from the allocator: its usable size and the
// chunk header.
size_t allocated_bytes(void* p) {
  return malloc_usable_size(p) + sizeof(size_t);
}

void* counted_alloc(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  g_heap_bytes.fetch_add(static_cast<long long>(allocated_bytes(p)), std::memory_order_relaxed);
  return p;
}

void counted_free(void* p) {
  if (!p) return;
  g_heap_bytes.fetch_sub(static_cast<long long>(allocated_bytes(p)), std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) {
  return counted_alloc(n);
}
void* operator new[](std::size_t n) {
  return counted_alloc(n);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return counted_alloc(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return counted_alloc(n);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept {
  counted_free(p);
}
void operator delete[](void* p) noexcept {
  counted_free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  counted_free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  counted_free(p);
}

namespace {

using namespace KVN;

long long heap_now() {
  return g_heap_bytes.load(std::memory_order_relaxed);
}

// In-use and mapped bytes of every arena.
long long mallinfo_now() {
  const struct mallinfo2 mi = mallinfo2();
  return static_cast<long long>(mi.uordblks + mi.hblkhd);
}

// The bytes an allocation of n bytes takes (glibc on 64 bits: 8 bytes of
// header, 16-byte steps, 32 at least).
size_t chunk_for(size_t n) {
  return std::max<size_t>(32, (n + 8 + 15) & ~size_t(15));
}

size_t string_heap(const std::string& s) {
  return s.capacity() > 15 ? allocated_bytes(const_cast<char*>(s.data())) : 0;
}

size_t string_heap(const CompactString& s) {
  return s.heap_bytes() ? allocated_bytes(const_cast<char*>(s.data())) : 0;
}

template <class V>
size_t vector_heap(const V& v) {
  return v.capacity() ? allocated_bytes(const_cast<typename V::value_type*>(v.data())) : 0;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// ---- 1. subscribed records ---------------------------------------------------

struct Images {
  size_t complete = 0;
  size_t fields = 0;
  size_t floor_bytes = 0;  // key and value bytes of the images
};

void image_cb(int, const RT_Message* msg, const RT_Record* rec, void* closure) {
  if (!msg->is_response() || !msg->is_complete() || msg->is_error() || !rec) return;
  Images* im = static_cast<Images*>(closure);
  ++im->complete;
  int key_size = 0;
  rec->get_key(&key_size);
  im->floor_bytes += key_size;
  for (int i = 0; i < rec->count(); ++i) {
    int fid = 0, size = 0;
    rec->get_by_idx(i, &fid, &size);
    im->floor_bytes += size;
  }
  im->fields += rec->count();
}

struct Breakdown {
  size_t records = 0;        // RT_Record objects and record headers
  size_t field_storage = 0;  // offsets and value buffers
  size_t schema = 0;         // the schema database
  size_t per_request = 0;    // subscriptions and their request copies
  size_t sub_tables = 0;     // tag vectors, client tag lists, the bulk set
  size_t hash_tables = 0;    // (service, key) -> server tag
};

size_t schema_bytes() {
  std::ostringstream os;
  SchemaDB::print_stats(os);
  const std::string s = os.str();
  const size_t at = s.find("Schema(Bytes) = ");
  return at == std::string::npos ? 0 : std::strtoul(s.c_str() + at + 16, nullptr, 10);
}

// Walks the consumer's tables (consumer lock held by the caller).
Breakdown break_down(const RT_ConsumerImpl& impl) {
  Breakdown b;
  for (const SrvSubscription* s : impl.srv_subs) {
    // The image's RT_Record lives inside the subscription: counted with the
    // records.
    b.per_request += allocated_bytes(const_cast<SrvSubscription*>(s)) - sizeof(RT_Record) +
                     string_heap(s->service) + string_heap(s->key);
    b.records += sizeof(RT_Record);
    if (s->parts) b.records += allocated_bytes(s->parts.get());
    // One client tag is held inline; more have an array.
    if (s->clnt_tags.capacity() > 1)
      b.sub_tables += chunk_for(s->clnt_tags.capacity() * sizeof(int));
    for (const RT_Record* r : {s->rec.get(), s->parts.get()}) {
      if (!r || r->empty()) continue;
      // A copy of a detached record duplicates its compact record: the
      // header and the field storage, allocated as the original was.
      const long long before = heap_now();
      const RT_Record copy(*r);
      const size_t compact = static_cast<size_t>(heap_now() - before);
      const size_t header = chunk_for(sizeof(RT_RecordInternal));
      b.records += header;
      b.field_storage += compact - header;
    }
  }
  const ClntRequest::Common* last_common = nullptr;
  for (const ClntSubscription* c : impl.clnt_subs) {
    b.per_request += allocated_bytes(const_cast<ClntSubscription*>(c));
    // The request's key, and its shared part once.
    b.per_request += string_heap(c->req.key());
    const ClntRequest::Common* common = c->req.common().get();
    if (common && common != last_common) {
      b.per_request += chunk_for(sizeof(*common) + 2 * sizeof(long)) +
                       string_heap(common->service) + string_heap(common->options) +
                       string_heap(common->auth_token) + vector_heap(common->tags);
      last_common = common;
    }
    if (c->bulk_info.children)
      b.sub_tables += chunk_for(sizeof(BulkChildren)) + vector_heap(c->bulk_info.children->tags);
  }
  b.sub_tables += vector_heap(impl.srv_subs) + vector_heap(impl.clnt_subs) +
                  vector_heap(impl.free_srv_tags) + vector_heap(impl.free_clnt_tags) +
                  vector_heap(impl.cb_tags);
  // Slots of a tag and a hash; the keys are the subscriptions' own.
  b.hash_tables = chunk_for(impl.srv_sub_map.slot_count() * 2 * sizeof(int));
  b.schema = schema_bytes();
  return b;
}

bool subscribed_records(int n) {
  kvn_bench::KvnfeedProcess feed({"--instruments", std::to_string(n), "--rate", "0",
                                  "--keepalive-idle", "0", "--idle-timeout", "0"});
  if (feed.address().empty()) {
    std::printf("records %d: kvnfeed did not start\n", n);
    return false;
  }
  RT_Consumer consumer;
  if (consumer.set_connection_info(feed.address().c_str(), "demo", "demo") != RT_NO_ERROR ||
      consumer.connect() != RT_NO_ERROR) {
    std::printf("records %d: no connection\n", n);
    return false;
  }
  consumer.dispatch(100);  // the login message
  std::vector<std::string> keys;
  keys.reserve(n);
  for (int i = 0; i < n; ++i) {
    char k[16];
    std::snprintf(k, sizeof k, "SIM%04d", i);
    keys.push_back(k);
  }
  RT_Request bulk("KVN1", "");
  if (bulk.encode_key(keys) != 0) return false;
  keys = std::vector<std::string>();

  Images images;
  std::vector<int> tags;
  tags.reserve(n + 1);
  const long long heap0 = heap_now(), info0 = mallinfo_now();
  const auto t0 = std::chrono::steady_clock::now();
  if (consumer.request(bulk, image_cb, &images, tags) != RT_NO_ERROR) {
    std::printf("records %d: request refused\n", n);
    return false;
  }
  bulk = RT_Request();
  const long long heap_requested = heap_now() - heap0;
  const auto deadline = t0 + std::chrono::seconds(120 + n / 2000);
  while (images.complete < static_cast<size_t>(n) && std::chrono::steady_clock::now() < deadline)
    consumer.dispatch(100);
  const double took = seconds_since(t0);
  // Let the communication thread finish with the batch requests.
  consumer.dispatch(200);
  const long long heap_bytes = heap_now() - heap0, info_bytes = mallinfo_now() - info0;
  if (images.complete != static_cast<size_t>(n)) {
    std::printf("records %d: only %zu images in %.0f s\n", n, images.complete, took);
    return false;
  }
  consumer.lock();
  const Breakdown b = break_down(*consumer.impl);
  consumer.unlock();

  const double per = n;
  const size_t named =
      b.records + b.field_storage + b.schema + b.per_request + b.sub_tables + b.hash_tables;
  std::printf("subscribed records: %d, %.1f fields per image, images in %.2f s\n", n,
              images.fields / per, took);
  std::printf("  floor (key and value bytes) %8.1f bytes/record\n", images.floor_bytes / per);
  std::printf("  heap growth (counted)       %8.1f bytes/record  ratio to floor %.2f\n",
              heap_bytes / per, heap_bytes / static_cast<double>(images.floor_bytes));
  std::printf("  heap growth (mallinfo2)     %8.1f bytes/record\n", info_bytes / per);
  std::printf("  of it right after request   %8.1f bytes/record\n", heap_requested / per);
  const struct {
    const char* name;
    double bytes;
  } rows[] = {{"records (objects, headers)", static_cast<double>(b.records)},
              {"field storage", static_cast<double>(b.field_storage)},
              {"schema", static_cast<double>(b.schema)},
              {"per-request state", static_cast<double>(b.per_request)},
              {"subscription tables", static_cast<double>(b.sub_tables)},
              {"hash tables", static_cast<double>(b.hash_tables)},
              {"rest (queue spares, buffers)", static_cast<double>(heap_bytes) - named}};
  for (const auto& r : rows) std::printf("    %-28s %8.1f bytes/record\n", r.name, r.bytes / per);
  std::printf("  named structures            %8.1f bytes/record  ratio to floor %.2f\n",
              named / per, named / static_cast<double>(images.floor_bytes));
  return true;
}

// ---- 2. and 3. a cache of feed-style records, merge and lookup speed ---------

const int kRecords = 10000;
const int kFields = 20;
const int kUpdates = 10000;
const int kPasses = 5;
const int kRepeats = 10;  // update sets per timed pass

const int kFids[kFields] = {2,  3,  4,  6,  11, 12, 13, 15,  16,   18,
                            19, 21, 22, 25, 30, 31, 32, 259, 1010, 1021};

std::mt19937 g_rng(5);

std::string price() {
  return std::to_string(1 + g_rng() % 900) + "." + std::to_string(10 + g_rng() % 90);
}
std::string size() {
  return std::to_string(1 + g_rng() % 50000);
}
std::string clock_text() {
  char buf[16];
  const unsigned h = 9 + g_rng() % 8, m = g_rng() % 60, s = g_rng() % 60;
  std::snprintf(buf, sizeof buf, "%02u:%02u:%02u", h, m, s);
  return buf;
}

// Field i's value: names and codes for the first few, then prices, sizes
// and times in turn.
std::string value_for(int i) {
  static const char* const names[] = {"INTL BUSINESS MACHINES", "GENERAL ELECTRIC CO",
                                      "ACME WIDGETS INC", "NORTHERN RAIL HOLDINGS"};
  switch (i) {
    case 0:
      return names[g_rng() % 4];
    case 1:
      return "NYS";
    case 2:
      return "USD";
    default:
      return i % 3 == 0 ? price() : i % 3 == 1 ? size() : clock_text();
  }
}

struct Update {
  int record;
  int fid[5];
  std::string value[5];
};

template <class F>
double best_rate(F pass, double items) {
  double best = 0;
  for (int p = 0; p < kPasses; ++p) {
    const auto t0 = std::chrono::steady_clock::now();
    pass();
    best = std::max(best, items / seconds_since(t0));
  }
  return best;
}

void cache_and_speed() {
  std::vector<std::string> keys;
  std::vector<std::vector<std::string>> images;
  size_t raw = 0;
  for (int r = 0; r < kRecords; ++r) {
    keys.push_back("SYM" + std::to_string(100000 + r) + ".N");
    raw += keys.back().size();
    std::vector<std::string> values;
    for (int i = 0; i < kFields; ++i) {
      values.push_back(value_for(i));
      raw += values.back().size();
    }
    images.push_back(values);
  }

  // ---- memory ----
  const long long before_cache = heap_now();
  RT_FidCache cache("bench", kRecords);
  for (int r = 0; r < kRecords; ++r) {
    RT_Message m;
    m.set_key(keys[r].data(), static_cast<int>(keys[r].size()));
    for (int i = 0; i < kFields; ++i)
      m.append(kFids[i], images[r][i].data(), static_cast<int>(images[r][i].size()));
    cache.apply(m, true, true);
  }
  const long long cache_bytes = heap_now() - before_cache;

  const long long before_map = heap_now();
  std::unordered_map<std::string, std::map<int, std::string>> plain;
  for (int r = 0; r < kRecords; ++r) {
    std::map<int, std::string>& image = plain[keys[r]];
    for (int i = 0; i < kFields; ++i) image[kFids[i]] = images[r][i];
  }
  const long long map_bytes = heap_now() - before_map;

  // ---- updates ----
  std::vector<Update> updates(kUpdates);
  std::vector<RT_Message> messages(kUpdates);
  for (int u = 0; u < kUpdates; ++u) {
    Update& up = updates[u];
    up.record = static_cast<int>(g_rng() % kRecords);
    std::vector<int> idx(kFields);
    for (int i = 0; i < kFields; ++i) idx[i] = i;
    std::shuffle(idx.begin() + 3, idx.end(), g_rng);  // names and codes rarely change
    RT_Message& m = messages[u];
    m.set_key(keys[up.record].data(), static_cast<int>(keys[up.record].size()));
    for (int j = 0; j < 5; ++j) {
      up.fid[j] = kFids[idx[3 + j]];
      up.value[j] = value_for(idx[3 + j]);
      m.append(up.fid[j], up.value[j].data(), static_cast<int>(up.value[j].size()));
    }
  }
  const double n_updates = static_cast<double>(kUpdates) * kRepeats;

  const double cache_rate = best_rate(
      [&] {
        for (int k = 0; k < kRepeats; ++k)
          for (const RT_Message& m : messages) cache.apply(m, false, true);
      },
      n_updates);
  const double map_rate = best_rate(
      [&] {
        for (int k = 0; k < kRepeats; ++k)
          for (const Update& up : updates) {
            auto it = plain.find(keys[up.record]);
            if (it == plain.end()) continue;
            for (int j = 0; j < 5; ++j) it->second[up.fid[j]] = up.value[j];
          }
      },
      n_updates);

  // One image, no key lookup: the record's own merge and lookups against
  // std::map.
  RT_Message first;
  first.set_key(keys[0].data(), static_cast<int>(keys[0].size()));
  for (int i = 0; i < kFields; ++i)
    first.append(kFids[i], images[0][i].data(), static_cast<int>(images[0][i].size()));
  RT_Record record(first);
  std::map<int, std::string> one = plain[keys[0]];
  const double record_rate = best_rate(
      [&] {
        for (int k = 0; k < kRepeats; ++k)
          for (const RT_Message& m : messages) record.apply(m, true);
      },
      n_updates);
  const double one_map_rate = best_rate(
      [&] {
        for (int k = 0; k < kRepeats; ++k)
          for (const Update& up : updates)
            for (int j = 0; j < 5; ++j) one[up.fid[j]] = up.value[j];
      },
      n_updates);
  size_t sink = 0;
  const double get_rate = best_rate(
      [&] {
        for (int k = 0; k < kRepeats; ++k)
          for (const Update& up : updates)
            for (int j = 0; j < 5; ++j) {
              int sz = 0;
              record.get(up.fid[j], &sz);
              sink += sz;
            }
      },
      n_updates * 5);
  const double map_get_rate = best_rate(
      [&] {
        for (int k = 0; k < kRepeats; ++k)
          for (const Update& up : updates)
            for (int j = 0; j < 5; ++j) sink += one.find(up.fid[j])->second.size();
      },
      n_updates * 5);

  const double per = kRecords;
  std::printf("RT_FidCache, %d records of %d fields (counted allocator bytes):\n", kRecords,
              kFields);
  std::printf("  raw keys and values        %8.1f bytes/record\n", raw / per);
  std::printf("  RT_FidCache                %8.1f bytes/record  ratio to raw %.2f\n",
              cache_bytes / per, cache_bytes / static_cast<double>(raw));
  std::printf("  unordered_map<string,map>  %8.1f bytes/record  ratio to raw %.2f\n",
              map_bytes / per, map_bytes / static_cast<double>(raw));
  std::printf("merging 5-field updates (best of %d passes of %.0f updates):\n", kPasses, n_updates);
  std::printf("  RT_FidCache::apply         %12.0f updates/s\n", cache_rate);
  std::printf("  unordered_map + map        %12.0f updates/s\n", map_rate);
  std::printf("  speed ratio cache / map    %12.2f\n", cache_rate / map_rate);
  std::printf("  RT_Record::apply           %12.0f updates/s\n", record_rate);
  std::printf("  std::map<int,string>       %12.0f updates/s\n", one_map_rate);
  std::printf("  speed ratio record / map   %12.2f\n", record_rate / one_map_rate);
  std::printf("field lookups (best of %d passes of %.0f):\n", kPasses, n_updates * 5);
  std::printf("  RT_Record::get             %12.0f lookups/s\n", get_rate);
  std::printf("  std::map::find             %12.0f lookups/s\n", map_get_rate);
  std::printf("  speed ratio record / map   %12.2f\n", get_rate / map_get_rate);
  std::printf("cache: %u records (%zu)\n", cache.size(), sink % 10);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {10000, 500000};
  bool ok = true;
  for (int n : counts)
    if (n > 0) ok = subscribed_records(n) && ok;
  cache_and_speed();
  return ok ? 0 : 1;
}
