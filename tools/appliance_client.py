#!/usr/bin/env python3
"""Appliance test client: connects to the agent over TLS, sends one command, answers the
agent's challenge with the shared key and prints every message the agent sends back.

Frames (big-endian): magic 4A C7 1F 10, component id (int32), request id (int32), body
length (uint32; FFFFFFFF means a uint64 length follows), body. Text mode instead sends
the bare line. A challenge arrives with request id 6; the answer is
<challenge response="HMAC-SHA-256 of the 32 request bytes, lower-case hex"/> sent with
component id 0 and request id 0.

An inline request (hello-connector, connectorconfiguration, uninstall-connector) gets one
reply, after which the agent keeps the connection a few seconds before it closes it; the
client ends as soon as that reply (or an agentError) is in. Any other command is read
until the agent closes, unless --replies says otherwise.

Exit status (of the command line): 0 the agent answered the request with success (its
last reply says value="OK", or no verdict at all); 1 it answered with a failure (value
"failed" or any other than "OK"), or closed the connection without answering; 5 it
answered with an agentError (a request it could not take); 6 it refused the challenge
answer; 2 a wrong argument or a local problem (key file, certificate, connection);
3 the agent asked for the challenge and no --keys was given; 4 no message in time.

Examples:
  appliance_client.py --port 5106 --keys /kdr/config/connector.keys '<hello-connector/>'
  appliance_client.py --port 5106 --keys K --json --replies 1 '<connectorconfiguration opcode="get_all"/>'
"""

import argparse
import hashlib
import hmac
import json
import os
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ET

from as_root import as_root

MAGIC = b"\x4a\xc7\x1f\x10"
CHALLENGE_REQ_ID = 6
HEARTBEAT_COMP_ID = 32603300
# Requests the agent answers with one message of the same name.
INLINE_REQUESTS = ("hello-connector", "connectorconfiguration", "uninstall-connector")


# Exit statuses of the command line: how the agent answered the request.
ANSWERED_OK = 0
ANSWERED_FAILED = 1
ANSWERED_AGENT_ERROR = 5
CHALLENGE_REFUSED = 6


class ConnectionClosed(Exception):
    pass


def verdict(body):
    """What one reply says of its request: one of the statuses above, or None when it
    says nothing (not XML, no "value")."""
    try:
        root = ET.fromstring(body.decode("utf-8", "replace"))
    except ET.ParseError:
        return None
    if root.tag == "agentError":
        return ANSWERED_AGENT_ERROR
    value = root.get("value")
    if root.tag == "challenge" and value is not None and value != "OK":
        return CHALLENGE_REFUSED
    if value is None:
        return None
    return ANSWERED_OK if value == "OK" else ANSWERED_FAILED


def load_challenge_key(path):
    """The clear 64-byte challenge key from the agent's key file (bytes are stored XOR mask)."""
    values = {}
    with open(path, encoding="ascii") as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#") or "=" not in line:
                continue
            name, value = line.split("=", 1)
            values[name.strip().lower()] = value.strip()
    mask = int(values["mask"], 16)
    masked = bytes.fromhex(values["hmac"])
    if len(masked) != 64:
        raise ValueError("the hmac key must be 64 bytes")
    return bytes(b ^ mask for b in masked)


def frame(body, comp_id=0, req_id=0):
    n = len(body)
    if n >= 0xFFFFFFFF:
        header = MAGIC + struct.pack(">iiIQ", comp_id, req_id, 0xFFFFFFFF, n)
    else:
        header = MAGIC + struct.pack(">iiI", comp_id, req_id, n)
    return header + body


class Link:
    def __init__(self, sock):
        self.sock = sock

    def _read_exact(self, n):
        chunks = []
        while n > 0:
            data = self.sock.recv(min(n, 65536))
            if not data:
                raise ConnectionClosed()
            chunks.append(data)
            n -= len(data)
        return b"".join(chunks)

    def send(self, body, comp_id=0, req_id=0, text=False):
        self.sock.sendall(body if text else frame(body, comp_id, req_id))

    def recv(self):
        """One message as (component id, request id, body); detects text lines too."""
        head = self._read_exact(4)
        if head != MAGIC:
            line = bytearray(head)
            while not line.endswith(b"\n"):
                line += self._read_exact(1)
            return 0, 0, bytes(line)
        comp_id, req_id, n = struct.unpack(">iiI", self._read_exact(12))
        if n == 0xFFFFFFFF:
            (n,) = struct.unpack(">Q", self._read_exact(8))
        return comp_id, req_id, self._read_exact(n)


def root_name(body):
    """The root element's name of an XML message, or "" when it is not XML."""
    try:
        return ET.fromstring(body.decode("utf-8", "replace")).tag
    except ET.ParseError:
        return ""


def challenge_answer(body, key, mode):
    request = ET.fromstring(body.decode("utf-8", "replace")).get("request", "")
    data = bytes.fromhex(request.strip())
    digest = hmac.new(key, data, hashlib.sha256).digest()
    if mode == "wrong":
        digest = bytes(b ^ 0xFF for b in digest)
    return ('<challenge response="%s"/>' % digest.hex()).encode()


def throwaway_certificate():
    """A self-signed client certificate for this run: the agent wants one from its peer."""
    d = tempfile.mkdtemp(prefix="appliance-client-")
    crt, key = os.path.join(d, "client.crt"), os.path.join(d, "client.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", key, "-out", crt, "-days", "1", "-subj", "/CN=appliance-test-client"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return d, crt, key


def connect(host, port, cafile, timeout, cert, key):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.load_cert_chain(cert, key)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    ctx.check_hostname = False
    if cafile:
        ctx.load_verify_locations(cafile)
        ctx.verify_mode = ssl.CERT_REQUIRED
    else:
        ctx.verify_mode = ssl.CERT_NONE
    raw = socket.create_connection((host, port), timeout=timeout)
    return ctx.wrap_socket(raw, server_hostname=host)


class Parser(argparse.ArgumentParser):
    """Refuses a wrong argument in one line on stderr."""

    def error(self, message):
        self.exit(2, "%s: %s (see --help)\n" % (self.prog, message))


def main(argv=None, judge=False):
    """Runs one exchange. 0 when it ran; with judge, the status of how the agent answered
    (see the exit statuses above) in its place."""
    ap = Parser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("command", nargs="?", help="XML command text ('-' or absent: read from stdin)")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=5106)
    ap.add_argument("--keys", help="the agent's key file (for the challenge)")
    ap.add_argument("--cafile", help="verify the agent's certificate against this file")
    ap.add_argument("--cert", help="client certificate (PEM); default: a throwaway self-signed one")
    ap.add_argument("--key", help="the client certificate's key (PEM)")
    ap.add_argument("--challenge", choices=["answer", "wrong", "ignore"], default="answer",
                    help="how to treat the agent's challenge (default: answer it)")
    ap.add_argument("--replies", type=int, default=None,
                    help="stop after this many replies (0: read until the agent closes; default: after the "
                         "reply of an inline request, else at the close)")
    ap.add_argument("--timeout", type=float, default=120.0, help="seconds to wait for each message")
    ap.add_argument("--text", action="store_true", help="send the command as a text line")
    ap.add_argument("--no-send", action="store_true", help="connect and wait without sending anything")
    ap.add_argument("--json", action="store_true", help="print each message as one JSON object per line")
    args = ap.parse_args(argv)

    command = b""
    if not args.no_send:
        text = args.command if args.command not in (None, "-") else sys.stdin.read()
        command = text.encode("utf-8")
        if args.text and not command.endswith(b"\n"):
            command += b"\n"
    try:
        key = load_challenge_key(args.keys) if args.keys else None
    except PermissionError as e:
        # The agent keeps its key file root's alone (mode 0600).
        print("cannot read the key file: %s; the agent's key file is root's: run the client as root (%s)"
              % (e, as_root(["python3"] + sys.argv)), file=sys.stderr)
        return 2
    except OSError as e:
        print("cannot read the key file: %s" % e, file=sys.stderr)
        return 2
    except (KeyError, ValueError) as e:
        print("%s is no key file of the agent (%s)" % (args.keys, e), file=sys.stderr)
        return 2

    tmpdir = None
    cert, certkey = args.cert, args.key
    if not cert:
        try:
            tmpdir, cert, certkey = throwaway_certificate()
        except (OSError, subprocess.CalledProcessError) as e:
            print("cannot make a client certificate: %s" % e, file=sys.stderr)
            return 2
    try:
        sock = connect(args.host, args.port, args.cafile, args.timeout, cert, certkey or cert)
    except (OSError, ssl.SSLError) as e:
        print("connect failed: %s" % e, file=sys.stderr)
        return 2
    finally:
        if tmpdir:
            shutil.rmtree(tmpdir, ignore_errors=True)
    link = Link(sock)
    inline = not args.no_send and not args.text and root_name(command) in INLINE_REQUESTS
    started = time.monotonic()
    replies = 0
    closed = False
    answered = None  # the verdict of the last reply that gave one
    refused = False
    try:
        if not args.no_send:
            link.send(command, text=args.text)
        while not args.replies or replies < args.replies:
            try:
                comp_id, req_id, body = link.recv()
            except (ConnectionClosed, ConnectionResetError, ssl.SSLEOFError):
                closed = True
                break
            if req_id == CHALLENGE_REQ_ID and body.startswith(b"<challenge"):
                if args.challenge == "ignore":
                    continue
                if key is None:
                    print("the agent asks for the challenge: give --keys", file=sys.stderr)
                    return 3
                link.send(challenge_answer(body, key, args.challenge), 0, 0)
                continue
            replies += 1
            if comp_id != HEARTBEAT_COMP_ID:
                v = verdict(body)
                refused = refused or v == CHALLENGE_REFUSED
                answered = v if v is not None else answered
            if args.json:
                print(json.dumps({"comp": comp_id, "req": req_id, "body": body.decode("utf-8", "replace"),
                                  "elapsed": round(time.monotonic() - started, 3)}), flush=True)
            else:
                control = " (control)" if comp_id == HEARTBEAT_COMP_ID else ""
                print("[%d/%d]%s %s" % (comp_id, req_id, control, body.decode("utf-8", "replace")), flush=True)
            if args.replies is None and inline and comp_id != HEARTBEAT_COMP_ID and \
                    root_name(body) in (root_name(command), "agentError"):
                break
    except socket.timeout:
        print("no message within %.0f seconds" % args.timeout, file=sys.stderr)
        return 4
    finally:
        try:
            sock.close()
        except OSError:
            pass
    if args.json:
        print(json.dumps({"closed": closed, "elapsed": round(time.monotonic() - started, 3)}), flush=True)
    if not judge or args.no_send:
        return 0
    if refused:
        return CHALLENGE_REFUSED
    if answered is not None:
        return answered
    if replies == 0:
        print("the agent closed the connection without a reply", file=sys.stderr)
        return ANSWERED_FAILED
    return ANSWERED_OK


if __name__ == "__main__":
    sys.exit(main(judge=True))
