/*
 * Parses the history words of a record request's options. parse_history_options first scans the
 * blank-separated words for any of the four history names and returns NONE when there is none, so
 * other options pass untouched; only then is each word read as NAME=VALUE, and a valueless word,
 * an unknown name or a bad value makes the whole request BAD. Times go through parse_history_time,
 * which tries ISO-8601 UTC before epoch seconds. The checks across from, to and live run after all
 * words are read, so word order does not matter.
 */
#include "history_options.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <vector>

namespace KVN {
namespace natsbus {

namespace {

const int64_t NS_PER_S = 1000000000;

// Digits of text from pos, exactly n of them, as a number; false otherwise.
bool digits(const std::string& text, size_t pos, size_t n, int* out) {
  // Past the end gives false instead of reading beyond the string; digits("2026", 0, 4) gives
  // 2026.
  if (pos + n > text.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (!isdigit(static_cast<unsigned char>(text[i]))) return false;
    v = v * 10 + (text[i] - '0');
  }
  *out = v;
  return true;
}

// ".fff..." at pos: nanoseconds (at most nine digits used); *pos past it.
bool fraction(const std::string& text, size_t* pos, int64_t* ns) {
  *ns = 0;
  // No dot means no fraction: zero, with *pos unchanged; a dot with no digit after it is refused
  // below.
  if (*pos >= text.size() || text[*pos] != '.') return true;
  size_t i = *pos + 1;
  // Each digit weighs a tenth of the one before: ".25" gives 2*100000000 + 5*10000000 = 250000000
  // ns; from the tenth digit scale is 0, so further digits are accepted but add nothing.
  int64_t scale = NS_PER_S / 10;
  const size_t first = i;
  for (; i < text.size() && isdigit(static_cast<unsigned char>(text[i])); ++i) {
    *ns += (text[i] - '0') * scale;
    scale /= 10;
  }
  if (i == first) return false;
  *pos = i;
  return true;
}

bool iso_time(const std::string& t, int64_t* ns) {
  // YYYY-MM-DDTHH:MM:SS[.f...]Z
  int year, mon, day, hour, min, sec;
  // At least 19 characters before any fraction plus the zone letter; checked first so the fixed
  // indexes stay inside the string.
  if (t.size() < 20 || !digits(t, 0, 4, &year) || t[4] != '-' || !digits(t, 5, 2, &mon) ||
      t[7] != '-' || !digits(t, 8, 2, &day) || (t[10] != 'T' && t[10] != 't') ||
      !digits(t, 11, 2, &hour) || t[13] != ':' || !digits(t, 14, 2, &min) || t[16] != ':' ||
      !digits(t, 17, 2, &sec))
    return false;
  size_t pos = 19;
  int64_t frac = 0;
  if (!fraction(t, &pos, &frac)) return false;
  // The Z must be the last character.
  if (pos + 1 != t.size() || (t[pos] != 'Z' && t[pos] != 'z')) return false;
  // Second 60 is refused, as is any year before 1970.
  if (year < 1970 || mon < 1 || mon > 12 || day < 1 || day > 31 || hour > 23 || min > 59 ||
      sec > 59)
    return false;
  struct tm tm = {};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  // timegm reads tm as UTC, independent of the local time zone.
  const time_t s = timegm(&tm);
  // timegm normalises a day past the month's end: refuse it instead.
  struct tm back = {};
  // 2026-02-30 becomes March 2, whose day 2 is not 30, so it is refused.
  if (s < 0 || gmtime_r(&s, &back) == nullptr || back.tm_mday != day) return false;
  *ns = static_cast<int64_t>(s) * NS_PER_S + frac;
  return true;
}

bool epoch_time(const std::string& t, int64_t* ns) {
  size_t pos = 0;
  int64_t s = 0;
  for (; pos < t.size() && isdigit(static_cast<unsigned char>(t[pos])); ++pos) {
    s = s * 10 + (t[pos] - '0');
    // Checked after every digit, so a long run of digits stops early.
    if (s > 100000000000LL) return false;  // past the year 5000
  }
  // No leading digit, as in ".5", is refused.
  if (pos == 0) return false;
  int64_t frac = 0;
  if (!fraction(t, &pos, &frac) || pos != t.size()) return false;
  *ns = s * NS_PER_S + frac;
  return true;
}

bool parse_speed(const std::string& v, double* speed) {
  if (v == "full") return (*speed = 0), true;
  if (v == "recorded") return (*speed = 1), true;
  // A leading sign, blank or word such as inf is refused here before strtod sees it.
  if (v.empty() || !(isdigit(static_cast<unsigned char>(v[0])) || v[0] == '.')) return false;
  char* end = nullptr;
  errno = 0;
  const double d = strtod(v.c_str(), &end);
  // end must reach the terminating NUL, so trailing text is refused; speed stays within 0 to 1e6.
  if (errno != 0 || end == nullptr || *end != '\0' || !std::isfinite(d) || d < 0 || d > 1e6)
    return false;
  *speed = d;
  return true;
}

}  // namespace

bool parse_history_time(const std::string& text, int64_t* ns) {
  // "1765708260.25" is shorter than an ISO time and is read as epoch seconds instead.
  return iso_time(text, ns) || epoch_time(text, ns);
}

HistoryParse parse_history_options(const std::string& options, HistoryOptions* out,
                                   std::string* error) {
  std::istringstream in(options);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  bool history = false;
  for (const std::string& w : words) {
    // A word without '=' gives npos, so the whole word is the name: a bare "live" still counts as
    // history and is refused below.
    const std::string name = w.substr(0, w.find('='));
    if (name == "from" || name == "to" || name == "speed" || name == "live") history = true;
  }
  if (!history) return HistoryParse::NONE;

  // Filled locally and copied to *out only on OK, so *out is unchanged on BAD or NONE.
  HistoryOptions h;
  bool have_from = false, have_live = false;
  for (const std::string& w : words) {
    const size_t eq = w.find('=');
    const std::string name = w.substr(0, eq);
    const std::string value = eq == std::string::npos ? std::string() : w.substr(eq + 1);
    bool ok = eq != std::string::npos;
    if (!ok) {
      *error = "history option '" + w + "' has no value (NAME=VALUE)";
      return HistoryParse::BAD;
    }
    if (name == "from") {
      ok = parse_history_time(value, &h.from_ns);
      // A repeated name is allowed; the last one wins.
      have_from = ok;
    } else if (name == "to") {
      ok = parse_history_time(value, &h.to_ns);
    } else if (name == "speed") {
      ok = parse_speed(value, &h.speed);
    } else if (name == "live") {
      ok = value == "0" || value == "1";
      h.live = value == "1";
      have_live = true;
    } else {
      *error = "unknown history option '" + name + "' (from, to, speed, live)";
      return HistoryParse::BAD;
    }
    if (!ok) {
      *error = "bad value of history option " + name + ": '" + value + "'";
      return HistoryParse::BAD;
    }
  }
  if (!have_from) {
    *error = "history options without from=TIME";
    return HistoryParse::BAD;
  }
  // to_ns 0 means no end time, so to=0 is taken as no to= at all.
  if (h.to_ns != 0 && h.to_ns <= h.from_ns) {
    *error = "history option to= is not after from=";
    return HistoryParse::BAD;
  }
  // live=0 together with to= is accepted.
  if (h.to_ns != 0 && have_live && h.live) {
    *error = "history options live=1 and to= exclude each other";
    return HistoryParse::BAD;
  }
  *out = h;
  return HistoryParse::OK;
}

}  // namespace natsbus
}  // namespace KVN
