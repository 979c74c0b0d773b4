// The compiled module kvnrt._kvnrt; the package kvnrt (kvnrt/__init__.py)
// adds the Python idioms. Nothing is decoded or kept here that the library
// does not decode or keep.
//
// Threads: run once, at import, with the GIL held.
#include "kvnrt_py.h"

PYBIND11_MODULE(_kvnrt, m) {
  m.doc() = "The compiled part of kvnrt; use the package kvnrt.";
  kvnrt_py::init_values(m);
  kvnrt_py::init_fields(m);
  kvnrt_py::init_consumer(m);
  kvnrt_py::init_bus(m);
}
