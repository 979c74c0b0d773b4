// Shared parts of the compiled module kvnrt._kvnrt: the batches that the
// consumer's callbacks copy messages into and the views that updates and
// records are, the field dictionary's lookups and value conversion, and
// the library's errors as Python exceptions. values.cpp converts,
// fields.cpp binds updates and records, consumer.cpp the consumer,
// bus.cpp the post office bus, module.cpp puts the module together.
//
// Threads: everything here runs with the GIL held, except what says
// otherwise (a batch is filled by the library's callbacks on the
// dispatching thread without the GIL, and read by Python after).
#ifndef KVN_PYTHON_KVNRT_PY_H
#define KVN_PYTHON_KVNRT_PY_H

#include <book_ladder.h>

#include <tavo/kvnrt>

#include <pybind11/pybind11.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kvnrt_py {

namespace py = pybind11;
using namespace KVN;

// Raises the kvnrt.Error subclass of code with the text; the exception
// carries .code, .name and .text.
[[noreturn]] void raise_error(int code, const std::string& text);
// raise_error(rc, what) unless rc is RT_NO_ERROR.
void check(rt_errno rc, const char* what);
// kvnrt.UnknownFieldError.
extern PyObject* g_unknown_field;

// The FID a Python key names: an int as it is, a str through the field
// dictionary (UnknownFieldError when it has no such name).
int fid_of(const py::handle& key);
// The dictionary's name of fid, or the FID as text.
std::string name_of(int fid);
// A value's bytes as the Python value the dictionary's type of fid gives.
py::object convert(int fid, const char* p, int n);

struct Subscription;
class Consumer;

// One field of a copied message: its FID and where its bytes lie.
struct Slot {
  int fid;
  uint32_t off;
  int len;
};

// One delivered message, or one connection event (tag 0), copied.
struct Entry {
  int tag = 0;
  int error = 0;
  uint8_t flags = 0;
  bool control = false;
  bool connected = false;               // control: the logged-in state after the event
  uint32_t key_off = 0, key_len = 0;    // control: the event's name
  uint32_t text_off = 0, text_len = 0;  // error text, or else stale reason
  uint32_t slot_begin = 0, slot_count = 0;
  uint32_t rec_begin = 0, rec_count = 0;  // the record image, when asked for
  bool has_rec = false;
  bool rec_stale = false;
  const Subscription* sub = nullptr;  // kept alive by the batch's subs
};

// The messages of one dispatch, back to back.
struct Batch {
  std::vector<Entry> entries;
  std::vector<Slot> slots;
  std::string bytes;
  std::vector<std::shared_ptr<const Subscription>> subs;  // those the entries name

  // The entry's subscription, held by the batch (a run of entries of one
  // subscription holds it once).
  void hold(Entry& e, std::shared_ptr<const Subscription> sub) {
    e.sub = sub.get();
    if (subs.empty() || subs.back() != sub) subs.push_back(std::move(sub));
  }
  // An empty batch with room for as much as other held.
  static std::shared_ptr<Batch> like(const Batch& other) {
    auto b = std::make_shared<Batch>();
    b->entries.reserve(other.entries.capacity());
    b->slots.reserve(other.slots.capacity());
    b->bytes.reserve(other.bytes.capacity());
    return b;
  }

  uint32_t put(const char* p, size_t n) {
    const uint32_t off = static_cast<uint32_t>(bytes.size());
    bytes.append(p, n);
    return off;
  }
  template <class Fields>
  void put_fields(const Fields& f, uint32_t* begin, uint32_t* count) {
    *begin = static_cast<uint32_t>(slots.size());
    for (const RT_FidField& x : f)
      slots.push_back(Slot{x.fid, put(x.data.ptr, x.data.size), x.data.size});
    *count = static_cast<uint32_t>(slots.size()) - *begin;
  }
  void clear() {
    entries.clear();
    slots.clear();
    bytes.clear();
    subs.clear();
  }
};

// A view of one entry's fields (the message's, or the record image's).
struct FieldsView {
  std::shared_ptr<const Batch> batch;
  uint32_t entry = 0;
  bool record = false;

  const Entry& e() const { return batch->entries[entry]; }
  const Slot* begin() const {
    return batch->slots.data() + (record ? e().rec_begin : e().slot_begin);
  }
  const Slot* end() const { return begin() + (record ? e().rec_count : e().slot_count); }
  const Slot* find(int fid) const {
    for (const Slot* s = begin(); s != end(); ++s)
      if (s->fid == fid) return s;
    return nullptr;
  }
  const char* data(const Slot& s) const { return batch->bytes.data() + s.off; }
  std::string text(uint32_t off, uint32_t len) const { return batch->bytes.substr(off, len); }
  std::string key() const { return text(e().key_off, e().key_len); }
};

struct Record : FieldsView {};

// kvnrt.Update: a plain CPython type (one is made per message, so it costs
// an allocation and no more), whose methods are the functions the
// pybind11 class Record is bound to.
py::object make_update(const std::shared_ptr<Batch>& batch, uint32_t entry);
const FieldsView& update_view(PyObject* self);

// What one request made: its service and Python callback, whether updates
// carry the record image, and the Level 2 books of its keys.
struct Subscription : std::enable_shared_from_this<Subscription> {
  class Consumer* owner = nullptr;
  std::string service;
  py::object callback;  // None: updates go to the caller of dispatch
  bool with_record = false;
  bool snapshot = false;
  bool books = false;
  std::map<int, kvnwatch::BookLadder> ladder;  // by client tag
  std::map<int, bool> in_step;
};

// "image", "update", "stale", "closed" or "error".
const char* kind_of(const Entry& e);

// The module's parts, in the order module.cpp adds them.
void init_values(py::module_& m);
void init_fields(py::module_& m);
void init_consumer(py::module_& m);
void init_bus(py::module_& m);

}  // namespace kvnrt_py

#endif
