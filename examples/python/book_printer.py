"""Prints a Level 2 order book as the library keeps it (the Level 2
feature's ranking, kept from its stamps), a few times, best levels first.

    book_printer.py USER:PASSWORD@HOST:PORT SERVICE KEY [SECONDS] [LEVELS]

For example:
    kvnfeed --port 6681 --l2-rate 50 &
    PYTHONPATH=build/release/python python3 examples/python/book_printer.py \\
        demo:demo@127.0.0.1:6681 KVN1 VOD-XLON:L2 3
"""

import sys
import time

import kvnrt


def cell(order):
    if order is None:
        return " " * 20
    price = "MKT" if order["price"] is None else str(order["price"])
    return f"{order['size']:>8} @ {price:<9}"


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    connection, service, key = sys.argv[1:4]
    seconds = float(sys.argv[4]) if len(sys.argv) > 4 else 3
    levels = int(sys.argv[5]) if len(sys.argv) > 5 else 5
    kvnrt.log_level(3)
    with kvnrt.Consumer(connection, level2=True) as consumer:
        consumer.subscribe(service, key)
        end = time.monotonic() + seconds
        messages = 0
        while time.monotonic() < end:
            messages += len(consumer.dispatch(min(1.0, end - time.monotonic())))
            book = consumer.book(service, key)
            print(f"{key}: {len(book['bids'])} bids, {len(book['asks'])} asks "
                  f"after {messages} messages")
            for i in range(levels):
                bid = book["bids"][i] if i < len(book["bids"]) else None
                ask = book["asks"][i] if i < len(book["asks"]) else None
                print(f"  {cell(bid)} | {cell(ask)}")
        print("book in step" if book["in_step"] else "book out of step")


if __name__ == "__main__":
    main()
