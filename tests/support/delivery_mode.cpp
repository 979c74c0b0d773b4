// Linked into every test program: with KVN_TEST_DIRECT_DELIVERY=1 in the
// environment (ctest sets it for the second run of the consumer and
// end-to-end suites) every consumer the program opens delivers directly, so
// the same tests check both delivery modes. Runs before main.
#include <tavo/rt_api>

#include <cstdlib>
#include <cstring>

namespace {

const bool direct_delivery_set = [] {
  const char* mode = std::getenv("KVN_TEST_DIRECT_DELIVERY");
  if (!mode || std::strcmp(mode, "1") != 0) return false;
  KVN::Pylon::set_property("RT_DIRECT_DELIVERY", "1");
  return true;
}();

}  // namespace
