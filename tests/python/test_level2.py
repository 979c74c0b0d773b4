"""A Level 2 book kept from the library's stamps holds exactly the
simulator's resting orders, ranked as the book's rules rank them (checked
against a sort of the same order messages made here)."""

import decimal

import pytest

import kvnrt
from conftest import pump


def _independent(messages):
    """The book from the messages' contents alone: by price (orders without
    a price first), newest first among equals."""
    resting = [{}, {}]
    for n, u in enumerate(messages):
        if u.is_stale and len(u) == 0:
            resting = [{}, {}]
            continue
        order, kind = u.get("ORDER_CODE"), u.get("MSG_TYPE")
        for side, (price_f, size_f) in enumerate([("BID_1", "BID_VOL_1"), ("ASK_1", "ASK_VOL_1")]):
            size = u.get(size_f)
            if size is not None and size > 0:
                resting[side][order] = (u.get(price_f), n)
            elif kind == "D" or (size is not None and size <= 0):
                resting[side].pop(order, None)

    def ranked(side):
        def key(item):
            price, placed = item[1]
            unpriced = price is None
            p = decimal.Decimal(0) if unpriced else (-price if side == 0 else price)
            return (not unpriced, p, -placed)
        return [order for order, _ in sorted(resting[side].items(), key=key)]

    return ranked(0), ranked(1)


def _simulators_orders(feed, service, key):
    """The simulator's resting orders: (bids, asks), each {code: (price, size)}."""
    answer = feed.command("orders %s %s" % (service, key))
    assert answer.startswith("OK"), answer
    sides = {"bid": {}, "ask": {}}
    for word in answer.split()[1:]:
        side, code, price, size = word.split(":")
        sides[side][code] = (None if price == "-" else decimal.Decimal(price), int(size))
    return sides["bid"], sides["ask"]


def _held(orders):
    return {o["order"]: (o["price"], o["size"]) for o in orders}


@pytest.mark.parametrize("late", [False, True])
def test_book_equals_the_simulators(start_feed, tmp_path, monkeypatch, late):
    # Where no Level2Markets.xml is: the default ranking rules.
    monkeypatch.chdir(tmp_path)
    # No timed order flow: the book moves only when the test ticks it, so
    # the simulator's book can be read at a moment the client has caught up.
    feed = start_feed("--l2-rate", "0", "--l2-depth", "8")
    key = "VOD-XLON:L2"
    first = None
    if late:
        # Another client makes the simulator build the book and move it
        # first: the client under test then gets the resting orders, one
        # "A" message each, right after the image.
        first = kvnrt.Consumer(feed.connection)
        first.subscribe("KVN1", key)
        seen = []
        assert pump(first, lambda: len(seen) >= 1, into=seen)
        feed.tick(150)
        assert pump(first, lambda: len(seen) >= 151, into=seen)
    try:
        with kvnrt.Consumer(feed.connection, level2=True) as c:
            c.subscribe("KVN1", key)
            messages = []
            assert pump(c, lambda: len(messages) >= 1, into=messages)
            # The image and, for a late joiner, the resting orders after it.
            pump(c, lambda: False, timeout=0.3, into=messages)
            joined = len(messages)
            feed.tick(300)
            assert pump(c, lambda: len(messages) >= joined + 300, timeout=20, into=messages)
            book = c.book("KVN1", key)
            bids, asks = _simulators_orders(feed, "KVN1", key)
    finally:
        if first:
            first.close()
    assert messages[0].is_image
    assert book["in_step"]
    assert bids and asks
    assert _held(book["bids"]) == bids
    assert _held(book["asks"]) == asks
    ranked_bids, ranked_asks = _independent(messages)
    assert [o["order"] for o in book["bids"]] == ranked_bids
    assert [o["order"] for o in book["asks"]] == ranked_asks
    for o in book["bids"] + book["asks"]:
        assert o["price"] is None or isinstance(o["price"], decimal.Decimal)
        assert isinstance(o["size"], int) and o["size"] > 0
    resting = 0
    for u in messages[1:joined]:
        assert u.get("MSG_TYPE") == "A"
        resting += 1
        assert u.get("BID_INDEX_1") is not None or u.get("ASK_INDEX_1") is not None
    if late:
        assert resting >= 4, resting  # the sides near the depth asked for
    else:
        assert resting == 0
