// HttpUrl on arbitrary text: the path always starts with '/', the text is
// rebuilt from the parts whatever they are, a URL is absolute exactly when
// it has protocol and host, and setting the same parts one by one on a fresh
// URL gives the same text (unless unescaping made a NUL in a part).
#include <tavo/detail/HttpUrl>

#include "wire_fuzz.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using wire_fuzz::check;
  const std::string raw(reinterpret_cast<const char*>(data), size);
  const std::string text = raw.substr(0, raw.find('\0'));
  const KVN::HttpUrl u(text.c_str());
  check(!u.path().empty() && u.path()[0] == '/');
  check(u.absolute() == (!u.protocol().empty() && !u.host().empty()));
  std::string expect = u.absolute() ? u.protocol() + "://" + u.host() : std::string();
  expect += u.path();
  if (!u.query().empty()) expect += "?" + u.query();
  if (!u.fragment().empty()) expect += "#" + u.fragment();
  check(u.to_string() == expect);

  // Unescaping can make a NUL, which the setters' C strings cannot carry.
  for (const std::string* part : {&u.protocol(), &u.host(), &u.fragment()})
    if (part->find('\0') != std::string::npos) return 0;
  KVN::HttpUrl v;
  v.fragment(u.fragment().c_str())
      .query(u.query().c_str())
      .path(u.path().c_str())
      .host(u.host().c_str())
      .protocol(u.protocol().c_str());
  check(v.to_string() == u.to_string());
  v.clear();
  check(v.to_string() == "/" && v.path() == "/" && !v.absolute());
  return 0;
}
