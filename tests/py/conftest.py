"""Shared fixtures for the program-level tests.

`broker_factory` starts $CORV_BUILD_DIR/src/corvelane with a configuration written to a temporary
directory, on a free port of 127.0.0.1, waits until it accepts connections and stops it afterwards
(SIGTERM, then SIGKILL). A broker that did not exit cleanly at teardown fails the test, with its
log, so crashes and sanitizer reports are never lost.

    def test_x(broker_factory):
        b = broker_factory(config="max_keepalive 60", listener_config="max_qos 1")
        client.connect("127.0.0.1", b.port)
        assert b.wait_for_log("New connection from")

`broker` is the same with the defaults: one MQTT listener, anonymous clients allowed.

Configuration text may use {port} (the allocated port) and {tmp} (the broker's directory).
"""

import os
import random
import re
import signal
import socket
import subprocess
import time
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
START_TIMEOUT = 15.0
STOP_TIMEOUT = 10.0


def build_dir() -> Path:
    return Path(os.environ.get("CORV_BUILD_DIR", REPO / "build"))


def program(name: str) -> Path:
    """Path of a built program, e.g. program("src/corvelane"); fails the test when it is missing."""
    path = build_dir() / name
    if not path.exists():
        pytest.fail(f"{path} has not been built (CORV_BUILD_DIR={build_dir()})")
    return path


def _ephemeral_range():
    try:
        low, high = Path("/proc/sys/net/ipv4/ip_local_port_range").read_text().split()
        return int(low), int(high)
    except (OSError, ValueError):
        return 32768, 60999


_EPHEMERAL = _ephemeral_range()
_handed_out = set()


def free_port() -> int:
    """A TCP port of 127.0.0.1 that nothing listens on right now.

    Taken outside the kernel's ephemeral range: a port the kernel handed us with bind(0) can be
    given again as the local port of any outgoing connection (a test client's, say) before the
    broker binds it, and the broker then fails with "Address already in use". Ports are never
    handed out twice in one run, so two listeners of one test cannot collide either.
    """
    low, high = _EPHEMERAL
    candidates = [p for p in range(10000, 32000) if not low <= p <= high]
    rng = random.Random(os.getpid() ^ time.monotonic_ns())
    for _ in range(2000):
        port = rng.choice(candidates)
        if port in _handed_out:
            continue
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
        _handed_out.add(port)
        return port
    raise RuntimeError("no free TCP port below the ephemeral range")


def wait_until(predicate, timeout=5.0, interval=0.02):
    """Polls predicate() until it is true or the time is up; returns its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


def root_lines():
    # Running as root the broker drops privileges to "corvelane"/"nobody", who cannot write the
    # test's directory; keep the test user.
    return ["run_as_user root"] if os.geteuid() == 0 else []


class Broker:
    """One broker process started by broker_factory."""

    def __init__(self, tmp: Path, port: int, config_path, args, env):
        self.tmp = tmp
        self.port = port
        self.config_path = config_path
        self.log_path = tmp / "broker.log"
        self.args = args
        self.env = env
        self.proc = None
        self.returncode = None
        self._log_file = None

    def start(self):
        cmd = [str(program("src/corvelane"))]
        if self.config_path is not None:
            cmd += ["-c", str(self.config_path)]
        cmd += self.args
        self._log_file = open(self.log_path, "ab")
        self.proc = subprocess.Popen(cmd, stdout=self._log_file, stderr=subprocess.STDOUT, cwd=self.tmp,
                                     env=self.env, start_new_session=True)
        return self

    @property
    def pid(self) -> int:
        return self.proc.pid

    def log(self) -> str:
        try:
            return self.log_path.read_text(errors="replace")
        except FileNotFoundError:
            return ""

    def wait_for_log(self, pattern: str, timeout=5.0):
        """The first match of regular expression `pattern` in the log, waiting up to `timeout`."""
        rx = re.compile(pattern)
        return wait_until(lambda: rx.search(self.log()), timeout)

    def running(self) -> bool:
        return self.proc is not None and self.proc.poll() is None

    def accepts(self, host="127.0.0.1", port=None) -> bool:
        try:
            with socket.create_connection((host, port or self.port), timeout=0.5):
                return True
        except OSError:
            return False

    def wait_listening(self, timeout=START_TIMEOUT, host="127.0.0.1", port=None):
        if not wait_until(lambda: not self.running() or self.accepts(host, port), timeout, 0.05):
            self.kill()
            pytest.fail(f"broker did not accept connections on port {port or self.port} within {timeout}s:\n"
                        f"{self.log()}")
        if not self.running():
            pytest.fail(f"broker exited with status {self.proc.returncode} during start-up:\n{self.log()}")

    def signal(self, signum):
        self.proc.send_signal(signum)

    def wait(self, timeout=STOP_TIMEOUT) -> int:
        """Waits for the process to exit by itself; returns its status."""
        self.returncode = self.proc.wait(timeout)
        self._close_log()
        return self.returncode

    def stop(self, timeout=STOP_TIMEOUT) -> int:
        """SIGTERM, then SIGKILL after `timeout`; returns the exit status (negative: killed)."""
        if self.proc is None:
            return 0
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.kill()
        self.returncode = self.proc.returncode
        self._close_log()
        return self.returncode

    def kill(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self._close_log()

    def _close_log(self):
        if self._log_file:
            self._log_file.close()
            self._log_file = None


def _write_config(tmp: Path, port: int, config, listener, listener_config) -> Path:
    def lines(value):
        if value is None:
            return []
        if isinstance(value, str):
            return value.splitlines()
        return list(value)

    text = root_lines() + ["log_type all", "log_timestamp false"] + lines(config)
    if listener:
        text += [f"listener {port} 127.0.0.1", "allow_anonymous true"] + lines(listener_config)
    content = "\n".join(text).replace("{port}", str(port)).replace("{tmp}", str(tmp)) + "\n"
    path = tmp / "corvelane.conf"
    path.write_text(content)
    return path


@pytest.fixture
def broker_factory(tmp_path_factory):
    """Starts brokers; each is stopped at teardown, and must have exited cleanly.

    broker_factory(config=..., listener_config=..., listener=True, args=(), env=None,
                   wait=True, use_config=True, check_exit=True) -> Broker
      config           lines (str or list) at global level, before the listener
      listener         add "listener {port} 127.0.0.1" + "allow_anonymous true"
      listener_config  lines inside that listener block
      args             extra command-line arguments
      env              extra environment variables (added to os.environ)
      wait             wait until the port accepts connections (a start failure fails the test)
      use_config       False: start without -c (no configuration file)
      check_exit       False: do not require exit status 0 at teardown
    """
    started = []

    def start(config=None, listener=True, listener_config=None, args=(), env=None, wait=True, use_config=True,
              check_exit=True, port=None):
        tmp = tmp_path_factory.mktemp("broker")
        port = port or free_port()
        path = _write_config(tmp, port, config, listener, listener_config) if use_config else None
        full_env = dict(os.environ)
        full_env.setdefault("ASAN_OPTIONS", "detect_leaks=1:abort_on_error=0")
        if env:
            full_env.update(env)
        b = Broker(tmp, port, path, list(args), full_env)
        b.check_exit = check_exit
        started.append(b)
        b.start()
        if wait:
            b.wait_listening()
        return b

    yield start

    failures = []
    for b in started:
        was_running = b.running()
        rc = b.stop()
        if b.check_exit and was_running and rc != 0:
            failures.append(f"broker on port {b.port} exited with status {rc} at shutdown:\n{b.log()}")
    if failures:
        pytest.fail("\n".join(failures))


@pytest.fixture
def broker(broker_factory):
    """A running broker with one anonymous MQTT listener on 127.0.0.1."""
    return broker_factory()


def paho_client(client_id="", protocol=None, clean_session=None, **kwargs):
    """A paho-mqtt 1.6 client (MQTT 3.1.1 unless `protocol` says otherwise)."""
    import paho.mqtt.client as mqtt

    protocol = protocol or mqtt.MQTTv311
    if protocol == mqtt.MQTTv5:
        return mqtt.Client(client_id=client_id, protocol=protocol, **kwargs)
    return mqtt.Client(client_id=client_id, protocol=protocol, clean_session=clean_session, **kwargs)
