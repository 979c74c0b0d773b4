// kvnrt's errors as Python exceptions, the field dictionary's lookups (made
// once per name and FID) and the conversion of field values to Python
// values by the dictionary's type of their field.
//
// Threads: with the GIL held.
#include "kvnrt_py.h"

#include <datetime.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>

namespace kvnrt_py {

// ---- Errors ---------------------------------------------------------------------

// kvnrt.Error and its subclasses, by library code; created at import.
PyObject* g_error = nullptr;
std::map<int, PyObject*> g_error_by_code;
PyObject* g_unknown_field = nullptr;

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
  auto it = g_error_by_code.find(code);
  PyObject* type = it != g_error_by_code.end() ? it->second : g_error;
  py::object exc = py::reinterpret_borrow<py::object>(type)(
      py::str(text + " (" + code_name(code) + ", " + std::to_string(code) + ")"));
  exc.attr("code") = code;
  exc.attr("name") = code_name(code);
  exc.attr("text") = text;
  PyErr_SetObject(type, exc.ptr());
  throw py::error_already_set();
}

void check(rt_errno rc, const char* what) {
  if (rc != RT_NO_ERROR) raise_error(rc, what);
}

// ---- Field dictionary and values ------------------------------------------------

const RT_FieldMap* dictionary() {
  return RT_FieldMap::get_default();
}

// Lookups of the dictionary made once: a field name by the str object that
// names it (each key holds a reference, so that its address stays its
// own), and the type of each FID (-1: not looked up yet). Emptied when
// another dictionary is loaded.
std::unordered_map<PyObject*, int> g_name_cache;
std::vector<int8_t> g_type_cache(MAX_FID + 1, -1);
const size_t kNameCacheMax = 4096;

void forget_dictionary_lookups() {
  for (const auto& kv : g_name_cache) Py_DECREF(kv.first);
  g_name_cache.clear();
  std::fill(g_type_cache.begin(), g_type_cache.end(), -1);
}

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
  const auto cached = g_name_cache.find(key.ptr());
  if (cached != g_name_cache.end()) return cached->second;
  Py_ssize_t n = 0;
  const char* name = PyUnicode_AsUTF8AndSize(key.ptr(), &n);
  if (!name) throw py::error_already_set();
  const RT_FieldMap* fm = dictionary();
  // A name that starts with a digit would be read as a number by the
  // dictionary: a field name never does.
  const int fid = fm && n > 0 && !(name[0] >= '0' && name[0] <= '9') ? fm->get_id(name) : 0;
  if (fid == 0 && std::strcmp(name, "RESERVED") != 0) {
    PyErr_SetObject(g_unknown_field, py::str("unknown field name '" + std::string(name, n) +
                                             "' (not in the field dictionary)")
                                         .ptr());
    throw py::error_already_set();
  }
  if (g_name_cache.size() < kNameCacheMax && PyUnicode_CheckExact(key.ptr())) {
    Py_INCREF(key.ptr());
    g_name_cache.emplace(key.ptr(), fid);
  }
  return fid;
}

std::string name_of(int fid) {
  const RT_FieldMap* fm = dictionary();
  const char* n = fm ? fm->get_name(fid, nullptr) : nullptr;
  return n ? std::string(n) : std::to_string(fid);
}

// decimal.Decimal: a strong reference never given back (it outlives the
// interpreter's finalisation, which a static py::object would not).
PyObject* g_decimal = nullptr;

bool all_digits(const char* p, int n) {
  if (n <= 0) return false;
  for (int i = 0; i < n; ++i)
    if (p[i] < '0' || p[i] > '9') return false;
  return true;
}

int digits_value(const char* p, int n) {
  int v = 0;
  for (int i = 0; i < n; ++i) v = v * 10 + (p[i] - '0');
  return v;
}

// A signed decimal integer, nothing else.
bool parse_int(const char* p, int n, long long* out) {
  int i = (n > 0 && (p[0] == '-' || p[0] == '+')) ? 1 : 0;
  if (n - i <= 0 || n - i > 18 || !all_digits(p + i, n - i)) return false;
  long long v = 0;
  for (int k = i; k < n; ++k) v = v * 10 + (p[k] - '0');
  *out = p[0] == '-' ? -v : v;
  return true;
}

// [sign] digits [. digits] with at least one digit.
bool is_decimal(const char* p, int n) {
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
  return digits > 0;
}

py::object text_value(const char* p, int n) {
  PyObject* s = PyUnicode_DecodeUTF8(p, n, "strict");
  if (s) return py::reinterpret_steal<py::object>(s);
  PyErr_Clear();
  return py::bytes(p, n);
}

// YYYY-MM-DD or YYYYMMDD.
py::object date_value(const char* p, int n) {
  int y, m, d;
  if (n == 10 && p[4] == '-' && p[7] == '-' && all_digits(p, 4) && all_digits(p + 5, 2) &&
      all_digits(p + 8, 2)) {
    y = digits_value(p, 4), m = digits_value(p + 5, 2), d = digits_value(p + 8, 2);
  } else if (n == 8 && all_digits(p, 8)) {
    y = digits_value(p, 4), m = digits_value(p + 4, 2), d = digits_value(p + 6, 2);
  } else {
    return text_value(p, n);
  }
  PyObject* v = PyDate_FromDate(y, m, d);
  if (v) return py::reinterpret_steal<py::object>(v);
  PyErr_Clear();  // not a calendar date: the text as it came
  return text_value(p, n);
}

// HH:MM, HH:MM:SS or HH:MM:SS.f (up to six fraction digits).
py::object time_value(const char* p, int n) {
  if (n >= 5 && all_digits(p, 2) && p[2] == ':' && all_digits(p + 3, 2)) {
    int h = digits_value(p, 2), m = digits_value(p + 3, 2), s = 0, us = 0;
    bool ok = n == 5;
    if (n >= 8 && p[5] == ':' && all_digits(p + 6, 2)) {
      s = digits_value(p + 6, 2);
      ok = n == 8;
      if (n > 9 && n <= 15 && p[8] == '.' && all_digits(p + 9, n - 9)) {
        us = digits_value(p + 9, n - 9);
        for (int k = n - 9; k < 6; ++k) us *= 10;
        ok = true;
      }
    }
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
  switch (type_of(fid)) {
    case RT_FieldMap::RT_IntegerType:
    case RT_FieldMap::RT_Integer64: {
      if (n == 0) return py::none();
      long long v = 0;
      if (parse_int(p, n, &v)) return py::reinterpret_steal<py::object>(PyLong_FromLongLong(v));
      if (is_decimal(p, n) && std::memchr(p, '.', n) == nullptr)  // more than 18 digits
        return py::reinterpret_steal<py::object>(
            PyLong_FromString(std::string(p, n).c_str(), nullptr, 10));
      return text_value(p, n);
    }
    case RT_FieldMap::RT_PriceType:
    case RT_FieldMap::RT_DecimalType:
      if (n == 0) return py::none();
      if (is_decimal(p, n)) {
        py::str text(p, n);
        PyObject* d = PyObject_CallOneArg(g_decimal, text.ptr());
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
    default:
      return py::bytes(p, n);
  }
}

void init_values(py::module_& m) {
  PyDateTime_IMPORT;
  g_decimal = py::object(py::module_::import("decimal").attr("Decimal")).release().ptr();

  // Errors: kvnrt.Error, a subclass per library code, and UnknownFieldError.
  g_error = PyErr_NewExceptionWithDoc(
      "kvnrt.Error",
      "A failure of the library: .code (the library's negative code), .name (its name, such "
      "as 'RT_E_NOT_FOUND') and .text (what failed).",
      PyExc_Exception, nullptr);
  m.attr("Error") = py::handle(g_error);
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
    PyObject* t = PyErr_NewException((std::string("kvnrt.") + k.second).c_str(), g_error, nullptr);
    g_error_by_code[k.first] = t;
    m.attr(k.second) = py::handle(t);
  }
  {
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
}

}  // namespace kvnrt_py
