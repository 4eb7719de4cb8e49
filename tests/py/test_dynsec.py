"""Dynamic security plugin end to end: the broker loads plugins/dynamic-security/zirozu_plugin.so, an
admin client drives it over $CONTROL/dynamic-security/v1 and paho clients check what the resulting
clients, groups, roles and default access allow."""

import json
import os
import queue
import stat
import threading
import time

import paho.mqtt.client as mqtt
from paho.mqtt.subscribeoptions import SubscribeOptions
import pytest

from conftest import build_dir, wait_until

TOPIC = "$CONTROL/dynamic-security/v1"
RESPONSE = TOPIC + "/response"
ADMIN_PW = "admin-password-0123"
TIMEOUT = 5.0


def plugin_path():
    path = build_dir() / "plugins" / "dynamic-security" / "zirozu_plugin.so"
    if not path.exists():
        pytest.skip("dynamic security plugin not built")
    return path


class Client:
    """A paho MQTT v5 client with credentials that records messages, SUBACK codes and disconnects."""

    def __init__(self, port, client_id, username=None, password=None):
        self.c = mqtt.Client(client_id=client_id, protocol=mqtt.MQTTv5)
        if username is not None:
            self.c.username_pw_set(username, password)
        self.port = port
        self.messages = queue.Queue()
        self.connack = None
        self.connected = threading.Event()
        self.disconnected = threading.Event()
        self.subacks = {}
        self._cond = threading.Condition()
        self.c.on_message = lambda c, u, m: self.messages.put(m)
        self.c.on_connect = self._on_connect
        self.c.on_disconnect = lambda c, u, rc, props=None: self.disconnected.set()
        self.c.on_subscribe = self._on_subscribe

    def _on_connect(self, c, u, flags, rc, props=None):
        self.connack = rc.value if hasattr(rc, "value") else rc
        self.connected.set()

    def _on_subscribe(self, c, u, mid, granted, props=None):
        with self._cond:
            self.subacks[mid] = [getattr(g, "value", g) for g in granted]
            self._cond.notify_all()

    def connect(self):
        self.c.connect("127.0.0.1", self.port, keepalive=60)
        self.c.loop_start()
        assert self.connected.wait(TIMEOUT), "no CONNACK"
        return self.connack

    def subscribe(self, topic, qos=0):
        rc, mid = self.c.subscribe(topic, options=SubscribeOptions(qos=qos))
        assert rc == mqtt.MQTT_ERR_SUCCESS
        with self._cond:
            assert self._cond.wait_for(lambda: mid in self.subacks, TIMEOUT), "no SUBACK"
            return self.subacks[mid][0]

    def publish(self, topic, payload, qos=1):
        info = self.c.publish(topic, payload, qos=qos)
        info.wait_for_publish(TIMEOUT)
        return info

    def get(self, timeout=TIMEOUT):
        return self.messages.get(timeout=timeout)

    def expect_none(self, wait=0.5):
        try:
            m = self.messages.get(timeout=wait)
        except queue.Empty:
            return
        raise AssertionError(f"unexpected message on {m.topic}: {m.payload!r}")

    def stop(self):
        self.c.disconnect()
        self.c.loop_stop()


class Admin(Client):
    """The generated "admin" user, subscribed to the plugin's response topic."""

    def __init__(self, port, password=ADMIN_PW):
        super().__init__(port, "dynsec-admin", "admin", password)

    def start(self):
        assert self.connect() == 0
        assert self.subscribe(RESPONSE) == 0
        return self

    def raw(self, payload):
        """Publishes payload (text or bytes) and returns the decoded reply."""
        self.publish(TOPIC, payload)
        m = self.get()
        assert m.topic == RESPONSE
        return json.loads(m.payload)

    def send(self, *commands):
        return self.raw(json.dumps({"commands": list(commands)}))["responses"]

    def ok(self, *commands):
        """Sends commands that must all succeed; returns their responses."""
        responses = self.send(*commands)
        for cmd, resp in zip(commands, responses):
            assert "error" not in resp, (cmd, resp)
        return responses


@pytest.fixture
def clients():
    made = []

    def make(port, client_id, username=None, password=None, connect=True):
        c = Client(port, client_id, username, password)
        made.append(c)
        if connect:
            c.connect()
        return c

    def admin(port, password=ADMIN_PW):
        a = Admin(port, password)
        made.append(a)
        return a.start()

    make.admin = admin
    yield make
    for c in made:
        try:
            c.stop()
        except Exception:
            pass


@pytest.fixture
def dynsec(broker_factory, tmp_path):
    """Starts a broker with the plugin; the configuration file is tmp_path/dynsec.json unless given."""

    def start(config_file=None, env=None, extra=(), wait=True, check_exit=True):
        config_file = config_file or tmp_path / "dynsec.json"
        environment = {"CORVELANE_ZIROZU_PASSWORD": ADMIN_PW}
        if env is not None:
            environment = env
        lines = [f"plugin {plugin_path()}", f"plugin_opt_config_file {config_file}", *extra]
        b = broker_factory(config=lines, env=environment, wait=wait, check_exit=check_exit)
        b.config_file = config_file
        return b

    return start


def without_env_password():
    env = dict(os.environ)
    env.pop("CORVELANE_ZIROZU_PASSWORD", None)
    return env


# ---- default configuration -----------------------------------------------------------------------


def test_default_config_from_environment(dynsec, clients):
    b = dynsec()
    assert b.wait_for_log("Dynamic security plugin config not found, generating a default config.")
    assert b.wait_for_log("Using admin password from CORVELANE_ZIROZU_PASSWORD environment variable")
    mode = stat.S_IMODE(os.stat(b.config_file).st_mode)
    assert mode == 0o600
    assert not os.path.exists(str(b.config_file) + ".pw")
    doc = json.loads(b.config_file.read_text())
    assert [r["rolename"] for r in doc["roles"]] == ["client", "broker-admin", "dynsec-admin", "super-admin",
                                                      "sys-notify", "sys-observe", "topic-observe"]
    assert [c["username"] for c in doc["clients"]] == ["admin"]
    assert doc["anonymousGroup"] == "unauthenticated"

    admin = clients.admin(b.port)
    details = admin.ok({"command": "getDetails"})[0]["data"]
    assert (details["clientCount"], details["groupCount"], details["roleCount"]) == (1, 1, 7)

    wrong = clients(b.port, "wrong", "admin", "not-the-password", connect=False)
    assert wrong.connect() != 0


def test_default_config_generated_passwords(dynsec, clients):
    b = dynsec(env=without_env_password())
    pw_file = str(b.config_file) + ".pw"
    assert b.wait_for_log(r"Generated passwords are at .*dynsec\.json\.pw")
    assert stat.S_IMODE(os.stat(pw_file).st_mode) == 0o600
    lines = open(pw_file).read().splitlines()
    assert [line.split(" ")[0] for line in lines] == ["admin", "democlient"]
    passwords = dict(line.split(" ", 1) for line in lines)
    assert all(len(p) == 20 for p in passwords.values())
    admin = clients.admin(b.port, passwords["admin"])
    assert admin.ok({"command": "listClients"})[0]["data"]["clients"] == ["admin", "democlient"]
    demo = clients(b.port, "demo", "democlient", passwords["democlient"])
    assert demo.connack == 0


def test_short_environment_password_stops_start_up(dynsec):
    b = dynsec(env=dict(os.environ, CORVELANE_ZIROZU_PASSWORD="12345678901"), wait=False, check_exit=False)
    assert wait_until(lambda: not b.running(), 10)
    assert "CORVELANE_ZIROZU_PASSWORD must be at least 12 characters." in b.log()
    assert b.proc.returncode != 0
    assert not os.path.exists(b.config_file)


def test_password_init_file(dynsec, clients, tmp_path):
    init = tmp_path / "init-pw"
    init.write_text("from-the-file-pw  \nignored\n")
    os.chmod(init, 0o600)
    b = dynsec(env=without_env_password(), extra=[f"plugin_opt_password_init_file {init}"])
    assert b.wait_for_log("Using admin password from file")
    admin = clients.admin(b.port, "from-the-file-pw")
    assert admin.ok({"command": "listClients"})[0]["data"]["clients"] == ["admin"]


# ---- framing and command errors ----------------------------------------------------------------


def test_bad_requests_and_unknown_commands(dynsec, clients):
    b = dynsec()
    admin = clients.admin(b.port)
    assert admin.raw("{not json") == {"responses": [{"command": "Unknown command", "error": "Payload not valid JSON"}]}
    assert admin.raw('{"cmds": []}')["responses"][0]["error"] == "Invalid/missing commands"
    responses = admin.send(
        {"command": "fly", "correlationData": "c1"},
        {"command": "createClient"},
        {"command": "createClient", "username": 17},
        {"command": "createClient", "username": "x", "password": ["not", "a", "string"]},
        {"command": "getClient", "username": "nobody"},
        {"command": "addRoleACL", "rolename": "client", "acltype": "publishClientSend", "topic": "a/#/b"},
        {"command": "setDefaultACLAccess", "acls": {"acltype": "subscribe"}},
        {"command": "createGroup", "groupname": "g", "roles": "client"},
        {"command": "deleteGroup", "groupname": "unauthenticated"},
    )
    assert responses == [
        {"command": "fly", "error": "Unknown command", "correlationData": "c1"},
        {"command": "createClient", "error": "Invalid/missing username"},
        {"command": "createClient", "error": "Invalid/missing username"},
        {"command": "createClient", "error": "Invalid/missing password"},
        {"command": "getClient", "error": "Client not found"},
        {"command": "addRoleACL", "error": "Invalid ACL topic"},
        {"command": "setDefaultACLAccess", "error": "Missing/invalid actions array"},
        {"command": "createGroup", "error": "'roles' not an array or missing/invalid rolename"},
        {"command": "deleteGroup", "error": "Deleting the anonymous group is forbidden"},
    ]
    # Member names in any case.
    assert admin.ok({"command": "createClient", "USERNAME": "mixed", "Password": "pw"})
    assert admin.ok({"command": "getClient", "username": "mixed"})[0]["data"]["client"]["username"] == "mixed"
    assert b.running()


# ---- access decisions ----------------------------------------------------------------------------


def test_client_role_acls_allow_and_deny(dynsec, clients):
    b = dynsec()
    admin = clients.admin(b.port)
    admin.ok(
        {"command": "createRole", "rolename": "writer", "acls": [
            {"acltype": "publishClientSend", "topic": "w/#", "allow": True},
            {"acltype": "publishClientSend", "topic": "w/secret", "priority": 5, "allow": False},
            {"acltype": "subscribePattern", "topic": "w/#", "allow": True},
            {"acltype": "publishClientReceive", "topic": "w/#", "allow": True}]},
        {"command": "createClient", "username": "u", "password": "upw", "roles": [{"rolename": "writer"}]},
    )
    watcher = clients(b.port, "watcher", "u", "upw")
    assert watcher.subscribe("w/#", 1) == 1
    assert watcher.subscribe("other/#", 1) >= 0x80  # no ACL and the default subscribe flag is false
    writer = clients(b.port, "writer", "u", "upw")
    writer.publish("w/open", b"1")
    writer.publish("w/secret", b"2")  # the higher-priority deny wins
    writer.publish("other/x", b"3")
    assert watcher.get().topic == "w/open"
    watcher.expect_none()

    anon = clients(b.port, "anon")
    anon.publish("w/open", b"4")  # anonymous: the default publishClientSend is false
    watcher.expect_none()


def test_role_priorities_decide_between_roles(dynsec, clients):
    b = dynsec()
    admin = clients.admin(b.port)
    admin.ok(
        {"command": "createRole", "rolename": "deny-all",
         "acls": [{"acltype": "publishClientSend", "topic": "p/#", "priority": 1, "allow": False}]},
        {"command": "createRole", "rolename": "allow-b",
         "acls": [{"acltype": "publishClientSend", "topic": "p/b", "priority": 1, "allow": True}]},
        {"command": "createClient", "username": "u", "password": "upw",
         "roles": [{"rolename": "deny-all", "priority": 5}, {"rolename": "allow-b", "priority": 1}]},
    )
    watcher = clients(b.port, "watcher", "admin", ADMIN_PW)
    assert watcher.subscribe("p/#", 1) == 1
    u = clients(b.port, "u1", "u", "upw")
    u.publish("p/b", b"denied")
    watcher.expect_none()

    # Swap the priorities: the allowing role is now visited first.
    admin.ok({"command": "modifyClient", "username": "u",
              "roles": [{"rolename": "deny-all", "priority": 0}, {"rolename": "allow-b", "priority": 5}]})
    assert u.disconnected.wait(TIMEOUT), "modifyClient did not kick the client"
    u2 = clients(b.port, "u2", "u", "upw")
    u2.publish("p/b", b"allowed")
    assert watcher.get().payload == b"allowed"


def test_groups_anonymous_group_and_default_access(dynsec, clients):
    b = dynsec()
    admin = clients.admin(b.port)
    admin.ok(
        {"command": "createRole", "rolename": "anon-pub",
         "acls": [{"acltype": "publishClientSend", "topic": "anon/#", "allow": True}]},
        {"command": "createRole", "rolename": "grp-pub",
         "acls": [{"acltype": "publishClientSend", "topic": "grp/#", "allow": True}]},
        {"command": "addGroupRole", "groupname": "unauthenticated", "rolename": "anon-pub"},
        {"command": "createGroup", "groupname": "writers", "roles": [{"rolename": "grp-pub"}]},
        {"command": "createClient", "username": "member", "password": "mpw",
         "groups": [{"groupname": "writers"}]},
    )
    watcher = clients(b.port, "watcher", "admin", ADMIN_PW)
    assert watcher.subscribe("#", 1) == 1

    anon = clients(b.port, "anon")
    anon.publish("anon/1", b"a")
    assert watcher.get().topic == "anon/1"
    anon.publish("grp/1", b"x")
    watcher.expect_none()

    member = clients(b.port, "member", "member", "mpw")
    member.publish("grp/1", b"g")
    assert watcher.get().topic == "grp/1"
    member.publish("anon/1", b"x")  # a client with a username never uses the anonymous group
    watcher.expect_none()

    # Default access: opening publishClientSend lets both publish anywhere, but never to $CONTROL.
    admin.ok({"command": "setDefaultACLAccess", "acls": [{"acltype": "publishClientSend", "allow": True}]})
    acls = admin.ok({"command": "getDefaultACLAccess"})[0]["data"]["acls"]
    assert acls == [{"acltype": "publishClientSend", "allow": True},
                    {"acltype": "publishClientReceive", "allow": True},
                    {"acltype": "subscribe", "allow": False},
                    {"acltype": "unsubscribe", "allow": True}]
    anon.publish("free/1", b"f")
    assert watcher.get().topic == "free/1"
    anon.publish(TOPIC, json.dumps({"commands": [{"command": "deleteClient", "username": "member"}]}))
    time.sleep(0.3)
    assert admin.ok({"command": "listClients"})[0]["data"]["clients"] == ["admin", "member"]


def test_client_id_and_disabled_clients(dynsec, clients):
    b = dynsec()
    admin = clients.admin(b.port)
    admin.ok({"command": "createClient", "username": "bound", "password": "bpw", "clientid": "the-id"})
    assert clients(b.port, "other-id", "bound", "bpw", connect=False).connect() != 0
    good = clients(b.port, "the-id", "bound", "bpw")
    assert good.connack == 0
    info = admin.ok({"command": "getClient", "username": "bound"})[0]["data"]["client"]
    assert info["clientid"] == "the-id"
    assert info["connections"] == [{"address": "127.0.0.1"}]

    admin.ok({"command": "disableClient", "username": "bound"})
    assert good.disconnected.wait(TIMEOUT), "disabling did not kick the client"
    assert clients(b.port, "the-id", "bound", "bpw", connect=False).connect() != 0
    admin.ok({"command": "enableClient", "username": "bound"})
    assert clients(b.port, "the-id", "bound", "bpw", connect=False).connect() == 0


def test_role_change_kicks_holders(dynsec, clients):
    b = dynsec()
    admin = clients.admin(b.port)
    admin.ok(
        {"command": "createRole", "rolename": "r"},
        {"command": "createClient", "username": "holder", "password": "hpw", "roles": [{"rolename": "r"}]},
        {"command": "createClient", "username": "bystander", "password": "bpw"},
    )
    holder = clients(b.port, "holder", "holder", "hpw")
    bystander = clients(b.port, "bystander", "bystander", "bpw")
    admin.ok({"command": "modifyRole", "rolename": "r", "textname": "only a text"})
    assert not holder.disconnected.wait(0.5)
    admin.ok({"command": "addRoleACL", "rolename": "r", "acltype": "subscribeLiteral", "topic": "t", "allow": True})
    assert holder.disconnected.wait(TIMEOUT)
    assert not bystander.disconnected.is_set()
    # The requesting admin was not kicked: it still gets answers.
    assert admin.ok({"command": "getRole", "rolename": "r"})[0]["data"]["role"]["acls"] == [
        {"acltype": "subscribeLiteral", "topic": "t", "priority": 0, "allow": True}]


def test_kick_drops_every_subscription_the_session_may_no_longer_hold(dynsec, clients):
    # An earlier UNSUBSCRIBE leaves a gap in the session's subscription slots; the re-check at the
    # kick must still reach the filters behind it.
    b = dynsec()
    admin = clients.admin(b.port)
    admin.ok(
        {"command": "createRole", "rolename": "subs", "acls": [
            {"acltype": "subscribeLiteral", "topic": "a/#", "allow": True},
            {"acltype": "subscribeLiteral", "topic": "b/#", "allow": True},
            {"acltype": "subscribeLiteral", "topic": "c/#", "allow": True}]},
        {"command": "createClient", "username": "holder", "password": "hpw", "roles": [{"rolename": "subs"}]},
        {"command": "createRole", "rolename": "pub",
         "acls": [{"acltype": "publishClientSend", "topic": "#", "allow": True}]},
        {"command": "createClient", "username": "pub", "password": "ppw", "roles": [{"rolename": "pub"}]},
    )
    from paho.mqtt.properties import Properties
    from paho.mqtt.packettypes import PacketTypes

    def persistent():
        c = clients(b.port, "holder", "holder", "hpw", connect=False)
        props = Properties(PacketTypes.CONNECT)
        props.SessionExpiryInterval = 300
        c.c.connect("127.0.0.1", b.port, keepalive=60, clean_start=False, properties=props)
        c.c.loop_start()
        assert c.connected.wait(TIMEOUT) and c.connack == 0
        return c

    holder = persistent()
    assert holder.subscribe("a/#", 1) == 1
    assert holder.subscribe("b/#", 1) == 1
    assert holder.subscribe("c/#", 1) == 1
    unsubscribed = threading.Event()
    holder.c.on_unsubscribe = lambda *args: unsubscribed.set()
    holder.c.unsubscribe("a/#")
    assert unsubscribed.wait(TIMEOUT)

    admin.ok({"command": "removeRoleACL", "rolename": "subs", "acltype": "subscribeLiteral", "topic": "c/#"})
    assert holder.disconnected.wait(TIMEOUT), "the role change did not kick the holder"
    holder.c.loop_stop()

    again = persistent()
    # Receiving is still allowed by default: only the removed subscription keeps c/x away.
    publisher = clients(b.port, "pub", "pub", "ppw")
    publisher.publish("c/x", b"after the kick")
    publisher.publish("b/x", b"still held")
    assert again.get().topic == "b/x"
    again.expect_none()


# ---- persistence ---------------------------------------------------------------------------------


def test_configuration_saved_and_reloaded(dynsec, clients, tmp_path):
    config_file = tmp_path / "kept.json"
    b = dynsec(config_file=config_file)
    admin = clients.admin(b.port)
    admin.ok(
        {"command": "createRole", "rolename": "r", "textname": "Role R",
         "acls": [{"acltype": "publishClientSend", "topic": "k/#", "priority": 3, "allow": True}]},
        {"command": "createGroup", "groupname": "g", "roles": [{"rolename": "r", "priority": 2}]},
        {"command": "createClient", "username": "keeper", "password": "kpw", "groups": [{"groupname": "g"}]},
    )
    doc = json.loads(config_file.read_text())
    assert stat.S_IMODE(os.stat(config_file).st_mode) == 0o600
    keeper = [c for c in doc["clients"] if c["username"] == "keeper"][0]
    assert "encoded_password" in keeper and "kpw" not in json.dumps(doc)
    before = admin.ok({"command": "getGroup", "groupname": "g"}, {"command": "getRole", "rolename": "r"})
    admin.stop()
    assert b.stop() == 0

    b2 = dynsec(config_file=config_file)
    assert not b2.wait_for_log("generating a default config", timeout=0.5)
    admin2 = clients.admin(b2.port)
    after = admin2.ok({"command": "getGroup", "groupname": "g"}, {"command": "getRole", "rolename": "r"})
    assert after == before
    assert clients(b2.port, "keeper", "keeper", "kpw").connack == 0


def test_admin_changing_itself_is_kicked_and_broker_survives(dynsec, clients):
    b = dynsec()
    admin = clients.admin(b.port)
    admin.publish(TOPIC, json.dumps({"commands": [
        {"command": "addClientRole", "username": "admin", "rolename": "client", "priority": 7}]}))
    # The answer comes before the kick.
    assert json.loads(admin.get().payload) == {"responses": [{"command": "addClientRole"}]}
    assert admin.disconnected.wait(TIMEOUT), "the admin was not kicked"
    assert b.running()
    again = clients.admin(b.port)
    roles = again.ok({"command": "getClient", "username": "admin"})[0]["data"]["client"]["roles"]
    assert roles[0] == {"rolename": "client", "priority": 7}


@pytest.mark.parametrize("command, check", [
    ({"command": "createClient", "username": "lost", "password": "pw"},
     {"command": "getClient", "username": "lost"}),
    ({"command": "createRole", "rolename": "lostrole"}, {"command": "getRole", "rolename": "lostrole"}),
    ({"command": "deleteGroup", "groupname": "gone"}, {"command": "getGroup", "groupname": "gone"}),
])
def test_change_that_cannot_be_saved_is_refused_and_undone(dynsec, clients, tmp_path, command, check):
    """A save that fails is answered with its cause; memory keeps what the file holds."""
    config_file = tmp_path / "dynsec.json"
    b = dynsec(config_file=config_file)
    admin = clients.admin(b.port)
    admin.ok({"command": "createGroup", "groupname": "gone"})
    before = admin.send(check)
    saved = config_file.read_text()
    blocker = tmp_path / "dynsec.json.new"
    blocker.mkdir()
    (blocker / "keep").write_text("x")

    reply = admin.send(command)[0]
    assert reply["command"] == command["command"]
    assert "Unable to save the configuration" in reply["error"], reply
    assert "Directory not empty" in reply["error"] and "undone" in reply["error"], reply
    assert config_file.read_text() == saved
    assert admin.send(check) == before

    # Once the file can be written the same command goes through and lasts.
    (blocker / "keep").unlink()
    blocker.rmdir()
    admin.ok(command)
    after = admin.send(check)
    assert after != before
    admin.stop()
    assert b.stop() == 0
    b2 = dynsec(config_file=config_file)
    assert clients.admin(b2.port).send(check) == after


class RawJSON(bytes):
    """A member value that goes into raw_command as it is: JSON text that may hold bad UTF-8."""


def raw_command(fields):
    """A one-command request as bytes; values given as bytes go in unescaped (they may be bad UTF-8)."""
    parts = []
    for key, value in fields.items():
        if isinstance(value, RawJSON):
            text = bytes(value)
        elif isinstance(value, bytes):
            text = b'"' + value + b'"'
        else:
            text = json.dumps(value).encode()
        parts.append(json.dumps(key).encode() + b":" + text)
    return b'{"commands":[{' + b",".join(parts) + b"}]}"


@pytest.mark.parametrize("fields, error", [
    ({"command": "modifyClient", "username": "cli1", "clientid": b"c\xff"}, "Client ID not valid UTF-8"),
    ({"command": "modifyClient", "username": "cli1", "textname": b"n\xc3"}, "Text name not valid UTF-8"),
    ({"command": "modifyClient", "username": "cli1", "textdescription": b"\xed\xa0\x80"},
     "Text description not valid UTF-8"),
    ({"command": "createClient", "username": "cli2", "textName": b"\xff"}, "Text name not valid UTF-8"),
    ({"command": "modifyGroup", "groupname": "grp1", "textdescription": b"\xc0\xaf"},
     "Text description not valid UTF-8"),
    ({"command": "createRole", "rolename": "role2", "textname": b"a\xfe"}, "Text name not valid UTF-8"),
    ({"command": "modifyRole", "rolename": "role1", "TextName": b"\x80"}, "Text name not valid UTF-8"),
    ({"command": "createRole", "rolename": "role2",
      "acls": RawJSON(b'[{"acltype":"publishClientSend","topic":"t\xff","allow":true}]')}, "Topic not valid UTF-8"),
    ({"command": "modifyRole", "rolename": "role1",
      "acls": RawJSON(b'[{"acltype":"subscribePattern","topic":"a/\xc3","allow":true}]')}, "Topic not valid UTF-8"),
    ({"command": "createClient", "username": "cli2", "roles": RawJSON(b'[{"rolename":"r\xfe"}]')},
     "Role name not valid UTF-8"),
    ({"command": "modifyClient", "username": "cli1", "groups": RawJSON(b'[{"groupname":"g\x80"}]')},
     "Group name not valid UTF-8"),
    ({"command": "modifyGroup", "groupname": "grp1", "roles": RawJSON(b'[{"rolename":"\xff"}]')},
     "Role name not valid UTF-8"),
    ({"command": "modifyGroup", "groupname": "grp1", "clients": RawJSON(b'[{"username":"u\xff"}]')},
     "Username not valid UTF-8"),
    ({"command": "createRole", "rolename": "esc\x1b"}, "Role name contains a control character"),
])
def test_texts_that_are_not_utf8_are_refused(dynsec, clients, fields, error):
    b = dynsec()
    admin = clients.admin(b.port)
    admin.ok({"command": "createClient", "username": "cli1", "password": "pw1"},
             {"command": "createGroup", "groupname": "grp1"}, {"command": "createRole", "rolename": "role1"})
    listed = admin.send({"command": "listClients", "verbose": True}, {"command": "listGroups", "verbose": True},
                        {"command": "listRoles", "verbose": True})
    saved = b.config_file.read_bytes()
    reply = admin.raw(raw_command(fields))
    assert reply["responses"] == [{"command": fields["command"], "error": error}]
    # Every later reply still parses, and nothing changed.
    assert admin.send({"command": "listClients", "verbose": True}, {"command": "listGroups", "verbose": True},
                      {"command": "listRoles", "verbose": True}) == listed
    assert b.config_file.read_bytes() == saved


@pytest.mark.parametrize("name", ["ENABLECLIENT", "enableclient", "EnableClient"])
def test_command_names_in_any_case(dynsec, clients, name):
    b = dynsec()
    admin = clients.admin(b.port)
    admin.ok({"command": "createClient", "username": "cased", "password": "cpw"},
             {"command": "disableclient", "username": "cased"})
    assert clients(b.port, "cased", "cased", "cpw").connack != 0
    # Replies name the command as documented, however it was typed.
    assert admin.send({"command": name, "username": "cased"}) == [{"command": "enableClient"}]
    assert clients(b.port, "cased2", "cased", "cpw").connack == 0
    reply = admin.send({"command": "GETCLIENT", "username": "cased"})[0]
    assert reply["data"]["client"]["username"] == "cased"


@pytest.mark.parametrize("created_with, login_with, connack", [
    ("", "", 0),
    ("", "x", 135),
    ("pw", "", 135),
])
def test_empty_password(dynsec, clients, created_with, login_with, connack):
    b = dynsec()
    admin = clients.admin(b.port)
    admin.ok({"command": "createClient", "username": "blank", "password": created_with})
    assert clients(b.port, "blank", "blank", login_with).connack == connack


@pytest.mark.parametrize("command", [
    {"command": "createClient", "username": "u" * 65536},
    {"command": "getClient", "username": "u" * 65536},
    {"command": "createGroup", "groupname": "g" * 70000},
    {"command": "createRole", "rolename": "r" * 65536},
    {"command": "createClient", "username": "long1", "password": "p" * 70000},
    {"command": "setClientPassword", "username": "admin", "password": "p" * 65536},
    {"command": "createClient", "username": "long2", "clientid": "c" * 70000},
    {"command": "createRole", "rolename": "long3", "textname": "t" * 70000},
    {"command": "addRoleACL", "rolename": "admin", "acltype": "publishClientSend", "topic": "a" * 70000,
     "allow": True},
])
def test_names_longer_than_an_mqtt_string(dynsec, clients, command):
    b = dynsec()
    admin = clients.admin(b.port)
    error = admin.send(command)[0]["error"]
    assert error.endswith("too long"), error
    assert clients.admin(b.port).send({"command": "getClient", "username": "long1"})[0]["error"] == "Client not found"


@pytest.mark.parametrize("payload, error", [
    (raw_command({"command": b"foo\xff"}), {"command": "Unknown command", "error": "Command not valid UTF-8"}),
    (raw_command({"command": "listRoles", "correlationData": b"c\xff"}),
     {"command": "listRoles", "error": "correlationData not valid UTF-8"}),
    (raw_command({"command": "listRoles\x00junk"}),
     {"command": "Unknown command", "error": "Payload contains a NUL character"}),
    (raw_command({"command": "createRole", "rolename": "nul\x00x"}),
     {"command": "Unknown command", "error": "Payload contains a NUL character"}),
    (raw_command({"command": "createClient", "username": "n", "password": "p", "textname": "a\x00b"}),
     {"command": "Unknown command", "error": "Payload contains a NUL character"}),
])
def test_request_texts_replies_cannot_carry_are_refused(dynsec, clients, payload, error):
    """Replies never copy bad bytes back, and a NUL never cuts a text short."""
    b = dynsec()
    admin = clients.admin(b.port)
    before = admin.send({"command": "listRoles"}, {"command": "listClients"})
    assert admin.raw(payload)["responses"] == [error]
    assert admin.send({"command": "listRoles"}, {"command": "listClients"}) == before


@pytest.mark.parametrize("command", [
    {"command": "disableClient", "username": "victim"},
    {"command": "removeClientRole", "username": "victim", "rolename": "vrole"},
    {"command": "modifyRole", "rolename": "vrole", "acls": [{"acltype": "publishClientSend", "topic": "v",
                                                               "allow": True}]},
])
def test_change_that_is_undone_disconnects_nobody(dynsec, clients, tmp_path, command):
    config_file = tmp_path / "dynsec.json"
    b = dynsec(config_file=config_file)
    admin = clients.admin(b.port)
    admin.ok({"command": "createRole", "rolename": "vrole"},
             {"command": "createClient", "username": "victim", "password": "vpw", "roles": [{"rolename": "vrole"}]},
             {"command": "createClient", "username": "other", "password": "opw"})
    victim = clients(b.port, "victim", "victim", "vpw")
    other = clients(b.port, "other", "other", "opw")
    assert (victim.connack, other.connack) == (0, 0)
    blocker = tmp_path / "dynsec.json.new"
    blocker.mkdir()
    (blocker / "keep").write_text("x")
    assert "undone" in admin.send(command)[0]["error"]
    (blocker / "keep").unlink()
    blocker.rmdir()
    # A kick that works goes out with whatever else is queued: the victim's would come with it.
    admin.ok({"command": "disableClient", "username": "other"})
    assert other.disconnected.wait(TIMEOUT)
    victim.subscribe("still/here")  # answered (refused by the default access) only while connected
    assert not victim.disconnected.is_set()


@pytest.mark.parametrize("section, record", [
    ("clients", b'{"username":"bad\xff","password":"x"}'),
    ("clients", b'{"username":"badid","clientid":"c\xc3"}'),
    ("clients", b'{"username":"badtext","textname":"esc\\u001b"}'),
    ("roles", b'{"rolename":"r\xfe"}'),
    ("roles", b'{"rolename":"badacl","acls":[{"acltype":"publishClientSend","topic":"t\xff","allow":true}]}'),
    ("groups", b'{"groupname":"g\x80"}'),
    ("groups", b'{"groupname":"gdesc","textdescription":"\xed\xa0\x80"}'),
])
def test_file_record_with_unusable_text_is_skipped(dynsec, clients, tmp_path, section, record):
    """The bad record is left out with a log line; the rest of the file is in force and replies parse."""
    config_file = tmp_path / "bad.json"
    b = dynsec(config_file=config_file)
    clients.admin(b.port).ok({"command": "createClient", "username": "good", "password": "gpw"},
                             {"command": "createRole", "rolename": "goodrole"},
                             {"command": "createGroup", "groupname": "goodgroup"})
    b.stop()
    text = config_file.read_bytes()
    doc = json.loads(text)
    placeholder = '"__bad__"'
    doc[section].insert(0, "__bad__")
    config_file.write_bytes(json.dumps(doc).encode().replace(placeholder.encode(), record))

    b2 = dynsec(config_file=config_file)
    assert b2.wait_for_log(rf"bad\.json: {section} entry 0 skipped: a text ")
    admin = clients.admin(b2.port)
    listed = admin.ok({"command": "listClients"}, {"command": "listRoles"}, {"command": "listGroups"})
    assert "good" in listed[0]["data"]["clients"]
    assert "goodrole" in listed[1]["data"]["roles"]
    assert "goodgroup" in listed[2]["data"]["groups"]
    assert clients(b2.port, "good", "good", "gpw").connack == 0


def test_undecodable_encoded_password_is_kept_for_repair(dynsec, clients, tmp_path):
    config_file = tmp_path / "kept.json"
    b = dynsec(config_file=config_file)
    clients.admin(b.port).ok({"command": "createClient", "username": "damaged", "password": "dpw"},
                             {"command": "createClient", "username": "other", "password": "opw"})
    b.stop()
    doc = json.loads(config_file.read_text())
    for c in doc["clients"]:
        if c["username"] == "damaged":
            c["encoded_password"] = "$7$not-a-password"
    config_file.write_text(json.dumps(doc))

    b2 = dynsec(config_file=config_file)
    admin = clients.admin(b2.port)
    assert clients(b2.port, "damaged", "damaged", "dpw").connack != 0
    admin.ok({"command": "createGroup", "groupname": "any-change"})
    saved = {c["username"]: c for c in json.loads(config_file.read_text())["clients"]}
    assert saved["damaged"]["encoded_password"] == "$7$not-a-password"
    # A new password replaces the kept text.
    admin.ok({"command": "setClientPassword", "username": "damaged", "password": "fixed"})
    saved = {c["username"]: c for c in json.loads(config_file.read_text())["clients"]}
    assert saved["damaged"]["encoded_password"].startswith("$7$")
    assert saved["damaged"]["encoded_password"] != "$7$not-a-password"
    assert clients(b2.port, "damaged2", "damaged", "fixed").connack == 0


@pytest.mark.parametrize("setup, expected", [
    ("stale-pw", r"Unable to create .*dynsec\.json\.pw: the file already exists; .*remove it"),
    ("no-dir", r"Unable to create .*missing/dynsec\.json\.pw as user \S+ \(uid \d+\): No such file or directory"),
])
def test_default_config_that_cannot_be_created_says_why(dynsec, tmp_path, setup, expected):
    config_file = tmp_path / "dynsec.json"
    if setup == "stale-pw":
        (tmp_path / "dynsec.json.pw").write_text("admin old-generated-password\n")
    else:
        config_file = tmp_path / "missing" / "dynsec.json"
    b = dynsec(config_file=config_file, env=without_env_password(), wait=False, check_exit=False)
    assert wait_until(lambda: not b.running(), 10)
    assert b.proc.returncode != 0
    assert b.wait_for_log(expected, timeout=1), b.log()
