"""The post office bus from Python: another process's posts reach this
one's callbacks inside bus_dispatch, replies go back, a callback's
exception comes out of bus_dispatch, and waits are bounded."""

import subprocess
import sys
import textwrap
import time

import pytest

import kvnrt
from conftest import BUS_GROUP, BUS_PORT

# A second process on the same bus: posts "PYTEST.ASK" to this application
# once per argument and prints the first two replies it gets.
ASKER = textwrap.dedent("""
    import sys, kvnrt
    kvnrt.bus_set_address(sys.argv[1], int(sys.argv[2]))
    kvnrt.bus_set_application_name("pytest-asker")
    replies = []
    kvnrt.bus_subscribe("%REPLY.>", lambda *m: replies.append(m), "replies", True)
    for body in sys.argv[3:]:
        kvnrt.bus_post("*:pytest-bus", "PYTEST.ASK", body)
    for _ in range(100):
        if len(replies) == 2:
            break
        kvnrt.bus_dispatch(0.1)
    for sender, subject, body in replies:
        print(subject, body)
""")


def _pump_bus(done, timeout=10):
    deadline = time.monotonic() + timeout
    while not done() and time.monotonic() < deadline:
        kvnrt.bus_dispatch(0.1)
    return done()


def test_posts_replies_and_errors():
    kvnrt.bus_set_application_name("pytest-bus")
    got = []

    def on_ask(sender, subject, body):
        got.append((sender, subject, body))
        if body == "boom":
            raise ValueError("callback failed on " + body)
        kvnrt.bus_reply(sender, subject, body.upper())

    sid = kvnrt.bus_subscribe("PYTEST.>", on_ask, "answers PYTEST.ASK", sends_reply=True)
    try:
        asker = subprocess.Popen([sys.executable, "-c", ASKER, BUS_GROUP, str(BUS_PORT), "one",
                                  "boom", "two"], stdout=subprocess.PIPE, text=True)
        with pytest.raises(ValueError, match="callback failed on boom"):
            _pump_bus(lambda: len(got) == 3)
        # The message after the failing one comes with the next dispatch.
        assert _pump_bus(lambda: len(got) == 3)
        out, _ = asker.communicate(timeout=20)
        assert [b for _, _, b in got] == ["one", "boom", "two"]
        assert all(s == "PYTEST.ASK" and sender.endswith(":pytest-asker")
                   for sender, s, _ in got)
        assert sorted(out.split("\n")[:-1]) == ["%REPLY.ACK.PYTEST.ASK ONE",
                                                 "%REPLY.ACK.PYTEST.ASK TWO"], out
    finally:
        kvnrt.bus_unsubscribe(sid)
    # Unsubscribed: our own post reaches no callback; the wait is bounded.
    kvnrt.bus_post("", "PYTEST.ASK", "late")
    started = time.monotonic()
    assert kvnrt.bus_dispatch(0.3) == 0
    assert 0.25 < time.monotonic() - started < 5
    assert len(got) == 3


@pytest.mark.parametrize("call,error", [
    (lambda: kvnrt.bus_subscribe("PYTEST.X", 42), TypeError),
    (lambda: kvnrt.bus_post("no-colon", "PYTEST.X", ""), kvnrt.Error),
    (lambda: kvnrt.bus_dispatch(-1), ValueError),
    (lambda: kvnrt.bus_set_address("not-an-address", 1), ValueError),
])
def test_bus_bad_arguments(call, error):
    with pytest.raises(error):
        call()
