"""A PipeWire daemon that misbehaves on purpose: a test peer for tessolin.

It speaks just enough of the native protocol (16-byte message headers, POD
payloads) to answer one client at $runtime_dir/pipewire-0, and answers
according to a scenario. It serves one connection and then ends; it never
outlives LINGER seconds.

    fakepw.py RUNTIME_DIR SCENARIO     prints "ready" once it listens
    fakepw.py RUNTIME_DIR fuzz:SEED    a seeded mutation of a valid reply
"""

import contextlib
import os
import random
import socket
import struct
import subprocess
import sys
import time
import types

from kit import cli, folders, pwdaemon

# Longer than the client may take, its timer made twelve times longer included
# (harness.ANSWER_SCALE), so that the client ends first; a peer still there when
# its case ends is stopped then.
LINGER = 90.0

# POD types
NONE, INT, LONG, STRING, STRUCT = 1, 4, 5, 8, 14
# core events, server to client
INFO, DONE, ERROR = 0, 1, 3
CORE_ID = 0
SYNC = 2  # core method, client to server

VERSION = "9.8.7-fake"


class Pod:
    """Encoded bytes plus the offsets of every POD header in them (for mutations)."""

    def __init__(self, data, headers):
        self.data, self.headers = data, headers


def _pod(pod_type, body, children=()):
    pad = b"\0" * (-len(body) % 8)
    headers = [0] + [8 + off for off in children]
    return Pod(struct.pack("<II", len(body), pod_type) + body + pad, headers)


def p_int(value):
    return _pod(INT, struct.pack("<i", value))


def p_long(value):
    return _pod(LONG, struct.pack("<q", value))


def p_string(text):
    if text is None:
        return _pod(NONE, b"")
    return _pod(STRING, text.encode() + b"\0")


def p_struct(*children):
    body, offsets = b"", []
    for child in children:
        offsets += [len(body) + h for h in child.headers]
        body += child.data
    return _pod(STRUCT, body, offsets)


class Message:
    def __init__(self, target, opcode, payload):
        self.target, self.opcode, self.payload = target, opcode, payload


def info(version, target=CORE_ID):
    props = p_struct(p_int(0))
    return Message(CORE_ID, INFO, p_struct(p_int(target), p_int(0x1234), p_string("tester"),
                                           p_string("fakehost"), p_string(version),
                                           p_string("pipewire-0"), p_long(-1), props))


def done(target, seq):
    return Message(CORE_ID, DONE, p_struct(p_int(target), p_int(seq)))


def error(target, seq, res, text):
    return Message(CORE_ID, ERROR, p_struct(p_int(target), p_int(seq), p_int(res), p_string(text)))


def frame(messages, first_seq=0):
    """Messages on the wire, and the offsets of message and POD headers."""
    data, msg_headers, pod_headers = b"", [], []
    for i, m in enumerate(messages):
        msg_headers.append(len(data))
        head = struct.pack("<IIII", m.target, (m.opcode << 24) | len(m.payload.data), first_seq + i, 0)
        pod_headers += [len(data) + 16 + h for h in m.payload.headers]
        data += head + m.payload.data
    return data, msg_headers, pod_headers


def parse_struct(payload):
    """Children (type, body) of the Struct POD at the start of payload."""
    size, pod_type = struct.unpack_from("<II", payload, 0)
    if pod_type != STRUCT:
        return []
    children, pos, end = [], 8, 8 + size
    while pos + 8 <= end:
        csize, ctype = struct.unpack_from("<II", payload, pos)
        children.append((ctype, payload[pos + 8:pos + 8 + csize]))
        pos += 8 + csize + (-csize % 8)
    return children


def read_until_sync(conn):
    """Reads client messages until the core Sync; returns its (id, seq)."""
    pending = b""
    while True:
        while len(pending) >= 16:
            target, word, _, _ = struct.unpack_from("<IIII", pending, 0)
            size = word & 0xFFFFFF
            if len(pending) < 16 + size:
                break
            payload, pending = pending[16:16 + size], pending[16 + size:]
            if target == CORE_ID and word >> 24 == SYNC:
                (_, sync_id), (_, sync_seq) = parse_struct(payload)[:2]
                return struct.unpack("<i", sync_id[:4])[0], struct.unpack("<i", sync_seq[:4])[0]
        chunk = conn.recv(65536)
        if not chunk:
            return None
        pending += chunk


# A scenario: a function of the Sync's (id, seq) returning steps:
#   bytes: written in one send; float: a pause in seconds;
#   "close": close now; "hold": keep the connection until the client leaves.
def _ok(sid, seq, version=VERSION):
    return [frame([info(version), done(sid, seq)])[0], "hold"]


SCENARIOS = {
    "normal": lambda sid, seq: _ok(sid, seq),
    "silent": lambda sid, seq: ["hold"],
    "info-without-version": lambda sid, seq: _ok(sid, seq, None),
    "empty-version": lambda sid, seq: _ok(sid, seq, ""),
    "long-version": lambda sid, seq: _ok(sid, seq, "1234567890" * 30),
    # Text that would forge a line or drive a terminal if printed raw.
    "version-line-feed": lambda sid, seq: _ok(sid, seq, "1.2.3\ndaemon=6.6.6"),
    "version-escape-bell": lambda sid, seq: _ok(sid, seq, "1.0\x1b[31mred\x07\x7f\u00e9"),
    "version-backslash": lambda sid, seq: _ok(sid, seq, "1.0\\x0a\\"),
    "long-version-escaped": lambda sid, seq: _ok(sid, seq, "\n" * 300),
    "error-line-feed": lambda sid, seq: [
        frame([error(0, seq, -22, "bad\ntessolin: core error 0: forged")])[0], "hold"],
    "error-long-escaped": lambda sid, seq: [frame([error(0, seq, -22, "ab\r\n" * 200)])[0], "hold"],
    "several-infos": lambda sid, seq: [
        frame([info("1.0.0"), info("2.0.0"), info(None), done(sid, seq)])[0], "hold"],
    "later-empty-version": lambda sid, seq: [
        frame([info("1.0.0"), info(""), done(sid, seq)])[0], "hold"],
    # Wrong dones in a write of their own: a wrong quit would leave no version.
    "wrong-dones-first": lambda sid, seq: [
        frame([done(sid, seq + 1), done(7, seq)])[0], 0.3,
        frame([info(VERSION), done(sid, seq)], 2)[0], "hold"],
    "error-negative": lambda sid, seq: [frame([info(VERSION), error(0, seq, -22, "bad request")])[0], "hold"],
    "error-positive": lambda sid, seq: [frame([error(0, seq, 5, "odd positive")])[0], "hold"],
    "error-zero": lambda sid, seq: [frame([error(0, seq, 0, "zero result")])[0], "hold"],
    "error-null-message": lambda sid, seq: [frame([error(0, seq, -1, None)])[0], "hold"],
    "error-other-id": lambda sid, seq: [frame([error(99, seq, -13, "not yours")])[0], "hold"],
    "two-errors": lambda sid, seq: [
        frame([error(0, seq, -2, "first"), error(1, seq, -3, "second")])[0], "hold"],
    "close-without-answer": lambda sid, seq: ["close"],
    "garbage": lambda sid, seq: [bytes(random.Random(7).randrange(256) for _ in range(256)), "hold"],
    "truncated-message": lambda sid, seq: [struct.pack("<IIII", 0, (DONE << 24) | 4096, 0, 0) +
                                           b"\0" * 24, "hold"],
}


def mutate(seed, sid, seq):
    """A valid reply with 1 to 4 seeded faults: bytes flipped, PODs retyped, sizes changed."""
    rng = random.Random(seed)
    data, msg_headers, pod_headers = frame([info(VERSION), done(sid, seq)])
    data = bytearray(data)
    for _ in range(rng.randint(1, 4)):
        kind = rng.choice(["flip", "retype", "pod-size", "message-size"])
        if kind == "flip":
            pos = rng.randrange(len(data))
            data[pos] ^= 1 << rng.randrange(8)
        elif kind == "retype":
            pos = rng.choice(pod_headers) + 4
            struct.pack_into("<I", data, pos, rng.choice([0, 1, 2, 3, 4, 5, 6, 8, 9, 14, 20, 0xFFFFFFFF]))
        elif kind == "pod-size":
            pos = rng.choice(pod_headers)
            old = struct.unpack_from("<I", data, pos)[0]
            struct.pack_into("<I", data, pos, rng.choice([0, 1, old - 1, old + 1, old + 8, 0x7FFFFFFF,
                                                          0xFFFFFFFF]) & 0xFFFFFFFF)
        elif kind == "message-size":
            pos = rng.choice(msg_headers) + 4
            word = struct.unpack_from("<I", data, pos)[0]
            size = rng.choice([0, 4, (word & 0xFFFFFF) - 8, (word & 0xFFFFFF) + 8, 0xFFFFFF])
            struct.pack_into("<I", data, pos, (word & 0xFF000000) | (size & 0xFFFFFF))
    if rng.randrange(5) == 0:
        del data[rng.randrange(len(data)):]  # cut short, last: the offsets above stay valid
    # Close soon after, so that a reply the client cannot finish ends in a hang-up
    # rather than in its 5-second timer; the pause lets it read first.
    return [bytes(data), 0.1, "close"]


def serve(runtime_dir, scenario):
    path = os.path.join(runtime_dir, "pipewire-0")
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(1)
    print("ready", flush=True)
    deadline = time.monotonic() + LINGER
    if scenario == "no-accept":
        # Listens and never accepts: the client's connect succeeds all the same.
        time.sleep(LINGER)
        return
    listener.settimeout(LINGER)
    try:
        conn, _ = listener.accept()
    except socket.timeout:
        return
    conn.settimeout(max(0.1, deadline - time.monotonic()))
    try:
        sync = read_until_sync(conn)
        if sync is None:
            return
        if scenario.startswith("fuzz:"):
            steps = mutate(int(scenario[5:]), *sync)
        else:
            steps = SCENARIOS[scenario](*sync)
        for step in steps:
            if isinstance(step, bytes):
                conn.sendall(step)
            elif isinstance(step, float):
                time.sleep(step)  # lets the client handle one write before the next
            elif step == "close":
                break
            elif step == "hold":
                while conn.recv(65536):
                    pass
    except (socket.timeout, OSError):
        pass
    finally:
        conn.close()


def spawn(runtime_dir, scenario):
    """Starts a peer in runtime_dir and returns it once it listens."""
    peer = subprocess.Popen([sys.executable, os.path.abspath(__file__), runtime_dir, scenario],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
    if peer.stdout.readline() != b"ready\n":
        peer.kill()
        peer.wait()
        raise RuntimeError("fake daemon did not start")
    return peer


def stop(peer):
    """Ends a peer that is still running (it would end by itself after LINGER).

    Returns the peer's own exit status when it had ended by itself, else None."""
    status = peer.poll()
    if status is None:
        peer.kill()
    peer.wait()
    peer.stdout.close()
    return status


@contextlib.contextmanager
def serving(scenario, extra_env=None):
    """For the with-block: a private runtime folder in a short scratch folder,
    with a fake daemon of the scenario listening in it (None: no daemon at
    all). Yields a namespace: env, a client's environment for that folder
    (with extra_env); scratch, the folder; and, once the block has ended,
    status, the daemon's own exit status if it had ended by itself."""
    with folders.scratch_dir() as scratch:
        runtime = pwdaemon.fresh_runtime_dir(os.path.join(scratch, "run"))
        served = types.SimpleNamespace(env=pwdaemon.client_env(runtime, extra_env), scratch=scratch, status=None)
        peer = spawn(runtime, scenario) if scenario else None
        try:
            yield served
        finally:
            if peer:
                served.status = stop(peer)


def scenario_name(text):
    """A scenario of the table, no-accept, or fuzz:SEED."""
    if text in SCENARIOS or text == "no-accept" or (text.startswith("fuzz:") and text[5:].isdigit()):
        return text
    raise ValueError(text)


def main(argv):
    parser = cli.parser("fakepw.py", "fakepw.py RUNTIME_DIR SCENARIO|fuzz:SEED", __doc__)
    parser.add_argument("runtime_dir")
    parser.add_argument("scenario", type=scenario_name)
    args = parser.parse_args(argv[1:])
    serve(args.runtime_dir, args.scenario)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
