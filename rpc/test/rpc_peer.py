#!/usr/bin/env python3
"""An RPC peer written from the frame table alone, to check the C++ code from
outside.

  rpc_peer.py call PORT   calls "echo" and an unknown method on a server
  rpc_peer.py serve       listens, prints its port, serves "py.reverse"

Frame: AB 00 kind(1 request, 0 response, 2 heartbeat) id:u32 N:u32 method
M:u32 payload BA, big-endian; a response's payload ends with its status.
"""
import socket
import struct
import sys

REQUEST, RESPONSE, HEARTBEAT = 1, 0, 2


def frame(kind, ident, method, payload):
    return (bytes([0xAB, 0x00, kind]) + struct.pack(">II", ident, len(method)) + method +
            struct.pack(">I", len(payload)) + payload + bytes([0xBA]))


def read_exactly(sock, count):
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def read_frame(sock):
    """(kind, id, method, payload) of the next frame that is not a heartbeat."""
    while True:
        start, reserved, kind = read_exactly(sock, 3)
        if start != 0xAB or reserved != 0:
            raise ValueError("bad frame start")
        ident, method_length = struct.unpack(">II", read_exactly(sock, 8))
        method = read_exactly(sock, method_length)
        (payload_length,) = struct.unpack(">I", read_exactly(sock, 4))
        payload = read_exactly(sock, payload_length)
        if read_exactly(sock, 1) != b"\xBA":
            raise ValueError("bad frame end")
        if kind != HEARTBEAT:
            return kind, ident, method, payload


def expect(what, actual, wanted):
    if actual != wanted:
        print("%s: got %r, wanted %r" % (what, actual, wanted))
        sys.exit(1)


def call(port):
    with socket.create_connection(("127.0.0.1", port)) as sock:
        sock.sendall(frame(REQUEST, 1, b"echo", b"from python\x00!"))
        kind, ident, method, payload = read_frame(sock)
        expect("echo kind", kind, RESPONSE)
        expect("echo id", ident, 1)
        expect("echo method", method, b"echo")
        expect("echo payload", payload, b"from python\x00!" + bytes([0]))
        sock.sendall(frame(REQUEST, 2, b"no.such.method", b"x"))
        kind, ident, _, payload = read_frame(sock)
        expect("unknown id", ident, 2)
        expect("unknown payload", payload, bytes([1]))  # NoHandler, nothing else
    print("call: ok")


def serve():
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        print(listener.getsockname()[1], flush=True)
        sock, _ = listener.accept()
        with sock:
            sock.sendall(frame(HEARTBEAT, 0, b"", b""))
            while True:
                try:
                    kind, ident, method, payload = read_frame(sock)
                except EOFError:
                    break
                if kind != REQUEST:
                    continue
                if method == b"py.reverse":
                    answer = payload[::-1] + bytes([0])
                else:
                    answer = bytes([1])
                sock.sendall(frame(RESPONSE, ident, method, answer))
    print("serve: ok")


if __name__ == "__main__":
    if sys.argv[1] == "call":
        call(int(sys.argv[2]))
    else:
        serve()
