"""The connection: login failures, events and state, recovery after the
server is lost, statistics, bad arguments, and no consumer or thread left
behind over many create and close cycles."""

import os
import time

import pytest

import kvnrt
from conftest import fields_of, pump


def test_connection_forms_and_login_errors(feed):
    host, port = feed.address.split(":")
    forms = [
        dict(connection=feed.connection),
        dict(connection=feed.address, user="demo", password="demo"),
        dict(properties={"RT_HOST": feed.address, "RT_USER": "demo", "RT_PASSWD": "demo"}),
    ]
    for form in forms:
        with kvnrt.Consumer(**form) as c:
            assert c.connected and c.host.startswith(feed.address), form
            assert sorted(c.services()) == ["KVN1", "KVN2"]
            assert [e.name for e in c.events] == ["CONNECTED"]
        assert c.closed and not c.connected

    with pytest.raises(kvnrt.AccessError) as e:
        kvnrt.Consumer("demo:wrong@" + feed.address)
    assert e.value.code == -64 and "password" in e.value.text
    feed.stop()
    with pytest.raises(kvnrt.NotConnectedError) as e:
        kvnrt.Consumer("demo:demo@" + feed.address, timeout=5)
    assert e.value.code == -61


def test_recovery_after_the_server_is_lost(start_feed):
    feed = start_feed()
    events = []
    with kvnrt.Consumer(feed.connection, on_connection=events.append) as c:
        c.subscribe_many("KVN1", ["SIM0001", "SIM0002"])
        c.subscribe("KVN2", "IBM")
        got = []
        assert pump(c, lambda: len(got) == 3, into=got)
        events.clear()

        port = feed.port
        feed.stop()
        got = []
        assert pump(c, lambda: len([u for u in got if u.type == "stale"]) == 3, into=got)
        assert [e.name for e in events] == ["DISCONNECTED"] and not events[0].connected
        assert not c.connected
        assert all(u.stale_reason for u in got)
        assert c.record("KVN1", "SIM0001").stale

        feed = start_feed(port=port)
        got = []
        assert pump(c, lambda: len([u for u in got if u.is_image]) == 3, timeout=30, into=got)
        assert "CONNECTED" in [e.name for e in events] and c.connected
        for u in got:
            assert fields_of(u) == feed.image(u.service, u.key)
        feed.tick(1)
        got = []
        assert pump(c, lambda: len(got) == 3, into=got)
        for service, key in [("KVN1", "SIM0001"), ("KVN1", "SIM0002"), ("KVN2", "IBM")]:
            rec = c.record(service, key)
            assert not rec.stale and fields_of(rec) == feed.image(service, key)


def test_statistics(feed, consumer):
    consumer.subscribe_many("KVN1", ["SIM0001", "SIM0002"])
    assert pump(consumer, lambda: consumer.stats()["msg_count"] >= 2)
    feed.tick(2)
    got = []
    assert pump(consumer, lambda: len(got) == 4, into=got)
    s = consumer.stats()
    assert s["msg_count"] >= 7  # the event, two images, four updates
    # The bulk request's master tag and a tag per key; a stream per key.
    assert s["subscriptions"] == 3 and s["server_subscriptions"] == 2
    assert s["queue_size"] == 0


@pytest.mark.parametrize("call,error", [
    (lambda c: c.subscribe(1, "SIM0001"), TypeError),
    (lambda c: c.subscribe("KVN1", "SIM0001", callback=5), TypeError),
    (lambda c: c.subscribe_many("KVN1", []), ValueError),
    (lambda c: c.subscribe_many("KVN1", ["A,B"]), ValueError),
    (lambda c: c.dispatch(-1), ValueError),
    (lambda c: c.dispatch("soon"), TypeError),
    (lambda c: c.record("KVN1", "NEVER_SUBSCRIBED"), kvnrt.NotFoundError),
    (lambda c: c.book("KVN1", "NEVER_SUBSCRIBED"), kvnrt.NotFoundError),
    (lambda c: c.cancel(12345), kvnrt.Error),
])
def test_bad_arguments(consumer, call, error):
    with pytest.raises(error):
        call(consumer)


@pytest.mark.parametrize("key,error", [
    ("NO_SUCH_FIELD", kvnrt.UnknownFieldError),
    ("", kvnrt.UnknownFieldError),
    (3.5, TypeError),
    (None, TypeError),
    (-1, ValueError),
    (70000, ValueError),
])
def test_bad_field_names(feed, consumer, key, error):
    consumer.subscribe("KVN1", "SIM0001")
    u = consumer.wait_for(lambda u: u.is_image)
    with pytest.raises(error) as e:
        u[key]
    if error is kvnrt.UnknownFieldError:
        assert isinstance(e.value, KeyError) and "field dictionary" in str(e.value)
        with pytest.raises(error):
            kvnrt.field_id(key)


def test_bad_construction_and_closed_consumer(feed):
    with pytest.raises(TypeError):
        kvnrt.Consumer()
    with pytest.raises(TypeError):
        kvnrt.Consumer(properties=42)
    c = kvnrt.Consumer(feed.connection)
    c.close()
    c.close()  # twice is fine
    for call in (lambda: c.subscribe("KVN1", "SIM0001"), lambda: c.dispatch(0), c.stats):
        with pytest.raises(kvnrt.ClosedError) as e:
            call()
        assert e.value.code == -63


def _threads():
    return len(os.listdir("/proc/self/task"))


def _fds():
    return len(os.listdir("/proc/self/fd"))


def test_no_leak_over_many_consumers(feed):
    def cycle():
        with kvnrt.Consumer(feed.connection) as c:
            c.subscribe("KVN1", "SIM0001")
            assert c.wait_for(lambda u: u.is_image).key == "SIM0001"

    cycle()  # the library's process-wide threads and state start once
    threads, fds = _threads(), _fds()
    for _ in range(40):
        cycle()
    # A connection's thread ends with its consumer; allow a moment for it.
    deadline = time.monotonic() + 5
    while (_threads(), _fds()) != (threads, fds) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert (_threads(), _fds()) == (threads, fds)
    # The server saw every connection end.
    deadline = time.monotonic() + 5
    while " open=0 " not in feed.command("stats") and time.monotonic() < deadline:
        time.sleep(0.05)
    assert " open=0 " in feed.command("stats")
