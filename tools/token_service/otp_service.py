"""The one-time-password side of the token service.

POST /fetchotpv1 takes {"username", "serial", "otp", "keyId"}: the device
keyId must exist for that user, and otp must be the upper-case hexadecimal
HMAC-SHA-512, under the first 64 bytes of the device's key, of a counter
value in [expected, expected + LOOK_AHEAD) as 8 big-endian bytes. Then the
expected counter moves past the value used and the answer is 200 with an
"X-Kvn-Auth-Token" header and a "Set-Cookie" carrying KvnSessionId and
Expires; otherwise 401 with an "X-Stelvo-Request-Key" header. The session
is accepted at /XMLTokenAuth (token service) until it expires.

Device lines of the users file:
    device ID KEYHEX COUNTER USER [BEHAVIOUR[,BEHAVIOUR]...]
BEHAVIOUR:
    session:S   sessions last S seconds (default 3600)
    reject      401 whatever the password    error      500
    slow:MS     answer after MS ms           noexpires  cookie without Expires
    nocookie    200 without Set-Cookie       notoken    200 without the token
    expired     a cookie that has expired    twocookies another cookie first
    skew:S      the service's clock (Date and Expires) runs S seconds ahead

GET /otp-control?device=ID&behaviour=B replaces a device's behaviour;
GET /otp-state?device=ID answers "counter N sessions M" (the next counter
value expected, the sessions issued).
"""

import email.utils
import hashlib
import hmac
import json
import secrets
import threading
import time

LOOK_AHEAD = 10
DEFAULT_SESSION_S = 3600


class Device:
    def __init__(self, key_hex, counter, user, behaviour):
        self.key = bytes.fromhex(key_hex)[:64]
        self.counter = counter
        self.user = user
        self.behaviour = behaviour
        self.sessions = 0


devices = {}     # id -> Device
sessions = {}    # (session id, auth token) -> (user, expiry)
lock = threading.Lock()


def add_device_line(words):
    """words: the split line after "device"."""
    if len(words) not in (4, 5):
        raise SystemExit("bad device line: " + " ".join(words))
    devices[words[0]] = Device(words[1], int(words[2]), words[3],
                               words[4] if len(words) == 5 else "ok")


def behaviours(text):
    out = {}
    for item in text.split(","):
        name, _, value = item.partition(":")
        out[name] = value
    return out


def password(key, counter):
    mac = hmac.new(key, counter.to_bytes(8, "big"), hashlib.sha512)
    return mac.hexdigest().upper()


def cookie_date(t):
    return time.strftime("%a, %d-%b-%Y %H:%M:%S GMT", time.gmtime(t))


def session_user(sid, auth):
    """The user of a live session, or None."""
    with lock:
        entry = sessions.get((sid, auth))
    if entry is None or entry[1] <= time.time():
        return None
    return entry[0]


def control(query):
    with lock:
        device = devices.get(query.get("device", ""))
        if device is None:
            return 404, b""
        if "behaviour" in query:
            device.behaviour = query["behaviour"]
        return 200, ("counter %d sessions %d" % (device.counter, device.sessions)).encode()


def fetch(handler, body):
    """Answers a POST to /fetchotpv1 on handler (the request handler)."""
    try:
        doc = json.loads(body.decode("utf-8"))
        user, serial, otp, device_id = (str(doc[k]) for k in ("username", "serial", "otp", "keyId"))
    except (ValueError, KeyError, UnicodeDecodeError):
        return handler.answer(400, b"", "Bad Request")
    handler.note("fetchotpv1 device=%s user=%s" % (device_id, user))
    with lock:
        device = devices.get(device_id)
        b = behaviours(device.behaviour) if device else {}
    if "slow" in b:
        time.sleep(int(b["slow"]) / 1000.0)
    if "error" in b:
        return handler.answer(500, b"", "Internal Server Error")
    request_key = secrets.token_hex(8)
    unauthorized = [("X-Stelvo-Request-Key", request_key)]
    if device is None or device.user != user or "reject" in b:
        return handler.answer(401, b"", "Unauthorized", unauthorized)
    with lock:
        used = None
        for c in range(device.counter, device.counter + LOOK_AHEAD):
            if hmac.compare_digest(password(device.key, c), otp):
                used = c
                break
        if used is None:
            handler.note("fetchotpv1 device=%s bad password (expected counter %d)"
                         % (device_id, device.counter))
            return handler.answer(401, b"", "Unauthorized", unauthorized)
        device.counter = used + 1
        device.sessions += 1
        skew = int(b.get("skew", "0"))
        length = int(b.get("session", DEFAULT_SESSION_S))
        expiry = time.time() + length
        if "expired" in b:
            expiry = time.time() - 60
        sid = secrets.token_hex(12)
        auth = secrets.token_hex(16)
        sessions[(sid, auth)] = (user, expiry)
    handler.note("fetchotpv1 device=%s counter=%d session=%s" % (device_id, used, sid))
    cookie = "KvnSessionId=%s; Path=/; Secure; HttpOnly" % sid
    if "noexpires" not in b:
        cookie = "KvnSessionId=%s; Expires=%s; Path=/; Secure" % (sid, cookie_date(expiry + skew))
    headers = []
    if "twocookies" in b:
        headers.append(("Set-Cookie", "XKvnSessionId=other; Expires=%s; Path=/"
                        % cookie_date(time.time() - 86400)))
    if "nocookie" not in b:
        headers.append(("Set-Cookie", cookie))
    if "notoken" not in b:
        headers.append(("X-Kvn-Auth-Token", auth))
    handler.skew = skew
    return handler.answer(200, b"", None, headers)


def http_date(skew):
    return email.utils.formatdate(time.time() + skew, usegmt=True)
