"""The client library (libcorvelane) and its object wrapper, driven through the test programs of
tests/client_progs against our broker with paho-mqtt peers on the other side, and against a
scripted fake server for what our broker never sends."""

import struct
import subprocess
import time

import paho.mqtt.client as mqtt
import pytest

from client_lib_helpers import Driver, FakeServer, Socks5Proxy, read_connect
from connect_raw import mqtt_str, packet, prop_block, prop_str, prop_u16, read_block
from conftest import build_dir
from pubsub_helpers import Peer

V5 = mqtt.MQTTv5


def paho_protocol(version):
    return V5 if version == 5 else mqtt.MQTTv311


@pytest.mark.parametrize("version", [4, 5])
@pytest.mark.parametrize("qos", [0, 1, 2])
@pytest.mark.parametrize("threaded", [False, True], ids=["caller-loop", "loop-thread"])
def test_publish_and_receive_with_paho_peer(broker, version, qos, threaded):
    """Messages go both ways at every QoS, in our loop and in the library's network thread."""
    peer = Peer(broker.port, "paho-peer", protocol=paho_protocol(version)).start()
    peer.subscribe("out/#", qos=2)
    args = ["--port", broker.port, "--version", version, "--sub", "in/#:%d" % qos]
    if threaded:
        args.append("--thread")
    args += ["pub:out/x:from-lib-%d:%d" % (qos, qos), "wait-msgs:1"]
    if qos:
        args.append("wait-pubs:1")
    args.append("disconnect")
    drv = Driver(args)
    try:
        drv.expect(r"SUBACK \d+ %d$" % qos)
        peer.publish("in/x", b"from-paho", qos=qos)
        drv.expect(r"MSG in/x %d 0 from-paho$" % qos)
        m = peer.get()
        assert (m.topic, m.payload, m.qos) == ("out/x", b"from-lib-%d" % qos, qos)
        rc, lines = drv.finish()
        assert rc == 0, lines
        assert "DISCONNECT 0" in lines
    finally:
        drv.kill()
        peer.stop()


def test_retained_message_and_unsubscribe(broker):
    peer = Peer(broker.port, "paho-retain").start()
    peer.publish("keep/t", b"kept", qos=1, retain=True)
    drv = Driver(["--port", broker.port, "--sub", "keep/#:1", "wait-msgs:1", "unsub:keep/#", "sleep:300",
                  "disconnect"])
    try:
        drv.expect(r"MSG keep/t 1 1 kept$")
        drv.expect(r"UNSUBACK \d+$")
        assert drv.finish()[0] == 0
    finally:
        drv.kill()
        peer.stop()


@pytest.mark.parametrize("version", [4, 5])
def test_will_only_without_disconnect(broker, version):
    peer = Peer(broker.port, "will-watcher").start()
    peer.subscribe("will/#", qos=1)

    clean = Driver(["--port", broker.port, "--version", version, "--will", "will/a:clean:1:0", "disconnect"])
    assert clean.finish()[0] == 0
    peer.expect_none(0.5)

    gone = Driver(["--port", broker.port, "--version", version, "--will", "will/b:gone:1:0", "exit"])
    gone.finish()
    m = peer.get()
    assert (m.topic, m.payload, m.qos) == ("will/b", b"gone", 1)
    peer.stop()


def test_loop_forever_ends_after_disconnect_from_callback(broker):
    drv = Driver(["--port", broker.port, "--disconnect-after", "2", "--sub", "f/#:2", "pub:f/1:a:1", "pub:f/2:b:2",
                  "forever"])
    rc, lines = drv.finish()
    assert rc == 0, lines
    assert lines[-2:] == ["DISCONNECT 0", "RESULT 0"]
    assert [l for l in lines if l.startswith("MSG")] == ["MSG f/1 1 0 a", "MSG f/2 2 0 b"]


def test_reconnects_and_resubscribes_after_broker_restart(broker_factory):
    b1 = broker_factory()
    port = b1.port
    drv = Driver(["--port", port, "--thread", "--reconnect-delay", "1", "--id", "rc-client", "--sub", "r/#:1",
                  "wait-connacks:2", "wait-msgs:1", "disconnect"])
    try:
        drv.expect(r"SUBACK")
        b1.stop()
        drv.expect(r"DISCONNECT [1-9]\d*$")
        b2 = broker_factory(port=port)
        drv.expect(r"CONNACK 0 0$")
        drv.expect(r"SUBACK")
        peer = Peer(b2.port, "after-restart").start()
        peer.publish("r/x", b"again", qos=1)
        drv.expect(r"MSG r/x 1 0 again$")
        rc, lines = drv.finish()
        assert rc == 0, lines
        peer.stop()
    finally:
        drv.kill()


def test_persistent_session_gets_messages_queued_while_offline(broker):
    first = Driver(["--port", broker.port, "--id", "persist-1", "--no-clean", "--sub", "p/#:1", "disconnect"])
    assert first.finish()[0] == 0
    peer = Peer(broker.port, "offline-publisher").start()
    peer.publish("p/q", b"queued", qos=1)
    second = Driver(["--port", broker.port, "--id", "persist-1", "--no-clean", "wait-msgs:1", "disconnect"])
    try:
        second.expect(r"CONNACK 0 1$")  # session present
        second.expect(r"MSG p/q 1 0 queued$")
        assert second.finish()[0] == 0
    finally:
        second.kill()
        peer.stop()


def test_send_maximum_one_still_delivers_every_message_in_order(broker):
    peer = Peer(broker.port, "order-watcher").start()
    peer.subscribe("seq/#", qos=1)
    cmds = ["pub:seq/t:%d:1" % i for i in range(10)] + ["wait-pubs:10", "disconnect"]
    drv = Driver(["--port", broker.port, "--send-max", "1"] + cmds)
    rc, lines = drv.finish()
    assert rc == 0, lines
    assert [m.payload for m in peer.drain(10)] == [str(i).encode() for i in range(10)]
    peer.stop()


def test_async_connect(broker):
    drv = Driver(["--port", broker.port, "--async", "--sub", "as/#:0", "disconnect"])
    rc, lines = drv.finish()
    assert rc == 0 and lines[0] == "CONNACK 0 0", lines


def test_connect_refused_reports_result(broker_factory):
    b = broker_factory(listener_config="allow_anonymous false")
    for version, code in ((4, 5), (5, 135)):
        drv = Driver(["--port", b.port, "--version", version])
        rc, lines = drv.finish()
        assert rc == 1 and lines[0] == "CONNACK %d 0" % code, lines


def test_nothing_listening_is_an_errno_result():
    srv = FakeServer()
    port = srv.port
    srv.close()
    rc, lines = Driver(["--port", port]).finish()
    assert rc == 1 and lines == ["RESULT 14"]


# ---- Extended authentication -----------------------------------------------------------------------

def auth_plugin_config():
    return ["plugin %s" % (build_dir() / "tests" / "plugins" / "test_plugin.so"),
            "plugin_opt_register auth_start,auth_continue",
            "plugin_opt_result_auth_start -4",
            "plugin_opt_result_auth_continue 0"]


def test_extended_auth_challenge_answered(broker_factory):
    b = broker_factory(config=auth_plugin_config())
    drv = Driver(["--port", b.port, "--version", 5, "--auth-method", "TEST-METHOD", "disconnect"])
    rc, lines = drv.finish()
    assert rc == 0, lines
    assert lines[0].startswith("AUTH TEST-METHOD") and lines[1] == "CONNACK 0 0", lines


def test_wrapper_without_ext_auth_override_refuses(broker_factory):
    b = broker_factory(config=auth_plugin_config())
    drv = Driver([b.port, "t", 1, "auth", "TEST-METHOD"], name="tests/client_progs/corv_testclientpp")
    rc, lines = drv.finish()
    assert lines[-1] == "RESULT 11", lines


# ---- Object wrapper ----------------------------------------------------------------------------------

@pytest.mark.parametrize("reinit", [False, True])
def test_wrapper_receives_through_overridden_on_message(broker, reinit):
    args = [broker.port, "w/#", 2] + (["reinit"] if reinit else [])
    drv = Driver(args, name="tests/client_progs/corv_testclientpp")
    peer = Peer(broker.port, "wrapper-feeder").start()
    try:
        drv.expect("READY")
        # The subscription is in place once the broker has a subscriber for the topic.
        assert broker.wait_for_log(r"corvpp-receiver 1 w/#")
        peer.publish("w/1", b"one", qos=1)
        peer.publish("w/2", b"two", qos=0)
        rc, lines = drv.finish()
        assert rc == 0, lines
        assert lines == ["READY", "MSG w/1 one", "MSG w/2 two", "RESULT 0"]
    finally:
        drv.kill()
        peer.stop()


def test_wrapper_version():
    rc, lines = Driver(["version"], name="tests/client_progs/corv_testclientpp").finish()
    assert lines == ["VERSION 2001000 2.1.0"]


# ---- SOCKS5 ------------------------------------------------------------------------------------------

@pytest.mark.parametrize("host,atype,users,bound", [
    ("127.0.0.1", 1, None, 1),
    ("localhost", 3, {"proxyuser": "proxypass"}, 3),
    ("127.0.0.1", 1, None, 4),
])
def test_socks5_proxy(broker, host, atype, users, bound):
    proxy = Socks5Proxy(users=users, bound_atype=bound)
    socks = "127.0.0.1:%d" % proxy.port + (":proxyuser:proxypass" if users else "")
    peer = Peer(broker.port, "socks-peer").start()
    try:
        drv = Driver(["--host", host, "--port", broker.port, "--socks", socks, "--sub", "s/#:1", "wait-msgs:1",
                      "disconnect"])
        drv.expect("SUBACK")
        peer.publish("s/t", b"via-proxy", qos=1)
        drv.expect("MSG s/t 1 0 via-proxy")
        rc, lines = drv.finish()
        assert rc == 0, lines
        methods = b"\x00\x02" if users else b"\x00"
        assert proxy.greetings == [(5, methods)]
        assert proxy.requests == [(5, 1, atype, host, broker.port)]
        assert proxy.auths == ([(1, "proxyuser", "proxypass")] if users else [])
    finally:
        peer.stop()
        proxy.close()


@pytest.mark.parametrize("kwargs,result", [
    ({"method_reply": 0xFF}, 11),
    ({"connect_reply": 5}, 4),
    ({"connect_reply": 9}, 3),
    ({"users": {"u": "right"}}, 16),
])
def test_socks5_failures(kwargs, result):
    proxy = Socks5Proxy(**kwargs)
    socks = "127.0.0.1:%d" % proxy.port + (":u:wrong" if "users" in kwargs else "")
    drv = Driver(["--port", 1, "--socks", socks])
    try:
        drv.expect(r"DISCONNECT %d$" % result)
    finally:
        drv.kill()
        proxy.close()


# ---- Against a scripted server -----------------------------------------------------------------------

def connack(reason=0, props=None, v5=True, flags=0):
    body = bytes([flags, reason])
    if v5:
        body += prop_block(props or b"")
    return packet(0x20, body)


def publish_packet(topic, payload, qos=0, mid=0, props=None, v5=True, dup=False, retain=False):
    body = mqtt_str(topic)
    if qos:
        body += struct.pack("!H", mid)
    if v5:
        body += prop_block(props or b"")
    return packet(0x30 | (0x08 if dup else 0) | (qos << 1) | (1 if retain else 0), body + payload)


@pytest.fixture
def fake():
    srv = FakeServer()
    yield srv
    srv.close()


def test_server_limits_from_connack(fake):
    """Maximum QoS 1 refuses QoS 2 publishes; Retain Available 0 strips the retain flag."""
    drv = Driver(["--port", fake.port, "--version", 5, "pub:t:r:1:1", "pub:t:q2:2", "sleep:200", "exit"])
    raw = fake.accept()
    read_connect(raw)
    raw.send(connack(props=bytes([36, 1, 37, 0])))
    cmd, body = raw.read_packet()
    assert cmd == 0x32, "QoS 1 PUBLISH without retain expected, got %02X" % cmd
    drv.expect(r"ERROR publish 24$")
    drv.finish()


@pytest.mark.parametrize("version,qos,connack_props,header", [
    (4, 1, None, 0x33),
    (4, 2, None, 0x35),
    (5, 1, b"", 0x33),
    (5, 1, bytes([37, 0]), 0x32),   # the CONNACK says no retained messages: the flag goes
    (4, 0, None, 0x31),
    (5, 0, b"", 0x31),
])
def test_retain_decided_when_a_publish_made_before_connack_is_sent(fake, version, qos, connack_props, header):
    drv = Driver(["--port", fake.port, "--version", version, "--pub-before-connack", "early/t:kept:%d:1" % qos,
                  "sleep:100", "exit"])
    raw = fake.accept()
    read_connect(raw)
    if qos == 0:
        # A QoS 0 message goes at once; the server has said nothing yet.
        cmd, _ = raw.read_packet()
        assert cmd == header, "%02X" % cmd
        raw.send(connack(v5=version == 5, props=connack_props))
    else:
        raw.send(connack(v5=version == 5, props=connack_props))
        cmd, _ = raw.read_packet()
        assert cmd == header, "%02X" % cmd
    rc, lines = drv.finish()
    assert not [l for l in lines if l.startswith("ERROR")], lines


@pytest.mark.parametrize("qos", [1, 2])
def test_publish_while_disconnected_is_kept_and_sent_once(fake, qos):
    """A QoS 1/2 publish made while the connection is down succeeds and goes out once, after the
    reconnection: an error would make a careful caller publish it a second time."""
    drv = Driver(["--port", fake.port, "--thread", "--reconnect-delay", "1", "wait-connacks:1", "sleep:300",
                  "pub:off/t:later:%d" % qos, "wait-pubs:1", "disconnect"])
    raw = fake.accept()
    read_connect(raw)
    raw.send(connack(v5=False))
    raw.close()
    raw2 = fake.accept()
    read_connect(raw2)
    raw2.send(connack(v5=False))
    cmd, body = raw2.read_packet()
    assert cmd == 0x30 | (qos << 1), "first sending, without DUP, expected: %02X" % cmd
    mid = body[len("off/t") + 2:len("off/t") + 4]
    if qos == 1:
        raw2.send(packet(0x40, mid))
    else:
        raw2.send(packet(0x50, mid))
        assert raw2.read_packet() == (0x62, mid)
        raw2.send(packet(0x70, mid))
    assert raw2.read_packet()[0] == 0xE0, "the message must go once only"
    rc, lines = drv.finish()
    assert rc == 0 and not [l for l in lines if l.startswith("ERROR")], lines


def test_incoming_topic_alias_and_qos2_duplicate(fake):
    drv = Driver(["--port", fake.port, "--version", 5, "wait-msgs:3", "disconnect"])
    raw = fake.accept()
    read_connect(raw)
    raw.send(connack())
    raw.send(publish_packet("alias/topic", b"first", props=prop_u16(35, 1)))
    raw.send(publish_packet("", b"second", props=prop_u16(35, 1)))
    raw.send(publish_packet("q2/t", b"once", qos=2, mid=7))
    assert raw.read_packet() == (0x50, struct.pack("!H", 7))
    raw.send(publish_packet("q2/t", b"once", qos=2, mid=7, dup=True))
    assert raw.read_packet() == (0x50, struct.pack("!H", 7))
    raw.send(packet(0x62, struct.pack("!H", 7)))
    assert raw.read_packet() == (0x70, struct.pack("!H", 7))
    rc, lines = drv.finish()
    assert [l for l in lines if l.startswith("MSG")] == ["MSG alias/topic 0 0 first", "MSG alias/topic 0 0 second",
                                                      "MSG q2/t 2 0 once"]


def test_publish_with_several_subscription_identifiers_is_delivered(fake):
    """A message matching two subscriptions carries both identifiers: a valid MQTT 5 PUBLISH."""
    drv = Driver(["--port", fake.port, "--version", 5, "wait-msgs:1", "disconnect"])
    raw = fake.accept()
    read_connect(raw)
    raw.send(connack())
    raw.send(publish_packet("ids/t", b"both", props=bytes([11, 1, 11, 7])))
    rc, lines = drv.finish()
    assert [l for l in lines if l.startswith("MSG")] == ["MSG ids/t 0 0 both"]


def test_unknown_alias_ends_connection(fake):
    drv = Driver(["--port", fake.port, "--version", 5, "wait-msgs:1"])
    raw = fake.accept()
    read_connect(raw)
    raw.send(connack())
    raw.send(publish_packet("", b"x", props=prop_u16(35, 3)))
    drv.expect(r"DISCONNECT 2$")
    drv.kill()


@pytest.mark.parametrize("data", [b"\x30\x85\x00\x00\x01t\x00x", b"\xD0\x80\x00"], ids=["publish", "pingresp"])
def test_longer_than_needed_remaining_length_ends_connection(fake, data):
    """The client reads packets by the broker's rule: the shortest length encoding only."""
    drv = Driver(["--port", fake.port, "--version", 5, "wait-msgs:1"])
    raw = fake.accept()
    read_connect(raw)
    raw.send(connack())
    raw.send(data)
    cmd, body = raw.read_packet()
    assert (cmd, body[:1]) == (0xE0, b"\x81")
    drv.expect(r"DISCONNECT 21$")
    drv.kill()


def test_server_disconnect_reason_reaches_callback(fake):
    drv = Driver(["--port", fake.port, "--version", 5, "wait-msgs:1"])
    raw = fake.accept()
    read_connect(raw)
    raw.send(connack())
    raw.send(packet(0xE0, bytes([0x8E]) + prop_block()))
    drv.expect(r"DISCONNECT 142$")
    drv.kill()


@pytest.mark.parametrize("version", [4, 5])
def test_unacknowledged_publish_resent_with_dup_after_reconnect(fake, version):
    drv = Driver(["--port", fake.port, "--version", version, "--thread", "--reconnect-delay", "1",
                  "pub:re/t:payload:1", "wait-pubs:1", "disconnect"])
    v5 = version == 5
    raw = fake.accept()
    read_connect(raw)
    raw.send(connack(v5=v5))
    cmd, body = raw.read_packet()
    assert cmd == 0x32
    mid = body[len("re/t") + 2:len("re/t") + 4]
    raw.close()  # no PUBACK: the message must come again

    raw2 = fake.accept()
    read_connect(raw2)
    raw2.send(connack(v5=v5, flags=1))
    cmd, body2 = raw2.read_packet()
    assert cmd == 0x3A, "PUBLISH with dup expected, got %02X" % cmd
    assert body2 == body
    raw2.send(packet(0x40, mid))
    drv.expect(r"PUB %d 0$" % struct.unpack("!H", mid)[0])
    cmd, _ = raw2.read_packet()
    assert cmd == 0xE0
    rc, lines = drv.finish()
    assert rc == 0, lines


@pytest.mark.parametrize("pre_connect_ms", [0, 200])
def test_loop_start_before_connect_serves_that_one_connection(pre_connect_ms):
    """loop_start may come before the connect call: the network thread must wait for the call and
    serve its connection, not take the socket being opened for a lost one and open a second. The
    session outlives the reconnect delay (1 s), so a wrong reconnection would show."""
    for _ in range(3):
        srv = FakeServer()
        try:
            drv = Driver(["--port", srv.port, "--thread", "--thread-first", "--pre-connect-ms", pre_connect_ms,
                          "--reconnect-delay", "1", "sleep:1300", "pub:one/t:x:1", "wait-pubs:1", "disconnect"])
            raw = srv.accept()
            read_connect(raw)
            raw.send(connack(v5=False))
            cmd, body = raw.read_packet(timeout=5.0)
            assert cmd == 0x32, "first-time QoS 1 PUBLISH expected, got %02X" % cmd
            raw.send(packet(0x40, body[-3:-1]))
            assert raw.read_packet()[0] == 0xE0
            rc, lines = drv.finish()
            assert (rc, lines) == (0, ["CONNACK 0 0", "PUB 1 0", "DISCONNECT 0", "RESULT 0"])
            srv.lsock.settimeout(0)
            with pytest.raises(BlockingIOError):
                srv.lsock.accept()
        finally:
            srv.close()


@pytest.mark.parametrize("qos", [0, 1])
def test_forced_loop_stop_lets_a_running_message_callback_finish(fake, qos):
    """loop_stop(force) while a message callback runs: cancelling the thread in the middle of the
    callback would lose the message record (a leak the sanitizer reports) and cut the application's
    callback short."""
    drv = Driver(["--port", fake.port, "--thread", "--slow-message-ms", 300, "stop-force"])
    raw = fake.accept()
    read_connect(raw)
    raw.send(connack(v5=False))
    raw.send(publish_packet("slow/t", b"payload", qos=qos, mid=5, v5=False))
    rc, lines = drv.finish()
    assert rc == 0, lines
    assert lines[:4] == ["CONNACK 0 0", "MSG slow/t %d 0 payload" % qos, "MSG-DONE", "STOPPED"], lines


def test_qos2_pubrel_resent_after_reconnect(fake):
    drv = Driver(["--port", fake.port, "--thread", "--reconnect-delay", "1", "pub:q/t:x:2", "wait-pubs:1",
                  "disconnect"])
    raw = fake.accept()
    read_connect(raw)
    raw.send(connack(v5=False))
    cmd, body = raw.read_packet()
    assert cmd == 0x34
    mid = body[5:7]
    raw.send(packet(0x50, mid))
    assert raw.read_packet() == (0x62, mid)
    raw.close()  # PUBCOMP never came

    raw2 = fake.accept()
    read_connect(raw2)
    raw2.send(connack(v5=False, flags=1))
    assert raw2.read_packet() == (0x62, mid)
    raw2.send(packet(0x70, mid))
    drv.expect(r"PUB \d+ 0$")
    rc, lines = drv.finish()
    assert rc == 0, lines


def test_v5_connect_to_v311_only_server(fake):
    drv = Driver(["--port", fake.port, "--version", 5])
    raw = fake.accept()
    level, _, _ = read_connect(raw)
    assert level == 5
    raw.send(packet(0x20, bytes([0, 1])))
    rc, lines = drv.finish()
    assert lines[0] == "CONNACK 132 0", lines


def test_network_thread_pings_within_keepalive_despite_traffic(fake):
    """Traffic from the server in the middle of a keepalive period must not push our PINGREQ past
    the period: the server would cut us at 1.5 times the keepalive."""
    drv = Driver(["--port", fake.port, "--thread", "--keepalive", 5, "--sub", "k:0", "wait-msgs:1", "sleep:4000",
                  "disconnect"])
    raw = fake.accept()
    read_connect(raw)
    raw.send(connack(v5=False))
    cmd, body = raw.read_packet()
    assert cmd == 0x82
    raw.send(packet(0x90, body[:2] + b"\x00"))
    time.sleep(2.5)
    raw.send(publish_packet("k", b"mid-period", v5=False))
    cmd, _ = raw.read_packet(timeout=4.0)
    assert cmd == 0xC0, "PINGREQ expected, got %02X" % cmd
    raw.send(packet(0xD0, b""))
    assert raw.read_packet(timeout=8.0)[0] == 0xE0
    rc, lines = drv.finish()
    assert rc == 0, lines


# ---- TLS ---------------------------------------------------------------------------------------------

def openssl(*args, cwd):
    subprocess.run(["openssl"] + list(args), cwd=cwd, check=True, capture_output=True)


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    d = tmp_path_factory.mktemp("client-pki")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.crt",
            "-days", "2", "-subj", "/CN=Client Test CA", cwd=d)
    for name, cn in [("server", "localhost"), ("client", "client")]:
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key", "-out", name + ".csr",
                "-subj", "/CN=" + cn, cwd=d)
        openssl("x509", "-req", "-in", name + ".csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
                "-out", name + ".crt", "-days", "2", cwd=d)
    # A CA that signed nothing the broker shows.
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "other-ca.key", "-out", "other-ca.crt",
            "-days", "2", "-subj", "/CN=Other CA", cwd=d)
    return d


def tls_broker(broker_factory, pki, *extra):
    return broker_factory(listener_config=["certfile %s" % (pki / "server.crt"), "keyfile %s" % (pki / "server.key"),
                                           "cafile %s" % (pki / "ca.crt")] + list(extra))


@pytest.mark.parametrize("host,extra,ok", [
    ("localhost", [], True),
    ("127.0.0.1", [], False),  # the certificate names localhost
    ("127.0.0.1", ["--insecure"], True),
])
def test_tls_server_verification(broker_factory, pki, host, extra, ok):
    b = tls_broker(broker_factory, pki)
    drv = Driver(["--host", host, "--port", b.port, "--cafile", pki / "ca.crt"] + extra +
                 ["--sub", "tls/#:1", "pub:tls/t:secure:1", "wait-msgs:1", "disconnect"])
    try:
        if ok:
            drv.expect("MSG tls/t 1 0 secure")
            assert drv.finish()[0] == 0
        else:
            # The connect call writes CONNECT at once: when the server's certificate is already
            # there, that first write ends the handshake and the call itself reports the failure.
            drv.expect(r"(DISCONNECT 8|ERROR loop 8|RESULT 8)$")
    finally:
        drv.kill()


def test_publishes_from_another_thread_during_tls_handshake(broker_factory, pki):
    """QoS 0 publishes from the application thread while the network thread runs the handshake
    and reads: the TLS session must come through intact, every round."""
    b = tls_broker(broker_factory, pki)
    for _ in range(5):
        drv = Driver(["--host", "localhost", "--port", b.port, "--cafile", pki / "ca.crt", "--thread",
                      "--burst", 20000, "disconnect"])
        rc, lines = drv.finish()
        assert rc == 0 and "BURST failed=0 first_rc=0" in lines and "CONNACK 0 0" in lines, (lines, drv.stderr)


@pytest.mark.parametrize("cafile,trusted", [("ca.crt", True), ("other-ca.crt", False)])
def test_subscribe_simple_verifies_server_by_default(broker_factory, pki, cafile, trusted):
    """A TLS struct with only the CA file set still verifies the server's certificate."""
    b = tls_broker(broker_factory, pki)
    drv = Driver(["--host", "localhost", "--port", b.port, "--cafile", pki / cafile, "--simple", "sim/#:1:0"])
    try:
        if trusted:
            assert b.wait_for_log(r"Sending SUBACK")
        else:
            drv.expect(r"RESULT [1-9]")
            assert drv.finish()[0] == 1
    finally:
        drv.kill()


def test_tls_client_certificate(broker_factory, pki):
    b = tls_broker(broker_factory, pki, "require_client_certificate true")
    drv = Driver(["--host", "localhost", "--port", b.port, "--cafile", pki / "ca.crt", "--cert", pki / "client.crt",
                  "--key", pki / "client.key", "disconnect"])
    rc, lines = drv.finish()
    assert rc == 0 and lines[0] == "CONNACK 0 0", lines


def test_mqtt31_needs_client_id(broker):
    rc, lines = Driver(["--port", broker.port, "--version", 3, "--id", "old-client", "disconnect"]).finish()
    assert rc == 0 and lines[0] == "CONNACK 0 0", lines
    rc, lines = Driver(["--port", broker.port, "--version", 3]).finish()
    assert rc == 1 and lines == ["RESULT 2"]


def test_no_local_subscription(broker):
    """MQTT 5 no-local: our own publish is not sent back to us, but other subscribers get it."""
    peer = Peer(broker.port, "no-local-peer", protocol=V5).start()
    peer.subscribe("nl/#", qos=1)
    drv = Driver(["--port", broker.port, "--version", 5, "--sub", "nl/#:1:0x04", "pub:nl/own:mine:1", "wait-pubs:1",
                  "sleep:300", "disconnect"])
    rc, lines = drv.finish()
    assert rc == 0, lines
    assert not [l for l in lines if l.startswith("MSG")], lines
    assert peer.get().payload == b"mine"
    peer.stop()


@pytest.mark.parametrize("want_retained", [False, True])
def test_subscribe_simple(broker, want_retained):
    peer = Peer(broker.port, "simple-feeder").start()
    peer.publish("sim/old", b"retained", qos=1, retain=True)
    drv = Driver(["--port", broker.port, "--simple", "sim/#:2:%d" % want_retained])
    assert broker.wait_for_log(r"Sending SUBACK")
    peer.publish("sim/a", b"one", qos=1)
    peer.publish("sim/b", b"two", qos=1)
    rc, lines = drv.finish()
    assert rc == 0, lines
    expected = (["MSG sim/old 1 1 retained", "MSG sim/a 1 0 one"] if want_retained
                else ["MSG sim/a 1 0 one", "MSG sim/b 1 0 two"])
    assert lines == expected + ["RESULT 0"]
    peer.stop()
