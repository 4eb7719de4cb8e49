"""The front ends on TLS listeners: a PROXY header sent in clear before the TLS handshake, MQTT over
WebSockets over TLS with paho, and the HTTP API over HTTPS."""

import http.client
import json
import socket
import ssl
import threading

import paho.mqtt.client as mqtt

from conftest import free_port, wait_until
from connect_raw import Raw, connect, read_connack
from test_identity import pki, tls_listener  # noqa: F401 (fixture)

TIMEOUT = 5.0


def client_context(pki):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.load_verify_locations(pki / "ca.crt")
    ctx.check_hostname = False
    return ctx


def test_proxy_header_then_tls(broker_factory, pki):
    b = broker_factory(listener_config=tls_listener(pki, "proxy_protocol v1"))
    plain = socket.create_connection(("127.0.0.1", b.port), timeout=TIMEOUT)
    plain.sendall(b"PROXY TCP4 192.0.2.7 192.0.2.2 7000 1883\r\n")
    raw = Raw.__new__(Raw)
    raw.sock = client_context(pki).wrap_socket(plain)
    raw.buf = b""
    raw.send(connect("behind-proxy"))
    assert read_connack(raw)[1] == 0
    raw.close()
    assert b.wait_for_log("New client connected from 192.0.2.7:7000 as behind-proxy")


def test_websockets_over_tls(broker_factory, pki):
    b = broker_factory(listener_config=tls_listener(pki, "protocol websockets"))
    got = threading.Event()
    c = mqtt.Client(client_id="wss", transport="websockets")
    c.tls_set(ca_certs=str(pki / "ca.crt"))
    c.tls_insecure_set(True)  # the certificate names localhost, the test connects to 127.0.0.1
    c.on_connect = lambda cl, u, f, rc: cl.subscribe("wss/t", 1)
    c.on_subscribe = lambda cl, *a: cl.publish("wss/t", b"over tls", qos=1)
    c.on_message = lambda cl, u, m: m.payload == b"over tls" and got.set()
    c.connect("127.0.0.1", b.port, 30)
    c.loop_start()
    try:
        assert got.wait(TIMEOUT), b.log()
    finally:
        c.loop_stop()
        c.disconnect()


def test_http_api_over_https(broker_factory, pki):
    api = free_port()
    b = broker_factory(config=[f"listener {api} 127.0.0.1", "protocol httpapi", "allow_anonymous true",
                               f"certfile {pki / 'server.crt'}", f"keyfile {pki / 'server.key'}"])
    assert wait_until(lambda: b.accepts(port=api), TIMEOUT), b.log()
    conn = http.client.HTTPSConnection("127.0.0.1", api, timeout=TIMEOUT, context=client_context(pki))
    conn.request("GET", "/api/v1/listeners")
    r = conn.getresponse()
    assert r.status == 200
    entry = [l for l in json.loads(r.read())["listeners"] if l.get("port") == api][0]
    assert entry["tls"] is True and entry["protocol"] == "httpapi"
    conn.close()


def test_http_api_with_missing_key_does_not_stop_the_broker(broker_factory, pki, tmp_path):
    api = free_port()
    b = broker_factory(config=[f"listener {api} 127.0.0.1", "protocol httpapi",
                               f"certfile {pki / 'server.crt'}", f"keyfile {tmp_path / 'missing.key'}"])
    assert b.wait_for_log(r'Error: Unable to load server key file ".*missing.key". Check keyfile.')
    assert b.running() and not b.accepts(port=api)
