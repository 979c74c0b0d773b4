#!/usr/bin/python3
"""The token service of the tests and the demo: an HTTP(S) server on
127.0.0.1 that issues login tokens for the feed simulator.

GET /DataFeedTokenAuth/getToken checks the X-Kvn-Username, X-Kvn-Serial and
X-Kvn-Password headers against the users file and answers 200 with a token,
or 401 "Unauthorized". GET /XMLTokenAuth checks X-Kvn-KvnSessionId and
X-Kvn-Auth-Token against the sessions of the users file and answers the same
way, deflating the token when the request accepts "deflate".

A token is "kvn1:USER:SERIAL:EXPIRY:MAC", MAC being the hexadecimal
HMAC-SHA256 under the shared secret of "kvn1:USER:SERIAL:EXPIRY"; the feed
simulator accepts a token login only with a token whose MAC it can check
with the same secret and that has not expired.

Users file, one entry a line ('#' starts a comment):
    user SERIAL PASSWORD [BEHAVIOUR]     ("-" for an empty serial)
    session ID AUTH_TOKEN USER
    device ID KEYHEX COUNTER USER [BEHAVIOUR]   (otp_service.py)
BEHAVIOUR says how this user's logins are answered:
    ok (default)  200 and a token        locked     401 "Account locked"
    forbidden     403                    error      500
    empty         200 and no body        noreason   200 with an empty reason
    slow:MS       200 after MS ms        silent     no answer at all
    chunked       200, chunked body      oversized  200 and a 70000-byte body

For tests of the HTTP client it also answers:
    /echo          the request line, header lines and body it received
    /raw?text=T    T (percent-encoded) written as it is, then the connection
                   closed: any status line, header or body
    /slow?ms=N     200 after N ms;  /silent: no answer
    /headers?n=N   200 with N header lines of 40 bytes each
    /deflate       a deflated body when the request accepts "deflate"
    /files/NAME    the file NAME of --root, or 404

The one-time-password service (POST /fetchotpv1) is described in
otp_service.py; the sessions it issues are accepted at /XMLTokenAuth.

Prints "kvn_token_service listening on 127.0.0.1:PORT" once it accepts
connections, and one line per request on standard error.
"""

import argparse
import hashlib
import hmac
import http.server
import os
import socketserver
import ssl
import sys
import time
import urllib.parse
import zlib

import otp_service

TOKEN_TTL_S = 3600


class Config:
    users = {}     # user -> (serial, password, behaviour)
    sessions = {}  # (id, auth token) -> user
    secret = b""
    root = None


def read_users(path):
    with open(path, encoding="utf-8") as f:
        for line in f:
            words = line.split("#", 1)[0].split()
            if not words:
                continue
            if words[0] == "device":
                otp_service.add_device_line(words[1:])
            elif words[0] == "session" and len(words) == 4:
                Config.sessions[(words[1], words[2])] = words[3]
            elif len(words) in (3, 4):
                serial = "" if words[1] == "-" else words[1]
                behaviour = words[3] if len(words) == 4 else "ok"
                Config.users[words[0]] = (serial, words[2], behaviour)
            else:
                raise SystemExit("bad users line: " + line.rstrip())


def make_token(user, serial):
    body = "kvn1:%s:%s:%d" % (user, serial, int(time.time()) + TOKEN_TTL_S)
    mac = hmac.new(Config.secret, body.encode(), hashlib.sha256).hexdigest()
    return (body + ":" + mac).encode()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    skew = 0  # seconds the Date header runs ahead (one-time-password tests)

    def date_time_string(self, timestamp=None):
        return otp_service.http_date(self.skew)

    def log_message(self, fmt, *args):
        sys.stderr.write("token_service: " + (fmt % args) + "\n")
        sys.stderr.flush()

    def note(self, text):
        sys.stderr.write("token_service: " + text + "\n")
        sys.stderr.flush()

    # ---- answers ----
    def answer(self, code, body=b"", reason=None, headers=()):
        self.send_response(code, reason)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def raw(self, data):
        self.wfile.write(data)
        self.wfile.flush()
        self.close_connection = True

    def hold(self, seconds=120):
        # No answer: the client gives up (or the service is stopped).
        time.sleep(seconds)
        self.close_connection = True

    def chunked(self, body):
        self.send_response(200)
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        half = len(body) // 2
        out = b""
        for part in (body[:half], body[half:]):
            if part:
                out += b"%x;ext=1\r\n" % len(part) + part + b"\r\n"
        out += b"0\r\nX-Trailer: done\r\n\r\n"
        self.wfile.write(out)

    # ---- token endpoints ----
    def get_token(self):
        user = self.headers.get("X-Kvn-Username")
        serial = self.headers.get("X-Kvn-Serial", "")
        passwd = self.headers.get("X-Kvn-Password")
        self.note("getToken user=%s serial=%s" % (user, serial))
        entry = Config.users.get(user or "")
        if entry is None or passwd != entry[1] or serial != entry[0]:
            return self.answer(401, b"", "Unauthorized")
        behaviour = entry[2]
        token = make_token(user, serial)
        if behaviour == "ok":
            return self.answer(200, token)
        if behaviour == "locked":
            return self.answer(401, b"", "Account locked")
        if behaviour == "forbidden":
            return self.answer(403, b"", "Forbidden")
        if behaviour == "error":
            return self.answer(500, b"", "Internal Server Error")
        if behaviour == "empty":
            return self.answer(200)
        if behaviour == "noreason":
            return self.raw(b"HTTP/1.1 200 \r\nContent-Length: %d\r\n\r\n" % len(token) + token)
        if behaviour.startswith("slow:"):
            time.sleep(int(behaviour[5:]) / 1000.0)
            return self.answer(200, token)
        if behaviour == "silent":
            return self.hold()
        if behaviour == "chunked":
            return self.chunked(token)
        if behaviour == "oversized":
            return self.answer(200, b"x" * 70000)
        return self.answer(500, b"unknown behaviour", "Internal Server Error")

    def get_session_token(self):
        sid = self.headers.get("X-Kvn-KvnSessionId", "")
        auth = self.headers.get("X-Kvn-Auth-Token", "")
        self.note("XMLTokenAuth session=%s" % sid)
        user = Config.sessions.get((sid, auth)) or otp_service.session_user(sid, auth)
        if user is None:
            return self.answer(401, b"", "Unauthorized")
        serial = Config.users.get(user, ("", "", ""))[0]
        token = make_token(user, serial)
        if "deflate" in self.headers.get("Accept-Encoding", ""):
            return self.answer(200, zlib.compress(token), None, [("Content-Encoding", "deflate")])
        return self.answer(200, token)

    # ---- test endpoints ----
    def dispatch(self):
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        length = int(self.headers.get("Content-Length", "0") or "0")
        body = self.rfile.read(length) if length > 0 else b""
        path = url.path
        self.skew = 0
        if path == "/fetchotpv1" and self.command == "POST":
            return otp_service.fetch(self, body)
        if path in ("/otp-control", "/otp-state"):
            return self.answer(*otp_service.control(query))
        if path == "/DataFeedTokenAuth/getToken":
            return self.get_token()
        if path == "/XMLTokenAuth":
            return self.get_session_token()
        if path == "/echo":
            lines = ["%s %s %s" % (self.command, self.path, self.request_version)]
            lines += ["%s: %s" % (k, v) for k, v in self.headers.items()]
            return self.answer(200, ("\n".join(lines) + "\n\n").encode() + body)
        if path == "/raw":
            return self.raw(urllib.parse.unquote_to_bytes(query.get("text", "")))
        if path == "/headers":
            self.send_response(200)
            for i in range(int(query.get("n", "10"))):
                self.send_header("X-Line-%06d" % i, "v" * 26)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return None
        if path == "/slow":
            time.sleep(int(query.get("ms", "1000")) / 1000.0)
            return self.answer(200, b"slow")
        if path == "/silent":
            return self.hold()
        if path == "/deflate":
            text = b"deflated body " * 20
            if "deflate" in self.headers.get("Accept-Encoding", ""):
                return self.answer(200, zlib.compress(text), None,
                                   [("Content-Encoding", "deflate")])
            return self.answer(200, text)
        if path.startswith("/files/") and Config.root:
            name = os.path.basename(path[len("/files/"):])
            full = os.path.join(Config.root, name)
            if name and os.path.isfile(full):
                with open(full, "rb") as f:
                    return self.answer(200, f.read())
        return self.answer(404, b"", "Not Found")

    do_GET = dispatch
    do_POST = dispatch
    do_PUT = dispatch
    do_HEAD = dispatch
    do_DELETE = dispatch


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--plain", action="store_true", help="HTTP instead of HTTPS")
    ap.add_argument("--cert", help="server certificate (PEM)")
    ap.add_argument("--key", help="server key (PEM)")
    ap.add_argument("--users", help="users file")
    ap.add_argument("--secret-file", help="file holding the secret shared with the simulator")
    ap.add_argument("--root", help="directory served under /files/")
    args = ap.parse_args()
    if args.users:
        read_users(args.users)
    if args.secret_file:
        with open(args.secret_file, "rb") as f:
            Config.secret = f.read().strip()
    Config.root = args.root

    server = Server(("127.0.0.1", args.port), Handler)
    if not args.plain:
        if not (args.cert and args.key):
            raise SystemExit("HTTPS needs --cert and --key (or --plain)")
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        # The handshake runs in the request's thread, so a client that
        # never completes it holds up no one else.
        server.socket = ctx.wrap_socket(server.socket, server_side=True,
                                        do_handshake_on_connect=False)
    print("kvn_token_service listening on 127.0.0.1:%d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
