"""Frames as the wire carries them (version 1, kind, 32-bit big-endian length, payload), read
from a socket by the end-to-end tests that play a peer or a relay themselves."""


def read_exact(sock, n):
    """Exactly n bytes, or None when the peer closes first."""
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def read_frame(sock):
    """(6-byte header, payload), or None when the peer closes first."""
    head = read_exact(sock, 6)
    if head is None:
        return None
    payload = read_exact(sock, int.from_bytes(head[2:6], "big"))
    return None if payload is None else (head, payload)
