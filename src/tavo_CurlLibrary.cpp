// Loading and setting up libcurl on first use.
#include <tavo/private/CurlLibrary>
#include <tavo/private/logging>

#include <dlfcn.h>

#include <cstdlib>

namespace KVN {

namespace {

const char* const CURL_SONAME = "libcurl.so.4";

// Opens libcurl and resolves its entry points once; library() returns null unless every symbol
// resolved and global init succeeded.
class LoadedCurl {
 public:
  LoadedCurl() {
    // RTLD_NOW binds every symbol at load, so unresolvable dependencies fail here rather than at a
    // later call; RTLD_LOCAL keeps curl's symbols out of the global namespace.
    m_handle = dlopen(CURL_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (!m_handle) {
      const char* why = dlerror();
      TAVO_ERROR("Error loading libcurl (" << CURL_SONAME << "): " << (why ? why : "") << "\n");
      return;
    }
    CURLcode (*global_init)(long) = nullptr;
    // The && chain stops at the first missing symbol, leaving later pointers null.
    const bool found = resolve("curl_global_init", &global_init) &&
                       resolve("curl_global_cleanup", &m_global_cleanup) &&
                       resolve("curl_easy_init", &m_lib.easy_init) &&
                       resolve("curl_easy_setopt", &m_lib.easy_setopt) &&
                       resolve("curl_easy_perform", &m_lib.easy_perform) &&
                       resolve("curl_easy_getinfo", &m_lib.easy_getinfo) &&
                       resolve("curl_easy_strerror", &m_lib.easy_strerror) &&
                       resolve("curl_easy_reset", &m_lib.easy_reset) &&
                       resolve("curl_easy_cleanup", &m_lib.easy_cleanup) &&
                       resolve("curl_slist_append", &m_lib.slist_append) &&
                       resolve("curl_slist_free_all", &m_lib.slist_free_all) &&
                       resolve("curl_getdate", &m_lib.getdate);
    // m_ready stays false, so library() yields null and the destructor skips cleanup.
    if (!found) {
      m_global_cleanup = nullptr;
      return;
    }
    // A failed global init ends the process instead of returning null.
    const CURLcode rc = global_init(CURL_GLOBAL_ALL);
    if (rc != CURLE_OK) {
      TAVO_PANIC("Error initializing libcurl: " << rc << "\n");
      std::exit(1);
    }
    m_ready = true;
  }
  // libcurl stays mapped: a callback or a handle of another static object
  // may still reach it during exit.
  ~LoadedCurl() {
    if (m_ready) m_global_cleanup();
  }
  LoadedCurl(const LoadedCurl&) = delete;
  LoadedCurl& operator=(const LoadedCurl&) = delete;

  const CurlLibrary* library() const { return m_ready ? &m_lib : nullptr; }

 private:
  // Casts the dlsym result to the pointer type deduced from fn; on a missing symbol it logs the
  // name and leaves *fn untouched.
  template <class F>
  bool resolve(const char* name, F* fn) {
    void* sym = dlsym(m_handle, name);
    if (!sym) {
      TAVO_ERROR("Error loading libcurl: no " << name << "\n");
      return false;
    }
    *fn = reinterpret_cast<F>(sym);
    return true;
  }

  void* m_handle = nullptr;
  CurlLibrary m_lib{};
  void (*m_global_cleanup)() = nullptr;
  bool m_ready = false;
};

}  // namespace

const CurlLibrary* curl_library() {
  // A function-local static loads once, with thread-safe initialization; a failed load is never
  // retried.
  static const LoadedCurl loaded;
  return loaded.library();
}

time_t curl_date(const char* text) {
  const CurlLibrary* lib = curl_library();
  // Returns -1 when libcurl is unavailable, the same value curl_getdate gives for unparseable
  // text.
  return lib ? lib->getdate(text, nullptr) : time_t(-1);
}

}  // namespace KVN
