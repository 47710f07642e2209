"""Read deadlines for the server's HTTP connections.

uvicorn closes a connection that stays idle between requests (its keep-alive timeout), but has no limit on how
long a client may take to send a request: a client that opens a connection and sends nothing, or sends its
header a byte at a time, holds the connection for as long as it likes, and a few hundred such clients hold the
server. `guarded_protocol` makes uvicorn's h11 protocol close a connection whose request header has not
arrived `header_timeout` seconds after the connection opened (or after the keep-alive time that follows an
answer: the first byte of a next request stops uvicorn's idle timer, not this one), and one whose body has not
arrived `body_timeout` seconds after its header (the application answers 408 a moment earlier when it is
reading that body; this also covers a body the application never reads).
"""
from __future__ import annotations

import asyncio
from typing import Optional

import h11
from uvicorn.protocols.http.h11_impl import H11Protocol

BODY_GRACE = 1.0  # seconds past the body timeout: the application's own 408 answer goes first


class GuardedH11Protocol(H11Protocol):
    header_timeout = 10.0
    body_timeout = 30.0

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self._deadline: Optional[asyncio.TimerHandle] = None
        self._waiting_for: Optional[str] = None  # "header", "body" or None (nothing owed by the client)
        self._answered = False  # the header now owed follows an answer: the client may first idle a while

    def connection_made(self, transport) -> None:  # type: ignore[override]
        super().connection_made(transport)
        self._watch()

    def data_received(self, data: bytes) -> None:
        super().data_received(data)
        self._watch()

    def on_response_complete(self) -> None:
        self._answered = True
        super().on_response_complete()
        self._watch()

    def connection_lost(self, exc) -> None:
        self._cancel()
        super().connection_lost(exc)

    def _watch(self) -> None:
        """Arms the deadline of what the client owes now; a deadline runs from the moment it starts owing it,
        so bytes trickling in do not push it back."""
        if self.transport is None or self.transport.is_closing():
            self._cancel()
            return
        state = self.conn.their_state
        owed = "header" if state is h11.IDLE else "body" if state is h11.SEND_BODY else None
        if owed == self._waiting_for:
            return
        self._cancel()
        self._waiting_for = owed
        if owed == "header":
            delay = self.header_timeout + (self.timeout_keep_alive if self._answered else 0.0)
        elif owed == "body":
            delay = self.body_timeout + BODY_GRACE
        self._answered = False
        if owed is not None:
            self._deadline = self.loop.call_later(delay, self._expired)

    def _cancel(self) -> None:
        if self._deadline is not None:
            self._deadline.cancel()
            self._deadline = None
        self._waiting_for = None

    def _expired(self) -> None:
        self._deadline = None
        what, self._waiting_for = self._waiting_for, None
        if self.transport is None or self.transport.is_closing():
            return
        self.logger.info("closing a connection whose request %s did not arrive in time", what)
        self.transport.close()


def guarded_protocol(header_timeout: float, body_timeout: float) -> type:
    """The protocol class to give uvicorn (its `http` option) with these deadlines."""
    return type("GuardedH11Protocol", (GuardedH11Protocol,),
                {"header_timeout": float(header_timeout), "body_timeout": float(body_timeout)})
