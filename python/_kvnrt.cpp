// The compiled half of the Python module kvnrt: bindings over RT_Consumer,
// its messages and record images, the field dictionary and the Level 2
// books kept from the Level 2 feature's stamps. Nothing is decoded or kept
// here that the library does not decode or keep: a data callback copies the
// message's fields into a batch (one growing buffer per dispatch), and the
// Python objects handed out are views of that batch.
//
// Threads: every entry point runs with the GIL held, as Python calls it.
// The GIL is released around every library call that may wait or take the
// consumer lock, so that a dispatch running on another thread (which holds
// the consumer lock while it delivers) never waits on this one. The library's
// callbacks run on the dispatching thread without the GIL and touch no
// Python object; the batch they fill is handed to Python, with the GIL taken
// again, in chunks, on that same thread.
#include <book_ladder.h>
#include <Level2Feature>

#include <tavo/kvnrt>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <datetime.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace py = pybind11;
using namespace KVN;

namespace {

// ---- Errors ---------------------------------------------------------------------

// kvnrt.Error and its subclasses, by library code; created at import.
PyObject* g_error = nullptr;
// Maps a library code to its kvnrt.Error subclass, filled at import for nine codes; any other code
// raises the base kvnrt.Error through raise_error.
std::map<int, PyObject*> g_error_by_code;
// The exception fid_of raises for a name the dictionary does not know; contains() matches on
// exactly this type to tell it from other errors.
PyObject* g_unknown_field = nullptr;

// Gives the name used in an exception's message and its .name attribute; any code not listed gives
// "unknown code".
const char* code_name(int code) {
  switch (code) {
    case RT_NO_ERROR:
      return "RT_NO_ERROR";
    case RT_E_UNKNOWN:
      return "RT_E_UNKNOWN";
    case RT_E_NO_SERV:
      return "RT_E_NO_SERV";
    case RT_E_NOT_FOUND:
      return "RT_E_NOT_FOUND";
    case RT_E_RENAME:
      return "RT_E_RENAME";
    case RT_E_TIMEDOUT:
      return "RT_E_TIMEDOUT";
    case RT_E_EXISTS:
      return "RT_E_EXISTS";
    case RT_E_LIMIT:
      return "RT_E_LIMIT";
    case RT_E_PROTOCOL:
      return "RT_E_PROTOCOL";
    case RT_E_INVAL:
      return "RT_E_INVAL";
    case RT_E_RESOURCE:
      return "RT_E_RESOURCE";
    case RT_E_NO_CONN:
      return "RT_E_NO_CONN";
    case RT_E_VERSION:
      return "RT_E_VERSION";
    case RT_E_SHUTDOWN:
      return "RT_E_SHUTDOWN";
    case RT_E_ACCESS:
      return "RT_E_ACCESS";
    default:
      return "unknown code";
  }
}

// Raises the kvnrt.Error subclass of code with the text; the exception
// carries .code, .name and .text.
[[noreturn]] void raise_error(int code, const std::string& text) {
  // A code without a subclass of its own falls back to the base kvnrt.Error.
  auto it = g_error_by_code.find(code);
  PyObject* type = it != g_error_by_code.end() ? it->second : g_error;
  // Builds the instance by calling the type with "text (NAME, number)", then sets the three
  // attributes on that instance.
  py::object exc = py::reinterpret_borrow<py::object>(type)(
      py::str(text + " (" + code_name(code) + ", " + std::to_string(code) + ")"));
  exc.attr("code") = code;
  exc.attr("name") = code_name(code);
  exc.attr("text") = text;
  // The instance is set as the pending Python error before throwing, so pybind11 hands exactly
  // this object, attributes included, back to Python.
  PyErr_SetObject(type, exc.ptr());
  throw py::error_already_set();
}

// Raises for any code other than RT_NO_ERROR, and what becomes the exception's .text.
void check(rt_errno rc, const char* what) {
  if (rc != RT_NO_ERROR) raise_error(rc, what);
}

// ---- Field dictionary and values ------------------------------------------------

const RT_FieldMap* dictionary() {
  // The default field map on each call; it can be null, and every caller falls back to
  // RT_NullType, the FID's text or FID 0.
  return RT_FieldMap::get_default();
}

// Lookups of the dictionary made once: a field name by the str object that
// names it (each key holds a reference, so that its address stays its
// own), and the type of each FID (-1: not looked up yet). Emptied when
// another dictionary is loaded.
std::unordered_map<PyObject*, int> g_name_cache;
// The cache is indexed directly by FID, so it has one slot for each of 0..MAX_FID.
std::vector<int8_t> g_type_cache(MAX_FID + 1, -1);
// Caps how many str objects the name cache keeps alive through its references.
const size_t kNameCacheMax = 4096;

// Releases the reference held on each cached name and marks every type as not looked up.
// load_field_dictionary calls it before it checks the load, so no lookup of an earlier dictionary
// survives even a failed load.
void forget_dictionary_lookups() {
  for (const auto& kv : g_name_cache) Py_DECREF(kv.first);
  g_name_cache.clear();
  std::fill(g_type_cache.begin(), g_type_cache.end(), -1);
}

// Looks the FID up once and caches the type. fid indexes the cache with no range check, so it must
// lie in 0..MAX_FID. Types outside 0..126 are stored as RT_NullType, so they fit in int8_t and
// never read back as -1.
RT_FieldMap::FieldType type_of(int fid) {
  int8_t& t = g_type_cache[fid];
  if (t < 0) {
    const RT_FieldMap* fm = dictionary();
    const int type = fm ? fm->get_type(fid) : RT_FieldMap::RT_NullType;
    t = static_cast<int8_t>(type >= 0 && type < 127 ? type : RT_FieldMap::RT_NullType);
  }
  return static_cast<RT_FieldMap::FieldType>(t);
}

// The FID a Python key names: an int as it is, a str through the dictionary.
int fid_of(const py::handle& key) {
  // An int key is taken as the FID itself. PyLong_AsLong returns -1 with an error set when the
  // value does not fit a long, and that error is passed on.
  if (PyLong_Check(key.ptr())) {
    const long v = PyLong_AsLong(key.ptr());
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (v < 0 || v > MAX_FID)
      throw py::value_error("a FID lies in 0..65535, not " + std::to_string(v));
    return static_cast<int>(v);
  }
  if (!PyUnicode_Check(key.ptr()))
    throw py::type_error(std::string("a field is named by str or FID (int), not ") +
                         Py_TYPE(key.ptr())->tp_name);
  // The cache is keyed on the str object's address, not its text, so another str object with the
  // same text misses and is looked up again.
  const auto cached = g_name_cache.find(key.ptr());
  if (cached != g_name_cache.end()) return cached->second;
  Py_ssize_t n = 0;
  const char* name = PyUnicode_AsUTF8AndSize(key.ptr(), &n);
  if (!name) throw py::error_already_set();
  const RT_FieldMap* fm = dictionary();
  // A name that starts with a digit would be read as a number by the
  // dictionary: a field name never does.
  const int fid = fm && n > 0 && !(name[0] >= '0' && name[0] <= '9') ? fm->get_id(name) : 0;
  // FID 0 is accepted only for the name RESERVED, and every other name that gives 0 raises
  // UnknownFieldError.
  if (fid == 0 && std::strcmp(name, "RESERVED") != 0) {
    PyErr_SetObject(g_unknown_field, py::str("unknown field name '" + std::string(name, n) +
                                             "' (not in the field dictionary)")
                                         .ptr());
    throw py::error_already_set();
  }
  // Only exact str objects are cached, up to kNameCacheMax entries. The added reference keeps the
  // object alive, so its address cannot pass to another object while the entry stands.
  if (g_name_cache.size() < kNameCacheMax && PyUnicode_CheckExact(key.ptr())) {
    Py_INCREF(key.ptr());
    g_name_cache.emplace(key.ptr(), fid);
  }
  return fid;
}

// Falls back to the FID's decimal text, so a FID the dictionary does not name, say 9999, gives
// "9999".
std::string name_of(int fid) {
  const RT_FieldMap* fm = dictionary();
  const char* n = fm ? fm->get_name(fid, nullptr) : nullptr;
  return n ? std::string(n) : std::to_string(fid);
}

// decimal.Decimal, imported once at module init and called for every price or decimal value.
py::object g_decimal;

// An empty or negative-length range is not digits.
bool all_digits(const char* p, int n) {
  if (n <= 0) return false;
  for (int i = 0; i < n; ++i)
    if (p[i] < '0' || p[i] > '9') return false;
  return true;
}

// Has no overflow check, and each caller passes at most six digits.
int digits_value(const char* p, int n) {
  int v = 0;
  for (int i = 0; i < n; ++i) v = v * 10 + (p[i] - '0');
  return v;
}

// A signed decimal integer, nothing else.
bool parse_int(const char* p, int n, long long* out) {
  // Accepts an optional sign and 1 to 18 digits, so the value always fits in a long long (at most
  // 10^18 - 1). A lone sign, 19 digits, blanks or a dot all fail. Example: "-42" gives -42.
  int i = (n > 0 && (p[0] == '-' || p[0] == '+')) ? 1 : 0;
  if (n - i <= 0 || n - i > 18 || !all_digits(p + i, n - i)) return false;
  long long v = 0;
  for (int k = i; k < n; ++k) v = v * 10 + (p[k] - '0');
  *out = p[0] == '-' ? -v : v;
  return true;
}

// [sign] digits [. digits] with at least one digit.
bool is_decimal(const char* p, int n) {
  // Allows at most one dot anywhere, so ".5" and "5." pass. In "1.2.3" the second dot finds dots
  // already 1 and returns false.
  int i = (n > 0 && (p[0] == '-' || p[0] == '+')) ? 1 : 0;
  int digits = 0, dots = 0;
  for (; i < n; ++i) {
    if (p[i] >= '0' && p[i] <= '9')
      ++digits;
    else if (p[i] == '.' && dots++ == 0)
      continue;
    else
      return false;
  }
  // A sign or a dot without any digit, as in "-.", is not a decimal.
  return digits > 0;
}

// Strict UTF-8 decoding gives str, and on invalid bytes the error is cleared and the raw bytes are
// returned, so a text value never fails to convert.
py::object text_value(const char* p, int n) {
  PyObject* s = PyUnicode_DecodeUTF8(p, n, "strict");
  if (s) return py::reinterpret_steal<py::object>(s);
  PyErr_Clear();
  return py::bytes(p, n);
}

// YYYY-MM-DD or YYYYMMDD.
py::object date_value(const char* p, int n) {
  // Takes year, month and day from the fixed positions of either form, e.g. "20240101" gives 2024,
  // 1, 1 and so does "2024-01-01".
  int y, m, d;
  if (n == 10 && p[4] == '-' && p[7] == '-' && all_digits(p, 4) && all_digits(p + 5, 2) &&
      all_digits(p + 8, 2)) {
    y = digits_value(p, 4), m = digits_value(p + 5, 2), d = digits_value(p + 8, 2);
  } else if (n == 8 && all_digits(p, 8)) {
    y = digits_value(p, 4), m = digits_value(p + 4, 2), d = digits_value(p + 6, 2);
  } else {
    return text_value(p, n);
  }
  // PyDate_FromDate checks the calendar, so a value such as month 13 fails and the original text
  // is returned instead.
  PyObject* v = PyDate_FromDate(y, m, d);
  if (v) return py::reinterpret_steal<py::object>(v);
  PyErr_Clear();  // not a calendar date: the text as it came
  return text_value(p, n);
}

// HH:MM, HH:MM:SS or HH:MM:SS.f (up to six fraction digits).
py::object time_value(const char* p, int n) {
  // ok becomes true only when the length fits one form exactly. "HH:MM:SS." (n = 9) and longer or
  // odd tails stay false and fall back to text.
  if (n >= 5 && all_digits(p, 2) && p[2] == ':' && all_digits(p + 3, 2)) {
    int h = digits_value(p, 2), m = digits_value(p + 3, 2), s = 0, us = 0;
    bool ok = n == 5;
    if (n >= 8 && p[5] == ':' && all_digits(p + 6, 2)) {
      s = digits_value(p + 6, 2);
      ok = n == 8;
      // The fraction is 1 to 6 digits (n up to 15) and is scaled to microseconds. Example:
      // "09:30:15.25" reads 25 and multiplies it by 10 four times, giving 250000.
      if (n > 9 && n <= 15 && p[8] == '.' && all_digits(p + 9, n - 9)) {
        us = digits_value(p + 9, n - 9);
        for (int k = n - 9; k < 6; ++k) us *= 10;
        ok = true;
      }
    }
    // Rejects hour 24 and above, minute 60 and above, and second 60 and above, so the datetime
    // constructor only sees values in range.
    if (ok && h < 24 && m < 60 && s < 60) {
      PyObject* v = PyTime_FromTime(h, m, s, us);
      if (v) return py::reinterpret_steal<py::object>(v);
      PyErr_Clear();
    }
  }
  return text_value(p, n);
}

// A value as its dictionary type says (see the module's documentation).
py::object convert(int fid, const char* p, int n) {
  // The dictionary type picks the conversion. Empty values of the numeric, date and time types
  // become None, while text types keep "".
  switch (type_of(fid)) {
    case RT_FieldMap::RT_IntegerType:
    case RT_FieldMap::RT_Integer64: {
      if (n == 0) return py::none();
      long long v = 0;
      if (parse_int(p, n, &v)) return py::reinterpret_steal<py::object>(PyLong_FromLongLong(v));
      // No dot and more than 18 digits is converted from its text into Python's unbounded int,
      // instead of being left as text.
      if (is_decimal(p, n) && std::memchr(p, '.', n) == nullptr)  // more than 18 digits
        return py::reinterpret_steal<py::object>(
            PyLong_FromString(std::string(p, n).c_str(), nullptr, 10));
      return text_value(p, n);
    }
    case RT_FieldMap::RT_PriceType:
    case RT_FieldMap::RT_DecimalType:
      if (n == 0) return py::none();
      // Decimal is built from the exact text, so "10.50" keeps its trailing zero.
      if (is_decimal(p, n)) {
        py::str text(p, n);
        PyObject* d = PyObject_CallOneArg(g_decimal.ptr(), text.ptr());
        if (!d) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(d);
      }
      return text_value(p, n);
    case RT_FieldMap::RT_DateType:
      return n == 0 ? py::none() : date_value(p, n);
    case RT_FieldMap::RT_TimeType:
      return n == 0 ? py::none() : time_value(p, n);
    case RT_FieldMap::RT_CharType:
    case RT_FieldMap::RT_StringType:
    case RT_FieldMap::RT_Enumeration:
      return text_value(p, n);
    // Any other type, including the RT_NullType of FIDs the dictionary does not know, comes out as
    // bytes.
    default:
      return py::bytes(p, n);
  }
}

// ---- Batches of delivered messages ----------------------------------------------

struct Subscription;
class Consumer;

// One field of a copied message: its FID and where its bytes lie.
struct Slot {
  // fid and the value's offset and length in the owning batch's bytes.
  int fid;
  uint32_t off;
  int len;
};

// One delivered message, or one connection event (tag 0), copied.
struct Entry {
  // Tag 0 is left for connection events, which on_ctrl makes without setting a tag.
  int tag = 0;
  int error = 0;
  // The message's state as RT_Message::MSG_* bits, rebuilt from its predicates in data().
  uint8_t flags = 0;
  bool control = false;
  bool connected = false;               // control: the logged-in state after the event
  uint32_t key_off = 0, key_len = 0;    // control: the event's name
  uint32_t text_off = 0, text_len = 0;  // error text, or else stale reason
  // The entry's message fields are slots[slot_begin .. slot_begin + slot_count).
  uint32_t slot_begin = 0, slot_count = 0;
  uint32_t rec_begin = 0, rec_count = 0;  // the record image, when asked for
  bool has_rec = false;
  bool rec_stale = false;
  // A raw pointer, valid only as long as the batch's subs holds the subscription.
  const Subscription* sub = nullptr;  // kept alive by the batch's subs
};

// The messages of one dispatch, back to back.
struct Batch {
  // Entries, their slots and all value bytes of one dispatch; offsets are 32-bit positions into
  // bytes.
  std::vector<Entry> entries;
  std::vector<Slot> slots;
  std::string bytes;
  std::vector<std::shared_ptr<const Subscription>> subs;  // those the entries name

  // The entry's subscription, held by the batch (a run of entries of one
  // subscription holds it once).
  void hold(Entry& e, std::shared_ptr<const Subscription> sub) {
    // Only a change from the previous entry's subscription adds a reference, so entries of A, A,
    // B, A hold A, B, A.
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

  // Returns the offset the bytes start at, taken before the append.
  uint32_t put(const char* p, size_t n) {
    const uint32_t off = static_cast<uint32_t>(bytes.size());
    bytes.append(p, n);
    return off;
  }
  template <class Fields>
  void put_fields(const Fields& f, uint32_t* begin, uint32_t* count) {
    *begin = static_cast<uint32_t>(slots.size());
    // Appends one slot per field, copying each value's bytes, and reports the range of slots that
    // was added.
    for (const RT_FidField& x : f)
      slots.push_back(Slot{x.fid, put(x.data.ptr, x.data.size), x.data.size});
    *count = static_cast<uint32_t>(slots.size()) - *begin;
  }
  // Empties the batch but keeps the capacity of its vectors and string for the next dispatch.
  void clear() {
    entries.clear();
    slots.clear();
    bytes.clear();
    subs.clear();
  }
};

// A view of one entry's fields (the message's, or the record image's).
struct FieldsView {
  // The shared batch keeps the bytes alive for as long as any Update or Record views it, after the
  // consumer has moved on to a new batch.
  std::shared_ptr<const Batch> batch;
  uint32_t entry = 0;
  bool record = false;

  const Entry& e() const { return batch->entries[entry]; }
  const Slot* begin() const {
    return batch->slots.data() + (record ? e().rec_begin : e().slot_begin);
  }
  const Slot* end() const { return begin() + (record ? e().rec_count : e().slot_count); }
  // A linear scan, so a FID that appears twice in a message always gives its first occurrence.
  const Slot* find(int fid) const {
    for (const Slot* s = begin(); s != end(); ++s)
      if (s->fid == fid) return s;
    return nullptr;
  }
  const char* data(const Slot& s) const { return batch->bytes.data() + s.off; }
  std::string text(uint32_t off, uint32_t len) const { return batch->bytes.substr(off, len); }
  std::string key() const { return text(e().key_off, e().key_len); }
};

// A separate type only so pybind11 can bind the same view as the class Record.
struct Record : FieldsView {};

// kvnrt.Update: a plain CPython type (one is made per message, so it costs
// an allocation and no more), whose methods are the functions the
// pybind11 class Record is bound to.
py::object make_update(const std::shared_ptr<Batch>& batch, uint32_t entry);
const FieldsView& update_view(PyObject* self);

// What one request made: its service and Python callback, whether updates
// carry the record image, and the Level 2 books of its keys.
struct Subscription : std::enable_shared_from_this<Subscription> {
  // Lets the static on_data find the Consumer from the closure pointer it gets.
  class Consumer* owner = nullptr;
  std::string service;
  py::object callback;  // None: updates go to the caller of dispatch
  bool with_record = false;
  bool snapshot = false;
  bool books = false;
  // Kept per client tag because a bulk subscription shares one Subscription among all its tags.
  std::map<int, kvnwatch::BookLadder> ladder;  // by client tag
  // Per tag, false after a message the ladder could not apply, back to true after a stale notice
  // without fields.
  std::map<int, bool> in_step;
};

// Compares the last three characters case-insensitively, so "IBM:l2" and "X:TV" match, and a key
// shorter than three characters never does.
bool is_level2_key(const std::string& key) {
  if (key.size() < 3) return false;
  std::string end = key.substr(key.size() - 3);
  for (char& c : end) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return end == ":L2" || end == ":TV";
}

// ---- The consumer ---------------------------------------------------------------

// How many messages the library's callbacks copy before they take the GIL and
// hand them to Python: a dispatch that finds a long queue does not hold it
// all in a batch.
const size_t kChunk = 4096;
// The longest the GIL stays released in one library wait, so that a signal
// (Ctrl-C) is seen promptly.
const int kSliceMs = 50;

class Consumer {
 public:
  // Registers on_ctrl with this as its closure, so control events reach this object until destroy
  // frees the library consumer.
  Consumer() : m_consumer(new RT_Consumer), m_batch(std::make_shared<Batch>()) {
    on_connection = py::none();
    m_consumer->set_connection_ctrl_cb(&Consumer::on_ctrl, this);
  }
  ~Consumer() { destroy(); }

  void set_connection(const py::object& connection, const py::object& user,
                      const py::object& password) {
    live();
    rt_errno rc;
    // With a user or password the three-argument form is used, and each argument given as None
    // becomes a null pointer. The strings are copied while the GIL is still held, because cast
    // needs it.
    if (!user.is_none() || !password.is_none()) {
      const std::string h = connection.is_none() ? "" : connection.cast<std::string>();
      const std::string u = user.is_none() ? "" : user.cast<std::string>();
      const std::string p = password.is_none() ? "" : password.cast<std::string>();
      py::gil_scoped_release nogil;
      rc = m_consumer->set_connection_info(connection.is_none() ? nullptr : h.c_str(),
                                           user.is_none() ? nullptr : u.c_str(),
                                           password.is_none() ? nullptr : p.c_str());
    } else if (!connection.is_none()) {
      const std::string uri = connection.cast<std::string>();
      py::gil_scoped_release nogil;
      rc = m_consumer->set_connection_info(uri.c_str());
    } else {
      py::gil_scoped_release nogil;
      rc = m_consumer->set_connection_info(nullptr, nullptr, nullptr);
    }
    check(rc, "the connection settings were refused");
  }

  // Sets m_level2 before enabling the feature, and only subscriptions made after this call get
  // books, since subscribe reads the flag.
  void enable_level2() {
    live();
    m_level2 = true;
    py::gil_scoped_release nogil;
    lock_guard g(*m_consumer);
    m_consumer->enable(m_level2_feature);
  }

  // Connects asynchronously and dispatches until logged in, refused or out
  // of time; data and events met meanwhile are kept for the next dispatch.
  void connect(double timeout) {
    // A failure recorded by an earlier call is cleared, and m_connect_waiting lets on_ctrl record
    // the first DISCONNECTED event of this attempt.
    live();
    m_connect_failure = RT_NO_ERROR;
    m_connect_waiting = true;
    rt_errno rc;
    {
      py::gil_scoped_release nogil;
      rc = m_consumer->connect(true);
    }
    if (rc != RT_NO_ERROR) {
      m_connect_waiting = false;
      raise_error(rc, "connect failed");
    }
    const auto deadline = clock::now() + to_duration(timeout);
    // Stops when logged in, when on_ctrl recorded a failure, at the deadline, or when a callback
    // closed the consumer.
    while (!m_consumer->is_connected() && m_connect_failure == RT_NO_ERROR) {
      if (clock::now() >= deadline) break;
      // Updates and events met while waiting go to m_backlog, which the next dispatch returns
      // first.
      wait_and_deliver(remaining_ms(deadline), &m_backlog);
      if (!m_consumer) break;
    }
    m_connect_waiting = false;
    if (!m_consumer) raise_error(RT_E_SHUTDOWN, "the consumer was closed while connecting");
    if (m_consumer->is_connected()) return;
    int failure = m_connect_failure != RT_NO_ERROR ? m_connect_failure : RT_E_TIMEDOUT;
    std::string text = m_connect_failure != RT_NO_ERROR
                           ? "connect failed: " + m_connect_text
                           : "not logged in within " + std::to_string(timeout) + " s";
    // A code outside the library's error range is the system's error number, reported as
    // NotConnectedError with that number in the text.
    if (failure > RT_E_START || failure < RT_E_END) {
      // The event carries the system's error number (a refused TCP connection).
      text += " (system error " + std::to_string(failure) + ")";
      failure = RT_E_NO_CONN;
    }
    {
      // The attempt is disconnected, without keeping subscriptions, before the error is raised.
      py::gil_scoped_release nogil;
      m_consumer->disconnect(false);
    }
    raise_error(failure, text);
  }

  void disconnect(bool keep) {
    live();
    py::gil_scoped_release nogil;
    m_consumer->disconnect(keep);
  }

  // Ends the consumer: disconnects and frees it. Inside one of its callbacks
  // the freeing waits until the dispatch returns.
  void close() {
    // Closing twice does nothing.
    if (!m_consumer) return;
    // Inside a callback the library's dispatch is still running on this consumer, so it only
    // disconnects now and sets a flag, and wait_and_deliver and dispatch call destroy once
    // delivery returns.
    if (m_dispatching) {
      m_close_after_dispatch = true;
      py::gil_scoped_release nogil;
      m_consumer->disconnect(false);
      return;
    }
    destroy();
  }

  bool closed() const { return !m_consumer; }

  int subscribe(const std::string& service, const std::string& key, py::object callback,
                bool with_record, bool snapshot) {
    live();
    check_callback(callback);
    // The subscription is created before the request, because the library keeps only sub.get() as
    // the closure; m_subs keeps the object itself alive.
    auto sub = new_subscription(service, std::move(callback), with_record, snapshot);
    sub->books = m_level2 && is_level2_key(key);
    RT_Request req(service.c_str(), key.c_str(), snapshot);
    int tag = 0;
    rt_errno rc;
    {
      py::gil_scoped_release nogil;
      // The maps are changed under the consumer lock, the same lock book() takes while it reads a
      // subscription's ladder.
      lock_guard g(*m_consumer);
      rc = m_consumer->request(req, &Consumer::on_data, sub.get(), &tag);
      // Only a positive tag is recorded, so tag_of, book and record find the subscription only
      // after that.
      if (tag > 0) add_tag(tag, service, key, sub);
    }
    // A held request (no service or connection yet) is a subscription too.
    if (rc != RT_NO_ERROR && rc != RT_E_NO_SERV && rc != RT_E_NO_CONN)
      raise_error(rc, "request for " + service + " " + key + " refused");
    // Can be 0 when the library gave no tag.
    return tag;
  }

  // One bulk request; the client tag of each key.
  std::map<std::string, int> subscribe_many(const std::string& service,
                                            const std::vector<std::string>& keys,
                                            py::object callback, bool with_record) {
    live();
    check_callback(callback);
    if (keys.empty()) throw py::value_error("subscribe_many needs at least one key");
    std::string joined;
    for (const std::string& k : keys) {
      // The keys are joined with commas into one key list, so an empty key or one holding a comma
      // is refused before any request is sent.
      if (k.empty() || k.find(',') != std::string::npos)
        throw py::value_error("a key of subscribe_many is not empty and holds no comma: '" + k +
                              "'");
      joined += (joined.empty() ? "" : ",") + k;
    }
    auto sub = new_subscription(service, std::move(callback), with_record, false);
    sub->books = m_level2;
    RT_Request req(service.c_str(), joined.c_str());
    std::vector<int> tags;
    rt_errno rc;
    std::map<std::string, int> result;
    {
      py::gil_scoped_release nogil;
      lock_guard g(*m_consumer);
      rc = m_consumer->request(req, &Consumer::on_data, sub.get(), tags);
      // tags[0] is skipped, tags[i] pairs with keys[i - 1], and the loop stops at whichever list
      // ends first.
      for (size_t i = 1; i < tags.size() && i - 1 < keys.size(); ++i) {
        add_tag(tags[i], service, keys[i - 1], sub);
        result[keys[i - 1]] = tags[i];
      }
    }
    if (rc != RT_NO_ERROR && rc != RT_E_NO_SERV && rc != RT_E_NO_CONN)
      raise_error(rc, "bulk request for " + service + " refused");
    return result;
  }

  void cancel(int tag) {
    live();
    rt_errno rc;
    // The shared_ptr is taken out of the maps without the GIL, but it is declared outside that
    // scope, so a last reference, and with it the Python callback, is freed with the GIL held
    // again.
    std::shared_ptr<Subscription> keep;  // released with the GIL held
    {
      py::gil_scoped_release nogil;
      lock_guard g(*m_consumer);
      rc = m_consumer->cancel(tag);
      keep = drop_tag(tag);
    }
    // The tag is dropped from the maps whether or not the library's cancel succeeded, and only
    // then is its failure raised.
    check(rc, ("no subscription with tag " + std::to_string(tag)).c_str());
  }

  // One image, by a snapshot request: dispatches (keeping what else comes
  // for the next dispatch) until the image is complete, refused or out of
  // time.
  py::object snapshot(const std::string& service, const std::string& key, double timeout) {
    live();
    py::list got;
    // Subscribes with got.append as the callback and with_record set, so each delivered update
    // lands in this list carrying the record image.
    const int tag = subscribe(service, key, got.attr("append"), true, true);
    const auto deadline = clock::now() + to_duration(timeout);
    for (;;) {
      // Every update in got belongs to this snapshot tag. An error raises at once, and the first
      // complete update with a record image is returned as a Record sharing that update's batch.
      for (const py::handle h : got) {
        const FieldsView& u = update_view(h.ptr());
        const Entry& e = u.e();
        if (e.flags & RT_Message::MSG_ERROR) {
          forget(tag);
          raise_error(e.error,
                      "snapshot of " + service + " " + key + ": " + u.text(e.text_off, e.text_len));
        }
        if ((e.flags & RT_Message::MSG_COMPLETE) && e.has_rec) {
          forget(tag);
          Record r;
          r.batch = u.batch;
          r.entry = u.entry;
          r.record = true;
          return py::cast(std::move(r));
        }
      }
      // Updates already checked and found incomplete are dropped.
      got.attr("clear")();  // the callback appends to this same list
      if (clock::now() >= deadline) break;
      // Messages of other subscriptions go to m_backlog for the next dispatch.
      wait_and_deliver(remaining_ms(deadline), &m_backlog);
      if (!m_consumer) raise_error(RT_E_SHUTDOWN, "the consumer was closed");
    }
    {
      // On timeout the request is cancelled with the library before the tag is forgotten.
      py::gil_scoped_release nogil;
      lock_guard g(*m_consumer);
      m_consumer->cancel(tag);
    }
    forget(tag);
    raise_error(RT_E_TIMEDOUT,
                "no image of " + service + " " + key + " within " + std::to_string(timeout) + " s");
  }

  // Waits up to timeout seconds (None: until something comes) for messages
  // and delivers them: to their subscription's callback, or into the list
  // returned.
  py::list dispatch(const std::optional<double>& timeout) {
    live();
    py::list out;
    // Updates kept while connect or snapshot waited come out ahead of anything new.
    if (m_backlog.size() > 0) {
      out = m_backlog;
      m_backlog = py::list();
    }
    // Entries left undelivered after a callback raised are handed over first, and a further
    // exception from a callback is raised right away.
    if (m_delivered < m_batch->entries.size()) {
      // Left by a callback that raised: delivered before anything new.
      m_dispatching = true;
      deliver(out);
      m_dispatching = false;
      if (m_close_after_dispatch) destroy();
      rethrow();
    }
    const bool forever = !timeout;
    const double seconds = forever ? 0.0 : *timeout;
    if (!forever && seconds < 0) throw py::value_error("the timeout is not negative");
    const auto deadline = clock::now() + to_duration(forever ? 0.0 : seconds);
    bool first = true;
    do {
      // After delivering something, only what is already queued.
      const int wait = out.size() > 0 ? 0 : (forever ? kSliceMs : remaining_ms(deadline));
      const size_t before = out.size();
      const bool any = wait_and_deliver(wait, &out);
      // Stops as soon as the library copied anything, including updates that went to callbacks and
      // so did not grow out, or when the consumer was closed.
      if (!m_consumer || out.size() > before || any) break;
      first = false;
    } while (forever || clock::now() < deadline);
    (void)first;
    return out;
  }

  // The benchmark's anchor: the same consumer's messages handed to a C++
  // callback that reads two fields by FID, as a C++ application does, until
  // count updates (images not counted) came or timeout seconds passed.
  // Returns the updates counted and the seconds from the first to the last.
  std::pair<long, double> drain_native(long count, double timeout) {
    live();
    m_native = 0;
    m_native_on = true;
    const auto deadline = clock::now() + to_duration(timeout);
    while (m_native < count && clock::now() < deadline) {
      {
        py::gil_scoped_release nogil;
        m_consumer->dispatch(std::min(kSliceMs, remaining_ms(deadline)));
      }
      // Signals are checked only between slices, so Ctrl-C ends the drain within about kSliceMs.
      if (PyErr_CheckSignals() != 0) {
        m_native_on = false;
        throw py::error_already_set();
      }
    }
    m_native_on = false;
    // The span from the first to the last counted update, so a single update gives 0 seconds.
    return {m_native, std::chrono::duration<double>(m_native_last - m_native_first).count()};
  }

  int notify_fd() const {
    live();
    sys_socket_t fd = SYS_INVALID_SOCKET;
    // Raises when the library has no notify socket, and the socket is returned as an int for
    // Python's event loops.
    check(m_consumer->get_notify_socket(&fd), "no notify socket");
    return static_cast<int>(fd);
  }

  // Unlike the other accessors it does not raise on a closed consumer, and simply returns false.
  bool is_connected() const { return m_consumer && m_consumer->is_connected(); }

  py::object host() const {
    live();
    // No connected host gives None.
    const char* h = m_consumer->get_connected_host();
    return h ? py::object(py::str(h)) : py::object(py::none());
  }

  std::string connection_info() const {
    live();
    const char* s = m_consumer->get_connection_info(nullptr);
    return s ? s : "";
  }

  std::vector<std::string> services() const {
    live();
    RT_Message msg;
    {
      py::gil_scoped_release nogil;
      m_consumer->get_services(&msg);
    }
    std::vector<std::string> out;
    // Keeps only the SERVICE_NAME fields, in message order, with duplicates kept.
    for (const RT_FidField& f : msg)
      if (f.fid == FIDS::SERVICE_NAME) out.push_back(f.data.to_string());
    return out;
  }

  // The record image of a subscription, copied.
  py::object record(const std::string& service, const std::string& key) const {
    live();
    // A (service, key) never subscribed raises NotFoundError before the library is asked.
    const int tag = tag_of(service, key);
    auto b = std::make_shared<Batch>();
    rt_errno rc;
    {
      py::gil_scoped_release nogil;
      lock_guard g(*m_consumer);
      const RT_Record* r = nullptr;
      rc = m_consumer->get_record(tag, &r);
      // The image is copied under the consumer lock, because the library owns the record and
      // updates it on the dispatching thread.
      if (rc == RT_NO_ERROR && r) copy_record(*b, *r, service, tag);
    }
    // A missing record, with no error from the library, is reported as RT_E_NOT_FOUND.
    if (rc != RT_NO_ERROR || b->entries.empty())
      raise_error(rc != RT_NO_ERROR ? rc : RT_E_NOT_FOUND,
                  "no record image for " + service + " " + key);
    Record rec;
    rec.batch = std::move(b);
    rec.record = true;
    return py::cast(std::move(rec));
  }

  // The Level 2 book of a subscription: bids and asks, best first.
  py::dict book(const std::string& service, const std::string& key) const {
    live();
    const int tag = tag_of(service, key);
    const auto it = m_subs.find(tag);
    // books is set at subscribe time only when Level 2 was enabled and, for a single subscribe,
    // the key ends in :L2 or :TV.
    if (it == m_subs.end() || !it->second->books)
      raise_error(RT_E_NOT_FOUND, "no Level 2 book for " + service + " " + key +
                                      " (enable level2 before the request)");
    // The ladder and in_step flag are copied under the consumer lock, since data() changes them on
    // the dispatching thread, and the Python objects are built from the copy after the lock is
    // released.
    kvnwatch::BookLadder copy;
    // A tag without any message yet reports in step.
    bool in_step = true;
    {
      py::gil_scoped_release nogil;
      lock_guard g(*m_consumer);
      const auto l = it->second->ladder.find(tag);
      if (l != it->second->ladder.end()) copy = l->second;
      const auto s = it->second->in_step.find(tag);
      if (s != it->second->in_step.end()) in_step = s->second;
    }
    py::dict d;
    const char* names[2] = {"bids", "asks"};
    const int price_fid[2] = {FIDS::BID_1, FIDS::ASK_1};
    const int size_fid[2] = {FIDS::BID_VOL_1, FIDS::ASK_VOL_1};
    const int time_fid[2] = {FIDS::BID_TIME_1, FIDS::ASK_TIME_1};
    // s is 0 for bids and 1 for asks, cast to BookLadder::Side, and the name and FID arrays follow
    // the same order.
    for (int s = 0; s < 2; ++s) {
      py::list side;
      for (const auto& l : copy.side(static_cast<kvnwatch::BookLadder::Side>(s))) {
        py::dict o;
        o["order"] = l.id;
        // Each value is converted with the dictionary type of the top-level field, so prices and
        // sizes come out as the Updates give them.
        o["price"] = convert(price_fid[s], l.price.data(), static_cast<int>(l.price.size()));
        o["size"] = convert(size_fid[s], l.size.data(), static_cast<int>(l.size.size()));
        o["time"] = convert(time_fid[s], l.time.data(), static_cast<int>(l.time.size()));
        o["mpart"] = l.mpart;
        side.append(o);
      }
      d[names[s]] = side;
    }
    d["in_step"] = in_step;
    return d;
  }

  py::dict stats() const {
    live();
    py::dict d;
    size_t queued;
    double age, cb_time;
    uint64_t msgs, cbs;
    unsigned int tags, srv = 0;
    {
      // Every figure is read under one hold of the consumer lock, so they describe the same
      // moment.
      py::gil_scoped_release nogil;
      lock_guard g(*m_consumer);
      queued = m_consumer->message_queue_size();
      age = m_consumer->avg_msg_age_in_queue();
      msgs = m_consumer->msg_count();
      cb_time = m_consumer->avg_cb_time();
      cbs = m_consumer->cb_count();
      tags = m_consumer->num_tags(&srv);
    }
    d["queue_size"] = queued;
    d["avg_msg_age_us"] = age;
    d["msg_count"] = msgs;
    d["avg_cb_time_us"] = cb_time;
    d["cb_count"] = cbs;
    d["subscriptions"] = tags;
    d["server_subscriptions"] = srv;
    return d;
  }

  py::object on_connection;  // called with each ConnectionEvent
  py::list events;           // the latest connection events, oldest first

 private:
  using clock = std::chrono::steady_clock;

  // The consumer lock for the span of a scope (the GIL released).
  struct lock_guard {
    // Taken only with the GIL released, so a dispatching thread that holds this lock and wants the
    // GIL cannot deadlock with this one.
    explicit lock_guard(const RT_Consumer& c) : c(c) { c.lock(); }
    ~lock_guard() { c.unlock(); }
    const RT_Consumer& c;
  };

  // Clamps to 1e9 seconds so huge timeouts do not overflow the clock's duration, while negatives
  // pass through.
  static clock::duration to_duration(double seconds) {
    return std::chrono::duration_cast<clock::duration>(
        std::chrono::duration<double>(std::min(seconds, 1e9)));
  }
  // Clamps to 0..kSliceMs, so 120 ms left gives 50, and a passed deadline gives 0.
  static int remaining_ms(clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    return static_cast<int>(std::max<long long>(0, std::min<long long>(left, kSliceMs)));
  }

  void live() const {
    // Every public call except close, closed and is_connected starts here, so a closed consumer
    // raises ClosedError.
    if (!m_consumer) raise_error(RT_E_SHUTDOWN, "the consumer is closed");
  }

  static void check_callback(const py::object& cb) {
    // None is accepted and means the updates come out of dispatch.
    if (!cb.is_none() && !PyCallable_Check(cb.ptr()))
      throw py::type_error("callback is not callable");
  }

  // Always makes the object through make_shared, which data() relies on when it calls
  // shared_from_this.
  std::shared_ptr<Subscription> new_subscription(const std::string& service, py::object cb,
                                                 bool with_record, bool snapshot) {
    auto sub = std::make_shared<Subscription>();
    sub->owner = this;
    sub->service = service;
    sub->callback = std::move(cb);
    sub->with_record = with_record;
    sub->snapshot = snapshot;
    return sub;
  }

  // Under the consumer lock (the GIL may be released: no Python object).
  void add_tag(int tag, const std::string& service, const std::string& key,
               const std::shared_ptr<Subscription>& sub) {
    // Subscribing to the same (service, key) again points m_tags at the newest tag, while the
    // older tag stays in m_subs.
    m_subs[tag] = sub;
    m_tags[{service, key}] = tag;
  }
  // Removes every (service, key) that maps to the tag, by a full walk of m_tags.
  std::shared_ptr<Subscription> drop_tag(int tag) {
    std::shared_ptr<Subscription> sub;
    const auto it = m_subs.find(tag);
    if (it != m_subs.end()) {
      sub = std::move(it->second);
      m_subs.erase(it);
    }
    for (auto t = m_tags.begin(); t != m_tags.end();)
      t = t->second == tag ? m_tags.erase(t) : std::next(t);
    return sub;
  }

  // keep is declared before nogil and the lock, so the lock is released and the GIL taken back
  // before a last reference to the subscription, and its Python callback, is freed.
  void forget(int tag) {
    std::shared_ptr<Subscription> keep;  // released with the GIL held
    py::gil_scoped_release nogil;
    lock_guard g(*m_consumer);
    keep = drop_tag(tag);
  }

  int tag_of(const std::string& service, const std::string& key) const {
    // Raises NotFoundError when there is no entry, and it is also used under book and record.
    const auto it = m_tags.find({service, key});
    if (it == m_tags.end())
      raise_error(RT_E_NOT_FOUND, "no subscription to " + service + " " + key);
    return it->second;
  }

  // The key, the stale state, the stale reason (in the text slot) and all fields go into one entry
  // of b. A Subscription holding only the service is attached so that Record.service works, and it
  // has no callback.
  static void copy_record(Batch& b, const RT_Record& r, const std::string& service, int tag) {
    Entry e;
    e.tag = tag;
    int ksz = 0;
    const char* key = r.get_key(&ksz);
    e.key_off = b.put(key ? key : "", key ? ksz : 0);
    e.key_len = key ? ksz : 0;
    e.has_rec = true;
    e.rec_stale = r.is_stale();
    int rsz = 0;
    const char* reason = r.get_stale_reason(&rsz);
    if (reason && rsz > 0) e.text_off = b.put(reason, rsz), e.text_len = rsz;
    b.put_fields(r, &e.rec_begin, &e.rec_count);
    auto sub = std::make_shared<Subscription>();
    sub->service = service;
    b.hold(e, std::move(sub));
    b.entries.push_back(std::move(e));
  }

  // ---- Library callbacks (dispatching thread, consumer lock held, no GIL) ----

  static void on_data(int tag, const RT_Message* msg, const RT_Record* rec, void* closure) {
    // The closure is the raw Subscription pointer given to request, which stays valid while m_subs
    // or a batch holds the object.
    Subscription* sub = static_cast<Subscription*>(closure);
    sub->owner->data(tag, *msg, rec, sub);
  }

  // Runs on the dispatching thread with the consumer lock held and without the GIL, so everything
  // here up to the chunk hand-off touches only C++ state.
  void data(int tag, const RT_Message& msg, const RT_Record* rec, Subscription* sub) {
    if (m_native_on) {
      // As a C++ application reads an update: two fields by FID.
      m_native_sink += msg.get(FIDS::BID_1).to_double() + msg.get(FIDS::LAST_1).to_double();
      // Images (responses) are read but not counted, and only updates move the count and the
      // timestamps.
      if (msg.is_response()) return;
      m_native_last = clock::now();
      if (m_native++ == 0) m_native_first = m_native_last;
      return;
    }
    if (sub->books) {
      // A tag's first message starts it in step, any message the ladder fails to apply takes it
      // out, and a stale notice without fields puts it back.
      auto& ok = sub->in_step.emplace(tag, true).first->second;
      if (!sub->ladder[tag].apply(msg)) ok = false;
      if (msg.is_stale() && msg.count() == 0) ok = true;  // a fresh start
    }
    Batch& b = *m_batch;
    Entry e;
    e.tag = tag;
    // MSG_NON_AGGREGATABLE is set when is_aggregatable() is false, the reverse of the other bits,
    // and MSG_INITIAL marks a response.
    e.flags = static_cast<uint8_t>((msg.is_error() ? RT_Message::MSG_ERROR : 0) |
                                   (msg.is_closed() ? RT_Message::MSG_CLOSED : 0) |
                                   (msg.is_complete() ? RT_Message::MSG_COMPLETE : 0) |
                                   (msg.is_stale() ? RT_Message::MSG_STALE : 0) |
                                   (msg.is_permissioned() ? RT_Message::MSG_PERMISSIONS_SET : 0) |
                                   (msg.is_aggregatable() ? 0 : RT_Message::MSG_NON_AGGREGATABLE) |
                                   (msg.is_response() ? RT_Message::MSG_INITIAL : 0) |
                                   (msg.is_aggregated() ? RT_Message::MSG_AGGREGATED : 0));
    e.error = msg.get_error();
    int n = 0;
    const char* key = msg.get_key(&n);
    e.key_off = b.put(key, n);
    e.key_len = n;
    // One text slot holds the error description for an error and the stale reason otherwise. n is
    // reused, and a length of 0 leaves the slot empty.
    const char* text = msg.is_error() ? msg.get_error_description(&n) : msg.get_stale_reason(&n);
    if (n > 0) e.text_off = b.put(text, n), e.text_len = n;
    b.put_fields(msg, &e.slot_begin, &e.slot_count);
    // The record image is copied only when the subscription asked for it and the library passed
    // one.
    if (sub->with_record && rec) {
      e.has_rec = true;
      e.rec_stale = rec->is_stale();
      b.put_fields(*rec, &e.rec_begin, &e.rec_count);
    }
    // Needs the Subscription to be owned by a shared_ptr, which new_subscription guarantees.
    b.hold(e, sub->shared_from_this());
    b.entries.push_back(std::move(e));
    ++m_copied;
    // After kChunk undelivered entries the GIL is taken and they are delivered right here, on the
    // dispatching thread, into the list wait_and_deliver set in m_chunk_out.
    if (b.entries.size() - m_delivered >= kChunk) {
      py::gil_scoped_acquire gil;
      deliver(*m_chunk_out);
    }
  }

  // Copies a connection event into the same batch without taking the GIL. Control events never
  // trigger the chunk hand-off.
  static void on_ctrl(bool is_connected, const RT_Message* msg, void* closure) {
    Consumer* self = static_cast<Consumer*>(closure);
    Batch& b = *self->m_batch;
    Entry e;
    e.control = true;
    e.connected = is_connected;
    e.error = msg->get_error();
    int n = 0;
    const char* key = msg->get_key(&n);
    e.key_off = b.put(key, n);
    e.key_len = n;
    const char* text = msg->get_error_description(&n);
    if (n > 0) e.text_off = b.put(text, n), e.text_len = n;
    b.put_fields(*msg, &e.slot_begin, &e.slot_count);
    // While connect waits, the first DISCONNECTED event records the failure: its error code, or
    // RT_E_NO_CONN when it carries none, and its description, or else its key, as the text.
    if (self->m_connect_waiting && !is_connected && std::strcmp(key, "DISCONNECTED") == 0 &&
        self->m_connect_failure == RT_NO_ERROR) {
      self->m_connect_failure = e.error != RT_NO_ERROR ? e.error : RT_E_NO_CONN;
      self->m_connect_text = n > 0 ? std::string(text, n) : std::string(key);
    }
    b.entries.push_back(std::move(e));
    ++self->m_copied;
  }

  // ---- Delivery (GIL held) ---------------------------------------------------

  // One library dispatch of up to wait_ms, the GIL released, then whatever it
  // copied delivered into out. Raises what a callback raised, and
  // KeyboardInterrupt (or what a signal handler raised) after the wait.
  bool wait_and_deliver(int wait_ms, py::list* out) {
    // Guards against a second dispatch on the same Python thread (from a callback) or on another
    // thread, which would share m_batch and m_delivered.
    if (m_dispatching)
      raise_error(
          RT_E_INVAL,
          "dispatch is already running (on this thread, in a callback, or on another thread)");
    m_dispatching = true;
    m_chunk_out = out;
    const uint64_t copied_before = m_copied;
    rt_errno rc;
    {
      py::gil_scoped_release nogil;
      rc = m_consumer->dispatch(wait_ms);
    }
    // Counts what the callbacks copied, so a dispatch whose updates all went to callbacks still
    // reports that it got something.
    const bool any = m_copied != copied_before;
    deliver(*out);
    m_dispatching = false;
    m_chunk_out = nullptr;
    // A close requested from inside a callback is carried out before an exception from a callback
    // is raised.
    if (m_close_after_dispatch) destroy();
    rethrow();
    // Signal handlers run only after delivery, so a KeyboardInterrupt never cuts a batch in half.
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    (void)rc;  // RT_E_NO_CONN while disconnected is no failure of the call
    return any;
  }

  // Hands the batch's undelivered entries to Python. After a callback has
  // raised, the rest stays in the batch for the next dispatch (and what
  // this dispatch still copies goes behind it).
  void deliver(py::list& out) {
    Batch& b = *m_batch;
    while (!m_error && m_delivered < b.entries.size()) {
      // m_delivered moves past the entry before it is delivered, so an entry whose callback raised
      // is not delivered again.
      const size_t i = m_delivered++;
      try {
        deliver_one(m_batch, i, out);
      } catch (py::error_already_set& e) {
        m_error.reset(new py::error_already_set(std::move(e)));
      }
    }
    // While entries remain, the batch is kept as it is, and later copies are appended behind them.
    if (m_delivered < b.entries.size()) return;
    // A use count of 1 means no Update or Record in Python still shares the batch, so its buffers
    // can be cleared and reused. Otherwise a fresh batch takes its place.
    if (m_batch.use_count() == 1)
      m_batch->clear();  // no view of it left in Python: its memory is reused
    else
      m_batch = Batch::like(*m_batch);
    m_delivered = 0;
  }

  // Raises what a callback raised during the delivery.
  void rethrow() {
    if (!m_error) return;
    // The stored exception is taken out first, so a second rethrow finds nothing. It is put back
    // as the pending Python error and thrown.
    py::error_already_set e = std::move(*m_error);
    m_error.reset();
    e.restore();
    throw py::error_already_set();
  }

  void deliver_one(const std::shared_ptr<Batch>& owner, size_t i, py::list& out) {
    const Entry& e = owner->entries[i];
    // A connection event is appended to events, which is cut to the latest 100 by dropping the
    // oldest, and then given to on_connection if it is set.
    if (e.control) {
      py::object ev = make_event(owner, i);
      events.append(ev);
      if (events.size() > 100) events.attr("pop")(0);
      if (!on_connection.is_none()) call(on_connection, ev);
      return;
    }
    py::object obj = make_update(owner, static_cast<uint32_t>(i));
    // An update goes to its subscription's callback, or into out when there is none.
    if (e.sub && !e.sub->callback.is_none())
      call(e.sub->callback, obj);
    else
      out.append(obj);
  }

  // callback(arg) by the interpreter's fast call.
  static void call(const py::object& callback, const py::object& arg) {
    // The callback's return value is discarded, and an exception it raises propagates as
    // error_already_set.
    PyObject* r = PyObject_CallOneArg(callback.ptr(), arg.ptr());
    if (!r) throw py::error_already_set();
    Py_DECREF(r);
  }

  // The services are the SERVICE_NAME fields of the event, and ConnectionEvent is looked up in the
  // Python package kvnrt on each call.
  py::object make_event(const std::shared_ptr<Batch>& b, size_t i) const {
    const Entry& e = b->entries[i];
    py::list services;
    for (uint32_t k = 0; k < e.slot_count; ++k) {
      const Slot& s = b->slots[e.slot_begin + k];
      if (s.fid == FIDS::SERVICE_NAME) services.append(py::str(b->bytes.data() + s.off, s.len));
    }
    return py::module_::import("kvnrt").attr("ConnectionEvent")(
        b->bytes.substr(e.key_off, e.key_len), e.connected, e.error,
        b->bytes.substr(e.text_off, e.text_len), services);
  }

  void destroy() {
    if (!m_consumer) return;
    // m_consumer is emptied first, so live() raises and a nested destroy returns at once. The
    // library consumer is disconnected and freed with the GIL released, because that may wait.
    std::unique_ptr<RT_Consumer> c = std::move(m_consumer);
    {
      py::gil_scoped_release nogil;
      c->disconnect(false);
      c.reset();
    }
    // The subscriptions, and with them their Python callbacks, are released after the GIL is held
    // again.
    m_subs.clear();
    m_tags.clear();
  }

  std::unique_ptr<RT_Consumer> m_consumer;
  // Enabled on m_consumer by enable_level2, and the destructor's destroy() frees that consumer
  // before this member is destroyed.
  Level2Feature m_level2_feature;
  bool m_level2 = false;
  std::map<int, std::shared_ptr<Subscription>> m_subs;        // by client tag
  std::map<std::pair<std::string, std::string>, int> m_tags;  // (service, key) to tag

  // Replaced whenever Python views still share the delivered batch.
  std::shared_ptr<Batch> m_batch;  // being filled by the library's callbacks
  size_t m_delivered = 0;          // entries of m_batch handed to Python
  // Set only while wait_and_deliver runs the library's dispatch, and it is where chunks delivered
  // from data() go.
  py::list* m_chunk_out = nullptr;
  // The first exception a callback raised during delivery, held until rethrow raises it.
  std::unique_ptr<py::error_already_set> m_error;
  py::list m_backlog;  // updates met while connect or snapshot waited
  bool m_dispatching = false;
  // Counts messages and events the callbacks copied, and only ever increases.
  uint64_t m_copied = 0;  // messages and events the library's callbacks copied
  bool m_close_after_dispatch = false;

  bool m_connect_waiting = false;
  // RT_NO_ERROR until on_ctrl records the failure of the running connect.
  int m_connect_failure = RT_NO_ERROR;
  std::string m_connect_text;

  bool m_native_on = false;
  // Updates counted by drain_native, and its loop stops at count.
  long m_native = 0;
  double m_native_sink = 0;
  clock::time_point m_native_first, m_native_last;
};

}  // namespace

namespace {

// ---- Field access shared by updates and records -----------------------------------

py::object value_at(const FieldsView& v, const Slot& s) {
  // Converts a slot's bytes with the dictionary type of its FID.
  return convert(s.fid, v.data(s), s.len);
}

py::object getitem(const FieldsView& v, const py::handle& key) {
  // A FID that is absent raises KeyError with the key's text, while a name the dictionary does not
  // know has already raised UnknownFieldError in fid_of.
  const Slot* s = v.find(fid_of(key));
  if (!s) throw py::key_error(py::str(key).cast<std::string>());
  return value_at(v, *s);
}

py::object get_or(const FieldsView& v, const py::handle& key, const py::handle& dflt) {
  const Slot* s = v.find(fid_of(key));
  // A name the dictionary does not know still raises, and only an absent known field gives the
  // default.
  return s ? value_at(v, *s) : py::reinterpret_borrow<py::object>(dflt);
}

py::object raw_of(const FieldsView& v, const py::handle& key) {
  const Slot* s = v.find(fid_of(key));
  return s ? py::object(py::bytes(v.data(*s), s->len)) : py::object(py::none());
}

// Whether the field is present; a name the dictionary does not know is not.
bool contains(const FieldsView& v, const py::handle& key) {
  try {
    // Only UnknownFieldError is turned into false, while a key of the wrong type or a FID out of
    // range still raises.
    return v.find(fid_of(key)) != nullptr;
  } catch (py::error_already_set& e) {
    if (e.matches(g_unknown_field)) return false;
    throw;
  }
}

size_t length(const FieldsView& v) {
  return static_cast<size_t>(v.end() - v.begin());
}

// The fields in the order they came, each as make(slot) makes it.
template <class Make>
py::list fields_list(const FieldsView& v, Make make) {
  py::list l;
  // Slots come in the order the fields came, including repeated FIDs.
  for (const Slot* s = v.begin(); s != v.end(); ++s) l.append(make(*s));
  return l;
}
py::list fids(const FieldsView& v) {
  return fields_list(v, [](const Slot& s) { return py::int_(s.fid); });
}
py::list names(const FieldsView& v) {
  return fields_list(v, [](const Slot& s) { return py::str(name_of(s.fid)); });
}
py::list items(const FieldsView& v) {
  // The lambda takes v by reference and is only used within this call.
  return fields_list(v,
                     [&](const Slot& s) { return py::make_tuple(name_of(s.fid), value_at(v, s)); });
}
template <class Key>
py::dict fields_dict(const FieldsView& v, Key key) {
  py::dict d;
  // A FID that appears twice keeps its last value in the dict, while getitem finds the first one.
  for (const Slot* s = v.begin(); s != v.end(); ++s) d[key(s->fid)] = value_at(v, *s);
  return d;
}
py::dict to_dict(const FieldsView& v) {
  return fields_dict(v, [](int fid) { return py::str(name_of(fid)); });
}
py::dict by_fid(const FieldsView& v) {
  return fields_dict(v, [](int fid) { return py::int_(fid); });
}
// An entry without a subscription gives an empty service.
std::string service_of(const FieldsView& v) {
  return v.e().sub ? v.e().sub->service : std::string();
}

// Shared by the Update type's method table and the Record class, so both document the same calls.
const char* const kGetDoc =
    "get(field, default=None): the value of a field, or default when it is absent.";
const char* const kRawDoc = "raw(field): the value's bytes as they came, or None when absent.";
const char* const kFidsDoc = "fids(): the FIDs present, in the order the fields came.";
const char* const kKeysDoc =
    "keys(): the field names present (a FID as text where the dictionary has no name).";
const char* const kItemsDoc = "items(): (name, value) pairs.";
const char* const kToDictDoc = "to_dict(): the fields as a dict of name to value.";
const char* const kByFidDoc = "by_fid(): the fields as a dict of FID to value.";

// Records (and nothing hot) are pybind11 classes over the same functions.
template <class T>
void bind_fields(py::class_<T>& c) {
  // The functions take the view the class derives from.
  c.def("__getitem__", [](const T& v, const py::handle& k) { return getitem(v, k); })
      .def(
          "get",
          [](const T& v, const py::handle& k, const py::handle& d) { return get_or(v, k, d); },
          py::arg("field"), py::arg("default") = py::none(), kGetDoc)
      .def(
          "raw", [](const T& v, const py::handle& k) { return raw_of(v, k); }, py::arg("field"),
          kRawDoc)
      .def("__contains__", [](const T& v, const py::handle& k) { return contains(v, k); })
      .def("__len__", [](const T& v) { return length(v); })
      .def(
          "fids", [](const T& v) { return fids(v); }, kFidsDoc)
      .def(
          "keys", [](const T& v) { return names(v); }, kKeysDoc)
      .def("__iter__", [](const T& v) { return py::iter(names(v)); })
      .def(
          "items", [](const T& v) { return items(v); }, kItemsDoc)
      .def(
          "to_dict", [](const T& v) { return to_dict(v); }, kToDictDoc)
      .def(
          "by_fid", [](const T& v) { return by_fid(v); }, kByFidDoc)
      .def_property_readonly("key", &T::key, "The record's key.")
      .def_property_readonly(
          "tag", [](const T& v) { return v.e().tag; }, "The client tag of the subscription.")
      .def_property_readonly(
          "service", [](const T& v) { return service_of(v); }, "The service of the subscription.");
}

// Checks the flags in a fixed order: error, then stale, then image, then closed. So a stale image
// reports "stale".
const char* kind_of(const Entry& e) {
  if (e.flags & RT_Message::MSG_ERROR) return "error";
  if (e.flags & RT_Message::MSG_STALE) return "stale";
  if (e.flags & RT_Message::MSG_INITIAL) return "image";
  if (e.flags & RT_Message::MSG_CLOSED) return "closed";
  return "update";
}

// ---- kvnrt.Update ----------------------------------------------------------------

struct UpdateObject {
  // The view is built by placement new in make_update and destroyed by hand in update_dealloc,
  // because PyType_GenericAlloc only zeroes the memory.
  PyObject_HEAD FieldsView v;
};

// Set at module init from g_update_spec, and make_update needs it before any Update can be made.
PyTypeObject* g_update_type = nullptr;

const FieldsView& update_view(PyObject* self) {
  return reinterpret_cast<UpdateObject*>(self)->v;
}

py::object make_update(const std::shared_ptr<Batch>& batch, uint32_t entry) {
  // On a heap type PyType_GenericAlloc also takes a reference to the type, which update_dealloc
  // releases.
  PyObject* o = PyType_GenericAlloc(g_update_type, 0);
  if (!o) throw py::error_already_set();
  new (&reinterpret_cast<UpdateObject*>(o)->v) FieldsView{batch, entry, false};
  return py::reinterpret_steal<py::object>(o);
}

// Runs f, turning a C++ exception into the Python error it stands for.
template <class F>
PyObject* guarded(F f) {
  // release() hands the reference to the caller, and on any caught exception the Python error is
  // set and null is returned, as CPython slots expect.
  try {
    return f().release().ptr();
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (py::builtin_exception& e) {
    e.set_error();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return nullptr;
}

void update_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<UpdateObject*>(self)->v.~FieldsView();
  type->tp_free(self);
  // Drops the reference to the type that each instance of a heap type holds, after the memory is
  // freed.
  Py_DECREF(type);
}

PyObject* update_subscript(PyObject* self, PyObject* key) {
  return guarded([&] { return getitem(update_view(self), key); });
}

Py_ssize_t update_length(PyObject* self) {
  return static_cast<Py_ssize_t>(length(update_view(self)));
}

// Follows the sq_contains protocol: 1, 0, or -1 with an error set. Unlike guarded, it does not
// catch std::exception.
int update_contains(PyObject* self, PyObject* key) {
  try {
    return contains(update_view(self), key) ? 1 : 0;
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (py::builtin_exception& e) {
    e.set_error();
  }
  return -1;
}

PyObject* update_iter(PyObject* self) {
  return guarded([&] { return py::object(py::iter(names(update_view(self)))); });
}

// A fastcall method gets its positional arguments as an array, and a missing default means None.
PyObject* update_get(PyObject* self, PyObject* const* args, Py_ssize_t n) {
  if (n < 1 || n > 2) {
    PyErr_SetString(PyExc_TypeError, "get() takes a field and an optional default");
    return nullptr;
  }
  return guarded([&] { return get_or(update_view(self), args[0], n == 2 ? args[1] : Py_None); });
}

PyObject* update_raw(PyObject* self, PyObject* key) {
  return guarded([&] { return raw_of(update_view(self), key); });
}

// Turns one function of a FieldsView into a METH_NOARGS method. The _o wrappers below widen the
// list and dict results to py::object to fit the template parameter.
template <py::object (*F)(const FieldsView&)>
PyObject* update_call(PyObject* self, PyObject*) {
  return guarded([&] { return F(update_view(self)); });
}
py::object fids_o(const FieldsView& v) {
  return fids(v);
}
py::object names_o(const FieldsView& v) {
  return names(v);
}
py::object items_o(const FieldsView& v) {
  return items(v);
}
py::object to_dict_o(const FieldsView& v) {
  return to_dict(v);
}
py::object by_fid_o(const FieldsView& v) {
  return by_fid(v);
}

template <py::object (*F)(const FieldsView&)>
PyObject* update_attr(PyObject* self, void*) {
  return guarded([&] { return F(update_view(self)); });
}
py::object flag(const FieldsView& v, int bit) {
  return py::bool_((v.e().flags & bit) != 0);
}
py::object key_o(const FieldsView& v) {
  return py::str(v.key());
}
py::object tag_o(const FieldsView& v) {
  return py::int_(v.e().tag);
}
py::object service_o(const FieldsView& v) {
  return py::str(service_of(v));
}
py::object type_o(const FieldsView& v) {
  return py::str(kind_of(v.e()));
}
py::object flags_o(const FieldsView& v) {
  return py::int_(v.e().flags);
}
py::object is_image_o(const FieldsView& v) {
  return flag(v, RT_Message::MSG_INITIAL);
}
py::object is_complete_o(const FieldsView& v) {
  return flag(v, RT_Message::MSG_COMPLETE);
}
py::object is_stale_o(const FieldsView& v) {
  return flag(v, RT_Message::MSG_STALE);
}
py::object is_closed_o(const FieldsView& v) {
  return flag(v, RT_Message::MSG_CLOSED);
}
py::object error_o(const FieldsView& v) {
  return py::int_(v.e().error);
}
// The message's text is its error text when it carries an error, else its
// stale reason.
py::object error_text_o(const FieldsView& v) {
  // The one text slot is the error text when MSG_ERROR is set and the stale reason otherwise, so
  // exactly one of these two can be non-empty.
  return py::str((v.e().flags & RT_Message::MSG_ERROR) ? v.text(v.e().text_off, v.e().text_len)
                                                       : std::string());
}
py::object stale_reason_o(const FieldsView& v) {
  return py::str((v.e().flags & RT_Message::MSG_ERROR) ? std::string()
                                                       : v.text(v.e().text_off, v.e().text_len));
}
py::object record_o(const FieldsView& v) {
  // A Record made here views the same batch entry's record slots, and only has_rec entries give
  // one.
  if (!v.e().has_rec) return py::none();
  Record r;
  r.batch = v.batch;
  r.entry = v.entry;
  r.record = true;
  return py::cast(std::move(r));
}

PyObject* update_repr(PyObject* self) {
  return guarded([&] {
    const FieldsView& v = update_view(self);
    // Counts the message's fields (slot_count), not those of the record image.
    return py::object(py::str("<kvnrt.Update " + std::string(kind_of(v.e())) + " " + service_of(v) +
                              " " + v.key() + " (" + std::to_string(v.e().slot_count) +
                              " fields)>"));
  });
}

// get is a fastcall function, so its pointer is cast through void(*)() to fit the PyCFunction
// slot.
PyMethodDef g_update_methods[] = {
    {"get", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&update_get)), METH_FASTCALL,
     kGetDoc},
    {"raw", &update_raw, METH_O, kRawDoc},
    {"fids", &update_call<fids_o>, METH_NOARGS, kFidsDoc},
    {"keys", &update_call<names_o>, METH_NOARGS, kKeysDoc},
    {"items", &update_call<items_o>, METH_NOARGS, kItemsDoc},
    {"to_dict", &update_call<to_dict_o>, METH_NOARGS, kToDictDoc},
    {"by_fid", &update_call<by_fid_o>, METH_NOARGS, kByFidDoc},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef g_update_attrs[] = {
    {"key", &update_attr<key_o>, nullptr, "The record's key.", nullptr},
    {"tag", &update_attr<tag_o>, nullptr, "The client tag of the subscription.", nullptr},
    {"service", &update_attr<service_o>, nullptr, "The service of the subscription.", nullptr},
    {"type", &update_attr<type_o>, nullptr, "'image', 'update', 'stale', 'closed' or 'error'.",
     nullptr},
    {"flags", &update_attr<flags_o>, nullptr, "The message's flag bits (MSG_* constants).",
     nullptr},
    {"is_image", &update_attr<is_image_o>, nullptr, "An image (a response), not an update.",
     nullptr},
    {"is_complete", &update_attr<is_complete_o>, nullptr, "The image is complete.", nullptr},
    {"is_stale", &update_attr<is_stale_o>, nullptr, "The data is stale.", nullptr},
    {"is_closed", &update_attr<is_closed_o>, nullptr, "The stream is closed.", nullptr},
    {"error", &update_attr<error_o>, nullptr, "The library's error code (0: none).", nullptr},
    {"error_text", &update_attr<error_text_o>, nullptr, "The error's text.", nullptr},
    {"stale_reason", &update_attr<stale_reason_o>, nullptr, "Why the data is stale.", nullptr},
    {"record", &update_attr<record_o>, nullptr,
     "The record image after this message (subscriptions made with with_record=True), else "
     "None.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyType_Slot g_update_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&update_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(&update_repr)},
    {Py_tp_iter, reinterpret_cast<void*>(&update_iter)},
    {Py_mp_subscript, reinterpret_cast<void*>(&update_subscript)},
    {Py_mp_length, reinterpret_cast<void*>(&update_length)},
    {Py_sq_contains, reinterpret_cast<void*>(&update_contains)},
    {Py_tp_methods, g_update_methods},
    {Py_tp_getset, g_update_attrs},
    {Py_tp_doc,
     const_cast<char*>("One message of a subscription: an image, an update, a stale notice or a "
                       "close, with its fields by name or FID (a mapping: update['BID_1'], "
                       "update[100]).")},
    {0, nullptr}};

// No BASETYPE or GC flag, so Update cannot be subclassed and is not tracked by the cycle
// collector.
PyType_Spec g_update_spec = {"kvnrt.Update", sizeof(UpdateObject), 0, Py_TPFLAGS_DEFAULT,
                             g_update_slots};

}  // namespace

PYBIND11_MODULE(_kvnrt, m) {
  m.doc() = "The compiled part of kvnrt; use the package kvnrt.";
  // Must run before PyDate_FromDate or PyTime_FromTime is called in date_value or time_value.
  PyDateTime_IMPORT;
  g_decimal = py::module_::import("decimal").attr("Decimal");

  // Errors: kvnrt.Error, a subclass per library code, and UnknownFieldError.
  g_error = PyErr_NewExceptionWithDoc(
      "kvnrt.Error",
      "A failure of the library: .code (the library's negative code), .name (its name, such "
      "as 'RT_E_NOT_FOUND') and .text (what failed).",
      PyExc_Exception, nullptr);
  m.attr("Error") = py::handle(g_error);
  // Codes left out here, RT_E_UNKNOWN among them, raise the base kvnrt.Error.
  const std::pair<int, const char*> kinds[] = {{RT_E_NO_SERV, "ServiceUnavailableError"},
                                               {RT_E_NOT_FOUND, "NotFoundError"},
                                               {RT_E_TIMEDOUT, "TimeoutError"},
                                               {RT_E_LIMIT, "LimitError"},
                                               {RT_E_PROTOCOL, "ProtocolError"},
                                               {RT_E_INVAL, "InvalidArgumentError"},
                                               {RT_E_NO_CONN, "NotConnectedError"},
                                               {RT_E_SHUTDOWN, "ClosedError"},
                                               {RT_E_ACCESS, "AccessError"}};
  for (const auto& k : kinds) {
    // Each subclass derives from kvnrt.Error, and its reference is kept in g_error_by_code.
    PyObject* t = PyErr_NewException((std::string("kvnrt.") + k.second).c_str(), g_error, nullptr);
    g_error_by_code[k.first] = t;
    m.attr(k.second) = py::handle(t);
  }
  {
    // Deriving from both KeyError and ValueError means an except KeyError around update[name] also
    // catches a name the dictionary does not know.
    py::tuple bases = py::make_tuple(py::handle(PyExc_KeyError), py::handle(PyExc_ValueError));
    g_unknown_field = PyErr_NewExceptionWithDoc("kvnrt.UnknownFieldError",
                                                "A field name the field dictionary does not know.",
                                                bases.ptr(), nullptr);
    m.attr("UnknownFieldError") = py::handle(g_unknown_field);
  }

  // Where the shipped field dictionary is: installed, or in the source tree
  // of a build that was never installed.
  m.attr("_dictionary_paths") =
      py::make_tuple(KVN_PY_INSTALLED_DICTIONARY, KVN_PY_SOURCE_DICTIONARY);
  m.def(
      "load_field_dictionary",
      [](const std::string& path) {
        RT_FieldMap* fm = RT_FieldMap::create(path.c_str(), true);
        // Cached lookups are dropped before the result is checked, so even a failed load leaves
        // the caches empty.
        forget_dictionary_lookups();
        if (!fm) raise_error(RT_E_NOT_FOUND, "cannot read the field dictionary " + path);
        return fm->count();
      },
      py::arg("path"),
      "Makes the field dictionary in the XML file at path the one names are looked up in; "
      "returns its number of entries.");
  m.def(
      "field_id", [](const py::handle& name) { return fid_of(name); }, py::arg("name"),
      "The FID of a field name (UnknownFieldError when the dictionary does not know it).");
  m.def(
      "convert_value",
      [](const py::handle& field, const py::bytes& raw) {
        // The bytes are copied into a std::string and converted the same way update values are.
        const std::string s = raw;
        return convert(fid_of(field), s.data(), static_cast<int>(s.size()));
      },
      py::arg("field"), py::arg("raw"),
      "The Python value of raw bytes as the dictionary types the field (as updates give it).");
  m.def("field_name", &name_of, py::arg("fid"),
        "The dictionary's name of a FID, or the FID as text.");
  m.def(
      "field_type",
      [](int fid) {
        const RT_FieldMap* fm = dictionary();
        // Reads the dictionary directly rather than the type cache, without the clamp type_of
        // applies.
        return static_cast<int>(fm ? fm->get_type(fid) : RT_FieldMap::RT_NullType);
      },
      py::arg("fid"), "The dictionary's type number of a FID (0 when unknown).");
  m.def(
      "set_property",
      [](const std::string& n, const std::string& v) { Pylon::set_property(n.c_str(), v.c_str()); },
      py::arg("name"), py::arg("value"), "Sets a process-wide property (RT_HOST, RT_USER, ...).");
  m.def(
      "load_properties",
      [](const std::string& uri, bool append) {
        rt_errno rc;
        {
          py::gil_scoped_release nogil;
          rc = Pylon::load_properties(uri.c_str(), append);
        }
        check(rc, ("cannot read the properties from " + uri).c_str());
      },
      py::arg("uri"), py::arg("append") = false,
      "Reads process-wide properties from a configuration file or http:// URL.");
  m.def(
      "log_level", [](int level) { return Pylon::log_level(static_cast<RT_LogLevel>(level)); },
      py::arg("level"), "Sets the library's log level (0 all .. 6 none); returns the previous.");

  // Builds the heap type for Update, and make_update allocates every Update from it.
  g_update_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&g_update_spec));
  if (!g_update_type) throw py::error_already_set();
  m.attr("Update") = py::handle(reinterpret_cast<PyObject*>(g_update_type));
  // The flag bits are exported as ints, for testing against Update.flags.
  for (const auto& f : {std::make_pair("MSG_ERROR", RT_Message::MSG_ERROR),
                        std::make_pair("MSG_CLOSED", RT_Message::MSG_CLOSED),
                        std::make_pair("MSG_COMPLETE", RT_Message::MSG_COMPLETE),
                        std::make_pair("MSG_STALE", RT_Message::MSG_STALE),
                        std::make_pair("MSG_PERMISSIONS_SET", RT_Message::MSG_PERMISSIONS_SET),
                        std::make_pair("MSG_NON_AGGREGATABLE", RT_Message::MSG_NON_AGGREGATABLE),
                        std::make_pair("MSG_INITIAL", RT_Message::MSG_INITIAL),
                        std::make_pair("MSG_AGGREGATED", RT_Message::MSG_AGGREGATED)})
    m.attr(f.first) = static_cast<int>(f.second);

  py::class_<Record> r(m, "Record",
                       "A copy of a record image: its fields by name or FID (a mapping), key and "
                       "stale state.");
  bind_fields(r);
  // The stale reason is read from the entry's text slot, and only when the record is stale.
  r.def_property_readonly("stale", [](const Record& v) { return v.e().rec_stale; })
      .def_property_readonly("stale_reason",
                             [](const Record& v) {
                               return v.e().rec_stale ? v.text(v.e().text_off, v.e().text_len)
                                                      : std::string();
                             })
      .def("__repr__", [](const Record& v) {
        return "<kvnrt.Record " + (v.e().sub ? v.e().sub->service : std::string()) + " " + v.key() +
               " (" + std::to_string(v.e().rec_count) + " fields" +
               (v.e().rec_stale ? ", stale" : "") + ")>";
      });

  // Binds the Consumer class, and the Python package builds kvnrt.Consumer on top of it.
  py::class_<Consumer>(m, "_Consumer",
                       "The library's consumer; kvnrt.Consumer adds the Python idioms.")
      .def(py::init<>())
      .def("_set_connection", &Consumer::set_connection)
      .def("_enable_level2", &Consumer::enable_level2)
      .def("connect", &Consumer::connect, py::arg("timeout") = 10.0,
           "Connects and waits (the GIL released) until logged in: NotConnectedError with the "
           "library's reason when refused, TimeoutError after timeout seconds.")
      .def("disconnect", &Consumer::disconnect, py::arg("keep_subscriptions") = false,
           "Closes the connection; with keep_subscriptions they are requested again after the "
           "next connect.")
      .def("close", &Consumer::close, "Disconnects and frees the consumer (also by `with`).")
      .def_property_readonly("closed", &Consumer::closed)
      .def("subscribe", &Consumer::subscribe, py::arg("service"), py::arg("key"),
           py::arg("callback") = py::none(), py::arg("with_record") = false,
           py::arg("snapshot") = false,
           "Subscribes to a record; returns the client tag. callback(update) runs inside "
           "dispatch; without one the updates come out of dispatch and the iterators. "
           "with_record: each update also carries the record image after it.")
      .def("subscribe_many", &Consumer::subscribe_many, py::arg("service"), py::arg("keys"),
           py::arg("callback") = py::none(), py::arg("with_record") = false,
           "One bulk request for many keys; returns {key: tag}.")
      .def("cancel", &Consumer::cancel, py::arg("tag"), "Ends the subscription with that tag.")
      .def("snapshot", &Consumer::snapshot, py::arg("service"), py::arg("key"),
           py::arg("timeout") = 10.0,
           "One record image by a snapshot request, as a Record (dispatches while it waits, "
           "keeping other updates for the next dispatch).")
      .def("dispatch", &Consumer::dispatch, py::arg("timeout") = 0.0,
           "Waits up to timeout seconds (None: until something comes; 0: no wait) and "
           "delivers what is queued, the GIL released while it waits: each update to its "
           "subscription's callback, the others returned as a list (the batch form). An "
           "exception raised in a callback stops the delivery and comes out of this call; the "
           "rest comes with the next.")
      .def("_drain_native", &Consumer::drain_native)
      .def("notify_fd", &Consumer::notify_fd,
           "The descriptor that becomes readable when messages are ready (for event loops).")
      .def_property_readonly("connected", &Consumer::is_connected, "Whether logged in.")
      .def_property_readonly("host", &Consumer::host, "The connected server, or None.")
      .def_property_readonly("connection_info", &Consumer::connection_info,
                             "The servers and user as a connection string.")
      .def("services", &Consumer::services, "The services the server offers.")
      .def("record", &Consumer::record, py::arg("service"), py::arg("key"),
           "A copy of the record image of a subscription.")
      .def("book", &Consumer::book, py::arg("service"), py::arg("key"),
           "The Level 2 book of a subscription (level2=True): {'bids': [...], 'asks': [...], "
           "'in_step': bool}, each side best first, each order a dict of order, price, size, "
           "time, mpart.")
      .def("stats", &Consumer::stats, "The consumer's statistics.")
      .def_readwrite("on_connection", &Consumer::on_connection,
                     "Called with each ConnectionEvent, inside dispatch.")
      .def_readonly("events", &Consumer::events, "The latest connection events (up to 100).");
}
