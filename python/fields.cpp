// kvnrt.Update and kvnrt.Record: views of a batch's copied messages and
// record images, read like mappings by field name or FID. An update is a
// plain CPython type (one is made per message, so it costs an allocation
// and no more); a record, made on request, a pybind11 class; both over
// the same functions.
//
// Threads: with the GIL held.
#include "kvnrt_py.h"

#include <string>

namespace kvnrt_py {

// ---- Field access shared by updates and records -----------------------------------

py::object value_at(const FieldsView& v, const Slot& s) {
  // The slot's FID selects how convert turns its len bytes at v.data(s) into a Python value.
  return convert(s.fid, v.data(s), s.len);
}

py::object getitem(const FieldsView& v, const py::handle& key) {
  // fid_of maps a name or a FID to a FID and may raise (contains treats g_unknown_field as
  // absence); here such an error propagates to the caller.
  const Slot* s = v.find(fid_of(key));
  // The KeyError carries the key as text, so a missing update[100] raises KeyError('100').
  if (!s) throw py::key_error(py::str(key).cast<std::string>());
  return value_at(v, *s);
}

py::object get_or(const FieldsView& v, const py::handle& key, const py::handle& dflt) {
  const Slot* s = v.find(fid_of(key));
  // dflt is a borrowed handle, so it is borrowed into a new reference the caller can own.
  return s ? value_at(v, *s) : py::reinterpret_borrow<py::object>(dflt);
}

py::object raw_of(const FieldsView& v, const py::handle& key) {
  const Slot* s = v.find(fid_of(key));
  // Unlike get there is no default: an absent field gives None, a present one a bytes copy of
  // exactly len bytes.
  return s ? py::object(py::bytes(v.data(*s), s->len)) : py::object(py::none());
}

// Whether the field is present; a name the dictionary does not know is not.
bool contains(const FieldsView& v, const py::handle& key) {
  try {
    return v.find(fid_of(key)) != nullptr;
  } catch (py::error_already_set& e) {
    // Only the unknown-name error counts as absence, so `'NO_SUCH' in update` is False; any other
    // error fid_of raises, such as one for a key of the wrong type, is raised again.
    if (e.matches(g_unknown_field)) return false;
    throw;
  }
}

size_t length(const FieldsView& v) {
  // The count is the number of slots between begin and end, one per field present.
  return static_cast<size_t>(v.end() - v.begin());
}

// The fields in the order they came, each as make(slot) makes it.
template <class Make>
py::list fields_list(const FieldsView& v, Make make) {
  py::list l;
  // Slots are walked from begin to end, so the list keeps the order the fields came in.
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
  // The lambda captures v by reference and is called only inside fields_list, while v is still in
  // scope.
  return fields_list(v,
                     [&](const Slot& s) { return py::make_tuple(name_of(s.fid), value_at(v, s)); });
}
template <class Key>
py::dict fields_dict(const FieldsView& v, Key key) {
  py::dict d;
  // When two slots produce the same key, the later slot's value replaces the earlier one in the
  // dict.
  for (const Slot* s = v.begin(); s != v.end(); ++s) d[key(s->fid)] = value_at(v, *s);
  return d;
}
py::dict to_dict(const FieldsView& v) {
  return fields_dict(v, [](int fid) { return py::str(name_of(fid)); });
}
py::dict by_fid(const FieldsView& v) {
  return fields_dict(v, [](int fid) { return py::int_(fid); });
}
std::string service_of(const FieldsView& v) {
  // An entry with no subscription gives an empty service string.
  return v.e().sub ? v.e().sub->service : std::string();
}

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

// The checks run in priority order, so one kind wins when several bits are set: MSG_STALE together
// with MSG_INITIAL gives "stale", and MSG_ERROR beats all.
const char* kind_of(const Entry& e) {
  if (e.flags & RT_Message::MSG_ERROR) return "error";
  if (e.flags & RT_Message::MSG_STALE) return "stale";
  if (e.flags & RT_Message::MSG_INITIAL) return "image";
  if (e.flags & RT_Message::MSG_CLOSED) return "closed";
  return "update";
}

// ---- kvnrt.Update ----------------------------------------------------------------

struct UpdateObject {
  // PyType_GenericAlloc only zero-fills this memory, so the FieldsView is built by placement new
  // in make_update and destroyed by hand in update_dealloc.
  PyObject_HEAD FieldsView v;
};

// Set once by init_fields; every Update is allocated from it.
PyTypeObject* g_update_type = nullptr;

const FieldsView& update_view(PyObject* self) {
  return reinterpret_cast<UpdateObject*>(self)->v;
}

py::object make_update(const std::shared_ptr<Batch>& batch, uint32_t entry) {
  // For a heap type such as this one, the allocation takes a reference to the type, which
  // update_dealloc gives back.
  PyObject* o = PyType_GenericAlloc(g_update_type, 0);
  if (!o) throw py::error_already_set();
  // The view keeps its own copy of the batch pointer, so the copied message data outlives the call
  // that delivered it.
  new (&reinterpret_cast<UpdateObject*>(o)->v) FieldsView{batch, entry, false};
  // GenericAlloc returned a new reference, so ownership is stolen rather than borrowed.
  return py::reinterpret_steal<py::object>(o);
}

// Runs f, turning a C++ exception into the Python error it stands for.
template <class F>
PyObject* guarded(F f) {
  try {
    // release hands the new reference to CPython; on any failure nullptr is returned with the
    // Python error set, which is CPython's convention.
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
  // The type is read before tp_free, because self may not be touched afterwards.
  PyTypeObject* type = Py_TYPE(self);
  // Destroying the view first releases its hold on the batch before the memory goes.
  reinterpret_cast<UpdateObject*>(self)->v.~FieldsView();
  type->tp_free(self);
  // Dropping the type last balances the reference taken when the object was allocated.
  Py_DECREF(type);
}

PyObject* update_subscript(PyObject* self, PyObject* key) {
  return guarded([&] { return getitem(update_view(self), key); });
}

Py_ssize_t update_length(PyObject* self) {
  return static_cast<Py_ssize_t>(length(update_view(self)));
}

int update_contains(PyObject* self, PyObject* key) {
  try {
    return contains(update_view(self), key) ? 1 : 0;
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (py::builtin_exception& e) {
    e.set_error();
  }
  // -1 with an error set is how sq_contains reports failure, as distinct from 0 (absent).
  return -1;
}

PyObject* update_iter(PyObject* self) {
  return guarded([&] { return py::object(py::iter(names(update_view(self)))); });
}

PyObject* update_get(PyObject* self, PyObject* const* args, Py_ssize_t n) {
  // METH_FASTCALL without keyword support, so the default must be passed positionally:
  // get('BID_1', 0), not default=0.
  if (n < 1 || n > 2) {
    PyErr_SetString(PyExc_TypeError, "get() takes a field and an optional default");
    return nullptr;
  }
  // Py_None is passed as a borrowed handle; get_or takes its own reference if it returns it.
  return guarded([&] { return get_or(update_view(self), args[0], n == 2 ? args[1] : Py_None); });
}

PyObject* update_raw(PyObject* self, PyObject* key) {
  return guarded([&] { return raw_of(update_view(self), key); });
}

// Adapts a view function to the METH_NOARGS signature; the second argument is unused. The *_o
// wrappers below exist because the template needs functions returning exactly py::object, while
// fids and the others return lists or dicts.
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
  // error_text and stale_reason read the same text span: a stale message without MSG_ERROR gives
  // error_text "" and its text as stale_reason.
  return py::str((v.e().flags & RT_Message::MSG_ERROR) ? v.text(v.e().text_off, v.e().text_len)
                                                       : std::string());
}
py::object stale_reason_o(const FieldsView& v) {
  return py::str((v.e().flags & RT_Message::MSG_ERROR) ? std::string()
                                                       : v.text(v.e().text_off, v.e().text_len));
}
py::object record_o(const FieldsView& v) {
  // Only subscriptions that keep record images have has_rec set; otherwise the attribute is None.
  if (!v.e().has_rec) return py::none();
  Record r;
  r.batch = v.batch;
  r.entry = v.entry;
  // The Record shares the update's batch and entry and differs only in record being true, so its
  // fields come from the record image.
  r.record = true;
  return py::cast(std::move(r));
}

PyObject* update_repr(PyObject* self) {
  return guarded([&] {
    const FieldsView& v = update_view(self);
    // A message with no subscription shows an empty service, e.g. "<kvnrt.Update update  KEY (2
    // fields)>" with two spaces; the count comes from slot_count.
    return py::object(py::str("<kvnrt.Update " + std::string(kind_of(v.e())) + " " + service_of(v) +
                              " " + v.key() + " (" + std::to_string(v.e().slot_count) +
                              " fields)>"));
  });
}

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

// No setter is given for any attribute, so all are read-only from Python.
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

// The basic size covers the head plus the FieldsView; with only Py_TPFLAGS_DEFAULT the type cannot
// be subclassed and is not tracked by the garbage collector.
PyType_Spec g_update_spec = {"kvnrt.Update", sizeof(UpdateObject), 0, Py_TPFLAGS_DEFAULT,
                             g_update_slots};

void init_fields(py::module_& m) {
  // The new reference is kept in g_update_type for the life of the process; setting the module
  // attribute takes a second reference of its own.
  g_update_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&g_update_spec));
  if (!g_update_type) throw py::error_already_set();
  m.attr("Update") = py::handle(reinterpret_cast<PyObject*>(g_update_type));
  // The flag bits are exported as plain ints, so they can be tested against update.flags.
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
  // Record gets the same mapping methods as Update through bind_fields, then adds stale and
  // stale_reason.
  bind_fields(r);
  r.def_property_readonly("stale", [](const Record& v) { return v.e().rec_stale; })
      .def_property_readonly("stale_reason",
                             [](const Record& v) {
                               // A record's stale reason reads the entry's text span only when
                               // rec_stale is set, otherwise it is empty.
                               return v.e().rec_stale ? v.text(v.e().text_off, v.e().text_len)
                                                      : std::string();
                             })
      .def("__repr__", [](const Record& v) {
        // Unlike Update's repr, the count here is rec_count, the fields in the record image.
        return "<kvnrt.Record " + (v.e().sub ? v.e().sub->service : std::string()) + " " + v.key() +
               " (" + std::to_string(v.e().rec_count) + " fields" +
               (v.e().rec_stale ? ", stale" : "") + ")>";
      });
}

}  // namespace kvnrt_py
