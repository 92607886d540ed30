#!/usr/bin/env python3
"""Independent appliance-side peer for the TLS and framing tests.

Connects over TLS 1.2 with a client certificate, then runs the actions given as a
JSON list and prints one JSON line per received message:

  ["send", comp, req, text]        one binary frame (text as UTF-8)
  ["sendmany", [[comp, req, text], ...]]   several frames in one write
  ["sendtext", text]               bare bytes (a text line carries its own newline)
  ["recv"]                         read one message and print it
  ["answer", key_hex]              read a challenge request and answer it
  ["answerwrong"]                  read a challenge request and answer with zeros
  ["sleep", seconds]
  ["expectclose"]                  read until the agent closes; print {"closed": true}
"""
import hashlib
import hmac
import json
import re
import socket
import ssl
import struct
import sys
import time

MAGIC = b"\x4a\xc7\x1f\x10"


def frame(comp, req, body):
    if len(body) >= 0xFFFFFFFF:
        return MAGIC + struct.pack(">iiIQ", comp, req, 0xFFFFFFFF, len(body)) + body
    return MAGIC + struct.pack(">iiI", comp, req, len(body)) + body


def read_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError("closed")
        data += chunk
    return data


def recv_message(sock):
    head = read_exact(sock, 4)
    if head == MAGIC:
        comp, req, length = struct.unpack(">iiI", read_exact(sock, 12))
        if length == 0xFFFFFFFF:
            (length,) = struct.unpack(">Q", read_exact(sock, 8))
        body = read_exact(sock, length) if length else b""
        return {"comp": comp, "req": req, "body": body.decode("utf-8", "replace")}
    # The agent answers a text peer with bare text; read what is there.
    sock.settimeout(0.5)
    rest = b""
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            rest += chunk
    except (socket.timeout, ssl.SSLError):
        pass
    sock.settimeout(None)
    return {"text": (head + rest).decode("utf-8", "replace")}


def answer(sock, key, wrong=False):
    msg = recv_message(sock)
    print(json.dumps(msg), flush=True)
    m = re.search(r'request="([0-9a-fA-F]+)"', msg.get("body", ""))
    nonce = bytes.fromhex(m.group(1)) if m else b""
    digest = bytes(32) if wrong else hmac.new(key, nonce, hashlib.sha256).digest()
    reply = '<challenge response="%s"/>' % digest.hex()
    sock.sendall(frame(0, 0, reply.encode()))


def main():
    host, port, cert, key, actions = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.load_cert_chain(cert, key)
    raw = socket.create_connection((host, port), timeout=20)
    sock = ctx.wrap_socket(raw)
    sock.settimeout(None)
    print(json.dumps({"version": sock.version(), "cipher": sock.cipher()[0]}), flush=True)
    try:
        for a in json.loads(actions):
            op = a[0]
            if op == "send":
                sock.sendall(frame(a[1], a[2], a[3].encode()))
            elif op == "sendmany":
                sock.sendall(b"".join(frame(c, r, t.encode()) for c, r, t in a[1]))
            elif op == "sendtext":
                sock.sendall(a[1].encode())
            elif op == "recv":
                print(json.dumps(recv_message(sock)), flush=True)
            elif op == "answer":
                answer(sock, bytes.fromhex(a[1]))
            elif op == "answerwrong":
                answer(sock, b"", wrong=True)
            elif op == "sleep":
                time.sleep(a[1])
            elif op == "expectclose":
                try:
                    while True:
                        print(json.dumps(recv_message(sock)), flush=True)
                except (EOFError, ConnectionError, ssl.SSLError, OSError):
                    print(json.dumps({"closed": True}), flush=True)
    except (EOFError, ConnectionError, ssl.SSLError, OSError) as e:
        print(json.dumps({"error": str(e)}), flush=True)
    try:
        sock.close()
    except OSError:
        pass


if __name__ == "__main__":
    main()
