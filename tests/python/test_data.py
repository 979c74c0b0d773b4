"""Images, updates, snapshots, record images and the values' Python types,
against the simulator's own images."""

import datetime
import decimal

import pytest

import kvnrt
from conftest import fields_of, pump

KEYS = ["SIM0001", "SIM0002", "SIM0003"]


def test_images_updates_and_records_equal_the_simulators(feed, consumer):
    tag1 = consumer.subscribe("KVN1", KEYS[0])
    tags = consumer.subscribe_many("KVN1", KEYS[1:])
    assert sorted(tags) == KEYS[1:] and tag1 not in tags.values()
    got = []
    assert pump(consumer, lambda: sum(u.is_image for u in got) == 3, into=got)
    for u in got:
        assert u.type == "image" and u.is_complete and u.service == "KVN1"
        assert fields_of(u) == feed.image("KVN1", u.key), u.key
    tag_of = {u.key: u.tag for u in got}
    assert tag_of == {KEYS[0]: tag1, **tags}

    # Three rounds of updates: each record's image follows the simulator's.
    feed.tick(3)
    updates = []
    assert pump(consumer, lambda: len(updates) >= 9, into=updates)
    assert {u.type for u in updates} == {"update"}
    assert [u.get("SEQUENCE") for u in updates if u.key == KEYS[0]] == [1, 2, 3]
    for key in KEYS:
        rec = consumer.record("KVN1", key)
        assert rec.key == key and rec.service == "KVN1" and not rec.stale
        assert fields_of(rec) == feed.image("KVN1", key)
        assert rec.to_dict() == {kvnrt.field_name(f): rec[f] for f in rec.fids()}

    # An update that carries the record image after it.
    consumer.subscribe("KVN2", "IBM", with_record=True)
    got = []
    assert pump(consumer, lambda: got, into=got)
    assert got[0].record is not None and fields_of(got[0].record) == feed.image("KVN2", "IBM")
    assert updates[0].record is None


def test_snapshot_and_cancel(feed, consumer):
    snap = consumer.snapshot("KVN2", "MSFT")
    assert isinstance(snap, kvnrt.Record)
    assert fields_of(snap) == feed.image("KVN2", "MSFT")
    with pytest.raises(kvnrt.NotFoundError) as e:
        consumer.snapshot("KVN1", "NO_SUCH_KEY")
    assert e.value.code == -53 and e.value.name == "RT_E_NOT_FOUND" and e.value.text

    tag = consumer.subscribe("KVN1", KEYS[0])
    got = []
    assert pump(consumer, lambda: got, into=got)
    consumer.cancel(tag)
    feed.tick(2)
    assert consumer.dispatch(0.3) == []
    with pytest.raises(kvnrt.NotFoundError):
        consumer.record("KVN1", KEYS[0])
    with pytest.raises(kvnrt.Error) as e:
        consumer.cancel(tag)
    assert e.value.code < 0


def test_value_types(feed, consumer):
    consumer.subscribe("KVN1", KEYS[0])
    got = []
    assert pump(consumer, lambda: got, into=got)
    image = got[0]
    assert isinstance(image["BID_1"], decimal.Decimal)
    assert image["BID_1"] == decimal.Decimal(image.raw("BID_1").decode())  # exact
    assert image[100] == image["BID_1"]
    assert isinstance(image["BID_VOL_1"], int) and isinstance(image["SEQUENCE"], int)
    assert image["SYMBOL"] == KEYS[0] and image.raw("SYMBOL") == KEYS[0].encode()
    assert image.get("ORDER_CODE") is None and image.get(9999, "none") == "none"
    assert "BID_1" in image and "ORDER_CODE" not in image and "NO_SUCH_NAME" not in image
    assert len(image) == len(image.fids()) == len(list(image)) == len(image.items())


@pytest.mark.parametrize("field,raw,value", [
    ("BID_1", b"101.25", decimal.Decimal("101.25")),
    ("BID_1", b"-0.050", decimal.Decimal("-0.050")),
    ("BID_1", b"", None),
    ("BID_1", b"n/a", "n/a"),
    ("BID_VOL_1", b"300", 300),
    ("BID_VOL_1", b"-7", -7),
    ("BID_VOL_1", b"1.5", "1.5"),
    ("TSTAMP", b"123456789012345678901", 123456789012345678901),
    ("BID_DATE_1", b"2026-12-13", datetime.date(2026, 12, 13)),
    ("BID_DATE_1", b"20261213", datetime.date(2026, 12, 13)),
    ("BID_DATE_1", b"2026-13-40", "2026-13-40"),
    ("BID_TIME_1", b"09:30:05", datetime.time(9, 30, 5)),
    ("BID_TIME_1", b"09:30:05.25", datetime.time(9, 30, 5, 250000)),
    ("BID_TIME_1", b"14:07", datetime.time(14, 7)),
    ("BID_TIME_1", b"25:00:00", "25:00:00"),
    ("SYMBOL", b"VOD.L", "VOD.L"),
    ("SYMBOL", b"\xff\xfe", b"\xff\xfe"),
    (9999, b"\x01\x02", b"\x01\x02"),
])
def test_value_mapping(field, raw, value):
    got = kvnrt.convert_value(field, raw)
    assert got == value and type(got) is type(value)


def test_another_field_dictionary(tmp_path):
    # Names and types looked up before the new dictionary are looked up again.
    assert kvnrt.convert_value("BID_1", b"1.5") == decimal.Decimal("1.5")
    path = tmp_path / "fields.xml"
    path.write_text('<Fields>\n  <Field name="MY_BID" id="100" type="2"/>\n</Fields>\n')
    default = kvnrt.dictionary_path()
    try:
        assert kvnrt.load_field_dictionary(path) == 1
        assert kvnrt.dictionary_path() == str(path)
        assert kvnrt.field_id("MY_BID") == 100 and kvnrt.field_name(100) == "MY_BID"
        assert kvnrt.convert_value("MY_BID", b"1.5") == "1.5"
        with pytest.raises(kvnrt.UnknownFieldError):
            kvnrt.field_id("BID_1")
        with pytest.raises(kvnrt.NotFoundError):
            kvnrt.load_field_dictionary(tmp_path / "missing.xml")
    finally:
        kvnrt.load_field_dictionary(default)
    assert kvnrt.convert_value("BID_1", b"1.5") == decimal.Decimal("1.5")
