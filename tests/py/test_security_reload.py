"""SIGHUP never weakens access control: a security file that fails to load refuses, the other files
load as usual, per-listener settings reload, and only clients admitted by username/password (or
anonymously) are judged again."""

import os
import signal
import subprocess

import paho.mqtt.client as mqtt
import pytest

from conftest import free_port
from connect_raw import Raw, connect, read_connack, subscribe
from pubsub_helpers import Peer
from test_security_files import Client, connack_of, make_password_file

TIMEOUT = 5.0
PSK_IDENTITY = "dev1"
PSK_KEY = "0123456789abcdef"

ACL = """\
user alice
topic readwrite alice/#
"""


def psk_connack(port, key=PSK_KEY):
    """The CONNACK return code a TLS-PSK client gets, or None when the handshake fails. The TLS peer
    is openssl s_client; the MQTT bytes are written by hand."""
    mqtt_bytes = connect("psk-client") + b"\xe0\x00"  # CONNECT, then DISCONNECT
    p = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-tls1_2", "-quiet", "-ign_eof",
                        "-psk_identity", PSK_IDENTITY, "-psk", key], input=mqtt_bytes, capture_output=True,
                       timeout=20)
    out = p.stdout
    i = out.find(b"\x20\x02")
    return out[i + 3] if i >= 0 and len(out) >= i + 4 else None


def nothing_delivered(sub):
    """True when `sub` holds no message. Whatever the broker queued to it before answering this
    SUBSCRIBE arrives before the SUBACK, so no waiting is needed."""
    sub.subscribe("sync/none", 0)
    try:
        m = sub.messages.get_nowait()
    except Exception:
        return True
    raise AssertionError("unexpected message on %s" % m.topic)


@pytest.fixture
def three_files(tmp_path):
    pw = make_password_file(tmp_path / "pw", {"alice": "alice-pw"})
    acl = tmp_path / "acl"
    acl.write_text(ACL)
    psk = tmp_path / "psk"
    psk.write_text(f"{PSK_IDENTITY}:{PSK_KEY}\n")
    for f in (pw, acl, psk):
        os.chmod(f, 0o600)
    return {"password": pw, "acl": acl, "psk": psk}


def append(path, text):
    with open(path, "a") as f:
        f.write(text)


BREAKS = {
    "password line without hash": ("password", lambda p: append(p, "carol:\n")),
    "password file deleted": ("password", os.unlink),
    "acl line unknown": ("acl", lambda p: append(p, "bogus alice/#\n")),
    "acl file deleted": ("acl", os.unlink),
    "psk key not hexadecimal": ("psk", lambda p: append(p, "dev2:xyz\n")),
}


@pytest.mark.parametrize("case", list(BREAKS), ids=list(BREAKS))
def test_bad_file_on_reload_refuses_and_the_others_still_load(broker_factory, three_files, case):
    broken, damage = BREAKS[case]
    psk_port = free_port()
    b = broker_factory(config=[f"password_file {three_files['password']}", f"acl_file {three_files['acl']}",
                               f"psk_file {three_files['psk']}"],
                       listener_config=[f"listener {psk_port} 127.0.0.1", "psk_hint hint"])
    b.wait_listening(port=psk_port)
    assert psk_connack(psk_port) == 0

    damage(three_files[broken])
    b.signal(signal.SIGHUP)
    assert b.wait_for_log("Reloading config")

    # Password file: a broken one refuses every username; a good one admits alice as before.
    assert connack_of(b.port, "alice", "alice-pw") == (5 if broken == "password" else 0)
    # PSK file: a broken one refuses every identity; a good one still hands out the key.
    assert (psk_connack(psk_port) is None) == (broken == "psk")

    # ACL file: anonymous clients are never granted alice's topics, whichever file broke.
    anon_sub = Peer(b.port, "anon-sub").start()
    anon_pub = Peer(b.port, "anon-pub").start()
    assert anon_sub.subscribe("#", qos=1) == [1]
    anon_pub.publish("alice/private", b"secret", qos=1)
    assert nothing_delivered(anon_sub)
    if broken != "password":
        alice = Peer(b.port, "alice-pub")
        alice.c.username_pw_set("alice", "alice-pw")
        alice.start()
        alice_sub = Peer(b.port, "alice-sub")
        alice_sub.c.username_pw_set("alice", "alice-pw")
        alice_sub.start()
        alice_sub.subscribe("alice/#", qos=1)
        alice.publish("alice/notes", b"n", qos=1)
        if broken == "acl":
            assert nothing_delivered(alice_sub)  # a broken ACL file denies, it does not open up
        else:
            assert alice_sub.get().topic == "alice/notes"
        for p in (alice, alice_sub):
            p.stop()
    for p in (anon_sub, anon_pub):
        p.stop()
    assert b.wait_for_log(rf'Error: \w+ file "{three_files[broken]}" not loaded; every')


def test_bad_password_file_of_one_scoped_listener_leaves_the_other_guarded(broker_factory, tmp_path):
    pw_a = make_password_file(tmp_path / "pw-a", {"alice": "alice-pw"})
    pw_b = make_password_file(tmp_path / "pw-b", {"bob": "bob-pw"})
    other = free_port()
    b = broker_factory(listener=False, config=[
        "listener_scoped_security true",
        "listener {port} 127.0.0.1", f"password_file {pw_a}", "allow_anonymous true",
        f"listener {other} 127.0.0.1", f"password_file {pw_b}", "allow_anonymous true",
    ])
    assert connack_of(other, "alice", "alice-pw") == 5
    append(pw_a, "carol:\n")
    b.signal(signal.SIGHUP)
    assert b.wait_for_log("Reloading config")
    assert connack_of(b.port, "alice", "alice-pw") == 5
    assert connack_of(other, "alice", "alice-pw") == 5
    assert connack_of(other, "bob", "bob-pw") == 0
    assert connack_of(other) == 0
    assert b.wait_for_log(rf'password file "{pw_a}" not loaded')
