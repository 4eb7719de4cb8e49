"""The HTTP API listener: JSON views, static files from http_dir, and access through the broker's
basic authentication and ACL checks."""

import base64
import http.client
import json
import os
import time
import urllib.error
import urllib.request

import paho.mqtt.client as mqtt
import pytest

from conftest import free_port, wait_until

TIMEOUT = 5.0


def start(broker_factory, api_lines=(), config=(), **kw):
    """A broker with its MQTT listener plus an HTTP API listener; returns (broker, api port)."""
    api = free_port()
    lines = list(config) + [f"listener {api} 127.0.0.1", "protocol httpapi"] + list(api_lines)
    b = broker_factory(config=lines, **kw)
    assert wait_until(lambda: b.accepts(port=api), TIMEOUT), b.log()
    return b, api


def get(port, path, method="GET", auth=None):
    """(status, headers, body) of one request, the path sent exactly as given."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=TIMEOUT)
    headers = {}
    if auth:
        headers["Authorization"] = "Basic " + base64.b64encode(f"{auth[0]}:{auth[1]}".encode()).decode()
    conn.request(method, path, headers=headers)
    r = conn.getresponse()
    body = r.read()
    conn.close()
    return r.status, {k.lower(): v for k, v in r.getheaders()}, body


def test_version_and_unknown_paths(broker_factory):
    b, api = start(broker_factory, ["allow_anonymous true"])
    status, headers, body = get(api, "/api/v1/version")
    assert status == 200 and body == b"2.1.4"
    assert headers.get("access-control-allow-origin") == "*"
    assert get(api, "/api/v2/anything")[0] == 404
    assert get(api, "/api/v1/nothing")[0] == 404
    assert "Opening http api listen socket on port" in b.log()
    # urllib as an ordinary client would use it.
    with urllib.request.urlopen(f"http://127.0.0.1:{api}/api/v1/version", timeout=TIMEOUT) as r:
        assert r.read() == b"2.1.4"


@pytest.mark.parametrize("method", ["POST", "PUT", "DELETE"])
def test_other_methods_are_refused_before_authentication(broker_factory, method):
    b, api = start(broker_factory, ["allow_anonymous false"])
    status, _, body = get(api, "/api/v1/version", method=method)
    assert status == 405 and body == b"Invalid HTTP Method\n"


def test_systree_and_listeners(broker_factory):
    b, api = start(broker_factory, ["allow_anonymous true"])
    status, headers, body = get(api, "/api/v1/systree")
    assert status == 200 and headers.get("access-control-allow-origin") == "*"
    tree = json.loads(body)
    assert "$SYS/broker/uptime" in tree and isinstance(tree["$SYS/broker/uptime"], int)
    assert "$SYS/broker/clients/connected" in tree
    status, _, body = get(api, "/api/v1/listeners")
    listeners = json.loads(body)["listeners"]
    by_port = {l.get("port"): l for l in listeners}
    assert by_port[api]["protocol"] == "httpapi" and by_port[api]["allow_anonymous"] is True
    assert by_port[b.port] == {"port": b.port, "protocol": "mqtt", "tls": False, "mtls": False,
                               "allow_anonymous": True}


def test_systree_without_sys_topics(broker_factory):
    # With $SYS off the API still reads the broker's own uptime and live counts.
    started = time.monotonic()
    b, api = start(broker_factory, ["allow_anonymous true"], config=["sys_interval_seconds 0"])
    c = mqtt.Client(client_id="api-watch")
    c.connect("127.0.0.1", b.port)
    c.loop_start()
    try:
        def tree():
            return json.loads(get(api, "/api/v1/systree")[2])
        # The socket counts as connected from accept on, the client id only once CONNECT is read:
        # a refresh between the two shows connected 1 and total 0, so wait for both.
        def settled():
            t = tree()
            return t if (t["$SYS/broker/clients/connected"], t["$SYS/broker/clients/total"]) == (1, 1) else None
        t = wait_until(settled, TIMEOUT)
        assert t, tree()
        assert 0 <= t["$SYS/broker/uptime"] <= time.monotonic() - started + 1
        assert t["$SYS/broker/heap/current"] > 0
        # A second client comes and goes (clean session): the maximum keeps the peak of 2.
        other = mqtt.Client(client_id="api-visit")
        other.connect("127.0.0.1", b.port)
        other.loop_start()
        assert wait_until(lambda: tree()["$SYS/broker/clients/total"] == 2, TIMEOUT), tree()
        other.disconnect()
        other.loop_stop()
        assert wait_until(lambda: tree()["$SYS/broker/clients/total"] == 1, TIMEOUT), tree()
        assert tree()["$SYS/broker/clients/maximum"] == 2
    finally:
        c.disconnect()
        c.loop_stop()


def test_anonymous_refused_without_credentials(broker_factory):
    b, api = start(broker_factory, ["allow_anonymous false"], config=["listener_scoped_security true"])
    status, headers, body = get(api, "/api/v1/version")
    assert status == 401 and body == b"Not authorised\n"
    assert 'realm="Corvelane API"' in headers.get("www-authenticate", "")
    with pytest.raises(urllib.error.HTTPError) as e:
        urllib.request.urlopen(f"http://127.0.0.1:{api}/api/v1/version", timeout=TIMEOUT)
    assert e.value.code == 401


def test_password_file_and_acl(broker_factory, tmp_path):
    from test_security_files import make_password_file
    pw = make_password_file(tmp_path / "pw", {"alice": "alice-pw", "bob": "bob-pw"})
    acl = tmp_path / "acl"
    acl.write_text("user alice\ntopic read /api/#\n")
    b, api = start(broker_factory, ["allow_anonymous false", f"password_file {pw}", f"acl_file {acl}"],
                   config=["listener_scoped_security true"])
    assert get(api, "/api/v1/version", auth=("alice", "alice-pw"))[0] == 200
    assert get(api, "/api/v1/version", auth=("alice", "wrong"))[0] == 401
    # bob is known but the ACL gives him nothing.
    assert get(api, "/api/v1/version", auth=("bob", "bob-pw"))[0] == 401
    # Many requests at once: each check runs on the broker's main thread.
    import concurrent.futures
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        codes = list(pool.map(lambda i: get(api, "/api/v1/systree", auth=("alice", "alice-pw"))[0], range(40)))
    assert codes == [200] * 40


@pytest.fixture
def www(tmp_path):
    root = tmp_path / "www"
    (root / "sub").mkdir(parents=True)
    (root / "index.html").write_text("<h1>root</h1>")
    (root / "sub" / "index.html").write_text("sub index")
    (root / "big.bin").write_bytes(os.urandom(200000))
    (tmp_path / "secret.txt").write_text("secret")
    os.symlink(tmp_path / "secret.txt", root / "link.txt")
    return root


def test_static_files(broker_factory, www):
    b, api = start(broker_factory, ["allow_anonymous true", f"http_dir {www}"])
    assert get(api, "/")[2] == b"<h1>root</h1>"
    assert get(api, "/sub/") == (200, get(api, "/sub/")[1], b"sub index")
    status, _, body = get(api, "/big.bin")
    assert status == 200 and body == (www / "big.bin").read_bytes()
    for path in ["/../secret.txt", "/sub/../../secret.txt", "/%2e%2e/secret.txt", "/link.txt", "/missing",
                 "/sub"]:
        status, _, body = get(api, path)
        assert status == 404 and b"secret" not in body, path
    assert f"Using http_dir {www}" in b.log()


def test_no_static_files_without_http_dir(broker_factory):
    b, api = start(broker_factory, ["allow_anonymous true"])
    assert get(api, "/index.html")[0] == 404


def test_local_only_mode(broker_factory):
    b = broker_factory(use_config=False, listener=False, wait=False)
    if not wait_until(lambda: b.accepts(port=9883) or not b.running(), 10):
        pytest.skip("port 9883 is not free here")
    if not b.running():
        pytest.skip("local-only ports already in use: " + b.log()[-200:])
    status, _, body = get(9883, "/api/v1/version")
    assert status == 200 and body == b"2.1.4"
    listeners = json.loads(get(9883, "/api/v1/listeners")[2])["listeners"]
    assert {"port": 9883, "protocol": "httpapi", "tls": False, "mtls": False,
            "allow_anonymous": True} in listeners


def test_publish_counters_leave_out_messages_too_large_for_a_subscriber(broker_factory):
    # Publishes a subscriber's maximum packet size kept from it are not sent: they count neither
    # as sent messages nor as sent payload bytes.
    from paho.mqtt.packettypes import PacketTypes
    from paho.mqtt.properties import Properties
    b, api = start(broker_factory, ["allow_anonymous true"], config=["sys_interval_seconds 0"])

    def tree():
        return json.loads(get(api, "/api/v1/systree")[2])

    got = {}
    clients = []
    for name, small in (("a", False), ("small", True), ("b", False)):
        got[name] = []
        if small:
            c = mqtt.Client(client_id=name, protocol=mqtt.MQTTv5)
            props = Properties(PacketTypes.CONNECT)
            props.MaximumPacketSize = 40
            c.connect("127.0.0.1", b.port, properties=props)
        else:
            c = mqtt.Client(client_id=name, protocol=mqtt.MQTTv311)
            c.connect("127.0.0.1", b.port)
        c.on_message = lambda c, u, m, name=name: got[name].append(m.payload)
        c.loop_start()
        assert c.subscribe("z", 1)[0] == 0
        clients.append(c)
    assert wait_until(lambda: tree()["$SYS/broker/subscriptions/count"] == 3, TIMEOUT), tree()
    before = tree()
    pub = mqtt.Client(client_id="pub", protocol=mqtt.MQTTv311)
    pub.connect("127.0.0.1", b.port)
    pub.loop_start()
    clients.append(pub)
    try:
        payloads = [b"x" * (5 if i % 2 else 100) for i in range(10)]
        for i, p in enumerate(payloads):
            pub.publish("z", p, qos=i % 2).wait_for_publish(TIMEOUT)
        small_ones = [p for p in payloads if len(p) == 5]
        assert wait_until(lambda: len(got["a"]) == 10 and len(got["b"]) == 10 and len(got["small"]) == 5, TIMEOUT), got
        assert got["small"] == small_ones
        want_messages = 25
        want_bytes = 2 * sum(map(len, payloads)) + sum(map(len, small_ones))

        def sent():
            t = tree()
            return (t["$SYS/broker/publish/messages/sent"] - before["$SYS/broker/publish/messages/sent"],
                    t["$SYS/broker/publish/bytes/sent"] - before["$SYS/broker/publish/bytes/sent"])
        assert wait_until(lambda: sent() == (want_messages, want_bytes), TIMEOUT), sent()
    finally:
        for c in clients:
            c.disconnect()
            c.loop_stop()
