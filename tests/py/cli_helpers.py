"""Helpers for the command-line client tests: running corvelane_pub / corvelane_sub / corvelane_rr
with an isolated environment (no option files of the user), a background corvelane_sub that is
known to be subscribed, and a tiny scripted MQTT server for answers our broker does not give."""

import os
import socket
import struct
import subprocess
import threading
import time

from conftest import program

TIMEOUT = 10.0


def clean_env(home, extra=None):
    """Environment with HOME pointing at `home` and no XDG_CONFIG_HOME, so that no option file of the
    user running the tests is read."""
    env = dict(os.environ)
    env.pop("XDG_CONFIG_HOME", None)
    env["HOME"] = str(home)
    env.setdefault("ASAN_OPTIONS", "detect_leaks=1:abort_on_error=0")
    if extra:
        env.update(extra)
    return env


def cli(name):
    return str(program("clients/" + name))


def run(name, args, home, input=None, timeout=TIMEOUT, env=None):
    """Runs a client to its end; returns the CompletedProcess (stdout/stderr as bytes)."""
    return subprocess.run([cli(name)] + [str(a) for a in args], input=input, capture_output=True,
                          timeout=timeout, env=clean_env(home, env))


class Sub:
    """corvelane_sub in the background, with a fixed client id so that its SUBACK can be awaited in
    the broker log."""

    def __init__(self, broker, args, home, client_id="cli-sub", env=None, wait=True):
        self.broker = broker
        self.client_id = client_id
        cmd = [cli("corvelane_sub"), "-p", str(broker.port), "-h", "127.0.0.1", "-i", client_id]
        self.proc = subprocess.Popen(cmd + [str(a) for a in args], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=clean_env(home, env))
        if wait:
            self.wait_subscribed()

    def wait_subscribed(self, count=1):
        pattern = "Sending SUBACK to " + self.client_id
        deadline = time.monotonic() + TIMEOUT
        while self.broker.log().count(pattern) < count:
            assert time.monotonic() < deadline, "corvelane_sub never subscribed:\n" + self.broker.log()
            assert self.proc.poll() is None, "corvelane_sub ended early: %r" % (self.proc.communicate(),)
            time.sleep(0.02)

    def finish(self, timeout=TIMEOUT):
        """(status, stdout, stderr) once the program has ended by itself."""
        out, err = self.proc.communicate(timeout=timeout)
        return self.proc.returncode, out, err

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.communicate()


# ---- A scripted MQTT server -------------------------------------------------------------------------


def _recv_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise ConnectionError("closed")
        data += chunk
    return data


def read_packet(conn):
    """(first byte, body) of one MQTT packet."""
    first = _recv_exact(conn, 1)[0]
    mult, length = 1, 0
    while True:
        b = _recv_exact(conn, 1)[0]
        length += (b & 0x7F) * mult
        mult *= 128
        if not b & 0x80:
            break
    return first, _recv_exact(conn, length)


class ScriptedServer:
    """Accepts one connection on 127.0.0.1 and runs `script(conn)` on it in a thread."""

    def __init__(self, script):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(1)
        self.port = self.sock.getsockname()[1]
        self.error = None
        self.thread = threading.Thread(target=self._serve, args=(script,), daemon=True)
        self.thread.start()

    def _serve(self, script):
        self.sock.settimeout(TIMEOUT)
        try:
            conn, _ = self.sock.accept()
        except OSError as e:
            self.error = e
            return
        with conn:
            conn.settimeout(TIMEOUT)
            try:
                script(conn)
            except (OSError, ConnectionError) as e:
                self.error = e

    def close(self):
        self.sock.close()
        self.thread.join(TIMEOUT)


def suback_refusing_everything(conn):
    """MQTT 3.1.1: accept the connection, refuse every filter of the first SUBSCRIBE."""
    first, _ = read_packet(conn)
    assert first == 0x10
    conn.sendall(b"\x20\x02\x00\x00")
    first, body = read_packet(conn)
    assert first == 0x82
    mid = body[:2]
    # Count the filters: each is a length-prefixed string plus one options byte.
    i, count = 2, 0
    while i < len(body):
        (n,) = struct.unpack("!H", body[i:i + 2])
        i += 2 + n + 1
        count += 1
    conn.sendall(bytes([0x90, 2 + count]) + mid + b"\x80" * count)
    # Wait for the client's DISCONNECT (or the close).
    try:
        read_packet(conn)
    except ConnectionError:
        pass


def never_answer(conn):
    """Reads the CONNECT and keeps the connection open without a CONNACK."""
    read_packet(conn)
    try:
        conn.recv(1)
    except OSError:
        pass
