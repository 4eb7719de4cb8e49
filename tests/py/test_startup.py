"""Broker start-up, configuration checking, listeners, signals and shutdown, driven from outside."""

import os
import signal
import socket
import ssl
import subprocess
import threading
import time

import paho.mqtt.client as mqtt
import pytest

from conftest import free_port, paho_client, program, root_lines, wait_until

VERSION = "2.1.4"

# MQTT 3.1.1 CONNECT, client id "u1", clean session, keepalive 60.
CONNECT_311 = bytes([0x10, 0x0E, 0x00, 0x04]) + b"MQTT" + bytes([0x04, 0x02, 0x00, 0x3C, 0x00, 0x02]) + b"u1"
# MQTT 5 CONNECT, client id "u5", clean start, keepalive 60, no properties.
CONNECT_5 = bytes([0x10, 0x0F, 0x00, 0x04]) + b"MQTT" + bytes([0x05, 0x02, 0x00, 0x3C, 0x00, 0x00, 0x02]) + b"u5"


def run(args, env=None, timeout=20, cwd=None):
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    return subprocess.run([str(program("src/corvelane"))] + args, capture_output=True, text=True, env=full_env,
                          timeout=timeout, cwd=cwd)


def write_config(tmp_path, text, name="broker.conf"):
    path = tmp_path / name
    path.write_text("\n".join(root_lines()) + "\n" + text)
    return path


def recv_exactly(sock, n, timeout=5.0):
    sock.settimeout(timeout)
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


def paho_connect(port, host="127.0.0.1", protocol=mqtt.MQTTv311, tls_context=None):
    """Connects a paho client and returns (client, CONNACK code)."""
    result = {}
    done = threading.Event()
    client = paho_client("startup-test", protocol=protocol)
    if tls_context:
        client.tls_set_context(tls_context)

    def on_connect(c, userdata, flags, rc, properties=None):
        result["rc"] = rc
        done.set()

    client.on_connect = on_connect
    client.connect(host, port, 30)
    client.loop_start()
    done.wait(10)
    return client, result.get("rc")


# --- Start-up and shutdown -----------------------------------------------------------------------

def test_startup_lines_in_order_and_clean_shutdown(broker):
    assert broker.wait_for_log(f"corvelane version {VERSION} running")
    log = broker.log()
    expected = [
        f"corvelane version {VERSION} starting",
        f"Config loaded from {broker.config_path}.",
        "Bridge support available.",
        "Persistence support available.",
        "TLS support available.",
        "TLS-PSK support available.",
        "Websockets support available.",
        f"corvelane version {VERSION} running",
    ]
    positions = [log.find(line) for line in expected]
    assert all(p >= 0 for p in positions), log
    assert positions == sorted(positions), log
    assert broker.stop() == 0
    assert f"corvelane version {VERSION} terminating" in broker.log()


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM])
def test_termination_signals_stop_cleanly(broker, signum):
    broker.signal(signum)
    assert broker.wait() == 0
    assert "terminating" in broker.log()


def test_paho_client_connects(broker):
    client, rc = paho_connect(broker.port)
    try:
        assert rc == 0
    finally:
        client.disconnect()
        client.loop_stop()
    assert broker.wait_for_log("New connection from 127.0.0.1")


def test_pid_file_written_and_removed(broker_factory):
    b = broker_factory(config="pid_file {tmp}/broker.pid")
    pid_file = b.tmp / "broker.pid"
    assert pid_file.read_text() == str(b.pid)
    assert b.stop() == 0
    assert not pid_file.exists()


def test_daemon_detaches_and_writes_pid_file(tmp_path):
    port = free_port()
    pid_file = tmp_path / "broker.pid"
    path = write_config(tmp_path, f"pid_file {pid_file}\nlog_dest file {tmp_path}/d.log\n"
                                  f"listener {port} 127.0.0.1\n")
    r = run(["-c", str(path), "-d"])
    assert r.returncode == 0, r.stderr  # the parent returns at once
    assert wait_until(lambda: pid_file.exists() and pid_file.read_text().isdigit(), 10)
    pid = int(pid_file.read_text())
    log = tmp_path / "d.log"
    try:
        # The pid file is written before the log file is opened: it may not exist yet.
        assert wait_until(lambda: log.exists() and "running" in log.read_text(), 10)
        with socket.create_connection(("127.0.0.1", port), timeout=5):
            pass
    finally:
        os.kill(pid, signal.SIGTERM)
    assert wait_until(lambda: not pid_file.exists(), 10)


def test_help_exits_zero(tmp_path):
    r = run(["-h"])
    assert r.returncode == 0
    assert "Usage: corvelane" in r.stdout


# --- Configuration checking ------------------------------------------------------------------------

def test_test_configuration_with_file(tmp_path):
    port = free_port()
    path = write_config(tmp_path, f"pid_file {tmp_path}/x.pid\nlistener {port} 127.0.0.1\n")
    r = run(["-c", str(path), "-t"])
    assert r.returncode == 0, r.stderr
    # Only the verdict is logged; nothing was opened or written.
    assert r.stderr.strip().endswith("Configuration file is OK."), r.stderr
    assert "starting" not in r.stderr and "terminating" not in r.stderr
    assert not (tmp_path / "x.pid").exists()


def test_test_configuration_without_file():
    r = run(["-t"])
    assert r.returncode == 3
    assert "Please provide a configuration file to test." in r.stderr


@pytest.mark.parametrize("text, line, setting", [
    ("max_keepalive 10\nunknown_thing 4\n", 2, "unknown_thing"),
    ("retain_available yes\n", 1, "retain_available"),
    ("max_keepalive 99999\n", 1, "max_keepalive"),
    ("listener 1884\nmax_qos\n", 2, "max_qos"),
    ("max_qos 1\n", 1, "max_qos"),
    ("listener notaport\n", 1, "listener"),
    ("listener 1884\nprotocol gopher\n", 2, "protocol"),
])
def test_broken_configuration_exits_3_naming_file_line_setting(tmp_path, text, line, setting):
    path = write_config(tmp_path, text)
    # root_lines() may add one line in front.
    line += len(root_lines())
    for extra in ([], ["-t"]):
        r = run(["-c", str(path)] + extra)
        assert r.returncode == 3, r.stderr
        errors = [ln for ln in r.stderr.splitlines() if "Error: " in ln]
        assert errors, r.stderr
        assert str(path) in errors[0] and f"line {line}" in errors[0] and f"'{setting}'" in errors[0], r.stderr


def test_unknown_option_exits_3():
    r = run(["--no-such-option"])
    assert r.returncode == 3
    assert "Error: " in r.stderr


def test_missing_config_file_exits_3(tmp_path):
    r = run(["-c", str(tmp_path / "absent.conf")])
    assert r.returncode == 3
    assert "Error: " in r.stderr


# --- Environment ---------------------------------------------------------------------------------

@pytest.mark.parametrize("value, message", [
    ("0778", "Error: UMASK_SET environment variable not a valid octal number."),
    ("", "Error: UMASK_SET environment variable not a valid octal number."),
    ("07x", "Error: UMASK_SET environment variable not a valid octal number."),
    ("1000", "Error: UMASK_SET environment variable out of range."),
])
def test_bad_umask_set_exits_3(tmp_path, value, message):
    path = write_config(tmp_path, f"listener {free_port()} 127.0.0.1\n")
    r = run(["-c", str(path)], env={"UMASK_SET": value})
    assert r.returncode == 3
    assert message in r.stderr


def test_umask_set_applies_to_the_pid_file(broker_factory):
    b = broker_factory(config="pid_file {tmp}/broker.pid", env={"UMASK_SET": "0777"})
    assert (os.stat(b.tmp / "broker.pid").st_mode & 0o777) == 0


@pytest.mark.skipif(os.geteuid() != 0, reason="PUID/PGID are only read when started as root")
@pytest.mark.parametrize("var, value, message", [
    ("PUID", "12ab", "Error: PUID not a valid ID '12ab'"),
    ("PGID", "x", "Error: PGID not a valid ID 'x'"),
    ("PUID", "-5", "Error: PUID must not be negative"),
])
def test_bad_puid_pgid_exit_3(tmp_path, var, value, message):
    path = write_config(tmp_path, f"listener {free_port()} 127.0.0.1\n")
    r = run(["-c", str(path)], env={var: value})
    assert r.returncode == 3
    assert message in r.stderr


@pytest.mark.skipif(os.geteuid() != 0, reason="privileges are only dropped when started as root")
def test_unknown_run_as_user_exits_3(tmp_path):
    path = tmp_path / "broker.conf"
    path.write_text(f"run_as_user no-such-user-corv\nlistener {free_port()} 127.0.0.1\n")
    r = run(["-c", str(path)])
    assert r.returncode == 3
    assert "Error: Unable to drop privileges to 'no-such-user-corv' because this user does not exist." in r.stderr


@pytest.mark.skipif(os.geteuid() != 0, reason="the root warning needs root")
def test_puid_zero_keeps_root_and_warns(broker_factory):
    b = broker_factory(env={"PUID": "0", "PGID": "0"})
    assert b.wait_for_log("Info: running corvelane as user: root.")
    assert b.wait_for_log("Warning: Corvelane should not be run as root/administrator.")


# --- Listeners -----------------------------------------------------------------------------------

def test_local_only_mode_on_ipv4_and_ipv6(broker_factory):
    port = free_port()
    b = broker_factory(use_config=False, args=["-p", str(port)], port=port)
    assert b.wait_for_log("Starting in local only mode.")
    assert b.wait_for_log("Create a configuration file which defines a listener to allow remote access.")
    client, rc = paho_connect(port)
    client.disconnect()
    client.loop_stop()
    assert rc == 0  # anonymous clients are allowed in local-only mode
    try:
        socket.socket(socket.AF_INET6).close()
        has_v6 = socket.has_ipv6
    except OSError:
        has_v6 = False
    if has_v6:
        assert b.accepts("::1", port)
    # Loopback only.
    assert "0.0.0.0" not in b.log()


def test_busy_port_exits_1_without_pid_file(broker_factory):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as blocker:
        blocker.bind(("127.0.0.1", 0))
        blocker.listen(1)
        port = blocker.getsockname()[1]
        b = broker_factory(config="pid_file {tmp}/broker.pid", port=port, wait=False)
        assert b.wait(15) == 1
    assert "Error: " in b.log()
    assert not (b.tmp / "broker.pid").exists()


def test_unix_socket_listener(broker_factory, tmp_path):
    sock_path = tmp_path / "corv.sock"
    b = broker_factory(config=f"listener 0 {sock_path}\nallow_anonymous true")
    assert wait_until(lambda: sock_path.exists(), 5)
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.connect(str(sock_path))
        s.sendall(CONNECT_311)
        assert recv_exactly(s, 4) == bytes([0x20, 0x02, 0x00, 0x00])
    assert b.stop() == 0
    assert not sock_path.exists()  # removed at shutdown


@pytest.fixture(scope="module")
def certificate(tmp_path_factory):
    d = tmp_path_factory.mktemp("tls")
    key, crt = d / "server.key", d / "server.crt"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key), "-out", str(crt),
                    "-days", "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, capture_output=True)
    return crt, key


def test_tls_listener_handshake_and_connect(broker_factory, certificate):
    crt, key = certificate
    b = broker_factory(listener_config=f"certfile {crt}\nkeyfile {key}")
    r = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{b.port}", "-CAfile", str(crt),
                        "-verify_return_error", "-brief"], input="", capture_output=True, text=True, timeout=20)
    assert "CONNECTION ESTABLISHED" in r.stderr, r.stderr
    assert "Verification: OK" in r.stderr, r.stderr

    ctx = ssl.create_default_context(cafile=str(crt))
    client, rc = paho_connect(b.port, tls_context=ctx)
    client.disconnect()
    client.loop_stop()
    assert rc == 0


def test_tls_listener_refuses_tls_1_2_when_1_3_required(broker_factory, certificate):
    crt, key = certificate
    b = broker_factory(listener_config=f"certfile {crt}\nkeyfile {key}\ntls_version tlsv1.3")
    r = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{b.port}", "-tls1_2", "-brief"], input="",
                       capture_output=True, text=True, timeout=20)
    assert "CONNECTION ESTABLISHED" not in r.stderr


def test_tls_listener_with_missing_key_fails_start(tmp_path, certificate):
    crt, _ = certificate
    path = write_config(tmp_path, f"listener {free_port()} 127.0.0.1\ncertfile {crt}\nkeyfile {tmp_path}/none.key\n")
    r = run(["-c", str(path)])
    assert r.returncode != 0
    assert "Error: " in r.stderr


# --- Packet dispatch -----------------------------------------------------------------------------

def test_reserved_packet_type_mqtt5_gets_disconnect_0x82(broker):
    with socket.create_connection(("127.0.0.1", broker.port)) as s:
        s.sendall(CONNECT_5)
        connack = recv_exactly(s, 2)
        assert connack[0] == 0x20
        recv_exactly(s, connack[1])
        s.sendall(bytes([0x00, 0x00]))
        head = recv_exactly(s, 2)
        assert head[0] == 0xE0, head
        body = recv_exactly(s, head[1])
        assert body[0] == 0x82
        assert recv_exactly(s, 1) == b""  # then closed


def test_reserved_packet_type_mqtt311_is_closed_without_disconnect(broker):
    with socket.create_connection(("127.0.0.1", broker.port)) as s:
        s.sendall(CONNECT_311)
        assert recv_exactly(s, 4)[0] == 0x20
        s.sendall(bytes([0x00, 0x00]))
        assert recv_exactly(s, 1) == b""


def test_first_packet_must_be_connect(broker):
    with socket.create_connection(("127.0.0.1", broker.port)) as s:
        s.sendall(bytes([0xC0, 0x00]))  # PINGREQ
        assert recv_exactly(s, 1) == b""
    assert broker.running()


# --- Signals -------------------------------------------------------------------------------------

def test_signals_do_not_kill_the_broker(broker_factory):
    b = broker_factory(config="log_dest file {tmp}/file.log\nlog_dest stderr")
    for signum, marker in [(signal.SIGHUP, "Reloading config."), (signal.SIGUSR2, "Subscriptions:"),
                           (signal.SIGRTMIN, "State report:"), (signal.SIGUSR1, None)]:
        b.signal(signum)
        if marker:
            assert b.wait_for_log(marker), b.log()
        time.sleep(0.2)
        assert b.running(), (signum, b.log())
        assert b.accepts()
    client, rc = paho_connect(b.port)
    client.disconnect()
    client.loop_stop()
    assert rc == 0


def test_sighup_reopens_the_log_file(broker_factory):
    b = broker_factory(config="log_dest file {tmp}/file.log")
    log_file = b.tmp / "file.log"
    assert wait_until(lambda: log_file.exists() and "running" in log_file.read_text(), 5)
    rotated = b.tmp / "file.log.1"
    log_file.rename(rotated)
    b.signal(signal.SIGHUP)
    assert wait_until(lambda: log_file.exists(), 5)
    client, rc = paho_connect(b.port)
    client.disconnect()
    client.loop_stop()
    assert wait_until(lambda: "New connection" in log_file.read_text(), 5)


# (configuration, what the refusal must say): settings that parse but could never work together.
UNWORKABLE = [
    ("listener {port} 127.0.0.1\nidentity_from_certificate_cn true\n",
     "identity_from_certificate_cn on the listener on port {port} needs require_client_certificate true"),
    ("listener {port} 127.0.0.1\nidentity_from_certificate_subject true\n",
     "identity_from_certificate_subject on the listener on port {port} needs require_client_certificate true"),
    # A plain connection carries no certificate: the broker would let everyone in or no one.
    ("listener {port} 127.0.0.1\nrequire_client_certificate true\nidentity_from_certificate_cn true\n",
     "identity_from_certificate_cn and require_client_certificate on the listener on port {port} need a TLS listener"),
    ("listener {port} 127.0.0.1\nrequire_client_certificate true\nidentity_from_certificate_subject true\n",
     "identity_from_certificate_subject and require_client_certificate on the listener on port {port} need a TLS "
     "listener"),
    ("listener {port} 127.0.0.1\nprotocol websockets\nrequire_client_certificate true\n"
     "identity_from_certificate_cn true\n",
     "identity_from_certificate_cn and require_client_certificate on the listener on port {port} need a TLS listener"),
    ("listener {port} 127.0.0.1\nrequire_client_certificate true\n",
     "require_client_certificate on the listener on port {port} needs a TLS listener or proxy_protocol 2"),
    ("log_timestamp_format " + "%Y-%m-%d " * 40 + "\nlistener {port} 127.0.0.1\n",
     "log_timestamp_format gives a time stamp longer than 255 characters"),
]


@pytest.mark.parametrize("text, message", UNWORKABLE)
def test_unworkable_configuration_is_refused_at_start(tmp_path, text, message):
    port = free_port()
    path = write_config(tmp_path, text.replace("{port}", str(port)))
    for extra in ([], ["-t"]):
        r = run(["-c", str(path)] + extra)
        assert r.returncode == 3, r.stderr
        assert "Error: " + message.replace("{port}", str(port)) in r.stderr


def test_long_timestamp_format_is_kept(broker_factory):
    # 120 characters of format: every line still starts with its stamp.
    fmt = "[%Y-%m-%d %H:%M:%S]" + "x" * 101
    b = broker_factory(config=["log_timestamp true", "log_timestamp_format " + fmt])
    assert b.wait_for_log(r"\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\]x{101}: .*Opening ipv4 listen socket")


def test_tree_print_never_stalls_on_a_full_pipe(tmp_path):
    # Standard output is a pipe nobody reads: the print fills it and must give up, not wait.
    port = free_port()
    path = write_config(tmp_path, f"log_dest stderr\nlog_type all\nlistener {port} 127.0.0.1\nallow_anonymous true\n")
    log_path = tmp_path / "stderr.log"
    with open(log_path, "wb") as log:
        proc = subprocess.Popen([str(program("src/corvelane")), "-c", str(path)], stdout=subprocess.PIPE,
                                stderr=log, start_new_session=True)
    try:
        assert wait_until(lambda: b"Opening ipv4 listen socket" in log_path.read_bytes(), 10)
        sub, rc = paho_connect(port)
        assert rc == 0
        # About 400 KB of tree, several times what a pipe holds.
        subscribed = threading.Event()
        sub.on_subscribe = lambda *a: subscribed.set()
        for batch in range(20):
            subscribed.clear()
            sub.subscribe([("tree/%05d/%s" % (batch * 1000 + i, "x" * 8), 0) for i in range(1000)])
            assert subscribed.wait(10)
        proc.send_signal(signal.SIGUSR2)
        assert wait_until(lambda: b"Subscription tree print cut short" in log_path.read_bytes(), 10), \
            log_path.read_text(errors="replace")
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            s.sendall(CONNECT_5)
            assert recv_exactly(s, 2)[0] == 0x20, "broker stopped serving after the tree print"
        sub.disconnect()
        sub.loop_stop()
    finally:
        proc.kill()
        proc.wait()
        proc.stdout.close()
