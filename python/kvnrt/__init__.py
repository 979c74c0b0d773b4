"""kvnrt from Python: the library's consumer, its records and Level 2 books.

A thin layer over the C++ library (the compiled ``kvnrt._kvnrt``): the
connection, decoding, record images and books are the library's; this
package adds what Python idioms need (a context manager, iteration, asyncio).

    import kvnrt
    with kvnrt.Consumer("demo:demo@127.0.0.1:6681") as c:
        c.subscribe("KVN1", "SIM0001")
        for u in c.updates(timeout=2):
            print(u.key, u["BID_1"], u["ASK_1"])

Delivery. Everything happens inside ``dispatch`` (and the iterators built on
it), on the thread that calls it: the GIL is released while the library
waits, and callbacks run with it taken again, on that thread. An update goes
to its subscription's callback when it has one, otherwise out of
``dispatch`` (a list per call: the batch form), ``updates()`` or
``aupdates()``. An exception raised in a callback stops the delivery and
comes out of the dispatching call; the remaining updates come with the next
call. Waits are cut into short slices, so Ctrl-C interrupts them promptly.

Values. Field values travel as text; each is converted by the type the field
dictionary gives its FID:

    integer, 64-bit integer      int
    price, decimal               decimal.Decimal (exact: the text as sent)
    date                         datetime.date  (from YYYY-MM-DD or YYYYMMDD)
    time                         datetime.time  (from HH:MM, HH:MM:SS[.ffffff])
    char, string, enumeration    str (bytes when not UTF-8)
    FIDs the dictionary lacks    bytes

A value that does not read as its type comes as text (str), and an empty
numeric, date or time value as None. ``raw(field)`` gives the bytes as sent.
Fields are named by their dictionary name ("BID_1") or FID (100); an unknown
name raises ``UnknownFieldError`` (a KeyError), an absent field KeyError.

The post office bus: bus_subscribe(subject, callback) (callback(sender,
subject, body) runs inside bus_dispatch), bus_post, bus_reply,
bus_dispatch(timeout), bus_set_address and bus_set_application_name.

Errors of the library raise ``kvnrt.Error`` subclasses carrying ``code``
(the library's negative code), ``name`` and ``text``.
"""

import asyncio as _asyncio
import os as _os
import time as _time
from typing import NamedTuple as _NamedTuple

from ._kvnrt import (  # noqa: F401
    MSG_AGGREGATED,
    MSG_CLOSED,
    MSG_COMPLETE,
    MSG_ERROR,
    MSG_INITIAL,
    MSG_NON_AGGREGATABLE,
    MSG_PERMISSIONS_SET,
    MSG_STALE,
    AccessError,
    ClosedError,
    Error,
    InvalidArgumentError,
    LimitError,
    NotConnectedError,
    NotFoundError,
    ProtocolError,
    Record,
    ServiceUnavailableError,
    TimeoutError,
    UnknownFieldError,
    Update,
    bus_dispatch,
    bus_post,
    bus_reply,
    bus_set_address,
    bus_set_application_name,
    bus_subscribe,
    bus_unsubscribe,
    convert_value,
    field_id,
    field_name,
    field_type,
    load_properties,
    log_level,
    set_property,
)
from . import _kvnrt

__all__ = [
    "Consumer", "ConnectionEvent", "Update", "Record", "Error", "UnknownFieldError",
    "AccessError", "ClosedError", "InvalidArgumentError", "LimitError", "NotConnectedError",
    "NotFoundError", "ProtocolError", "ServiceUnavailableError", "TimeoutError",
    "convert_value", "dictionary_path", "field_id", "field_name", "field_type",
    "load_field_dictionary", "load_properties",
    "log_level", "set_property", "bus_dispatch", "bus_post", "bus_reply", "bus_set_address",
    "bus_set_application_name", "bus_subscribe", "bus_unsubscribe",
]


class ConnectionEvent(_NamedTuple):
    """A connection control event, in order with the data.

    name: "CONNECTED", "DISCONNECTED", "SERVICE_DISCONNECT", ...;
    connected: the logged-in state after it; error and text: the library's
    code and reason (0 and "" when none); services: the services it names.
    """

    name: str
    connected: bool
    error: int
    text: str
    services: list


_dictionary = None


def _load_default_dictionary():
    # KVNRT_FIELDS names another dictionary; else the one of the prefix this
    # package is installed under (lib/python3.X/dist-packages/kvnrt), else
    # the one of the prefix it was built for, else the source tree's (an
    # uninstalled build).
    beside = _os.path.join(_os.path.dirname(__file__), "..", "..", "..", "..", "share", "kvnrt",
                           "fields.xml")
    candidates = [_os.environ.get("KVNRT_FIELDS"), beside] + list(_kvnrt._dictionary_paths)
    for path in candidates:
        if path and _os.path.exists(path):
            load_field_dictionary(path)
            return


def load_field_dictionary(path):
    """Makes the field dictionary in the XML file at path the one field
    names are looked up in (and values typed by); returns its number of
    entries. kvnrt.Error when the file cannot be read."""
    global _dictionary
    count = _kvnrt.load_field_dictionary(_os.fspath(path))
    _dictionary = _os.fspath(path)
    return count


def dictionary_path():
    """The file the field dictionary was loaded from (None: none found)."""
    return _dictionary


_load_default_dictionary()


class Consumer(_kvnrt._Consumer):
    """A connection to a feed server with its subscriptions.

    Consumer("user:password@host:port")            a connection string
    Consumer("host:port", "user", "password")      server, user and password
    Consumer(properties={"RT_HOST": ..., ...})     process-wide properties
    Consumer(properties="file.properties")         ... read from a file or URL

    connect=True connects at once (waiting up to timeout seconds, the GIL
    released); level2=True enables the Level 2 feature, so that Level 2 keys
    (":L2", ":TV") are kept as books (``book()``) and their order messages
    carry BID_INDEX_1 / ASK_INDEX_1. on_connection(event) is called with
    each ConnectionEvent inside dispatch. Use it in a ``with`` block, or call
    ``close()``.
    """

    def __init__(self, connection=None, user=None, password=None, *, properties=None,
                 connect=True, timeout=10.0, level2=False, on_connection=None):
        super().__init__()
        if properties is not None:
            if isinstance(properties, (str, _os.PathLike)):
                load_properties(_os.fspath(properties), True)
            elif isinstance(properties, dict):
                for name, value in properties.items():
                    set_property(name, value)
            else:
                raise TypeError("properties is a dict or a file name or URL, not "
                                + type(properties).__name__)
        if connection is None and user is None and password is None and properties is None:
            raise TypeError("Consumer needs a connection string, a server with user and "
                            "password, or properties")
        self._set_connection(connection, user, password)
        if on_connection is not None:
            self.on_connection = on_connection
        if level2:
            self._enable_level2()
        if connect:
            self.connect(timeout)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __repr__(self):
        state = "closed" if self.closed else ("connected to " + str(self.host)
                                              if self.connected else "not connected")
        return f"<kvnrt.Consumer {state}>"

    def updates(self, timeout=None):
        """Iterates the updates that have no callback, as they come.

        The iteration ends when nothing has come for timeout seconds (None:
        it goes on until the loop breaks).
        """
        while True:
            batch = self.dispatch(timeout)
            if not batch and timeout is not None:
                return
            yield from batch

    def batches(self, timeout=None):
        """As updates(), a list per dispatch (the fast form)."""
        while True:
            batch = self.dispatch(timeout)
            if not batch and timeout is not None:
                return
            if batch:
                yield batch

    async def abatches(self, timeout=None):
        """``async for batch in c.abatches()``: a list of updates whenever the
        consumer's notify socket says messages are ready (no polling, no
        thread). Ends after timeout seconds without an update (None: never).
        """
        loop = _asyncio.get_running_loop()
        ready = _asyncio.Event()
        fd = self.notify_fd()
        loop.add_reader(fd, ready.set)
        try:
            while True:
                ready.clear()
                batch = self.dispatch(0)
                if batch:
                    yield batch
                    continue
                try:
                    await _asyncio.wait_for(ready.wait(), timeout)
                except _asyncio.TimeoutError:
                    batch = self.dispatch(0)
                    if not batch:
                        return
                    yield batch
        finally:
            if not self.closed:
                loop.remove_reader(fd)

    async def aupdates(self, timeout=None):
        """``async for update in c.aupdates()``: as abatches(), one update at a time."""
        async for batch in self.abatches(timeout):
            for u in batch:
                yield u

    def wait_for(self, predicate, timeout=10.0):
        """Dispatches until predicate(update) holds for an update without a
        callback, and returns it; the updates before it are dropped. Raises
        TimeoutError after timeout seconds."""
        deadline = _time.monotonic() + timeout
        while True:
            left = deadline - _time.monotonic()
            if left <= 0:
                raise TimeoutError("nothing matched within %s s" % timeout)
            for u in self.dispatch(min(left, 0.2)):
                if predicate(u):
                    return u
