"""Plugin host end to end: the broker loads the test plugins of tests/plugins and paho clients (or raw
MQTT where paho cannot show a reason code) check what the plugins decide and change."""

import contextlib
import os
import shutil
import signal
import socket
import struct
import subprocess
import threading
import time

import paho.mqtt.client as mqtt
from paho.mqtt.packettypes import PacketTypes
from paho.mqtt.properties import Properties
import pytest

BUILD = os.environ.get("CORV_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
BROKER = os.path.join(BUILD, "src", "corvelane")
PLUGINS = os.path.join(BUILD, "tests", "plugins")

pytestmark = pytest.mark.skipif(not os.path.exists(BROKER) or not os.path.isdir(PLUGINS),
                                reason="broker or test plugins not built")


def plugin_path(name):
    return os.path.join(PLUGINS, name + ".so")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Broker:
    def __init__(self, tmp_path, lines, env=None, pre=()):
        self.port = free_port()
        self.dir = tmp_path
        self.log_path = tmp_path / "broker.log"
        self.conf = tmp_path / "broker.conf"
        body = list(pre) + [f"listener {self.port} 127.0.0.1", "log_dest stderr", "log_type all"]
        if os.geteuid() == 0:
            body.append("run_as_user root")  # the plugins write their records into tmp_path
        self.conf.write_text("\n".join(body + [l.replace("@PORT@", str(self.port)) for l in lines]) + "\n")
        self.env = dict(os.environ, **(env or {}))
        self.proc = None

    def start(self):
        self.logf = open(self.log_path, "wb")
        self.proc = subprocess.Popen([BROKER, "-c", str(self.conf)], stdout=self.logf, stderr=subprocess.STDOUT,
                                     env=self.env)

    def wait_ready(self, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError("broker exited early:\n" + self.log())
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.2):
                    return
            except OSError:
                time.sleep(0.05)
        raise AssertionError("broker did not start:\n" + self.log())

    def wait_exit(self, timeout=10):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("broker kept running:\n" + self.log())

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.logf.close()

    def log(self):
        self.logf.flush()
        return self.log_path.read_text(errors="replace")


@contextlib.contextmanager
def running(tmp_path, lines, env=None, pre=()):
    b = Broker(tmp_path, lines, env, pre)
    b.start()
    try:
        b.wait_ready()
        yield b
    finally:
        b.stop()


def plugin_lines(record, *opts):
    """Config lines loading the interface-5 test plugin with options (key, value)."""
    lines = [f"plugin {plugin_path('test_plugin')}", f"plugin_opt_record {record}"]
    lines += [f"plugin_opt_{k} {v}" for k, v in opts]
    return lines


def records(path, prefix=None):
    if not os.path.exists(path):
        return []
    lines = open(path).read().splitlines()
    return [l for l in lines if prefix is None or l.startswith(prefix)]


def wait_for(pred, timeout=5.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pred():
            return True
        time.sleep(0.05)
    return pred()


class Client:
    """A paho client that records connect results and messages."""

    def __init__(self, port, client_id, username=None, password=None, protocol=mqtt.MQTTv311, clean=True):
        kwargs = {"protocol": protocol}
        if protocol != mqtt.MQTTv5:
            kwargs["clean_session"] = clean
        self.c = mqtt.Client(client_id=client_id, **kwargs)
        if username is not None:
            self.c.username_pw_set(username, password)
        self.rc = None
        self.messages = []
        self.subacks = []
        self.connected = threading.Event()
        self.c.on_connect = self._on_connect
        self.c.on_message = lambda c, u, m: self.messages.append((m.topic, m.payload))
        self.c.on_subscribe = lambda c, u, mid, granted, *rest: self.subacks.append(granted)
        self.port = port

    def _on_connect(self, c, u, flags, rc, *rest):
        self.rc = rc if isinstance(rc, int) else rc.value
        self.connected.set()

    def connect(self, timeout=5, **kw):
        self.c.connect("127.0.0.1", self.port, keepalive=30, **kw)
        self.c.loop_start()
        assert self.connected.wait(timeout), "no CONNACK"
        return self.rc

    def subscribe(self, topic, qos=0, expect_suback=True):
        n = len(self.subacks)
        self.c.subscribe(topic, qos)
        if not expect_suback:
            return None
        assert wait_for(lambda: len(self.subacks) > n), "no SUBACK"
        return self.subacks[-1]

    def close(self):
        self.c.disconnect()
        self.c.loop_stop()


@contextlib.contextmanager
def client(port, client_id, **kw):
    c = Client(port, client_id, **kw)
    try:
        yield c
    finally:
        c.close()


# ---- Raw MQTT v5, for PUBACK reason codes ---------------------------------------------------------

def _varint(n):
    out = bytearray()
    while True:
        b, n = n % 128, n // 128
        out.append(b | (0x80 if n else 0))
        if not n:
            return bytes(out)


def _str(s):
    s = s.encode()
    return struct.pack("!H", len(s)) + s


def _read_packet(sock):
    head = sock.recv(1)
    if not head:
        return None, b""
    mult, length = 1, 0
    while True:
        b = sock.recv(1)[0]
        length += (b & 0x7F) * mult
        mult *= 128
        if not b & 0x80:
            break
    body = b""
    while len(body) < length:
        chunk = sock.recv(length - len(body))
        if not chunk:
            break
        body += chunk
    return head[0], body


def v5_puback_reason(port, topic):
    """Connects as MQTT v5, publishes QoS 1 to topic and returns the PUBACK reason code."""
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        body = _str("MQTT") + bytes([5, 0x02]) + struct.pack("!H", 30) + _varint(0) + _str("rawpub")
        s.sendall(bytes([0x10]) + _varint(len(body)) + body)
        cmd, ack = _read_packet(s)
        assert cmd == 0x20 and ack[1] == 0, (cmd, ack)
        body = _str(topic) + struct.pack("!H", 7) + _varint(0) + b"x"
        s.sendall(bytes([0x32]) + _varint(len(body)) + body)
        cmd, ack = _read_packet(s)
        assert cmd == 0x40, cmd
        assert struct.unpack("!H", ack[:2])[0] == 7
        return ack[2] if len(ack) > 2 else 0


# ---- Loading ------------------------------------------------------------------------------------

@pytest.mark.parametrize("name,lines,env,expected", [
    ("bad path", ["plugin /nonexistent/plugin.so"], None,
     ['Error: Unable to load plugin "/nonexistent/plugin.so".', "Load error: "]),
    ("bad version", None, {"CORV_TEST_PLUGIN_VERSION": "6"},
     ["Error: Unsupported auth plugin version (got 6, expected 5)."]),
    ("init failure", [("init_result", "7")], None, ["Error: Plugin returned 7 when initialising."]),
])
def test_load_failure_stops_startup(tmp_path, name, lines, env, expected):
    rec = tmp_path / "rec.txt"
    if lines is None or (lines and isinstance(lines[0], tuple)):
        lines = plugin_lines(rec, *(lines or []))
    b = Broker(tmp_path, lines, env)
    b.start()
    try:
        assert b.wait_exit() != 0
        log = b.log()
        for text in expected:
            assert text in log
    finally:
        b.stop()


def test_old_interface_4_without_optional_functions(tmp_path):
    rec = tmp_path / "rec.txt"
    lines = [f"plugin {plugin_path('test_plugin_v4_min')}", f"plugin_opt_record {rec}"]
    with running(tmp_path, lines) as b:
        log = b.log()
        assert " ├── Username/password checking not enabled." in log
        assert " ├── TLS-PSK checking not enabled." in log
        assert " └── Extended authentication not enabled." in log
        assert "Plugin has registered to receive 'reload' events." in log
        assert "Plugin has registered to receive 'acl-check' events." in log
        assert "'basic-auth' events" not in log
    assert records(rec)[:2] == ["v4 plugin_init (null)", "v4 security_init start"]
    # Security cleanup runs before plugin cleanup.
    tail = records(rec)[-2:]
    assert tail == ["v4 security_cleanup stop", "v4 plugin_cleanup (null)"]


def test_registration_results_and_names(tmp_path):
    rec = tmp_path / "rec.txt"
    lines = plugin_lines(rec, ("name", "tester"), ("plugin_version", "1.2"),
                        ("register", "acl_check,bogus0,bogus31"), ("register_twice", "1"))
    with running(tmp_path, lines) as b:
        log = b.log()
        assert "Plugin tester version 1.2 loaded." in log
        assert "Plugin tester has registered to receive 'acl-check' events." in log
    r = records(rec)
    assert "register acl_check rc=0" in r
    assert "register acl_check rc=31 again" in r
    assert "register bogus0 rc=10" in r
    assert "register bogus31 rc=10" in r
    assert "unregister never rc=6" in r
    assert r[-1] == "cleanup"


# ---- Security over the wire -----------------------------------------------------------------------

def test_acl_deny_and_sys_share_rules(tmp_path):
    rec = tmp_path / "rec.txt"
    lines = ["allow_anonymous true"] + plugin_lines(rec, ("register", "acl_check"), ("acl_deny_prefix", "deny/"))
    with running(tmp_path, lines) as b:
        with client(b.port, "sub") as sub:
            assert sub.connect() == 0
            sub.subscribe("#")
            with client(b.port, "pub") as pub:
                assert pub.connect() == 0
                pub.c.publish("deny/x", b"1", qos=1)
                pub.c.publish("ok/x", b"2", qos=1)
                assert wait_for(lambda: ("ok/x", b"2") in sub.messages)
                assert all(t != "deny/x" for t, _ in sub.messages)
        assert v5_puback_reason(b.port, "deny/y") == 0x87
        assert v5_puback_reason(b.port, "$SYS/broker/uptime") == 0x87
        assert v5_puback_reason(b.port, "$share/g/t") == 0x87
        assert v5_puback_reason(b.port, "fine/topic") in (0x00, 0x10)
    seen = records(rec, "acl_check")
    assert not any("$SYS/broker/uptime" in l or "$share" in l for l in seen), seen


@pytest.mark.parametrize("opts,username,password,anonymous,expected", [
    ([("auth_user", "good"), ("auth_password", "pw"), ("result_basic_auth", "11")], "good", "pw", "false", 0),
    ([("auth_user", "good"), ("auth_password", "pw"), ("result_basic_auth", "11")], "good", "bad", "true", 5),
    ([("auth_user", "good"), ("result_basic_auth", "11")], "other", None, "true", 5),
    # A deferral refuses a client with a username, even with anonymous access allowed ...
    ([("result_basic_auth", "17")], "someone", None, "true", 5),
    # ... and sends a client without one to the anonymous rule.
    ([("result_basic_auth", "17")], None, None, "true", 0),
    ([("result_basic_auth", "17")], None, None, "false", 5),
    # Ignoring leaves even a named client to the anonymous rule.
    ([("result_basic_auth", "32")], "someone", None, "true", 0),
])
def test_basic_auth(tmp_path, opts, username, password, anonymous, expected):
    rec = tmp_path / "rec.txt"
    lines = [f"allow_anonymous {anonymous}"] + plugin_lines(rec, ("register", "basic_auth"), *opts)
    with running(tmp_path, lines) as b:
        with client(b.port, "c1", username=username, password=password) as c:
            assert c.connect() == expected


@pytest.mark.parametrize("accept,expected", [(True, 0), (False, 5)])
def test_delayed_basic_auth(tmp_path, accept, expected):
    rec = tmp_path / "rec.txt"
    opts = [("register", "basic_auth,tick"), ("delay_auth", "1")] + ([("delay_accept", "1")] if accept else [])
    with running(tmp_path, ["allow_anonymous true"] + plugin_lines(rec, *opts)) as b:
        with client(b.port, "late", username="u") as c:
            assert c.connect() == expected
    assert any(l.startswith("complete_basic_auth client=late") for l in records(rec))


def test_old_interface_plugins_decide(tmp_path):
    rec = tmp_path / "rec.txt"
    lines = ["allow_anonymous false", f"plugin {plugin_path('test_plugin_v4')}", f"plugin_opt_record {rec}",
             f"plugin {plugin_path('test_plugin_v2')}", f"plugin_opt_record {rec}"]
    with running(tmp_path, lines) as b:
        assert " ├── Username/password checking enabled." in b.log()
        with client(b.port, "bad", username="bad") as c:
            assert c.connect() == 5
        with client(b.port, "sub", username="good") as sub:
            assert sub.connect() == 0
            sub.subscribe("#")
            with client(b.port, "pub", username="good") as pub:
                assert pub.connect() == 0
                pub.c.publish("deny/x", b"1", qos=1)
                pub.c.publish("ok/x", b"2", qos=1)
                assert wait_for(lambda: ("ok/x", b"2") in sub.messages)
                assert all(t != "deny/x" for t, _ in sub.messages)
    r = records(rec)
    assert "v4 acl_write deny/x" in r
    # Interface 2 is never asked about subscriptions.
    assert not any(l.startswith("v2 acl_other") for l in r)


# ---- Message, subscription and notification events -----------------------------------------------

def test_message_in_changes_topic_and_message_out_changes_payload(tmp_path):
    rec = tmp_path / "rec.txt"
    lines = ["allow_anonymous true"] + plugin_lines(rec, ("register", "message_in,message_out"),
                                                   ("in_topic_prefix", "mod/"), ("out_payload", "changed"))
    with running(tmp_path, lines) as b:
        with client(b.port, "sub") as sub:
            assert sub.connect() == 0
            sub.subscribe("#")
            with client(b.port, "pub") as pub:
                assert pub.connect() == 0
                pub.c.publish("a/b", b"original", qos=1)
                assert wait_for(lambda: sub.messages)
                assert sub.messages[0] == ("mod/a/b", b"changed")
    assert "message_in client=pub topic=a/b payloadlen=8 qos=1 retain=0" in records(rec)
    assert any(l.startswith("message_out client=sub topic=mod/a/b") for l in records(rec))


def test_subscribe_event_rewrites_and_refuses(tmp_path):
    rec = tmp_path / "rec.txt"
    lines = ["allow_anonymous true"] + plugin_lines(rec, ("register", "subscribe"), ("sub_topic_prefix", "pre/"))
    with running(tmp_path, lines) as b:
        with client(b.port, "sub") as sub:
            assert sub.connect() == 0
            sub.subscribe("x")
            with client(b.port, "pub") as pub:
                assert pub.connect() == 0
                pub.c.publish("pre/x", b"1")
                assert wait_for(lambda: ("pre/x", b"1") in sub.messages)
    rec2 = tmp_path / "rec2.txt"
    lines = ["allow_anonymous true"] + plugin_lines(rec2, ("register", "subscribe"), ("result_subscribe", "12"))
    with running(tmp_path, lines) as b:
        with client(b.port, "sub") as sub:
            assert sub.connect() == 0
            # A refusing subscribe callback ends the connection instead of granting the filter.
            sub.subscribe("x", expect_suback=False)
            assert wait_for(lambda: "Client sub disconnected" in b.log())
            assert not sub.subacks


def test_tick_delay_and_broker_publish(tmp_path):
    rec = tmp_path / "rec.txt"
    lines = ["allow_anonymous true"] + plugin_lines(rec, ("register", "tick"), ("tick_delay_ms", "300"),
                                                   ("tick_publish", "from/plugin"))
    with running(tmp_path, lines) as b:
        assert wait_for(lambda: len(records(rec, "tick s=")) >= 3, timeout=10)
    r = records(rec)
    assert "tick_publish rc=0 qos3=3 wildcard=3" in r
    stamps = [tuple(int(p.split("=")[1]) for p in l.split()[1:3]) for l in records(rec, "tick s=")]
    for (s1, ns1), (s2, ns2) in zip(stamps, stamps[1:]):
        assert (s2 - s1) * 10**9 + (ns2 - ns1) >= 300 * 10**6


def test_broker_publish_reaches_subscribers(tmp_path):
    rec = tmp_path / "rec.txt"
    # Published retained on the first tick, so a later subscriber still gets it.
    lines = ["allow_anonymous true"] + plugin_lines(rec, ("register", "tick"), ("tick_publish", "from/plugin"),
                                                    ("tick_publish_retain", "1"), ("tick_delay_ms", "200"))
    with running(tmp_path, lines) as b:
        assert wait_for(lambda: records(rec, "tick_publish"))
        with client(b.port, "sub") as sub:
            assert sub.connect() == 0
            sub.subscribe("from/#")
            assert wait_for(lambda: ("from/plugin", b"tick") in sub.messages)


def test_connect_and_disconnect_events(tmp_path):
    rec = tmp_path / "rec.txt"
    lines = ["allow_anonymous true"] + plugin_lines(rec, ("register", "connect,disconnect"))
    with running(tmp_path, lines) as b:
        with client(b.port, "ev", username="who") as c:
            assert c.connect() == 0
        assert wait_for(lambda: records(rec, "disconnect client=ev"))
    assert "connect client=ev protocol=4 username=who" in records(rec)


def test_persistence_events_for_a_persistent_session(tmp_path):
    rec = tmp_path / "rec.txt"
    events = "persist_client_add,persist_subscription_add,persist_will_delete,persist_client_delete"
    lines = ["allow_anonymous true"] + plugin_lines(rec, ("register", events))
    with running(tmp_path, lines) as b:
        props = Properties(PacketTypes.CONNECT)
        props.SessionExpiryInterval = 60
        c = Client(b.port, "keep", protocol=mqtt.MQTTv5)
        assert c.connect(clean_start=False, properties=props) == 0
        c.subscribe("p/q", 1)
        c.close()
        assert wait_for(lambda: records(rec, "persist_will_delete client=keep"))
    r = records(rec)
    assert "persist_client_add client=keep expiry=60" in r
    assert "persist_subscription_add client=keep filter=p/q" in r
    # The session outlives the connection: no client delete.
    assert not any(l.startswith("persist_client_delete client=keep") for l in r)


def test_client_accessors_and_api_results(tmp_path):
    rec = tmp_path / "rec.txt"
    lines = ["allow_anonymous true"] + plugin_lines(rec, ("register", "connect"), ("api_checks", "1"))
    with running(tmp_path, lines) as b:
        with client(b.port, "api") as c:
            assert c.connect() == 0
            assert wait_for(lambda: records(rec, "api "))
    line = records(rec, "api ")[0]
    assert line == (f"api same_id=31 lookup=1 missing=1 kick_unknown=6 port={b.port} keepalive=30 clean=1 "
                    "address=127.0.0.1 clients=1 protocol=0 bad_username=18")


@pytest.mark.parametrize("payload,will_expected", [(b"will", True), (b"none", False), (b"user", False)])
def test_kick_with_and_without_will(tmp_path, payload, will_expected):
    rec = tmp_path / "rec.txt"
    lines = ["allow_anonymous true"] + plugin_lines(rec, ("register", "connect,message_in"),
                                                    ("connect_will", "wills/victim"), ("kick_topic", "kick/me"))
    with running(tmp_path, lines) as b:
        with client(b.port, "watch") as watch:
            assert watch.connect() == 0
            watch.subscribe("wills/#")
            victim = Client(b.port, "victim", username="v", protocol=mqtt.MQTTv5)
            gone = threading.Event()
            victim.c.on_disconnect = lambda *a: gone.set()
            assert victim.connect() == 0
            victim.c.publish("kick/me", payload, qos=0)
            assert gone.wait(5), "victim was not disconnected"
            victim.close()
            if will_expected:
                assert wait_for(lambda: ("wills/victim", b"gone") in watch.messages)
            else:
                time.sleep(0.5)
                assert ("wills/victim", b"gone") not in watch.messages
    assert "will_set rc=0 missing=6" in records(rec)
    assert "kick rc=0" in records(rec)


def test_listener_scoped_plugin(tmp_path):
    rec = tmp_path / "rec.txt"
    second = free_port()
    # The first listener admits anonymous clients; the plugin guards only the second one.
    lines = ["allow_anonymous true", f"listener {second} 127.0.0.1", "allow_anonymous true"]
    lines += plugin_lines(rec, ("register", "basic_auth,acl_check"), ("result_basic_auth", "11"),
                          ("acl_deny_prefix", "deny/"))
    with running(tmp_path, lines, pre=["listener_scoped_security true"]) as b:
        with client(b.port, "open") as c:
            assert c.connect() == 0
        with client(second, "guarded") as c:
            assert c.connect() == 5
        assert v5_puback_reason(b.port, "deny/x") in (0x00, 0x10)
    assert all("client=open" not in l for l in records(rec))


def test_reload_reaches_old_interface_plugin(tmp_path):
    rec = tmp_path / "rec.txt"
    lines = [f"plugin {plugin_path('test_plugin_v3')}", f"plugin_opt_record {rec}"]
    with running(tmp_path, lines) as b:
        b.proc.send_signal(signal.SIGHUP)
        assert wait_for(lambda: "v3 security_init reload" in records(rec))
    r = records(rec)
    # Exactly once per reload, cleanup first.
    assert [l for l in r if l.endswith(" reload")] == ["v3 security_cleanup reload", "v3 security_init reload"]


def test_persist_restore_and_retain_change(tmp_path):
    rec = tmp_path / "rec.txt"
    lines = ["allow_anonymous true"] + plugin_lines(rec, ("register", "persist_restore,message_in"),
                                                    ("in_retain", "1"))
    with running(tmp_path, lines) as b:
        with client(b.port, "pub") as pub:
            assert pub.connect() == 0
            pub.c.publish("kept/t", b"v", qos=1)
            assert wait_for(lambda: records(rec, "message_in"))
        with client(b.port, "late") as sub:
            assert sub.connect() == 0
            sub.subscribe("kept/#")
            assert wait_for(lambda: ("kept/t", b"v") in sub.messages)
    assert records(rec, "persist_restore") == ["persist_restore"]


@pytest.mark.parametrize("register,expected", [("auth_start", 0), ("connect", 0x8C)])
def test_extended_auth_start(tmp_path, register, expected):
    rec = tmp_path / "rec.txt"
    lines = ["allow_anonymous true"] + plugin_lines(rec, ("register", register), ("result_auth_start", "0"))
    with running(tmp_path, lines) as b:
        props = Properties(PacketTypes.CONNECT)
        props.AuthenticationMethod = "TEST"
        c = Client(b.port, "ext", protocol=mqtt.MQTTv5)
        try:
            assert c.connect(properties=props) == expected
        finally:
            c.close()
    assert (records(rec, "auth_start") != []) == (register == "auth_start")
