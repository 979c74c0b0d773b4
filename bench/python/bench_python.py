"""Updates per second delivered to Python, against the C++ consumer on the
same stream in the same run.

kvnfeed (a child process on 127.0.0.1) replays a recording of COUNT
synthetic updates for KEYS instruments, as fast as the socket takes it, to
each connection once it has answered the connection's bulk request for
those instruments with their images. Each run is one connection and one of
these clients, timed from the first update of the replay to the last:

  cpp         the anchor: the same consumer's messages handed to a C++
              callback that reads BID_1 and LAST_1 by FID
  per-update  a Python callback per update reading BID_1 and LAST_1 by name
  batched     the lists dispatch returns, fields not read
  batched+2   the lists, BID_1 and LAST_1 read by name from every update

The clients alternate within each repetition, so that a busy stretch of a
shared machine hits all of them; every figure is the median of the
repetitions with the spread (lowest - highest).

    PYTHONPATH=build/release/python /usr/bin/python3 bench/python/bench_python.py \\
        --kvnfeed build/release/tools/kvnfeed/kvnfeed [--write bench/results/python.md]
"""

import argparse
import os
import platform
import statistics
import subprocess
import sys
import tempfile
import time

import kvnrt

AIMS = {"per-update": 300_000, "batched": 1_000_000}


def start_feed(kvnfeed, keys, recording):
    p = subprocess.Popen(
        [kvnfeed, "--port", "0", "--rate", "0", "--keepalive-idle", "0", "--idle-timeout", "0",
         "--service", "KVN1:%d" % keys, "--replay", recording, "--replay-after", str(keys),
         "--replay-hold"],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    line = p.stdout.readline()
    if not line.startswith("kvnfeed listening on 127.0.0.1:"):
        p.kill()
        sys.exit("kvnfeed did not start: " + line)
    return p, "demo:demo@127.0.0.1:" + line.rsplit(":", 1)[1].strip()


def run(connection, client, keys, count):
    """One connection, one client: updates/s from the first update of the
    replay to the last (the images before it not counted)."""
    n = 0
    first = 0.0

    def per_update(u):
        nonlocal n, first
        u.get("BID_1")
        u.get("LAST_1")
        if u.is_image:
            return
        if n == 0:
            first = time.perf_counter()
        n += 1

    with kvnrt.Consumer(connection) as c:
        callback = per_update if client == "per-update" else None
        c.subscribe_many("KVN1", ["SIM%04d" % i for i in range(keys)], callback)
        deadline = time.monotonic() + 120
        if client == "cpp":
            n, seconds = c._drain_native(count, 120.0)
            return (n - 1) / seconds if n >= count else fail(client, n, count)
        if client == "per-update":
            while n < count and time.monotonic() < deadline:
                c.dispatch(0.05)
            last = time.perf_counter()
            return (n - 1) / (last - first) if n >= count else fail(client, n, count)
        # The batch forms: the clock starts when the first list holding
        # updates came back, and the updates of that list are not counted.
        counted = 0
        while n < count and time.monotonic() < deadline:
            batch = c.dispatch(0.05)
            if client == "batched+2":
                for u in batch:
                    u.get("BID_1")
                    u.get("LAST_1")
            updates = len(batch) if n else sum(1 for u in batch if not u.is_image)
            if updates and not n:
                first = time.perf_counter()
            elif updates:
                counted += updates
            n += updates
        last = time.perf_counter()
        return counted / (last - first) if n >= count else fail(client, n, count)


def fail(client, n, count):
    raise RuntimeError("%s: %d of %d updates" % (client, n, count))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--kvnfeed", required=True)
    ap.add_argument("--count", type=int, default=500_000)
    ap.add_argument("--keys", type=int, default=100)
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--write", help="the results as markdown into this file")
    args = ap.parse_args()
    kvnrt.log_level(3)

    clients = ["cpp", "per-update", "batched", "batched+2"]
    rates = {c: [] for c in clients}
    load_start = os.getloadavg()
    recording = tempfile.NamedTemporaryFile(prefix="kvn_bench_python.", delete=False).name
    subprocess.run([args.kvnfeed, "--record", recording, "--record-messages", str(args.count),
                    "--service", "KVN1", "--instruments", str(args.keys)],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    feed, connection = start_feed(args.kvnfeed, args.keys, recording)
    try:
        for rep in range(args.reps):
            order = clients[rep % len(clients):] + clients[:rep % len(clients)]
            for client in order:
                rates[client].append(run(connection, client, args.keys, args.count))
                print("rep %d %-10s %10.0f updates/s" % (rep + 1, client, rates[client][-1]),
                      flush=True)
    finally:
        feed.terminate()
        feed.wait(10)
        os.unlink(recording)
    load_end = os.getloadavg()

    cpp = statistics.median(rates["cpp"])
    rows = []
    for client in clients:
        r = rates[client]
        ratios = [a / b for a, b in zip(r, rates["cpp"])]
        aim = AIMS.get(client)
        rows.append("| %s | %.0f (%.0f-%.0f) | %s | %s |" % (
            client, statistics.median(r), min(r), max(r),
            "anchor" if client == "cpp" else "%.2f (%.2f-%.2f)" % (
                statistics.median(ratios), min(ratios), max(ratios)),
            ">= {:,}".format(aim) if aim else ""))
    cpu = "unknown"
    try:
        with open("/proc/cpuinfo") as f:
            names = [l.split(":", 1)[1].strip() for l in f if l.startswith("model name")]
        cpu = "%d CPUs (%s)" % (len(names), names[0])
    except (OSError, IndexError):
        pass
    text = "\n".join([
        "# Python benchmark",
        "",
        "Produced by `bench/python/bench_python.py` (Release build, Python %s): kvnfeed in a"
        % platform.python_version(),
        "child process on 127.0.0.1 replays a recording of %d updates for %d instruments to"
        % (args.count, args.keys),
        "each connection after the images, as fast as the socket takes it; one client per",
        "connection, timed from the first update to the last. Machine:",
        "%s; load average %.2f %.2f %.2f at the start of the run and %.2f %.2f %.2f at its"
        % ((cpu,) + load_start + load_end),
        "end. Every figure is the median of %d repetitions with the spread (lowest - highest),"
        % args.reps,
        "the clients alternating within each repetition. The ratio is the client's rate over",
        "the C++ client's of the same repetition.",
        "",
        "| Client | Updates/s, median (spread) | Of the C++ rate | Aim |",
        "|---|---|---|---|",
    ] + rows + [
        "",
        "- cpp: the anchor, the same consumer with a C++ callback reading BID_1 and LAST_1 by",
        "  FID (`RT_Field::to_double`), no Python object per update.",
        "- per-update: a Python callback per update reading BID_1 and LAST_1 by name",
        "  (`u.get(\"BID_1\")`, a `decimal.Decimal` when present).",
        "- batched: the lists `dispatch` returns, one `kvnrt.Update` per update, fields not read.",
        "- batched+2: the lists, BID_1 and LAST_1 read by name from every update.",
        "",
    ])
    print()
    print(text)
    if args.write:
        with open(args.write, "w") as f:
            f.write(text)
    return 0 if cpp > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
