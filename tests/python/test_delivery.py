"""How updates reach Python: callbacks on the dispatching thread, the batch
form, iteration, asyncio, exceptions out of callbacks, the GIL released
while the library waits, and Ctrl-C during a wait."""

import asyncio
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import kvnrt
from conftest import pump


def test_callbacks_run_on_the_dispatching_thread(feed, consumer):
    seen = []
    consumer.subscribe("KVN1", "SIM0001", lambda u: seen.append((u.key, threading.get_ident())))
    consumer.subscribe("KVN1", "SIM0002")  # no callback: out of dispatch

    out, thread_ids = [], []

    def run():
        thread_ids.append(threading.get_ident())
        assert pump(consumer, lambda: len(seen) >= 4 and len(out) >= 4, into=out)

    feed.tick(1)  # before the images: nothing
    worker = threading.Thread(target=run)
    worker.start()
    feed.tick(3)
    worker.join(15)
    assert not worker.is_alive()
    assert {t for _, t in seen} == set(thread_ids) and thread_ids[0] != threading.get_ident()
    assert {k for k, _ in seen} == {"SIM0001"} and {u.key for u in out} == {"SIM0002"}


def test_batch_form_and_iteration(feed, consumer):
    consumer.subscribe_many("KVN1", ["SIM%04d" % i for i in range(20)])
    images = []
    assert pump(consumer, lambda: len(images) == 20, into=images)
    feed.tick(5)
    batches = list(consumer.batches(timeout=0.5))
    assert sum(len(b) for b in batches) == 100
    assert all(isinstance(b, list) and b for b in batches)
    feed.tick(2)
    assert len(list(consumer.updates(timeout=0.5))) == 40
    # Nothing queued: the iteration ends after its timeout.
    started = time.monotonic()
    assert list(consumer.updates(timeout=0.2)) == []
    assert 0.15 < time.monotonic() - started < 5


def test_exception_in_callback_comes_out_of_dispatch(feed, consumer):
    seen = []

    def cb(u):
        seen.append(u.get("SEQUENCE"))
        if u.get("SEQUENCE") == 2:
            raise ValueError("bad update")

    consumer.subscribe("KVN1", "SIM0001", cb)
    assert pump(consumer, lambda: seen)
    feed.tick(4)
    with pytest.raises(ValueError, match="bad update"):
        pump(consumer, lambda: False, timeout=5)
    # The delivery stopped at the failing update; the rest comes next.
    assert seen == [0, 1, 2]
    assert pump(consumer, lambda: len(seen) == 5)
    assert seen == [0, 1, 2, 3, 4]

    # The same for a connection event's callback.
    def on_connection(event):
        raise RuntimeError("event " + event.name)

    consumer.on_connection = on_connection
    assert feed.command("drop").startswith("OK")
    with pytest.raises(RuntimeError, match="event DISCONNECTED"):
        pump(consumer, lambda: False, timeout=5)


def test_gil_is_released_while_dispatch_waits(consumer):
    counts = [0]
    stop = threading.Event()

    def spin():
        while not stop.is_set():
            counts[0] += 1

    t = threading.Thread(target=spin)
    t.start()
    try:
        time.sleep(0.05)
        before = counts[0]
        assert consumer.dispatch(0.5) == []
        during = counts[0] - before
    finally:
        stop.set()
        t.join()
    # A wait that held the GIL would let the other thread count only during
    # the interpreter's switch intervals (a few per 0.5 s wait).
    assert during > 10000, during


@pytest.mark.asyncio
async def test_asyncio_iteration(feed, consumer):
    consumer.subscribe_many("KVN1", ["SIM0001", "SIM0002"])
    ticks = []

    async def ticker():
        # Runs while the consumer waits: the loop is not blocked.
        for _ in range(10):
            ticks.append(time.monotonic())
            await asyncio.sleep(0.02)
        feed.tick(3)

    task = asyncio.create_task(ticker())
    got = []
    async for u in consumer.aupdates(timeout=2):
        got.append(u)
        if len(got) == 8:
            break
    await task
    assert len(ticks) == 10
    assert sorted(u.type for u in got) == ["image"] * 2 + ["update"] * 6
    # The notify socket is no longer watched: the loop can take it again.
    batches = [b async for b in consumer.abatches(timeout=0.2)]
    assert batches == []


CTRL_C_SCRIPT = textwrap.dedent("""
    import sys, kvnrt
    c = kvnrt.Consumer(sys.argv[1])
    print("waiting", flush=True)
    try:
        c.dispatch(None)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
        sys.exit(3)
""")


def test_ctrl_c_interrupts_a_wait(feed):
    p = subprocess.Popen([sys.executable, "-c", CTRL_C_SCRIPT, feed.connection],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        assert p.stdout.readline().strip() == "waiting"
        time.sleep(0.2)
        sent = time.monotonic()
        p.send_signal(signal.SIGINT)
        assert p.wait(10) == 3
        assert time.monotonic() - sent < 3
        assert p.stdout.read().strip() == "interrupted"
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
