"""Webhooks as the Standard Webhooks scheme has them: signed, verified, and
delivered one attempt at a time without reaching an internal address.

- Signing and receiving: ``sign`` gives the three headers of a body
  (``webhook-id``, ``webhook-timestamp``, ``webhook-signature``), ``verify``
  checks them in a receiver and raises ``WebhookVerificationError`` (an
  ``AuthenticationError``, answered 401) whose ``reason`` stays in the
  process. Secrets are written ``whsec_`` and the key in base64
  (``generate_secret`` makes one).
- Sending: ``deliver`` makes one attempt with the standard library alone
  and says what became of it (``DeliveryOutcome``): delivered, worth another
  try, or refused. ``retry_delay`` says how long to wait before the next
  attempt, and ``log_undelivered`` writes the one line of a delivery given
  up. A task that retries is a loop around the three::

      outcome = deliver(url, body, secret=secret, msg_id=msg_id)
      delay = None
      if outcome.verdict is Verdict.RETRY:
          delay = retry_delay(attempt, outcome.retry_after, jitter=random.random())
      if delay is not None:
          ...  # attempt + 1 after `delay` seconds, the same msg_id and body
      elif outcome.verdict is not Verdict.DELIVERED:
          log_undelivered(outcome, msg_id=msg_id, attempts=attempt)

  Each attempt is signed afresh (a new timestamp, the same ``webhook-id``),
  so a retry long after the first attempt still verifies, and a receiver
  that sees the id twice knows it for the same webhook.

Nothing here imports a web framework or an HTTP client library.
"""

from __future__ import annotations

import base64
import binascii
import hashlib
import hmac
import http.client
import ipaddress
import logging
import math
import re
import secrets
import socket
import ssl
import time
from collections.abc import Iterable, Sequence
from dataclasses import dataclass
from enum import StrEnum
from typing import TYPE_CHECKING, Final, Literal, NamedTuple, Protocol
from urllib.parse import urlsplit

from palvin import __version__
from palvin.exceptions import AuthenticationError
from palvin.http import parse_retry_after

if TYPE_CHECKING:
    from collections.abc import Buffer

__all__ = [
    "ID_HEADER",
    "SIGNATURE_HEADER",
    "TIMESTAMP_HEADER",
    "BACKOFF_BASE",
    "BACKOFF_CAP",
    "BACKOFF_FACTOR",
    "DELIVERY_TIMEOUT",
    "LOGGER",
    "MAX_ATTEMPTS",
    "MAX_ID_LENGTH",
    "MAX_RESPONSE_BYTES",
    "MAX_SECRET_BYTES",
    "MAX_SIGNATURES",
    "MAX_SIGNATURE_HEADER_LENGTH",
    "MAX_URL_LENGTH",
    "MIN_SECRET_BYTES",
    "SECRET_PREFIX",
    "TOLERANCE",
    "VERIFICATION_FAILED",
    "DeliveryOutcome",
    "DeliveryReason",
    "HeaderItems",
    "Verdict",
    "WebhookVerificationError",
    "check_url",
    "deliver",
    "generate_secret",
    "is_global_address",
    "log_undelivered",
    "retry_delay",
    "sign",
    "verify",
]

# ---- the scheme -------------------------------------------------------------------------------------------------

ID_HEADER: Final[str] = "webhook-id"
TIMESTAMP_HEADER: Final[str] = "webhook-timestamp"
SIGNATURE_HEADER: Final[str] = "webhook-signature"
"""The three headers' names, as ``sign`` writes them."""

SECRET_PREFIX: Final[str] = "whsec_"
"""What a secret starts with: ``whsec_`` and then the key in base64. A
secret without it is read the same way (the key in base64), so a key copied
without its prefix still works; anything that is not base64 is refused."""

MIN_SECRET_BYTES: Final[int] = 24
MAX_SECRET_BYTES: Final[int] = 64
"""The lengths of key the scheme allows (192 to 512 bits). A shorter one is
refused: it is most likely a password written where a key belongs."""

TOLERANCE: Final[float] = 300
"""How far, in seconds, a webhook's timestamp may be from the receiver's
clock in either direction (``verify``'s default): an older one is a replay,
a newer one was made to outlive the window."""

MAX_ID_LENGTH: Final[int] = 256
"""The longest ``webhook-id`` signed or accepted."""

MAX_SIGNATURE_HEADER_LENGTH: Final[int] = 4096
MAX_SIGNATURES: Final[int] = 16
"""The longest ``webhook-signature`` header, and the most entries in it, that
``verify`` reads; beyond them the header is refused unread. A sender rotating
its keys sends two or three; each entry is at most about a hundred characters."""

VERIFICATION_FAILED: Final[str] = "Webhook 签名验证失败"
"""The message of every ``WebhookVerificationError`` ``verify`` raises: the
same whatever failed, so that a forger learns nothing from the answer."""

# An id is visible ASCII without the full stop that separates the signed
# parts: with one, the id "a.1" and the timestamp "2" would sign the same
# text as the id "a", the timestamp "1" and a body that starts with "2.".
_ID = re.compile(r"[\x21-\x2d\x2f-\x7e]+", re.ASCII)
# Digits only: no sign, no spaces, no other script's digits; short enough
# that int() never meets a long number.
_TIMESTAMP = re.compile(r"[0-9]{1,18}", re.ASCII)
# The signature header's entries are visible ASCII separated by spaces, so
# hmac.compare_digest may compare them as text.
_SIGNATURES = re.compile(r"[\x20-\x7e]*", re.ASCII)
_WANTED: Final = (ID_HEADER, TIMESTAMP_HEADER, SIGNATURE_HEADER)
_WANTED_LENGTHS: Final = frozenset(map(len, _WANTED))


class WebhookVerificationError(AuthenticationError):
    """A webhook whose headers do not prove that it comes from the holder of
    the secret, now.

    Its message is always ``VERIFICATION_FAILED`` and its code
    ``AUTHENTICATION_ERROR``, so a receiver under ``install(app)`` answers
    401 with nothing that says what failed. What failed is the context
    attribute ``reason``, for the receiver's own log:

    - ``"missing_header"``, ``"malformed_header"``: the header named by the
      context attribute ``header`` is absent, or is sent twice, too long, or
      not of its form;
    - ``"expired"``, ``"future"``: the timestamp is further than the
      tolerance in the past or in the future;
    - ``"no_match"``: no ``v1`` signature in the header is the body's under
      any of the secrets.

    Neither names a secret, a signature or the body.
    """


class HeaderItems(Protocol):
    """A request's headers as name and value pairs: any ``Mapping`` of names
    to values (Starlette's, Django's ``request.headers``, httpx's, a dict),
    and the standard library's ``http.server`` headers too."""

    def items(self) -> Iterable[tuple[object, object]]: ...


def generate_secret() -> str:
    """A new secret: ``whsec_`` and 32 random bytes in base64."""
    return SECRET_PREFIX + base64.b64encode(secrets.token_bytes(32)).decode("ascii")


def sign(body: bytes, *, secret: str, msg_id: str, timestamp: int | None = None) -> dict[str, str]:
    """The three headers that sign ``body``: ``webhook-id`` (``msg_id``),
    ``webhook-timestamp`` (``timestamp``, seconds since the epoch, by
    default now) and ``webhook-signature`` (``v1,`` and the base64 of the
    HMAC-SHA256 of ``"{msg_id}.{timestamp}."`` and the body).

    ``msg_id`` is visible ASCII without ``.``, at most ``MAX_ID_LENGTH``
    characters; the same for every attempt at one webhook. Raises
    ValueError for a malformed secret, id or timestamp, TypeError for a body
    that is not bytes; neither message names the secret.
    """
    key = _key(secret)
    _check_body(body)
    if not _valid_id(msg_id):
        raise ValueError(f"a webhook id is 1 to {MAX_ID_LENGTH} visible ASCII characters other than '.'")
    if timestamp is None:
        timestamp = int(time.time())
    elif type(timestamp) is not int or timestamp < 0:  # a bool is no time
        raise ValueError("a webhook timestamp is a whole number of seconds since the epoch")
    stamp = str(timestamp)
    return {
        ID_HEADER: msg_id,
        TIMESTAMP_HEADER: stamp,
        SIGNATURE_HEADER: "v1," + _signature(key, msg_id, stamp, body),
    }


def verify(headers: HeaderItems, body: bytes, *, secret: str | Sequence[str], tolerance: float = TOLERANCE) -> None:
    """Checks that ``headers`` sign ``body`` under ``secret`` (or one of
    several, while a key is rotated), and that their timestamp is within
    ``tolerance`` seconds of now in either direction; returns None, or
    raises ``WebhookVerificationError``.

    ``body`` is the request's body exactly as received, before any parsing.
    The three headers are found whatever their case, each at most once. Of
    the space-separated entries of ``webhook-signature`` the ``v1`` ones are
    compared, in constant time; entries of other versions are passed over.
    Headers longer than the limits above are refused before they are read,
    so that any request is judged in time bounded by the body's length.

    Raises ValueError (or TypeError) for a malformed secret, no secret, a
    negative tolerance or a body given as text: those are the receiver's
    mistakes, not the sender's.
    """
    keys = [_key(secret)] if isinstance(secret, str) else [_key(one) for one in secret]
    if not keys:
        raise ValueError("verify needs at least one secret")
    if not _is_number(tolerance) or not 0 <= tolerance < math.inf:
        raise ValueError("the tolerance is a number of seconds, zero or more")
    _check_body(body)
    found = _find_headers(headers)
    msg_id, stamp, signatures = (found.get(name) for name in _WANTED)
    if msg_id is None:
        raise _refused("missing_header", ID_HEADER)
    if not _valid_id(msg_id):
        raise _refused("malformed_header", ID_HEADER)
    if stamp is None:
        raise _refused("missing_header", TIMESTAMP_HEADER)
    if not _TIMESTAMP.fullmatch(stamp):
        raise _refused("malformed_header", TIMESTAMP_HEADER)
    if signatures is None:
        raise _refused("missing_header", SIGNATURE_HEADER)
    candidates = _v1_signatures(signatures)
    # The clock before the signature: a stale request costs no HMAC.
    now = time.time()
    when = int(stamp)
    if when < now - tolerance:
        raise _refused("expired")
    if when > now + tolerance:
        raise _refused("future")
    for key in keys if candidates else ():
        expected = _signature(key, msg_id, stamp, body)
        for candidate in candidates:
            if hmac.compare_digest(candidate, expected):
                return
    raise _refused("no_match")


def _key(secret: object) -> bytes:
    # Typed for callers, checked for everyone else.
    if not isinstance(secret, str):
        raise TypeError("a webhook secret is a str: 'whsec_' and the key in base64")
    try:
        key = base64.b64decode(secret.removeprefix(SECRET_PREFIX), validate=True)
    except (binascii.Error, ValueError):
        # Raised afresh: the decoder's own error would stay chained to it.
        key = None
    if key is None:
        raise ValueError("a webhook secret is 'whsec_' and the key in base64")
    if not MIN_SECRET_BYTES <= len(key) <= MAX_SECRET_BYTES:
        raise ValueError(f"a webhook secret's key is {MIN_SECRET_BYTES} to {MAX_SECRET_BYTES} bytes, "
                         f"this one is {len(key)}")
    return key


def _check_body(body: object) -> None:
    if not isinstance(body, (bytes, bytearray, memoryview)):
        # Text would be encoded some way, and a receiver that signs parsed
        # and re-encoded JSON fails on the first space: the bytes sent count.
        raise TypeError(f"a webhook body is the bytes sent, not {type(body).__name__}")


def _is_number(value: object) -> bool:
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def _valid_id(msg_id: object) -> bool:
    return isinstance(msg_id, str) and len(msg_id) <= MAX_ID_LENGTH and _ID.fullmatch(msg_id) is not None


def _signature(key: bytes, msg_id: str, stamp: str, body: Buffer) -> str:
    mac = hmac.new(key, f"{msg_id}.{stamp}.".encode("ascii"), hashlib.sha256)
    mac.update(body)
    return base64.b64encode(mac.digest()).decode("ascii")


def _find_headers(headers: HeaderItems) -> dict[str, str]:
    found: dict[str, str] = {}
    for name, value in headers.items():
        # Most headers are told apart by their length, before any lower().
        if not isinstance(name, str) or len(name) not in _WANTED_LENGTHS or not name.isascii():
            continue
        name = name.lower()  # ASCII only: no Kelvin sign becomes a "k"
        if name not in _WANTED:
            continue
        if name in found or not isinstance(value, str):
            raise _refused("malformed_header", name)
        found[name] = value
    return found


def _v1_signatures(header: str) -> list[str]:
    if len(header) > MAX_SIGNATURE_HEADER_LENGTH or not _SIGNATURES.fullmatch(header):
        raise _refused("malformed_header", SIGNATURE_HEADER)
    entries = header.split()
    if not entries or len(entries) > MAX_SIGNATURES:
        raise _refused("malformed_header", SIGNATURE_HEADER)
    candidates: list[str] = []
    for entry in entries:
        version, comma, value = entry.partition(",")
        if not version or not comma:
            raise _refused("malformed_header", SIGNATURE_HEADER)
        if version == "v1":
            candidates.append(value)
    return candidates


def _refused(reason: str, header: str | None = None) -> WebhookVerificationError:
    if header is None:
        return WebhookVerificationError(VERIFICATION_FAILED, reason=reason)
    return WebhookVerificationError(VERIFICATION_FAILED, reason=reason, header=header)


# ---- delivery ---------------------------------------------------------------------------------------------------

DELIVERY_TIMEOUT: Final[float] = 15.0
"""Seconds one attempt may take from the first connection to the last byte
read: connecting, TLS, sending and the receiver's answer together, one
deadline rather than a timeout per read, so a receiver that answers one byte
at a time is cut off too. The scheme suggests 15 to 30 s for a receiver to
answer; a worker is held that long at most. Resolving the name is not
counted: the system's resolver bounds it with its own timeouts."""

MAX_RESPONSE_BYTES: Final[int] = 8192
"""The most bytes of the receiver's answer read after its status and
headers: nothing of it is used, and a receiver that sends without end is
cut off there. (The status line and headers are bounded by http.client:
100 headers of at most 64 KiB.)"""

MAX_URL_LENGTH: Final[int] = 2048
"""The longest webhook URL delivered to."""

MAX_ATTEMPTS: Final[int] = 8
BACKOFF_BASE: Final[float] = 5.0
BACKOFF_FACTOR: Final[int] = 4
BACKOFF_CAP: Final[float] = 1800.0
"""The retry schedule of ``retry_delay``: after the first failed attempt
``BACKOFF_BASE`` seconds, each wait ``BACKOFF_FACTOR`` times the one before,
none longer than ``BACKOFF_CAP``; at most ``MAX_ATTEMPTS`` attempts. That is
5 s, 20 s, 80 s, about 5 and 21 minutes, then 30 minutes twice: about an
hour and a half from the first attempt to the last. The cap stays below the
hour of a Redis broker's default visibility timeout: a countdown longer than
that timeout makes the broker hand the task out a second time, and the
receiver gets the webhook twice (with the same ``webhook-id``)."""

LOGGER: Final[logging.Logger] = logging.getLogger("palvin.webhooks")
"""Where ``log_undelivered`` writes: one WARNING per webhook given up."""

_USER_AGENT: Final = f"palvin/{__version__} (webhook)"
_HOST_LABEL = re.compile(r"(?!-)[a-z0-9_-]{1,63}(?<!-)", re.ASCII)
_VISIBLE_ASCII = re.compile(r"[\x21-\x7e]*", re.ASCII)
# The well-known NAT64 prefix: on an IPv6-only network the way to reach an
# IPv4 host, judged by the IPv4 address it carries.
_NAT64 = ipaddress.IPv6Network("64:ff9b::/96")
_BROADCAST = ipaddress.IPv4Address("255.255.255.255")


class Verdict(StrEnum):
    """What became of one attempt."""

    DELIVERED = "delivered"
    """The receiver answered 2xx."""
    RETRY = "retry"
    """Worth another attempt later: no connection, a timeout, a broken
    answer, 429 or 5xx."""
    REFUSED = "refused"
    """Another attempt would fare the same: a bad URL, an address that is
    not public, a redirect or another 4xx."""


type DeliveryReason = Literal[
    "accepted",  # delivered: 2xx
    "rate_limited",  # retry: 429
    "server_error",  # retry: 5xx
    "timeout",  # retry: the attempt's deadline passed
    "connection",  # retry: refused, reset or closed before an answer
    "tls",  # retry: the handshake failed, the certificate included
    "protocol",  # retry: an answer that is not HTTP/1.1, or an interim status only
    "resolution",  # retry: the name did not resolve
    "redirect",  # refused: 3xx, not followed
    "client_error",  # refused: another 4xx (410 Gone too)
    "address",  # refused: an address that is not public
    "bad_url",  # refused: not an http or https URL this module delivers to
]
"""Why an attempt ended as it did; each belongs to one verdict."""


@dataclass(frozen=True, slots=True, kw_only=True)
class DeliveryOutcome:
    """What one attempt came to. It holds neither the body, the secret nor
    the URL (whose query may carry the receiver's own token): its ``repr``
    may be logged."""

    verdict: Verdict
    reason: DeliveryReason
    status: int | None = None
    """The receiver's status, when it answered."""
    retry_after: int | None = None
    """The receiver's Retry-After, in seconds, with a retry verdict."""
    host: str | None = None
    """The URL's host name (or address), when the URL could be read."""
    address: str | None = None
    """The address connected to, or the one refused."""


class _Place(NamedTuple):
    family: socket.AddressFamily
    sockaddr: tuple[str, int] | tuple[str, int, int, int]
    address: str


class _Target(NamedTuple):
    tls: bool
    host: str  # as resolved and checked against the certificate: no brackets
    port: int
    host_header: str
    path: str


def check_url(url: str) -> None:
    """Raises ValueError when ``deliver`` would refuse ``url`` without
    resolving it: not http or https, longer than ``MAX_URL_LENGTH``,
    anything but visible ASCII (a name in another script is given in its
    ``xn--`` form, other characters percent-encoded), user and password in
    it, no host or a port out of range. For a service to refuse a client's
    URL when it is given rather than when the webhook is due. The message
    does not repeat the URL."""
    problem = _parse_url(url)
    if isinstance(problem, str):
        raise ValueError(f"webhook URL refused: {problem}")


def _parse_url(url: object) -> _Target | str:
    if not isinstance(url, str):
        return "not a str"
    if len(url) > MAX_URL_LENGTH:
        return f"longer than {MAX_URL_LENGTH} characters"
    if not _VISIBLE_ASCII.fullmatch(url):
        return "only visible ASCII characters are delivered to"
    try:
        parts = urlsplit(url)
        port = parts.port
    except ValueError:
        return "not a URL"
    if parts.scheme not in ("http", "https"):
        return "only http and https URLs are delivered to"
    if "@" in parts.netloc:
        return "a user and password in the URL are not sent"
    host = parts.hostname
    if not host:
        return "no host"
    if ":" in host:  # an IPv6 literal, which urlsplit found in brackets
        try:
            ipaddress.IPv6Address(host)
        except ValueError:
            return "not an IPv6 address in brackets"
        host_header = f"[{host}]"
    elif len(host) > 253 or not all(_HOST_LABEL.fullmatch(label) for label in host.removesuffix(".").split(".")):
        return "not a host name"
    else:
        host_header = host
    tls = parts.scheme == "https"
    default_port = 443 if tls else 80
    if port is None:
        port = default_port
    elif port == 0:
        return "port 0"
    elif port != default_port:
        host_header = f"{host_header}:{port}"
    path = parts.path or "/"
    if parts.query:
        path = f"{path}?{parts.query}"
    return _Target(tls, host, port, host_header, path)


def is_global_address(address: str | ipaddress.IPv4Address | ipaddress.IPv6Address) -> bool:
    """Whether a webhook may be sent to ``address``: a unicast address of
    the public internet. An IPv4 address written as IPv6 (``::ffff:a.b.c.d``,
    and the NAT64 ``64:ff9b::a.b.c.d``) is judged as that IPv4 address.
    False for loopback, private, link-local, site-local, shared
    (100.64.0.0/10), documentation and other reserved ranges, 6to4 and
    Teredo, multicast and the unspecified address."""
    ip = _unwrapped(ipaddress.ip_address(address) if isinstance(address, str) else address)
    # is_global alone would pass multicast and IPv6 site-local addresses.
    site_local = isinstance(ip, ipaddress.IPv6Address) and ip.is_site_local
    return (ip.is_global and not ip.is_multicast and not ip.is_reserved and not ip.is_private
            and not ip.is_loopback and not ip.is_link_local and not site_local)


def _unwrapped(ip: ipaddress.IPv4Address | ipaddress.IPv6Address) -> ipaddress.IPv4Address | ipaddress.IPv6Address:
    if isinstance(ip, ipaddress.IPv6Address):
        if ip.ipv4_mapped is not None:
            return ip.ipv4_mapped
        if ip in _NAT64:
            return ipaddress.IPv4Address(int(ip) & 0xFFFFFFFF)
    return ip


def _connectable(ip: ipaddress.IPv4Address | ipaddress.IPv6Address, allow_private: bool) -> bool:
    if allow_private:
        # Nothing listens there for TCP: 0.0.0.0 and :: would reach this host.
        ip = _unwrapped(ip)
        return not (ip.is_multicast or ip.is_unspecified or ip == _BROADCAST)
    return is_global_address(ip)


def deliver(
    url: str,
    body: bytes,
    *,
    secret: str,
    msg_id: str,
    timeout: float = DELIVERY_TIMEOUT,
    max_response_bytes: int = MAX_RESPONSE_BYTES,
    allow_private: bool = False,
) -> DeliveryOutcome:
    """POSTs ``body`` (JSON) to ``url`` once, signed now, and says what came
    of it; network failures are outcomes, never exceptions.

    - Only ``http`` and ``https`` URLs of visible ASCII (``check_url``); a
      redirect is not followed.
    - The host is resolved once, and every address it resolves to must be
      public (``is_global_address``), else nothing is sent: a name that
      resolves to one internal address among public ones is refused too.
      ``allow_private=True`` lifts that, for tests and for services that
      deliver inside their own network. The connection goes to the checked
      address; the name stays the ``Host`` header, the TLS server name and
      the name the certificate must carry (the system's trusted CAs).
    - No proxy is used, whatever the environment's ``HTTP_PROXY`` and the
      like say: a proxy would resolve the name again, after the check.
    - One deadline, ``timeout`` seconds, for connecting, TLS, sending and
      reading; at most ``max_response_bytes`` of the answer's body are read.

    Raises ValueError or TypeError only for the caller's own mistakes: a
    malformed secret or id, a body that is not bytes, a timeout that is not
    positive.
    """
    headers = sign(body, secret=secret, msg_id=msg_id)
    payload = bytes(body)
    if not _is_number(timeout) or not 0 < timeout < math.inf:
        raise ValueError("the timeout is a positive number of seconds")
    if type(max_response_bytes) is not int or max_response_bytes < 0:
        raise ValueError("max_response_bytes is a whole number, zero or more")
    target = _parse_url(url)
    if isinstance(target, str):
        return DeliveryOutcome(verdict=Verdict.REFUSED, reason="bad_url")
    outcome = _Outcome(target.host)
    try:
        infos = socket.getaddrinfo(target.host, target.port, type=socket.SOCK_STREAM, proto=socket.IPPROTO_TCP)
    except UnicodeError:  # a label the IDNA codec refuses
        return outcome(Verdict.REFUSED, "bad_url")
    except OSError:
        return outcome(Verdict.RETRY, "resolution")
    places: list[_Place] = []
    for family, _, _, _, sockaddr in infos:
        text = sockaddr[0]
        if not isinstance(text, str) or family not in (socket.AF_INET, socket.AF_INET6):
            continue
        ip = ipaddress.ip_address(text)
        if not _connectable(ip, allow_private):
            return outcome(Verdict.REFUSED, "address", address=str(ip))
        if isinstance(ip, ipaddress.IPv6Address) and ip.ipv4_mapped is not None:
            # Connected to as what it is, an IPv4 address.
            mapped = str(ip.ipv4_mapped)
            places.append(_Place(socket.AF_INET, (mapped, target.port), mapped))
        elif len(sockaddr) == 4:
            places.append(_Place(family, (text, target.port, sockaddr[2], sockaddr[3]), str(ip)))
        else:
            places.append(_Place(family, (text, target.port), str(ip)))
    if not places:
        return outcome(Verdict.RETRY, "resolution")
    connection = http.client.HTTPConnection(target.host, target.port)
    deadline = time.monotonic() + timeout
    sock, address, failure = _connect(places, deadline)
    if sock is None:
        return outcome(Verdict.RETRY, failure, address=address)
    outcome = _Outcome(target.host, address)
    try:
        try:
            connected: socket.socket = _wrap_tls(sock, target.host, deadline) if target.tls else sock
        except BaseException:
            sock.close()
            raise
        connection.sock = connected
        connection.putrequest("POST", target.path, skip_host=True)
        connection.putheader("Host", target.host_header)
        connection.putheader("User-Agent", _USER_AGENT)
        connection.putheader("Content-Type", "application/json")
        connection.putheader("Content-Length", str(len(payload)))
        connection.putheader("Connection", "close")
        for name, value in headers.items():
            connection.putheader(name, value)
        connection.endheaders(payload)
        response = connection.getresponse()
        status, retry_after = response.status, response.getheader("Retry-After")
        try:
            if max_response_bytes:
                response.read(max_response_bytes)
        except (OSError, http.client.HTTPException):
            pass  # the status decides; the rest of the answer is not needed
    except TimeoutError:
        return outcome(Verdict.RETRY, "timeout")
    except ssl.SSLError:
        return outcome(Verdict.RETRY, "tls")
    except OSError:  # refused, reset, closed before the status (RemoteDisconnected)
        return outcome(Verdict.RETRY, "connection")
    except http.client.HTTPException:
        return outcome(Verdict.RETRY, "protocol")
    finally:
        connection.close()
    return _classify(outcome, status, retry_after)


class _Outcome:
    """Makes the outcomes of one attempt, with what is known of it so far."""

    def __init__(self, host: str, address: str | None = None) -> None:
        self.host = host
        self.address = address

    def __call__(self, verdict: Verdict, reason: DeliveryReason, *, status: int | None = None,
                 retry_after: int | None = None, address: str | None = None) -> DeliveryOutcome:
        return DeliveryOutcome(verdict=verdict, reason=reason, status=status, retry_after=retry_after,
                               host=self.host, address=address or self.address)


def _classify(outcome: _Outcome, status: int, retry_after: str | None) -> DeliveryOutcome:
    if 200 <= status <= 299:
        return outcome(Verdict.DELIVERED, "accepted", status=status)
    if 300 <= status <= 399:
        # The same URL redirects again; following it would reach an address
        # nobody checked. The scheme wants the URL changed instead.
        return outcome(Verdict.REFUSED, "redirect", status=status)
    if status == 429 or 500 <= status <= 599:
        reason: DeliveryReason = "rate_limited" if status == 429 else "server_error"
        return outcome(Verdict.RETRY, reason, status=status, retry_after=parse_retry_after(retry_after))
    if 400 <= status <= 499:
        return outcome(Verdict.REFUSED, "client_error", status=status)
    # 1xx other than 100 as the final answer, or a number HTTP has no class for.
    return outcome(Verdict.RETRY, "protocol", status=status)


def _connect(places: list[_Place], deadline: float) -> tuple[_DeadlineSocket | None, str | None, DeliveryReason]:
    """The first of the checked addresses that takes a connection, each
    given an equal share of the time left, so that one that drops packets
    does not take it all."""
    failure: DeliveryReason = "connection"
    address = None
    for index, (family, sockaddr, address) in enumerate(places):
        left = deadline - time.monotonic()
        if left <= 0:
            return None, address, "timeout"
        sock = _DeadlineSocket(family, socket.SOCK_STREAM, socket.IPPROTO_TCP)
        sock.settimeout(left / (len(places) - index))
        try:
            sock.connect(sockaddr)
        except TimeoutError:
            sock.close()
            failure = "timeout"
            continue
        except OSError:
            sock.close()
            failure = "connection"
            continue
        sock.deadline = deadline
        return sock, address, failure
    return None, address, failure


def _wrap_tls(sock: _DeadlineSocket, host: str, deadline: float) -> ssl.SSLSocket:
    # A context per attempt: the system's CAs as they are now, and the
    # socket class that keeps the deadline on every read and write.
    context = ssl.create_default_context()
    context.sslsocket_class = _DeadlineSSLSocket
    # The handshake's reads share one timeout, which CPython counts down.
    sock.settimeout(_time_left(deadline))
    wrapped = context.wrap_socket(sock, server_hostname=host)
    assert isinstance(wrapped, _DeadlineSSLSocket)
    wrapped.deadline = deadline
    return wrapped


def _time_left(deadline: float) -> float:
    left = deadline - time.monotonic()
    if left <= 0:
        raise TimeoutError("the delivery attempt's deadline passed")
    return left


# http.client reads through socket.makefile, which calls recv_into, and
# writes with sendall (SSLSocket's sendall calls send): each waits at most
# until the deadline, whatever the receiver sends or holds back.
class _DeadlineSocket(socket.socket):
    deadline: float = math.inf

    def recv_into(self, buffer: Buffer, nbytes: int = 0, flags: int = 0) -> int:
        self.settimeout(_time_left(self.deadline))
        return super().recv_into(buffer, nbytes, flags)

    def sendall(self, data: Buffer, flags: int = 0, /) -> None:
        self.settimeout(_time_left(self.deadline))
        super().sendall(data, flags)


class _DeadlineSSLSocket(ssl.SSLSocket):
    deadline: float = math.inf

    def recv_into(self, buffer: Buffer, nbytes: int | None = None, flags: int = 0) -> int:
        self.settimeout(_time_left(self.deadline))
        return super().recv_into(buffer, nbytes, flags)

    def send(self, data: Buffer, flags: int = 0) -> int:
        self.settimeout(_time_left(self.deadline))
        return super().send(data, flags)


# ---- the retry schedule -----------------------------------------------------------------------------------------


def retry_delay(
    attempt: int,
    retry_after: float | None = None,
    *,
    jitter: float = 0.0,
    attempts: int = MAX_ATTEMPTS,
    cap: float = BACKOFF_CAP,
) -> float | None:
    """Seconds to wait after attempt number ``attempt`` (1 for the first)
    ended with a retry verdict, or None when there is no further attempt:
    ``attempts`` were made, or the receiver's ``retry_after`` is longer than
    ``cap``. (A delivery given up is better than a countdown the broker may
    hand out twice; see ``BACKOFF_CAP``. A broker whose visibility timeout
    is shorter than the default wants a ``cap`` below it.)

    The wait is the schedule's, never shorter than ``retry_after``: a
    receiver asked for at least that. ``jitter``, a number from 0 to 1 that
    the caller draws (``random.random()``), shortens the schedule's wait by
    up to half, so that many webhooks failed together do not all come back
    at the same moment.
    """
    if type(attempt) is not int or attempt < 1:
        raise ValueError("attempt counts from 1")
    if not 0.0 <= jitter <= 1.0:
        raise ValueError("jitter is a number from 0 to 1")
    if retry_after is not None and not 0 <= retry_after < math.inf:
        raise ValueError("retry_after is a number of seconds, zero or more")
    if not 0 < cap < math.inf:
        raise ValueError("cap is a positive number of seconds")
    if attempt >= attempts or (retry_after is not None and retry_after > cap):
        return None
    # The exponent stops growing long before the power could overflow a float.
    delay = min(cap, BACKOFF_BASE * float(BACKOFF_FACTOR) ** min(attempt - 1, 64)) * (1.0 - jitter / 2)
    return delay if retry_after is None else max(delay, float(retry_after))


def log_undelivered(outcome: DeliveryOutcome, *, msg_id: str, attempts: int) -> None:
    """The one line of a webhook given up: a WARNING on ``LOGGER`` naming the
    id, the host, the number of attempts and the last outcome, never the
    body, the secret or the URL's path and query. The record carries them as
    ``palvin_webhook_id``, ``palvin_webhook_host``,
    ``palvin_webhook_attempts``, ``palvin_webhook_reason`` and
    ``palvin_webhook_status`` for structured logging."""
    if outcome.verdict is Verdict.DELIVERED:
        raise ValueError("a delivered webhook is not logged as undelivered")
    status = "" if outcome.status is None else f", status {outcome.status}"
    LOGGER.warning(
        "webhook %s to %s not delivered after %d attempt%s: %s, %s%s",
        msg_id, outcome.host, attempts, "" if attempts == 1 else "s", outcome.verdict.value, outcome.reason, status,
        extra={
            "palvin_webhook_id": msg_id,
            "palvin_webhook_host": outcome.host,
            "palvin_webhook_attempts": attempts,
            "palvin_webhook_reason": outcome.reason,
            "palvin_webhook_status": outcome.status,
        },
    )
