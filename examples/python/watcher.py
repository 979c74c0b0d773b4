"""Watches records and prints each update's bid and ask as it comes, with
callbacks, then the record images at the end.

    watcher.py USER:PASSWORD@HOST:PORT SERVICE SECONDS KEY...

For example, against the bundled simulator (from a build tree):
    kvnfeed --port 6681 &
    PYTHONPATH=build/release/python python3 examples/python/watcher.py \\
        demo:demo@127.0.0.1:6681 KVN1 5 SIM0001 SIM0002
"""

import sys
import time

import kvnrt


def main():
    if len(sys.argv) < 5:
        sys.exit(__doc__)
    connection, service, seconds, keys = sys.argv[1], sys.argv[2], float(sys.argv[3]), sys.argv[4:]
    kvnrt.log_level(3)  # warnings and worse only
    counts = dict.fromkeys(keys, 0)

    def on_update(u):
        counts[u.key] += 1
        if u.is_image:
            print(f"image {u.key}: bid {u['BID_1']} ask {u['ASK_1']} last {u['LAST_1']}")
        elif "BID_1" in u:
            print(f"{u.key}: bid {u['BID_1']} x {u.get('BID_VOL_1')}  ask {u.get('ASK_1')}")

    def on_connection(event):
        print(f"connection: {event.name} {event.text}".rstrip())

    with kvnrt.Consumer(connection, on_connection=on_connection) as consumer:
        for key in keys:
            consumer.subscribe(service, key, on_update)
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            consumer.dispatch(end - time.monotonic())
        for key in keys:
            rec = consumer.record(service, key)
            print(f"{key}: {counts[key]} messages, sequence {rec['SEQUENCE']}, "
                  f"{len(rec)} fields")


if __name__ == "__main__":
    main()
