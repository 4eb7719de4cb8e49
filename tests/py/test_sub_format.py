"""corvelane_sub -F output for one fixed message published by paho (retained, so that each run just
receives it): conversions with flags, width and precision, escapes, time fields and JSON."""

import json
import re
import time

import paho.mqtt.client as mqtt
import pytest
from paho.mqtt.packettypes import PacketTypes
from paho.mqtt.properties import Properties

from cli_helpers import Sub, run
from pubsub_helpers import Peer, Peers

TOPIC = "fmt/topic/long"


@pytest.fixture
def home(tmp_path):
    d = tmp_path / "home"
    d.mkdir()
    return d


def publish_fixed(port, payload, with_props=True):
    p = Peer(port, "fmt-pub", protocol=mqtt.MQTTv5).start()
    props = None
    if with_props:
        props = Properties(PacketTypes.PUBLISH)
        props.PayloadFormatIndicator = 1
        props.MessageExpiryInterval = 3600
        props.ContentType = "text/x"
        props.ResponseTopic = "resp/t"
        props.CorrelationData = b"cd"
        props.UserProperty = [("k1", "v1"), ("k2", "v2")]
    p.publish(TOPIC, payload, qos=1, retain=True, props=props)
    p.stop()


def receive(broker, home, fmt, *extra, qos=1, env=None):
    r = run("corvelane_sub", ["-h", "127.0.0.1", "-p", broker.port, "-t", TOPIC, "-V", "5", "-q", qos, "-C", "1",
                              "-F", fmt] + list(extra), home, env=env)
    assert r.returncode == 0, r
    return r


ABC = b"abcdef"
BIN = b"\x01\xab\xff"
SMALL = b"\x01\x02\x03"

FORMATS = [
    # payload, format, extra arguments, expected output
    (ABC, "%t", [], b"fmt/topic/long\n"),
    (ABC, "%10.3t|", [], b"       fmt|\n"),
    (ABC, "%-10.3t|", [], b"fmt       |\n"),
    (ABC, "%p", [], b"abcdef\n"),
    (ABC, "%3p", [], b"abc\n"),
    (ABC, "%8p|%-8p|%08p", [], b"  abcdef|abcdef  |00abcdef\n"),
    (ABC, "%x", [], b"616263646566\n"),
    (ABC, "%.2:x", [], b"61:62:63:64:65:66\n"),
    (SMALL, "%.2:x %.2:X", [], b"01:02:03 01:02:03\n"),
    (BIN, "%x %X", [], b"01abff 01ABFF\n"),
    (SMALL, "%10x|%-10x|%010x", [], b"    010203|010203    |0000010203\n"),
    (SMALL, "%4x", [], b"0102\n"),
    (SMALL, "%.4-x", [], b"0102-03\n"),
    (ABC, "%l %q %r %m", [], b"6 1 1 1\n"),
    (ABC, "%5m|%-5m|%05m", [], b"    1|1    |00001\n"),
    (ABC, "%A|%5A|%05A|", [], b"|     |00000|\n"),
    (ABC, "%C|%10C|%-10C|", [], b"text/x|    text/x|text/x    |\n"),
    (ABC, "%R %D %F", [], b"resp/t cd 1\n"),
    (ABC, "%P", [], b"k1:v1 k2:v2\n"),
    (ABC, "%S", ["-D", "subscribe", "subscription-identifier", "7"], b"7\n"),
    (ABC, "%S|%3S|", [], b"|   |\n"),
    (ABC, "100%%", [], b"100%\n"),
    (ABC, "a\\tb\\\\c", [], b"a\tb\\c\n"),
    (ABC, "\\e\\a\\v\\0\\r\\n", [], b"\x1b\x07\x0b\x00\r\n\n"),
    (ABC, "@@x", [], b"@x\n"),
    (ABC, "", [], b"\n"),
    (ABC, "", ["-N"], b""),
    (ABC, "%t\\n", ["-N"], b"fmt/topic/long\n"),
]


@pytest.mark.parametrize("payload,fmt,extra,expected", FORMATS, ids=[f[1] + " " + " ".join(f[2]) for f in FORMATS])
def test_format_conversions(broker, home, payload, fmt, extra, expected):
    publish_fixed(broker.port, payload)
    assert receive(broker, home, fmt, *extra).stdout == expected


def test_message_expiry_is_the_remaining_interval(broker, home):
    publish_fixed(broker.port, ABC)
    out = receive(broker, home, "%E").stdout
    assert 3590 <= int(out) <= 3600


@pytest.mark.parametrize("tz,offset", [("UTC", "+0000"), ("XYZ-5:30", "+0530"), ("ABC+3", "-0300")])
def test_time_fields_in_local_time(broker, home, tz, offset):
    publish_fixed(broker.port, ABC)
    out = receive(broker, home, "%I|@Y-@m-@d @H:@M|@N|%U", env={"TZ": tz}).stdout.decode()
    m = re.fullmatch(r"(\d{4}-\d\d-\d\dT(\d\d):\d\d:\d\d([+-]\d{4}))\|(\d{4}-\d\d-\d\d) (\d\d):\d\d\|(\d{9})\|"
                     r"(\d+)\.(\d{9})\n", out)
    assert m, out
    assert m.group(3) == offset
    assert m.group(2) == m.group(5) and m.group(1).startswith(m.group(4))
    assert abs(int(m.group(7)) - time.time()) < 60


def test_json_output(broker, home):
    publish_fixed(broker.port, ABC)
    out = receive(broker, home, "%j", env={"TZ": "XYZ-5:30"}).stdout
    assert out.endswith(b"}\n") and b"\n" not in out[:-1]
    obj = json.loads(out)
    assert list(obj) == ["tst", "topic", "qos", "retain", "payloadlen", "mid", "properties", "payload"]
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}\+0530", obj["tst"]), obj["tst"]
    assert (obj["topic"], obj["qos"], obj["retain"], obj["payloadlen"], obj["mid"], obj["payload"]) == \
        (TOPIC, 1, True, 6, 1, "abcdef")
    props = obj["properties"]
    assert 3590 <= props.pop("message-expiry-interval") <= 3600
    assert props == {"payload-format-indicator": 1, "content-type": "text/x", "response-topic": "resp/t",
                     "correlation-data": "cd", "user-properties": [{"k1": "v1"}, {"k2": "v2"}]}


def json_bytes(where, name):
    """A field written as a JSON string, or as Base64 under name + "_base64", back as bytes."""
    import base64
    if (name + "_base64") in where:
        assert name not in where
        return base64.b64decode(where[name + "_base64"])
    return where[name].encode("utf-8")


# payload, correlation data, and whether each must come out as a JSON string (not Base64)
@pytest.mark.parametrize("payload,correlation,payload_text,correlation_text", [
    (b"\xff\xfe\x00\x01\x22\x0a", b"\x00\xff", False, False),      # binary, NUL inside: Base64
    (b"quote \" back\\slash\nnew line\ttab \x01", b"plain", True, True),  # text needing escapes: a string
    (b"caf\xc3\xa9 \xe2\x82\xac", b"caf\xc3\xa9", True, True),          # UTF-8 text stays text
    (b"text then \x00 NUL", b"\xc3", False, False),                   # NUL, or cut UTF-8: Base64
    (b"del \x7f cr \r esc \x1b", b"line\n\x01", True, True),           # control characters: escaped
    (b"\xed\xa0\x80 surrogate", b"\xc0\x80", False, False),          # not UTF-8: Base64
])
def test_json_escapes_text_and_encodes_binary(broker, home, payload, correlation, payload_text,
                                              correlation_text):
    p = Peer(broker.port, "fmt-pub", protocol=mqtt.MQTTv5).start()
    props = Properties(PacketTypes.PUBLISH)
    props.CorrelationData = correlation
    p.publish(TOPIC, payload, qos=1, retain=True, props=props)
    p.stop()
    out = receive(broker, home, "%j").stdout
    obj = json.loads(out)
    assert json_bytes(obj, "payload") == payload
    assert ("payload" in obj) == payload_text, obj
    assert obj["payloadlen"] == len(payload)
    assert json_bytes(obj["properties"], "correlation-data") == correlation
    assert ("correlation-data" in obj["properties"]) == correlation_text, obj


def test_json_qos0_live_empty_message_has_no_mid_and_null_payload(broker, home):
    s = Sub(broker, ["-t", TOPIC, "-V", "5", "-C", "1", "-F", "%j"], home)
    peers = Peers(broker.port)
    try:
        peers("fmt-pub0").publish(TOPIC, b"", qos=0)
        status, out, err = s.finish()
    finally:
        peers.close()
    assert status == 0, err
    obj = json.loads(out)
    assert list(obj) == ["tst", "topic", "qos", "retain", "payloadlen", "payload"]
    assert (obj["qos"], obj["retain"], obj["payloadlen"], obj["payload"]) == (0, False, 0, None)


@pytest.mark.parametrize("payload,expected", [
    (b'[1, 2, {"a": true}]', [1, 2, {"a": True}]),
    (b'{"n": 1.5}\n', {"n": 1.5}),
])
def test_json_embedded_payload(broker, home, payload, expected):
    publish_fixed(broker.port, payload)
    obj = json.loads(receive(broker, home, "%J").stdout)
    assert obj["payload"] == expected


@pytest.mark.parametrize("payload", [b"[1, 2", b"[1] trailing", b"not json", b"\xff\x00 binary"])
def test_json_embedded_refuses_what_is_not_json(broker, home, payload):
    """The warning names the topic; the line is still valid JSON, the payload as %j writes it."""
    publish_fixed(broker.port, payload)
    r = receive(broker, home, "%J")
    assert r.stderr == b"Error: Message payload is not valid JSON on topic fmt/topic/long.\n"
    assert json_bytes(json.loads(r.stdout), "payload") == payload


def test_json_pretty(broker, home):
    publish_fixed(broker.port, b'{"a": [1]}')
    out = receive(broker, home, "%J", "--pretty").stdout
    assert b"\n\t" in out
    assert json.loads(out)["payload"] == {"a": [1]}


def test_watch_mode_keeps_one_line_per_topic(broker, home):
    publish_fixed(broker.port, ABC)
    r = run("corvelane_sub", ["-h", "127.0.0.1", "-p", broker.port, "-t", TOPIC, "-C", "1", "-w"], home)
    assert r.returncode == 0
    assert r.stdout == b"\x1b[2J\x1b[1;1HBroker: 127.0.0.1\n\x1b[2;1Habcdef\n\x1b[2;1H\n"
