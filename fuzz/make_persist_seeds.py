#!/usr/bin/python3
"""Writes the seed corpus of the persist fuzz target: real saves of a broker after a few kinds of
client activity, plus two hand-made files in the older layouts the reader still accepts.

    fuzz/make_persist_seeds.py [build dir]   (default build/; needs python3-paho-mqtt)
"""

import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import paho.mqtt.client as mqtt
from paho.mqtt.packettypes import PacketTypes
from paho.mqtt.properties import Properties
from paho.mqtt.subscribeoptions import SubscribeOptions

REPO = Path(__file__).resolve().parents[1]
OUT = REPO / "tests" / "fuzz" / "persist"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def client(port, cid, v5=False, clean=True, expiry=None):
    c = mqtt.Client(client_id=cid, protocol=mqtt.MQTTv5 if v5 else mqtt.MQTTv311,
                    **({} if v5 else {"clean_session": clean}))
    if v5:
        props = Properties(PacketTypes.CONNECT)
        if expiry is not None:
            props.SessionExpiryInterval = expiry
        c.connect("127.0.0.1", port, clean_start=clean, properties=props)
    else:
        c.connect("127.0.0.1", port)
    c.loop_start()
    return c


def done(c, *infos):
    for info in infos:
        info.wait_for_publish(5)
    time.sleep(0.2)  # the last SUBSCRIBE has no info to wait on
    c.disconnect()
    c.loop_stop()


def retained(port):
    c = client(port, "r", v5=True)
    props = Properties(PacketTypes.PUBLISH)
    props.ContentType = "text/plain"
    props.UserProperty = [("k", "v")]
    props.MessageExpiryInterval = 86400
    done(c, c.publish("r/one", b"first", qos=1, retain=True, properties=props),
         c.publish("r/two/deep", b"", qos=0, retain=True), c.publish("/lead", b"x" * 300, qos=2, retain=True))


def sessions_v311(port):
    s = client(port, "keeper", clean=False)
    s.subscribe([("q/0", 0), ("q/1", 1), ("q/+/2", 2), ("#", 1)])
    done(s)
    p = client(port, "pub")
    done(p, *[p.publish(t, b"m%d" % i, qos=q) for i, (t, q) in enumerate([("q/1", 1), ("q/x/2", 2), ("q/0", 1)])])


def sessions_v5(port):
    s = client(port, "v5keeper", v5=True, clean=False, expiry=3600)
    props = Properties(PacketTypes.SUBSCRIBE)
    props.SubscriptionIdentifier = 42
    s.subscribe("v/+", options=SubscribeOptions(qos=2, retainAsPublished=True), properties=props)
    s.subscribe("$share/g/sh/#", options=SubscribeOptions(qos=1))
    done(s)
    forever = client(port, "forever", v5=True, clean=True, expiry=0xFFFFFFFF)
    forever.subscribe("v/#", options=SubscribeOptions(qos=1, noLocal=True))
    done(forever)
    p = client(port, "pub", v5=True)
    done(p, p.publish("v/a", b"queued", qos=2), p.publish("sh/1", b"shared", qos=1))


def incoming_inflight(port):
    # A persistent 3.1.1 publisher whose QoS 2 message waits for its PUBREL when the broker stops.
    sock = socket.create_connection(("127.0.0.1", port))
    cid = b"halfway"
    sock.sendall(bytes([0x10, 12 + len(cid)]) + b"\x00\x04MQTT\x04\x00\x00\x3c" + struct.pack("!H", len(cid)) + cid)
    sock.recv(4)
    topic = b"in/q2"
    body = struct.pack("!H", len(topic)) + topic + b"\x00\x07" + b"held"
    sock.sendall(bytes([0x34, len(body)]) + body)
    sock.recv(4)  # PUBREC
    return sock


def nothing(port):
    pass


SCENARIOS = {"retained": retained, "sessions_v311": sessions_v311, "sessions_v5": sessions_v5,
             "incoming_inflight": incoming_inflight, "empty_broker": nothing}


def save(build, name, scenario):
    with tempfile.TemporaryDirectory() as tmp:
        port = free_port()
        conf = Path(tmp) / "c.conf"
        conf.write_text(("run_as_user root\n" if os.geteuid() == 0 else "")
                        + f"persistence true\npersistence_location {tmp}\npersistence_file s.db\n"
                        f"listener {port} 127.0.0.1\nallow_anonymous true\n")
        proc = subprocess.Popen([str(build / "src" / "corvelane"), "-c", str(conf)], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
                break
            except OSError:
                time.sleep(0.05)
        keep = scenario(port)
        proc.send_signal(signal.SIGTERM)
        if proc.wait(10) != 0:
            sys.exit(f"broker failed in scenario {name}")
        if keep:
            keep.close()
        (OUT / name).write_bytes((Path(tmp) / "s.db").read_bytes())


def old_layouts():
    magic = b"\x00\xb5\x00corvelane db\x00\x00\x00\x00"
    # Format 3: 16-bit chunk types, CFG (shutdown, id size, last id), a message, a session and its
    # subscription and queued message.
    def c3(kind, body):
        return struct.pack(">HI", kind, len(body)) + body

    def s16(b):
        return struct.pack(">H", len(b)) + b

    v3 = magic + struct.pack(">I", 3) + c3(1, bytes([1, 8]) + struct.pack("=Q", 5))
    v3 += c3(2, struct.pack("=Q", 1) + s16(b"src") + struct.pack(">HH", 3, 0) + s16(b"old/t") + bytes([1, 0])
             + struct.pack(">I", 2) + b"hi")
    v3 += c3(6, s16(b"old") + struct.pack(">H", 9) + b"\0" * 8)
    v3 += c3(5, s16(b"old") + s16(b"old/#") + bytes([1]))
    v3 += c3(3, s16(b"old") + struct.pack("=Q", 1) + struct.pack(">H", 4) + bytes([1, 0, 1, 0, 0]))
    (OUT / "format3_session").write_bytes(v3)
    # Format 5: 32-bit chunk types, the shorter CLIENT body (no listener port, no username).
    def c5(kind, body):
        return struct.pack(">II", kind, len(body)) + body

    v5 = magic + struct.pack(">I", 5) + c5(1, struct.pack("=Q", 2) + bytes([0, 8]) + b"\0" * 6)
    v5 += c5(6, struct.pack("=q", int(time.time()) + 600) + struct.pack(">IHH", 600, 1, 2) + b"c5")
    (OUT / "format5_client").write_bytes(v5)


def main():
    build = Path(sys.argv[1] if len(sys.argv) > 1 else REPO / "build").resolve()
    OUT.mkdir(parents=True, exist_ok=True)
    for name, scenario in SCENARIOS.items():
        save(build, name, scenario)
    old_layouts()


if __name__ == "__main__":
    main()
