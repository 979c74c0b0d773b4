// The session cookie of a one-time-password answer on arbitrary text: the
// values found are pieces of the text without the attribute separator or
// surrounding blanks, found only when the text names KvnSessionId, and the
// expiry they give is always usable (a date read back as itself, or the
// default).
#include <tavo/private/OtpLogin>

#include "wire_fuzz.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using wire_fuzz::check;
  const std::string src(reinterpret_cast<const char*>(data), size);
  std::string id, expires;
  KVN::find_session_value(id, src, "KvnSessionId", "=", ";");
  KVN::find_session_value(expires, src, "Expires", "=", ";");
  for (const std::string* v : {&id, &expires}) {
    check(src.find(*v) != std::string::npos);
    check(v->find(';') == std::string::npos);
    check(v->empty() || (v->front() != ' ' && v->back() != ' '));
  }
  if (src.find("KvnSessionId") == std::string::npos) check(id.empty() && expires.empty());
  const KVN::sys_time_t now = 1800000000;
  const KVN::OtpExpiry e = KVN::otp_session_expiry(expires.substr(0, expires.find('\0')), now);
  if (e.result == KVN::SetTimerResult::DEFAULT) {
    check(e.expiry == now + KVN::OTP_SESSION_DURATION_SEC);
    check(KVN::otp_session_expiry(e.text, now).expiry == e.expiry);
  }
  check((e.result == KVN::SetTimerResult::EXPIRED) == (e.expiry <= now));
  const int64_t delay = KVN::otp_renew_delay_ms(e.expiry, now, 5000);
  check(delay >= 5000 && delay <= KVN::OTP_RENEW_MAX_DELAY_S * 1000);
  return 0;
}
