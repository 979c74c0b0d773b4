"""Fixtures of the Python module's tests: a real kvnfeed (found through the
KVNFEED environment variable that ctest sets) on a free loopback port,
driven through its control lines on stdin, so that a test moves the market
and reads the simulator's own images (its truth) when it likes."""

import os
import queue
import subprocess
import threading
import time

import pytest

import kvnrt

KVNFEED = os.environ.get("KVNFEED")

# KVN_TEST_DIRECT_DELIVERY=1, as for the C++ suites, makes every consumer
# of the run deliver directly (the dispatching thread reads the stream).
if os.environ.get("KVN_TEST_DIRECT_DELIVERY") == "1":
    kvnrt.set_property("RT_DIRECT_DELIVERY", "1")

# A post office bus of this run's own (a group and port derived from the
# pid), set before anything opens the bus, so that concurrent runs and
# other programs on the host do not hear each other.
BUS_GROUP = "239.79.%d.%d" % ((os.getpid() >> 8) & 255, os.getpid() & 255)
BUS_PORT = 20000 + os.getpid() % 20000
kvnrt.bus_set_address(BUS_GROUP, BUS_PORT)


class Feed:
    """One kvnfeed process: --control-stdin, no keepalives, images only
    unless given other options; services KVN1 (SIM0000...) and KVN2 (IBM
    and MSFT)."""

    def __init__(self, *options, port=0):
        if not KVNFEED:
            pytest.skip("KVNFEED names no kvnfeed program")
        self.options = options
        self.proc = subprocess.Popen(
            [KVNFEED, "--port", str(port), "--control-stdin", "--keepalive-idle", "0",
             "--rate", "0", "--service", "KVN1", "--service", "KVN2", "--keys", "KVN2=IBM,MSFT",
             *options],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            text=True, bufsize=1)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        first = self._line(10)
        assert first.startswith("kvnfeed listening on 127.0.0.1:"), first
        self.port = int(first.rsplit(":", 1)[1])
        self.address = "127.0.0.1:%d" % self.port
        self.connection = "demo:demo@" + self.address

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))

    def _line(self, timeout=10):
        try:
            return self.lines.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError("kvnfeed did not answer within %s s" % timeout)

    def command(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return self._line()

    def image(self, service, key):
        """The simulator's image of a record: {FID: value bytes}."""
        answer = self.command("image %s %s" % (service, key))
        assert answer.startswith("OK key="), answer
        fields = {}
        for item in answer.split(" ")[2:]:
            fid, value = item.split("=", 1)
            fields[int(fid)] = value.encode()
        return fields

    def tick(self, rounds=1):
        answer = self.command("tick %d" % rounds)
        assert answer.startswith("OK"), answer

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)


@pytest.fixture
def feed():
    f = Feed()
    yield f
    f.stop()


@pytest.fixture
def start_feed():
    """A factory: start_feed(*options, port=0) -> Feed, all stopped after."""
    feeds = []

    def start(*options, port=0):
        f = Feed(*options, port=port)
        feeds.append(f)
        return f

    yield start
    for f in feeds:
        f.stop()


@pytest.fixture
def consumer(feed):
    with kvnrt.Consumer(feed.connection) as c:
        yield c


def fields_of(view):
    """An update's or record's fields as {FID: bytes as sent}."""
    return {fid: view.raw(fid) for fid in view.fids()}


def pump(consumer, done, timeout=10.0, into=None):
    """Dispatches until done() holds (at most timeout seconds); the updates
    without a callback go into the list into. Returns done()."""
    deadline = time.monotonic() + timeout
    while not done():
        left = deadline - time.monotonic()
        if left <= 0:
            return done()
        got = consumer.dispatch(min(left, 0.1))
        if into is not None:
            into.extend(got)
    return True
