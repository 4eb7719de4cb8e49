"""The built-in password and ACL files seen by paho clients, their reload on SIGHUP, and the
corvelane_passwd tool that writes password files."""

import os
import select
import signal
import stat
import struct
import subprocess
import threading
import time

import paho.mqtt.client as mqtt
import pytest

from conftest import program, wait_until
from connect_raw import Raw, connect, mqtt_str, packet, prop_block, read_connack
from pubsub_helpers import Peer

TIMEOUT = 5.0


def passwd(*args, input=None):
    """Runs corvelane_passwd; (exit status, stdout, stderr)."""
    p = subprocess.run([str(program("tools/passwd/corvelane_passwd"))] + [str(a) for a in args], input=input,
                       capture_output=True, text=True, timeout=30)
    return p.returncode, p.stdout, p.stderr


def make_password_file(path, users):
    """A password file holding `users` ({name: password}), written by the tool."""
    first = True
    for name, password in users.items():
        rc, _, err = passwd(*(["-c"] if first else []), "-b", path, name, password)
        assert rc == 0, err
        first = False
    return path


class Client:
    """A paho client that records its CONNACK and disconnection."""

    def __init__(self, port, client_id, username=None, password=None, v5=False):
        self.c = mqtt.Client(client_id=client_id, protocol=mqtt.MQTTv5 if v5 else mqtt.MQTTv311)
        if username is not None:
            self.c.username_pw_set(username, password)
        self.connacked = threading.Event()
        self.disconnected = threading.Event()
        self.rc = None
        self.c.on_connect = self._on_connect
        self.c.on_disconnect = lambda *a: self.disconnected.set()
        self.c.connect("127.0.0.1", port, 60)
        self.c.loop_start()
        assert self.connacked.wait(TIMEOUT), "no CONNACK"

    def _on_connect(self, c, u, flags, rc, props=None):
        if self.rc is None:
            self.rc = getattr(rc, "value", rc)
        self.connacked.set()

    def stop(self):
        self.c.loop_stop()
        self.c.disconnect()


def connack_of(port, username=None, password=None, v5=False):
    c = Client(port, "probe", username, password, v5)
    c.stop()
    return c.rc


@pytest.fixture
def users(tmp_path):
    return make_password_file(tmp_path / "pw", {"alice": "alice-pw", "bob": "bob-pw", "carol": "carol-pw"})


# ---- Password file ---------------------------------------------------------------------------------

@pytest.mark.parametrize("v5", [False, True])
def test_password_file_logins(broker_factory, users, v5):
    b = broker_factory(config=[f"password_file {users}"], listener_config="allow_anonymous false")
    refused = 0x87 if v5 else 5  # "not authorized": a refusing basic-auth answer
    assert connack_of(b.port, "alice", "alice-pw", v5) == 0
    assert connack_of(b.port, "alice", "bob-pw", v5) == refused
    assert connack_of(b.port, "alice", "", v5) == refused
    assert connack_of(b.port, "mallory", "alice-pw", v5) == refused
    assert connack_of(b.port, None, None, v5) != 0  # anonymous access is off
    # Nothing secret reaches the log.
    log = b.log()
    assert "alice-pw" not in log and "$7$" not in log


def test_unknown_user_refused_even_with_anonymous_access(broker_factory, users):
    b = broker_factory(config=[f"password_file {users}"])  # the factory allows anonymous clients
    assert connack_of(b.port) == 0
    assert connack_of(b.port, "mallory", "x") == 5
    assert connack_of(b.port, "bob", "bob-pw") == 0


def test_bad_password_file_stops_start_up(broker_factory, tmp_path):
    bad = tmp_path / "bad"
    bad.write_text("alice:not-a-hash\n")
    os.chmod(bad, 0o600)
    b = broker_factory(config=[f"password_file {bad}"], wait=False, check_exit=False)
    assert b.wait(timeout=10) != 0
    assert f"Unable to decode line in password file '{bad}'" in b.log()


# ---- ACL file --------------------------------------------------------------------------------------

ACL = """\
topic read public/#

user alice
topic readwrite alice/#
topic read public/#
topic deny alice/secret/#

user carol
topic write #

pattern read dev/%c/#
"""


@pytest.fixture
def acl_broker(broker_factory, users, tmp_path):
    acl = tmp_path / "acl"
    acl.write_text(ACL)
    os.chmod(acl, 0o600)
    return broker_factory(config=[f"password_file {users}", f"acl_file {acl}"])


def raw_v5_login(port, client_id, username, password):
    raw = Raw(port)
    raw.send(connect(client_id, version=5, username=username, password=password))
    assert read_connack(raw, v5=True)[1] == 0
    return raw


def puback_reason(raw, topic, mid):
    body = mqtt_str(topic) + struct.pack("!H", mid) + prop_block() + b"payload"
    raw.send(packet(0x32, body))
    cmd, ack = raw.read_packet()
    assert cmd == 0x40, "expected PUBACK, got %02X" % cmd
    assert struct.unpack("!H", ack[:2])[0] == mid
    return ack[2] if len(ack) > 2 else 0


def test_acl_write_denied_with_puback_reason(acl_broker):
    raw = raw_v5_login(acl_broker.port, "alice-pub", "alice", "alice-pw")
    assert puback_reason(raw, "alice/notes", 1) < 0x80
    assert puback_reason(raw, "public/news", 2) == 0x87  # read-only for alice
    assert puback_reason(raw, "alice/secret/key", 3) == 0x87  # deny beats the earlier grant
    assert puback_reason(raw, "bob/notes", 4) == 0x87
    # The connection stays usable after refusals.
    assert puback_reason(raw, "alice/more", 5) < 0x80
    raw.close()


@pytest.mark.parametrize("v5", [False, True])
def test_acl_file_does_not_refuse_subscriptions(acl_broker, v5):
    """Reading is judged per message at delivery; the subscription itself is granted."""
    peer = Peer(acl_broker.port, "sub-check", protocol=mqtt.MQTTv5 if v5 else mqtt.MQTTv311)
    peer.c.username_pw_set("alice", "alice-pw")
    peer.start()
    assert peer.subscribe("not/readable/#", qos=1) == [1]
    peer.stop()


def test_read_acl_filters_delivery(acl_broker):
    port = acl_broker.port

    def reader(client_id, username=None, password=None):
        p = Peer(port, client_id)
        if username:
            p.c.username_pw_set(username, password)
        p.start()
        return p

    writer = reader("writer", "carol", "carol-pw")
    writer.publish("public/retained", b"r", qos=1, retain=True)
    writer.publish("alice/secret/retained", b"r", qos=1, retain=True)

    alice = reader("alice-sub", "alice", "alice-pw")
    anon = reader("anon-sub")
    device = reader("dev1")
    for p in (alice, anon, device):
        assert p.subscribe("#", qos=1) == [1]

    for topic in ["public/news", "alice/notes", "alice/secret/key", "other/x", "dev/dev1/t", "dev/dev2/t"]:
        writer.publish(topic, b"m", qos=1)
    # Sentinels: the last message each reader may get, so nothing can arrive later unseen.
    writer.publish("public/end", b"end", qos=1)
    writer.publish("dev/dev1/end", b"end", qos=1)

    def received(p, last):
        topics = []
        while True:
            m = p.get()
            topics.append(m.topic)
            if m.topic == last:
                return topics

    assert received(alice, "public/end") == ["public/retained", "public/news", "alice/notes", "public/end"]
    assert received(anon, "public/end") == ["public/retained", "public/news", "public/end"]
    assert received(device, "dev/dev1/end") == ["public/retained", "public/news", "dev/dev1/t", "public/end",
                                                "dev/dev1/end"]
    for p in (writer, alice, anon, device):
        p.stop()


# ---- Reload ----------------------------------------------------------------------------------------

def test_sighup_rejudges_connected_clients(broker_factory, users):
    b = broker_factory(config=[f"password_file {users}"])
    alice = Client(b.port, "alice", "alice", "alice-pw")
    bob = Client(b.port, "bob", "bob", "bob-pw")
    carol = Client(b.port, "carol", "carol", "carol-pw")
    anon = Client(b.port, "anon")
    assert (alice.rc, bob.rc, carol.rc, anon.rc) == (0, 0, 0, 0)

    assert passwd("-D", users, "bob")[0] == 0
    assert passwd("-b", users, "carol", "new-pw")[0] == 0
    b.signal(signal.SIGHUP)
    assert bob.disconnected.wait(TIMEOUT), "a removed user stays connected"
    assert carol.disconnected.wait(TIMEOUT), "a user whose password changed stays connected"
    # Unchanged users and (still allowed) anonymous clients keep their connections.
    assert not alice.disconnected.wait(0.5)
    assert not anon.disconnected.is_set()
    assert connack_of(b.port, "carol", "new-pw") == 0

    # Turning anonymous access off throws out clients without username.
    b.config_path.write_text(b.config_path.read_text().replace("allow_anonymous true", "allow_anonymous false"))
    b.signal(signal.SIGHUP)
    assert anon.disconnected.wait(TIMEOUT), "an anonymous client survives anonymous access being turned off"
    assert not alice.disconnected.wait(0.5)
    for c in (alice, bob, carol, anon):
        c.stop()


def test_sighup_rereads_the_acl_file(acl_broker, tmp_path):
    raw = raw_v5_login(acl_broker.port, "alice-pub", "alice", "alice-pw")
    assert puback_reason(raw, "public/news", 1) == 0x87
    (tmp_path / "acl").write_text(ACL.replace("user alice\n", "user alice\ntopic write public/#\n"))
    acl_broker.signal(signal.SIGHUP)
    assert acl_broker.wait_for_log("Reloading config")
    assert wait_until(lambda: puback_reason(raw, "public/news", 2) < 0x80, TIMEOUT)
    raw.close()


# ---- corvelane_passwd ------------------------------------------------------------------------------

def lines_of(path):
    return path.read_text().splitlines()


def test_passwd_create_to_stdout_makes_no_file(tmp_path):
    rc, out, _ = passwd("-c", "-b", "-", "alice", "pw", input="")
    assert rc == 0
    assert out.count("\n") == 1 and out.startswith("alice:$7$20000$")
    assert not (tmp_path / "-").exists()
    rc, out, _ = passwd("-c", "-b", "-H", "sha512", "-", "alice", "pw")
    assert rc == 0 and out.startswith("alice:$6$")


def test_passwd_edits_and_the_broker_accepts_them(broker_factory, tmp_path):
    pw = tmp_path / "pw"
    rc, out, _ = passwd("-c", "-b", pw, "alice", "a1")
    assert rc == 0 and out == "Adding password for user alice\n"
    assert (pw.stat().st_mode & 0o777) == 0o600
    rc, out, _ = passwd("-b", "-I", "1000", pw, "bob", "b1")
    assert rc == 0 and out == "Adding password for user bob\n"
    assert lines_of(pw)[1].startswith("bob:$7$1000$")
    old_bob = lines_of(pw)[1]
    rc, out, _ = passwd("-b", "-H", "sha512", pw, "alice", "a2")
    assert rc == 0 and out == "Updating password for user alice\n"
    assert lines_of(pw)[0].startswith("alice:$6$") and lines_of(pw)[1] == old_bob
    # Interactive: the password is asked twice.
    rc, out, _ = passwd(pw, "carol", input="c1\nc1\n")
    assert rc == 0 and out == "Adding password for user carol\n"
    rc, _, err = passwd(pw, "carol", input="c2\nc3\n")
    assert rc == 2 and "Passwords do not match" in err
    rc, _, _ = passwd("-D", pw, "bob")
    assert rc == 0 and [l.split(":")[0] for l in lines_of(pw)] == ["alice", "carol"]
    assert not list(tmp_path.glob("pw.backup.*"))

    b = broker_factory(config=[f"password_file {pw}"], listener_config="allow_anonymous false")
    assert connack_of(b.port, "alice", "a2") == 0
    assert connack_of(b.port, "alice", "a1") == 5
    assert connack_of(b.port, "carol", "c1") == 0
    assert connack_of(b.port, "bob", "b1") == 5


def test_passwd_converts_plain_text_file(broker_factory, tmp_path):
    pw = tmp_path / "pw"
    pw.write_text("alice:plain-a\n bob : plain-b \n")
    os.chmod(pw, 0o600)
    rc, _, err = passwd("-U", pw)
    assert rc == 0, err
    assert all(l.split(":")[1].startswith("$7$") for l in lines_of(pw))
    b = broker_factory(config=[f"password_file {pw}"], listener_config="allow_anonymous false")
    assert connack_of(b.port, "alice", "plain-a") == 0
    assert connack_of(b.port, "bob", "plain-b") == 0


def test_passwd_convert_twice_changes_nothing(broker_factory, tmp_path):
    pw = tmp_path / "pw"
    pw.write_text("alice:secret\n")
    os.chmod(pw, 0o600)
    assert passwd("-U", pw)[0] == 0
    converted = pw.read_text()
    rc, _, err = passwd("-U", pw)
    assert rc == 0, err
    assert pw.read_text() == converted
    assert "Warning: Password of user alice at line 1 is already hashed, left unchanged." in err
    b = broker_factory(config=[f"password_file {pw}"], listener_config="allow_anonymous false")
    assert connack_of(b.port, "alice", "secret") == 0


def encoded(hash_name):
    rc, out, _ = passwd("-c", "-b", "-H", hash_name, "-", "x", "pw")
    assert rc == 0
    return out.strip().split(":", 1)[1]


@pytest.mark.parametrize("field, kept, notice", [
    ("{sha512}", True, "Warning: Password of user bob at line 2 is already hashed, left unchanged."),
    ("{sha512-pbkdf2}", True, "Warning: Password of user bob at line 2 is already hashed, left unchanged."),
    ("$argon2id$v=19$m=65536,t=3,p=4$c2FsdHNhbHQ$aGFzaGhhc2g", True,
     "Warning: Password of user bob at line 2 is already hashed, left unchanged."),
    ("$6$looks-like-one", False, None),       # not a hash: a password that begins with "$"
    ("pa:s3cr3t", False, "Warning: Line 2 holds more than one ':'; the password of user bob ends at the second one."),
], ids=["sha512", "sha512-pbkdf2", "argon2id", "dollar-password", "second-colon"])
def test_passwd_convert_skips_hashes_and_names_cut_lines(tmp_path, field, kept, notice):
    field = field.replace("{sha512}", encoded("sha512")).replace("{sha512-pbkdf2}", encoded("sha512-pbkdf2"))
    pw = tmp_path / "pw"
    pw.write_text(f"alice:plain\nbob:{field}\n")
    os.chmod(pw, 0o600)
    rc, _, err = passwd("-U", pw)
    assert rc == 0, err
    alice, bob = lines_of(pw)
    assert alice.startswith("alice:$7$")
    if kept:
        assert bob == f"bob:{field}"
    else:
        assert bob.startswith("bob:$7$")
    if notice:
        assert notice in err
    else:
        assert err == ""
    assert "s3cr3t" not in err  # the notice never shows a password


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT])
def test_passwd_interrupted_at_the_prompt_leaves_no_backup(tmp_path, signum):
    """The backup holds every hash: an interrupted update removes it and fails."""
    pw = make_password_file(tmp_path / "pw", {"alice": "a", "bob": "b"})
    before = pw.read_text()
    p = subprocess.Popen([str(program("tools/passwd/corvelane_passwd")), str(pw), "alice"], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        seen = b""
        deadline = time.monotonic() + TIMEOUT
        while b"Password: " not in seen and time.monotonic() < deadline:
            ready, _, _ = select.select([p.stderr], [], [], deadline - time.monotonic())
            if not ready:
                break
            chunk = os.read(p.stderr.fileno(), 4096)
            if not chunk:
                break
            seen += chunk
        assert b"Password: " in seen, seen
        assert list(tmp_path.glob("pw.backup.*"))  # made before the prompt
        p.send_signal(signum)
        assert p.wait(TIMEOUT) != 0
    finally:
        p.kill()
        p.wait()
        p.stdin.close()
        p.stdout.close()
        p.stderr.close()
    assert pw.read_text() == before
    assert not list(tmp_path.glob("pw.backup.*"))


def test_passwd_failed_create_leaves_the_existing_file(tmp_path):
    """The hash is made before the file is replaced: a hash that cannot be made changes nothing."""
    if passwd("-c", "-H", "argon2id", "-b", "-", "z", "p")[0] == 0:
        pytest.skip("argon2id hashing is available in this build")
    pw = make_password_file(tmp_path / "pw", {"alice": "a"})
    before = pw.read_text()
    rc, _, err = passwd("-c", "-H", "argon2id", "-b", pw, "z", "p")
    assert rc == 1 and "Error: Unable to hash password." in err
    assert pw.read_text() == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["pw"]


def test_passwd_create_replaces_the_file(tmp_path):
    pw = make_password_file(tmp_path / "pw", {"alice": "a", "bob": "b"})
    assert passwd("-c", "-b", pw, "carol", "c")[0] == 0
    assert [line.split(":")[0] for line in lines_of(pw)] == ["carol"]
    assert stat.S_IMODE(os.stat(pw).st_mode) & 0o077 == 0
    assert sorted(p.name for p in tmp_path.iterdir()) == ["pw"]


@pytest.mark.parametrize("args", [["-b", "{pw}", "bob", "b"], ["-D", "{pw}", "alice"], ["-U", "{pw}"]],
                         ids=["update", "delete", "convert"])
def test_passwd_keeps_comment_lines(tmp_path, args):
    """The broker skips lines beginning '#': the tool once called them corrupt."""
    pw = tmp_path / "pw"
    pw.write_text("# managed by hand\nalice:secret\n#bob:old\n")
    os.chmod(pw, 0o600)
    rc, _, err = passwd(*[a.replace("{pw}", str(pw)) for a in args])
    assert rc == 0, err
    lines = lines_of(pw)
    assert lines[0] == "# managed by hand" and "#bob:old" in lines


def test_passwd_duplicate_user_updates_the_first_line(tmp_path):
    pw = tmp_path / "pw"
    make_password_file(pw, {"alice": "a"})
    first = lines_of(pw)[0]
    pw.write_text(first + "\n" + first + "\n")
    assert passwd("-b", pw, "alice", "new")[0] == 0
    lines = lines_of(pw)
    assert len(lines) == 2 and lines[0] != first and lines[1] == first


@pytest.mark.parametrize("content,line", [("alice:x\n\nbob:y\n", 2), ("alice:x\nbob:\n", 2), ("nocolon\n", 1)])
def test_passwd_refuses_corrupt_file_and_leaves_it(tmp_path, content, line):
    pw = tmp_path / "pw"
    pw.write_text(content)
    os.chmod(pw, 0o600)
    rc, _, err = passwd("-b", pw, "carol", "c")
    assert rc == 1 and f"Error: Corrupt password file at line {line}." in err
    assert pw.read_text() == content
    assert not list(tmp_path.glob("pw.backup.*"))


def test_passwd_delete_absent_user(tmp_path):
    pw = make_password_file(tmp_path / "pw", {"alice": "a"})
    before = pw.read_text()
    rc, _, err = passwd("-D", pw, "nobody")
    assert rc == 1 and "Warning: User nobody not found in password file." in err
    assert pw.read_text() == before
    assert not list(tmp_path.glob("pw.backup.*"))


@pytest.mark.parametrize("args,message", [
    ([], "Usage: corvelane_passwd"),
    (["-H"], "Error: -H argument given but not enough other arguments."),
    (["-I"], "Error: -I argument given but not enough other arguments."),
    (["-H", "md5", "f", "u"], "Error: Unknown hash type 'md5'"),
    (["-I", "0", "f", "u"], "Error: Number of iterations must be > 0."),
    (["-I", "many", "f", "u"], "Error: Number of iterations must be > 0."),
    (["-c", "-D", "f", "u"], "Error: -c and -D cannot be used together."),
    (["-c", "-U", "f"], "Error: -c and -U cannot be used together."),
    (["-D", "-U", "f"], "Error: -D and -U cannot be used together."),
    (["-b", "-D", "f", "u"], "Error: -b and -D cannot be used together."),
    (["-c", "-b", "f", "u"], "Error: -c argument given but password file, username, or password missing."),
    (["-c", "f"], "Error: -c argument given but password file or username missing."),
    (["-U"], "Error: -U argument given but password file missing."),
    (["-U", "f", "extra"], "Error: -U argument given but password file missing."),
    (["-D", "f"], "Error: -D argument given but password file or username missing."),
    (["f"], "Usage: corvelane_passwd"),
    (["-b", "f", "u"], "Usage: corvelane_passwd"),
    (["-c", "-b", "-", "a:b", "pw"], "Error: Username must not contain the ':' character."),
    (["-c", "-b", "-", "a\tb", "pw"], "Error: Username must not contain control characters."),
    (["-c", "-b", "-", "u" * 65536, "pw"], "Error: Username must be less than 65536 characters long."),
    (["-c", "-b", "-", "u", "p" * 65536], "Error: Password must be less than 65536 characters long."),
    (["-b", "{tmp}/missing", "u", "pw"], "Error: Unable to open password file"),
])
def test_passwd_refuses_bad_input(tmp_path, args, message):
    rc, out, err = passwd(*[a.replace("{tmp}", str(tmp_path)) for a in args])
    assert rc == 1
    assert message in out + err
    assert not list(tmp_path.iterdir())


@pytest.mark.parametrize("name, message", [
    ("", "Error: Username must not be empty."),
    (" ", "Error: Username must not be empty."),
    (" alice", "Error: Username must not begin or end with a blank."),
    ("alice ", "Error: Username must not begin or end with a blank."),
    (" alice ", "Error: Username must not begin or end with a blank."),
    ("#alice", "Error: Username must not begin with '#'."),
    ("#", "Error: Username must not begin with '#'."),
])
@pytest.mark.parametrize("create", [True, False])
def test_passwd_refuses_names_the_broker_would_refuse(broker_factory, tmp_path, name, message, create):
    """An empty name stops the broker; one with blanks around it collides with the trimmed name; one
    beginning '#' is read as a comment."""
    pw = make_password_file(tmp_path / "pw", {"alice": "a"})
    before = pw.read_text()
    rc, out, err = passwd(*(["-c"] if create else []), "-b", pw, name, "p")
    assert rc == 1
    assert message in err
    assert pw.read_text() == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["pw"]
    b = broker_factory(config=[f"password_file {pw}"], listener_config="allow_anonymous false")
    assert connack_of(b.port, "alice", "a") == 0


LINK_OPERATIONS = [
    ["-c", "-b", "{link}", "u", "p"],
    ["-b", "{link}", "u", "p"],
    ["-D", "{link}", "alice"],
    ["-U", "{link}"],
]


@pytest.mark.parametrize("args", LINK_OPERATIONS)
def test_passwd_refuses_symbolic_links(tmp_path, args):
    victim = tmp_path / "victim"
    victim.write_text("alice:secret\n")
    os.chmod(victim, 0o600)
    link = tmp_path / "link"
    link.symlink_to(victim)
    rc, _, err = passwd(*[a.replace("{link}", str(link)) for a in args])
    assert rc == 1
    assert f"Error: {link} is a symbolic link" in err
    assert victim.read_text() == "alice:secret\n"
    assert link.is_symlink()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["link", "victim"]


def test_passwd_refuses_a_dangling_link_on_create(tmp_path):
    link = tmp_path / "link"
    link.symlink_to(tmp_path / "planted")
    rc, _, err = passwd("-c", "-b", link, "u", "p")
    assert rc == 1 and f"Error: {link} is a symbolic link" in err
    assert link.is_symlink() and not (tmp_path / "planted").exists()


def test_passwd_follows_links_when_allowed(tmp_path, monkeypatch):
    victim = make_password_file(tmp_path / "victim", {"alice": "a"})
    link = tmp_path / "link"
    link.symlink_to(victim)
    monkeypatch.setenv("CORVELANE_UNSAFE_ALLOW_SYMLINKS", "1")
    rc, out, err = passwd("-b", link, "bob", "b")
    assert rc == 0, err
    assert [l.split(":")[0] for l in lines_of(victim)] == ["alice", "bob"]
    assert link.is_symlink()


@pytest.mark.parametrize("kind", ["fifo", "directory"])
@pytest.mark.parametrize("args", [["-c", "-b", "{path}", "u", "p"], ["-b", "{path}", "u", "p"], ["-U", "{path}"]],
                         ids=["create", "update", "convert"])
def test_passwd_refuses_what_is_not_a_file(tmp_path, kind, args):
    """Creating once removed whatever was at the path (a device node, as root); every error
    stands on a line of its own."""
    target = tmp_path / "target"
    if kind == "fifo":
        os.mkfifo(target, 0o600)
    else:
        target.mkdir(mode=0o700)
    rc, _, err = passwd(*[a.replace("{path}", str(target)) for a in args])
    assert rc == 1
    assert f"Error: {target} is not a file.\n" in err
    assert target.is_fifo() if kind == "fifo" else target.is_dir()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["target"]


def test_passwd_long_username_accepted():
    rc, out, _ = passwd("-c", "-b", "-", "u" * 65535, "pw")
    assert rc == 0 and out.startswith("u" * 65535 + ":$7$")


def test_listener_scoped_files(broker_factory, users):
    """With listener_scoped_security each listener has its own files: the password file of one
    listener does not guard the other."""
    from conftest import free_port
    other = free_port()
    b = broker_factory(listener=False, config=[
        "listener_scoped_security true",
        "listener {port} 127.0.0.1", f"password_file {users}", "allow_anonymous false",
        f"listener {other} 127.0.0.1", "allow_anonymous true",
    ])
    assert connack_of(b.port, "alice", "alice-pw") == 0
    assert connack_of(b.port, "alice", "wrong") == 5
    assert connack_of(b.port) == 5
    assert connack_of(other, "alice", "wrong") == 0
    assert connack_of(other) == 0


@pytest.mark.parametrize("setting", ["password_file", "acl_file", "psk_file"])
def test_security_file_that_is_a_pipe_stops_start_up(broker_factory, tmp_path, setting):
    """Opening a FIFO for reading waited for a writer: the broker hung before its first client."""
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo, 0o600)
    b = broker_factory(config=[f"{setting} {fifo}"], wait=False, check_exit=False)
    assert b.wait(timeout=10) != 0
    assert f"Error: {fifo} is not a file." in b.log()
