"""SIGHUP never weakens access control: a security file that fails to load refuses, the other files
load as usual, per-listener settings reload, and only clients admitted by username/password (or
anonymously) are judged again."""

import os
import signal
import subprocess

import paho.mqtt.client as mqtt
import pytest

from conftest import free_port, wait_until
from connect_raw import Raw, connect, mqtt_str, packet, read_connack, subscribe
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


# ---- Who is judged again -----------------------------------------------------------------------------

def alive(raw, v5=False):
    """True when the connection still answers a SUBSCRIBE."""
    try:
        subscribe(raw, "alive/check", v5=v5)
        return True
    except (EOFError, ConnectionResetError, OSError):
        return False


def raw_login(port, client_id, version=4, username=None, password=None, props=None):
    raw = Raw(port)
    raw.send(connect(client_id, version=version, username=username, password=password, props=props))
    assert read_connack(raw, v5=(version & 0x7F) == 5)[1] == 0
    return raw


def test_bridge_bit_is_no_exemption_from_reload(broker_factory, tmp_path):
    """A client may set the bridge bit of the protocol level; that does not make it trusted."""
    pw = make_password_file(tmp_path / "pw", {"alice": "alice-pw", "bob": "bob-pw"})
    b = broker_factory(config=[f"password_file {pw}"])
    plain = raw_login(b.port, "alice-plain", 4, "alice", "alice-pw")
    claimed = raw_login(b.port, "alice-bridge", 0x84, "alice", "alice-pw")
    anon_claimed = raw_login(b.port, "anon-bridge", 0x84)
    bob = raw_login(b.port, "bob", 4, "bob", "bob-pw")

    make_password_file(pw, {"bob": "bob-pw"})
    b.config_path.write_text(b.config_path.read_text().replace("allow_anonymous true", "allow_anonymous false"))
    b.signal(signal.SIGHUP)
    for raw, name in ((plain, "plain"), (claimed, "bridge bit"), (anon_claimed, "anonymous bridge bit")):
        assert raw.closed(TIMEOUT), f"{name} connection survived the reload"
    assert alive(bob)
    for raw in (plain, claimed, anon_claimed, bob):
        raw.close()


def test_plugin_admitted_clients_keep_their_connection(broker_factory, tmp_path):
    """Extended and delayed authentication are a plugin's decision; a reload of the password file
    does not take them back, while a password client that lost its line is still thrown out."""
    from conftest import build_dir
    plugin = build_dir() / "tests" / "plugins" / "test_plugin.so"
    pw = make_password_file(tmp_path / "pw", {"alice": "alice-pw"})
    b = broker_factory(config=[f"plugin {plugin}", f"plugin_opt_record {tmp_path / 'rec'}",
                               "plugin_opt_register auth_start,basic_auth,tick", "plugin_opt_result_auth_start 0",
                               "plugin_opt_delay_auth 1", "plugin_opt_delay_accept 1", f"password_file {pw}"],
                       listener_config="allow_anonymous false")
    from connect_raw import prop_str
    extended = raw_login(b.port, "ext", 5, "not-in-file", props=prop_str(0x15, "TEST"))
    delayed = raw_login(b.port, "late", 4, "also-not-in-file")
    for _ in range(2):  # a second reload must not change anything either
        b.signal(signal.SIGHUP)
        assert b.wait_for_log("Reloading config")
        assert alive(extended, v5=True), "extended-auth client dropped by the reload"
        assert alive(delayed), "delayed-auth client dropped by the reload"
    extended.close()
    delayed.close()


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def test_reload_does_not_rehash_unchanged_users(broker_factory, tmp_path):
    """Each password check is a deliberately slow key derivation; a reload that re-ran it for every
    connected client would stall the only thread. Changed users are still checked again."""
    names = [f"user{i}" for i in range(40)]
    pw = make_password_file(tmp_path / "pw", {n: n + "-pw" for n in names})
    b = broker_factory(config=[f"password_file {pw}"])
    before = cpu_seconds(b.pid)
    conns = [raw_login(b.port, n, 4, n, n + "-pw") for n in names]
    login_cost = cpu_seconds(b.pid) - before

    from test_security_files import passwd
    assert passwd("-b", pw, "user0", "changed")[0] == 0
    before = cpu_seconds(b.pid)
    b.signal(signal.SIGHUP)
    assert conns[0].closed(TIMEOUT), "a user whose password changed stays connected"
    assert all(alive(c) for c in conns[1:])
    reload_cost = cpu_seconds(b.pid) - before
    # Wide margin: one changed user and the file parse, against forty derivations.
    assert reload_cost < login_cost / 4, (reload_cost, login_cost)
    for c in conns:
        c.close()


@pytest.mark.parametrize("change", ["anonymous turned off", "password file added",
                                    "blocks swapped", "block prepended", "block removed"])
def test_scoped_listener_security_settings_reload(broker_factory, tmp_path, change):
    """Each block's settings reach the running listener of its address, wherever the block now stands;
    a listener whose block is gone refuses everyone."""
    pw = make_password_file(tmp_path / "pw", {"alice": "alice-pw"})
    other = free_port()
    b = broker_factory(listener=False, config=[
        "listener_scoped_security true",
        "listener {port} 127.0.0.1", "allow_anonymous true",
        f"listener {other} 127.0.0.1", "allow_anonymous true",
    ])
    anon = Client(b.port, "anon")
    named = Client(b.port, "named", "mallory", "x")
    bystander = Client(other, "bystander", "mallory", "x")
    text = b.config_path.read_text()
    first, second = text.split(f"listener {other}")
    second = f"listener {other}" + second
    own = f"listener {b.port} 127.0.0.1\nallow_anonymous true\n"
    assert own in first
    head, first = first.split(own)
    first = own + first
    if change == "password file added":
        first += f"password_file {pw}\n"
    elif change != "block removed":
        first = first.replace("allow_anonymous true", "allow_anonymous false")
    new_text = {
        "blocks swapped": head + second + "\n" + first,
        "block prepended": head + f"listener {free_port()} 127.0.0.1\nallow_anonymous true\n" + first + second,
        "block removed": head + second,
    }.get(change, head + first + second)
    b.config_path.write_text(new_text)
    b.signal(signal.SIGHUP)
    assert b.wait_for_log("Reloading config")
    if change == "password file added":
        assert named.disconnected.wait(TIMEOUT), "user unknown to the new password file stays connected"
        assert connack_of(b.port, "mallory", "x") == 5
        assert connack_of(b.port, "alice", "alice-pw") == 0
    else:
        assert anon.disconnected.wait(TIMEOUT), "anonymous client kept after anonymous access was turned off"
        assert connack_of(b.port) == 5
    if change == "block removed":
        assert named.disconnected.wait(TIMEOUT), "client of a listener without a block stays connected"
        assert connack_of(b.port, "alice", "alice-pw") == 5
        assert b.wait_for_log(rf"Listener 127\.0\.0\.1:{b.port} has no block")
    if change == "block prepended":
        assert b.wait_for_log("is new in the reloaded configuration; a new listener needs a restart")
    # The other listener's settings did not change.
    assert connack_of(other) == 0
    assert not bystander.disconnected.is_set()
    for c in (anon, named, bystander):
        c.stop()


def test_login_flood_is_checked_a_few_per_pass(broker_factory, tmp_path):
    """A burst of logins is worked off a few password checks at a time, in order; every client still
    gets its own answer, and an established client is served in between."""
    pw = make_password_file(tmp_path / "pw", {"alice": "alice-pw"})
    b = broker_factory(config=[f"password_file {pw}"], listener_config="allow_anonymous false")
    established = raw_login(b.port, "established", 4, "alice", "alice-pw")
    attackers = [Raw(b.port) for _ in range(30)]
    legit = Raw(b.port)
    for i, raw in enumerate(attackers):
        raw.send(connect(f"attacker-{i}", username="alice", password="wrong"))
    legit.send(connect("legit", username="alice", password="alice-pw"))
    assert alive(established)
    assert [read_connack(raw, timeout=30)[1] for raw in attackers] == [5] * len(attackers)
    assert read_connack(legit, timeout=30)[1] == 0
    assert b.wait_for_log(r"Password checks waiting: \d+\.")
    # Admitted after waiting, the client is still judged by the password file on a reload.
    make_password_file(pw, {"bob": "bob-pw"})
    b.signal(signal.SIGHUP)
    assert legit.closed(TIMEOUT)
    for raw in attackers + [legit, established]:
        raw.close()


@pytest.mark.parametrize("version", [4, 5])
def test_packets_after_a_queued_login_wait_for_its_check(broker_factory, tmp_path, version):
    """A client may send its first PUBLISH in the same write as its CONNECT; while the password check
    waits its turn, that PUBLISH waits too and is handled once the session exists."""
    pw = make_password_file(tmp_path / "pw", {"alice": "alice-pw"})
    b = broker_factory(config=[f"password_file {pw}"], listener_config="allow_anonymous false")
    attackers = [Raw(b.port) for _ in range(20)]
    for i, raw in enumerate(attackers):
        raw.send(connect(f"attacker-{i}", username="alice", password="wrong"))
    v5 = version == 5
    publish = packet(0x32, mqtt_str("pipe/topic") + b"\x00\x07" + (b"\x00" if v5 else b"") + b"hello")
    legit = Raw(b.port)
    legit.send(connect("legit", version=version, username="alice", password="alice-pw") + publish)
    assert read_connack(legit, v5=v5, timeout=30)[1] == 0
    cmd, body = legit.read_packet(timeout=30)
    assert cmd == 0x40 and body[:2] == b"\x00\x07", (hex(cmd), body)
    assert b.wait_for_log(r"Password checks waiting: \d+\.")
    for raw in attackers + [legit]:
        raw.close()


def test_login_queue_is_worked_off_without_sleeping(broker_factory, tmp_path):
    """With checks waiting, the loop goes straight on to the next pass: a burst of logins against a
    cheap hash is answered long before the pre-CONNECT deadline would close any of them."""
    from test_security_files import passwd
    pw = tmp_path / "pw"
    assert passwd("-I", "1", "-c", "-b", pw, "alice", "alice-pw")[0] == 0
    b = broker_factory(config=[f"password_file {pw}"], listener_config="allow_anonymous false")
    attackers = [Raw(b.port) for _ in range(500)]
    for i, raw in enumerate(attackers):
        raw.send(connect(f"attacker-{i}", username="alice", password="wrong"))
    assert [read_connack(raw, timeout=30)[1] for raw in attackers] == [5] * len(attackers)
    for raw in attackers:
        raw.close()


@pytest.mark.parametrize("stage", ["AUTH exchange", "delayed check"])
def test_will_of_a_client_never_admitted_is_not_published(broker_factory, tmp_path, stage):
    """The will of a CONNECT that was never accepted is not published when its connection ends."""
    from conftest import build_dir
    from connect_raw import prop_str
    plugin = build_dir() / "tests" / "plugins" / "test_plugin.so"
    opts = (["plugin_opt_register auth_start", "plugin_opt_result_auth_start -4"] if stage == "AUTH exchange"
            else ["plugin_opt_register basic_auth", "plugin_opt_delay_auth 1"])  # never completed: no tick
    # The plugin guards a second listener only, so that the watcher gets in on the first.
    guarded = free_port()
    b = broker_factory(listener=False, config=[
        "listener_scoped_security true", "listener {port} 127.0.0.1", "allow_anonymous true",
        f"listener {guarded} 127.0.0.1", "allow_anonymous true",
        f"plugin {plugin}", f"plugin_opt_record {tmp_path / 'rec'}"] + opts)
    watcher = Peer(b.port, "watcher").start()
    assert watcher.subscribe("will/#", qos=1) == [1]
    raw = Raw(guarded)
    if stage == "AUTH exchange":
        raw.send(connect("pending", version=5, will=("will/t", "w", 1, False), props=prop_str(0x15, "TEST")))
        assert raw.read_packet()[0] == 0xF0  # AUTH: continue
    else:
        raw.send(connect("pending", username="u", will=("will/t", "w", 1, False)))
        rec = tmp_path / "rec"
        assert wait_until(lambda: rec.exists() and "basic_auth client=pending" in rec.read_text(), TIMEOUT)
    raw.close()
    assert b.wait_for_log("Client pending closed its connection")
    watcher.publish("will/sentinel", b"s", qos=1)
    assert watcher.get().topic == "will/sentinel"
    watcher.stop()


def test_reload_with_every_line_rewritten_checks_a_few_per_pass(broker_factory, tmp_path):
    """When every hash changed (new salts), the checks after a reload are spread over passes like
    logins: clients are still judged, one whose password changed is still thrown out."""
    names = [f"user{i}" for i in range(12)]
    pw = make_password_file(tmp_path / "pw", {n: n + "-pw" for n in names})
    b = broker_factory(config=[f"password_file {pw}"])
    conns = [raw_login(b.port, n, 4, n, n + "-pw") for n in names]
    make_password_file(pw, dict({n: n + "-pw" for n in names}, user11="changed"))
    b.signal(signal.SIGHUP)
    assert conns[-1].closed(TIMEOUT), "a user whose password changed stays connected"
    assert all(alive(c) for c in conns[:-1])
    assert b.wait_for_log(r"Password checks waiting: \d+\.")
    for c in conns:
        c.close()
