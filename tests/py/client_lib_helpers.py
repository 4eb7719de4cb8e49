"""Helpers for the client-library tests: the test driver programs (tests/client_progs) run as
subprocesses whose event lines are collected, a scripted fake MQTT server for wire behaviour our
broker does not show, and a small SOCKS5 proxy."""

import queue
import re
import select
import socket
import struct
import subprocess
import threading
import time

from conftest import build_dir, program
from connect_raw import Raw

TIMEOUT = 10.0


class Driver:
    """corv_testclient (or corv_testclientpp) running with the given arguments."""

    def __init__(self, args, name="tests/client_progs/corv_testclient", env=None):
        import os
        full_env = dict(os.environ)
        full_env.setdefault("ASAN_OPTIONS", "detect_leaks=1:abort_on_error=0")
        if env:
            full_env.update(env)
        self.proc = subprocess.Popen([str(program(name))] + [str(a) for a in args], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=full_env)
        self.lines = queue.Queue()
        self.seen = []
        self.stderr = b""
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self._err_reader = threading.Thread(target=self._read_err, daemon=True)
        self._err_reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            self.lines.put(raw.decode(errors="replace").rstrip("\n"))
        self.lines.put(None)

    def _read_err(self):
        self.stderr = self.proc.stderr.read()

    def expect(self, pattern, timeout=TIMEOUT):
        """The match of the first new line matching `pattern`; fails on end of output or time-out."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            assert left > 0, "no line matching %r; seen %r" % (pattern, self.seen)
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            assert line is not None, "driver ended without %r; seen %r; stderr %r" % (
                pattern, self.seen, self.stderr)
            self.seen.append(line)
            m = rx.match(line)
            if m:
                return m

    def finish(self, timeout=TIMEOUT):
        """Waits for the program to exit; returns (exit status, every line it printed)."""
        try:
            rc = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("driver did not exit; seen %r" % self.seen)
        self._reader.join(5)
        self._err_reader.join(5)
        while True:
            try:
                line = self.lines.get_nowait()
            except queue.Empty:
                break
            if line is not None:
                self.seen.append(line)
        assert b"ERROR: AddressSanitizer" not in self.stderr, self.stderr.decode(errors="replace")
        assert b"runtime error:" not in self.stderr, self.stderr.decode(errors="replace")
        assert b"LeakSanitizer" not in self.stderr, self.stderr.decode(errors="replace")
        return rc, self.seen

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


class FakeServer:
    """Listens on 127.0.0.1; accept() gives each connection as a connect_raw.Raw."""

    def __init__(self):
        self.lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.lsock.bind(("127.0.0.1", 0))
        self.lsock.listen(8)
        self.port = self.lsock.getsockname()[1]
        self.conns = []

    def accept(self, timeout=TIMEOUT):
        self.lsock.settimeout(timeout)
        sock, _ = self.lsock.accept()
        raw = Raw.__new__(Raw)
        raw.sock = sock
        raw.buf = b""
        self.conns.append(raw)
        return raw

    def close(self):
        for c in self.conns:
            c.close()
        self.lsock.close()


def read_connect(raw):
    """Reads CONNECT; returns (protocol level, connect flags, keepalive)."""
    cmd, body = raw.read_packet()
    assert cmd == 0x10, "expected CONNECT, got %02X" % cmd
    name_len = struct.unpack("!H", body[:2])[0]
    level = body[2 + name_len]
    flags = body[3 + name_len]
    keepalive = struct.unpack("!H", body[4 + name_len:6 + name_len])[0]
    return level, flags, keepalive


class Socks5Proxy:
    """A one-thread SOCKS5 proxy. `script` may replace the method reply (method byte) or the
    CONNECT reply code; requests are recorded in `greetings`, `auths` and `requests`."""

    def __init__(self, method_reply=None, connect_reply=0, bound_atype=1, users=None):
        self.method_reply = method_reply
        self.connect_reply = connect_reply
        self.bound_atype = bound_atype
        self.users = users
        self.greetings, self.auths, self.requests = [], [], []
        self.lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.lsock.bind(("127.0.0.1", 0))
        self.lsock.listen(4)
        self.lsock.settimeout(0.2)
        self.port = self.lsock.getsockname()[1]
        self.running = True
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    @staticmethod
    def _recv_exact(sock, n):
        data = b""
        while len(data) < n:
            chunk = sock.recv(n - len(data))
            if not chunk:
                raise EOFError
            data += chunk
        return data

    def _serve(self):
        while self.running:
            try:
                client, _ = self.lsock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            try:
                self._handle(client)
            except (EOFError, OSError):
                pass
            finally:
                client.close()

    def _handle(self, client):
        client.settimeout(TIMEOUT)
        ver, nmethods = self._recv_exact(client, 2)
        methods = self._recv_exact(client, nmethods)
        self.greetings.append((ver, bytes(methods)))
        if self.method_reply is not None:
            client.sendall(bytes([5, self.method_reply]))
            if self.method_reply not in (0, 2):
                time.sleep(0.5)
                return
            method = self.method_reply
        else:
            method = 2 if self.users is not None else 0
            client.sendall(bytes([5, method]))
        if method == 2:
            ver, ulen = self._recv_exact(client, 2)
            user = self._recv_exact(client, ulen).decode()
            plen = self._recv_exact(client, 1)[0]
            password = self._recv_exact(client, plen).decode()
            self.auths.append((ver, user, password))
            ok = self.users is not None and self.users.get(user) == password
            client.sendall(bytes([1, 0 if ok else 1]))
            if not ok:
                time.sleep(0.5)
                return
        ver, cmd, _, atype = self._recv_exact(client, 4)
        if atype == 1:
            host = socket.inet_ntop(socket.AF_INET, self._recv_exact(client, 4))
        elif atype == 4:
            host = socket.inet_ntop(socket.AF_INET6, self._recv_exact(client, 16))
        else:
            host = self._recv_exact(client, self._recv_exact(client, 1)[0]).decode()
        port = struct.unpack("!H", self._recv_exact(client, 2))[0]
        self.requests.append((ver, cmd, atype, host, port))
        if self.connect_reply != 0:
            client.sendall(bytes([5, self.connect_reply, 0, 1, 0, 0, 0, 0, 0, 0]))
            time.sleep(0.5)
            return
        upstream = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        # The reply's bound address in the form asked for, so every length rule gets exercised.
        if self.bound_atype == 3:
            name = b"proxy.bound"
            reply = bytes([5, 0, 0, 3, len(name)]) + name + b"\x00\x00"
        elif self.bound_atype == 4:
            reply = bytes([5, 0, 0, 4]) + bytes(16) + b"\x00\x00"
        else:
            reply = bytes([5, 0, 0, 1, 127, 0, 0, 1, 0, 0])
        client.sendall(reply)
        self._relay(client, upstream)

    def _relay(self, a, b):
        socks = [a, b]
        try:
            while self.running:
                r, _, _ = select.select(socks, [], [], 0.2)
                for s in r:
                    data = s.recv(65536)
                    if not data:
                        return
                    (b if s is a else a).sendall(data)
        finally:
            b.close()

    def close(self):
        self.running = False
        self.lsock.close()
        self.thread.join(5)
