"""corvelane_ctrl against our broker with the dynamic security plugin: every dynsec command family
checked by its effect on paho clients, the broker module, the offline configuration file commands,
argument errors, and the interactive shell driven through a pseudo-terminal."""

import json
import os
import pty
import re
import select
import signal
import socket
import stat
import subprocess
import termios
import threading
import time

import paho.mqtt.client as mqtt
import pytest

from conftest import build_dir, free_port, program, wait_until

ADMIN_PW = "admin-password-0123"
TIMEOUT = 5.0
REQUEST_TOPIC = "$CONTROL/dynamic-security/v1"


def plugin_path():
    path = build_dir() / "plugins" / "dynamic-security" / "zirozu_plugin.so"
    if not path.exists():
        pytest.skip("dynamic security plugin not built")
    return path


def ctrl_path():
    return str(program("tools/ctrl/corvelane_ctrl"))


def ctrl(*args, input=None, timeout=30):
    env = dict(os.environ)
    env.setdefault("ASAN_OPTIONS", "detect_leaks=1:abort_on_error=0")
    return subprocess.run([ctrl_path(), *map(str, args)], input=input, capture_output=True, text=True,
                          timeout=timeout, env=env)


@pytest.fixture
def dynsec_broker(broker_factory, tmp_path):
    def start(config_file=None, listener_config=None, extra=()):
        config_file = config_file or tmp_path / "dynsec.json"
        b = broker_factory(config=[f"plugin {plugin_path()}", f"plugin_opt_config_file {config_file}",
                                   "broker_control_enabled true", *extra],
                           listener_config=listener_config,
                           env={"CORVELANE_ZIROZU_PASSWORD": ADMIN_PW})
        b.config_file = config_file
        return b
    return start


def admin(port, *args, password=ADMIN_PW):
    """corvelane_ctrl with the admin's connection options."""
    return ctrl("-h", "127.0.0.1", "-p", port, "-u", "admin", "-P", password, *args)


def ok(port, *args):
    r = admin(port, *args)
    assert r.returncode == 0, (args, r.stdout, r.stderr)
    return r.stdout


class Peer:
    """A paho MQTT v5 client that reports its CONNACK and SUBACK codes."""

    def __init__(self, port, username=None, password=None, client_id="peer"):
        self.c = mqtt.Client(client_id=client_id, protocol=mqtt.MQTTv5)
        if username is not None:
            self.c.username_pw_set(username, password)
        self.port = port
        self.connack = None
        self.subacks = {}
        self.messages = []
        self.cond = threading.Condition()
        self.c.on_connect = self._on_connect
        self.c.on_subscribe = self._on_subscribe
        self.c.on_message = self._on_message

    def _on_connect(self, c, u, flags, rc, props=None):
        with self.cond:
            self.connack = rc.value if hasattr(rc, "value") else rc
            self.cond.notify_all()

    def _on_subscribe(self, c, u, mid, granted, props=None):
        with self.cond:
            self.subacks[mid] = getattr(granted[0], "value", granted[0])
            self.cond.notify_all()

    def _on_message(self, c, u, m):
        with self.cond:
            self.messages.append(m)
            self.cond.notify_all()

    def connect(self):
        self.c.connect("127.0.0.1", self.port, keepalive=60)
        self.c.loop_start()
        with self.cond:
            assert self.cond.wait_for(lambda: self.connack is not None, TIMEOUT), "no CONNACK"
        return self.connack

    def subscribe(self, topic):
        rc, mid = self.c.subscribe(topic, qos=0)
        assert rc == mqtt.MQTT_ERR_SUCCESS
        with self.cond:
            assert self.cond.wait_for(lambda: mid in self.subacks, TIMEOUT), "no SUBACK"
            return self.subacks[mid]

    def wait_message(self):
        with self.cond:
            assert self.cond.wait_for(lambda: self.messages, TIMEOUT), "no message"
            return self.messages.pop(0)

    def stop(self):
        self.c.disconnect()
        self.c.loop_stop()


def connack_of(port, username, password, client_id="peer"):
    p = Peer(port, username, password, client_id)
    try:
        return p.connect()
    finally:
        p.stop()


def suback_of(port, username, password, topic):
    p = Peer(port, username, password, "sub-peer")
    try:
        assert p.connect() == 0
        return p.subscribe(topic)
    finally:
        p.stop()


# ---- arguments and exit statuses (no broker) ------------------------------------------------------


@pytest.mark.parametrize("args, status, stdout, stderr", [
    (["dynsec"], 1, "General usage: corvelane_ctrl <module>", ""),
    (["foo", "bar"], 10, "", "Error: Module 'foo' not supported."),
    (["../../tmp/evil", "bar"], 10, "", "Error: Module '../../tmp/evil' not supported."),
    (["ZirOzu", "help"], 0, "Dynamic Security module", ""),
    (["dynsec", "help"], 0, "Dynamic Security module", ""),
    (["broker", "help"], 0, "listPlugins", ""),
    (["dynsec", "nope"], 13, "", "Command 'nope' not recognised."),
    (["broker", "nope"], 13, "", "Command 'nope' not recognised."),
    (["dynsec", "setDefaultACLAccess", "subscribe", "maybe"], 3, "",
     'Error: access must be "allow" or "deny".\nError: Invalid input.'),
    (["dynsec", "setDefaultACLAccess", "subscribeLiteral", "allow"], 3, "", "Error: Invalid input."),
    (["dynsec", "createClient", "bob", "-p"], 3, "", "Error: -p argument given, but no password provided."),
    (["dynsec", "createClient", "bob", "-i"], 3, "", "Error: -i argument given, but no clientid provided."),
    (["dynsec", "createClient"], 3, "", "Error: Invalid input."),
    (["dynsec", "getClient"], 3, "", "Error: Invalid input."),
    (["dynsec", "getClient", "a", "b"], 3, "", "Error: Invalid input."),
    (["dynsec", "listClients", "1", "2", "3"], 3, "", "Error: Invalid input."),
    (["dynsec", "addRoleACL", "r", "publish", "t", "allow"], 3, "", "Error: Invalid input."),
    (["dynsec", "addRoleACL", "r", "subscribeLiteral", "t", "perhaps"], 3, "", "Error: Invalid input."),
    (["dynsec", "removeRoleACL", "r", "subscribeLiteral"], 3, "", "Error: Invalid input."),
    (["dynsec", "init", "only-a-file"], 3, "",
     "zirozu init: Not enough arguments - filename, or admin-user missing."),
    (["dynsec", "init", "f", "u", "p", "extra"], 3, "", "zirozu init: Too many arguments."),
    (["-p", "notaport", "dynsec", "listClients"], 1, "General usage", "Error: Invalid port given: notaport"),
    (["-p", "70000", "dynsec", "listClients"], 1, "", "Error: Invalid port given: 70000"),
    (["--bogus", "dynsec", "listClients"], 1, "", "Error: Unknown option '--bogus'."),
    (["-u"], 1, "", "Error: -u argument given but no value specified."),
    (["--cert", "c.pem", "dynsec", "listClients"], 1, "", "Both certfile and keyfile"),
    (["--insecure", "-h", "127.0.0.1", "-u", "admin", "-P", "pw", "dynsec", "listClients"], 1, "",
     "Error: --insecure needs TLS"),
    (["-L", "mqtt://127.0.0.1", "--insecure", "dynsec", "listClients"], 1, "", "Error: --insecure needs TLS"),
])
def test_argument_errors(args, status, stdout, stderr):
    r = ctrl(*args)
    assert r.returncode == status, (r.stdout, r.stderr)
    assert stdout in r.stdout
    assert stderr in r.stderr


MODULE_SOURCE = r"""
#include <stdio.h>
#include <string.h>
int ctrl_main(int argc, char **argv, void *ctx)
{
	(void)ctx;
	if(!strcmp(argv[0], "bad")) return 3;
	printf("module %s with %d words\n", argv[0], argc);
	return -1;
}
"""


def test_loaded_module(tmp_path):
    """Other module names are loaded as corvelane_ctrl_<name>.so from the loader's search path."""
    src = tmp_path / "mod.c"
    src.write_text(MODULE_SOURCE)
    lib = tmp_path / "corvelane_ctrl_example.so"
    try:
        subprocess.run(["cc", "-shared", "-fPIC", "-o", str(lib), str(src)], check=True, capture_output=True)
    except (OSError, subprocess.CalledProcessError):
        pytest.skip("no C compiler to build a test module")
    env = dict(os.environ, LD_LIBRARY_PATH=str(tmp_path))
    run = lambda *a: subprocess.run([ctrl_path(), *a], capture_output=True, text=True, timeout=30, env=env)
    r = run("example", "go", "now")
    assert (r.returncode, r.stdout) == (0, "module go with 2 words\n"), r.stderr
    r = run("example", "bad")
    assert (r.returncode, r.stderr) == (3, "Error: Invalid input.\n")
    # A name is never a path, even one that leads to the same file.
    r = run(f"{tmp_path}/../{tmp_path.name}/example", "go")
    assert r.returncode == 10
    assert "not supported" in r.stderr


def test_no_broker_is_reported():
    r = ctrl("-h", "127.0.0.1", "-p", free_port(), "dynsec", "listClients")
    assert r.returncode != 0
    assert r.stderr.startswith("Error: Unable to connect")


# ---- requests as sent and replies as printed, against a scripted MQTT 5 peer ------------------------------
#
# The broker hands $CONTROL topics to their endpoint only, so nobody can watch a request there; this
# minimal server records each request and answers with a canned reply instead.


def _varint(n):
    out = bytearray()
    while True:
        b = n % 128
        n //= 128
        out.append(b | (0x80 if n else 0))
        if not n:
            return bytes(out)


def _mqtt_string(s):
    b = s.encode()
    return len(b).to_bytes(2, "big") + b


class ScriptedServer:
    """Accepts MQTT 5 clients, grants every subscription, records each PUBLISH payload and answers it
    on the topic + "/response" with reply(request) (bytes), unless that is None."""

    def __init__(self, reply):
        self.reply = reply
        self.requests = []
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def close(self):
        self.sock.close()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._client, args=(conn,), daemon=True).start()

    @staticmethod
    def _read_exact(conn, n):
        data = b""
        while len(data) < n:
            chunk = conn.recv(n - len(data))
            if not chunk:
                raise EOFError
            data += chunk
        return data

    def _packet(self, conn):
        header = self._read_exact(conn, 1)[0]
        length, shift = 0, 0
        while True:
            b = self._read_exact(conn, 1)[0]
            length += (b & 0x7F) << shift
            shift += 7
            if not b & 0x80:
                break
        return header, self._read_exact(conn, length)

    def _client(self, conn):
        with conn:
            try:
                while True:
                    header, body = self._packet(conn)
                    kind = header & 0xF0
                    if kind == 0x10:
                        conn.sendall(bytes([0x20, 3, 0, 0, 0]))
                    elif kind == 0x80:
                        conn.sendall(bytes([0x90, 4]) + body[:2] + bytes([0, 1]))
                    elif kind == 0x30:
                        tlen = int.from_bytes(body[:2], "big")
                        topic = body[2:2 + tlen].decode()
                        pos = 2 + tlen
                        if header & 0x06:
                            conn.sendall(bytes([0x40, 2]) + body[pos:pos + 2])
                            pos += 2
                        plen, shift = 0, 0
                        while True:
                            b = body[pos]
                            pos += 1
                            plen += (b & 0x7F) << shift
                            shift += 7
                            if not b & 0x80:
                                break
                        payload = body[pos + plen:]
                        self.requests.append(json.loads(payload))
                        answer = self.reply(self.requests[-1])
                        if answer is not None:
                            out = _mqtt_string(topic + "/response") + b"\x00" + answer
                            conn.sendall(bytes([0x30]) + _varint(len(out)) + out)
                    elif kind == 0xC0:
                        conn.sendall(bytes([0xD0, 0]))
                    elif kind == 0xE0:
                        return
            except (EOFError, OSError):
                return


@pytest.fixture
def scripted():
    made = []

    def make(reply):
        server = ScriptedServer(reply)
        made.append(server)
        return server

    yield make
    for server in made:
        server.close()


def echo_ok(request):
    return json.dumps({"responses": [{"command": request["commands"][0]["command"]}]}).encode()


@pytest.mark.parametrize("args, expected", [
    (["listClients"], {"command": "listClients"}),
    (["listClients", "0", "0"], {"command": "listClients"}),
    (["listClients", "2", "3"], {"command": "listClients", "count": 2, "offset": 3}),
    (["addClientRole", "alice", "admin", "-1"], {"command": "addClientRole", "username": "alice",
                                                 "rolename": "admin"}),
    (["addClientRole", "alice", "admin", "9"], {"command": "addClientRole", "username": "alice",
                                                "rolename": "admin", "priority": 9}),
    (["addGroupClient", "g", "alice", "4"], {"command": "addGroupClient", "username": "alice",
                                            "groupname": "g", "priority": 4}),
    (["removeGroupRole", "g", "r"], {"command": "removeGroupRole", "groupname": "g", "rolename": "r"}),
    (["enableclient", "bob"], {"command": "enableclient", "username": "bob"}),
    (["getclient", "bob"], {"command": "getClient", "username": "bob"}),
    (["setClientId", "bob"], {"command": "setClientId", "username": "bob"}),
    (["setClientPassword", "bob", "pw"], {"command": "setClientPassword", "username": "bob", "password": "pw"}),
    (["createClient", "bob", "extra", "-i", "id", "-p", "pw"],
     {"command": "createClient", "username": "bob", "clientid": "id", "password": "pw"}),
    (["createRole", "r"], {"command": "createRole", "rolename": "r"}),
    (["setAnonymousGroup", "g"], {"command": "setAnonymousGroup", "groupname": "g"}),
    (["getDefaultACLAccess", "ignored"], {"command": "getDefaultACLAccess"}),
    (["addRoleACL", "r1", "subscribeLiteral", "a/b", "Allow", "5"],
     {"command": "addRoleACL", "rolename": "r1", "acltype": "subscribeLiteral", "topic": "a/b",
      "allow": True, "priority": 5}),
    (["addRoleACL", "r1", "publishclientsend", "a/b", "deny"],
     {"command": "addRoleACL", "rolename": "r1", "acltype": "publishclientsend", "topic": "a/b", "allow": False}),
    (["removeRoleACL", "r1", "subscribePattern", "a/#"],
     {"command": "removeRoleACL", "rolename": "r1", "acltype": "subscribePattern", "topic": "a/#"}),
    (["setDefaultACLAccess", "subscribe", "Allow"],
     {"command": "setDefaultACLAccess", "acls": [{"acltype": "subscribe", "allow": True}]}),
])
def test_request_objects(scripted, args, expected):
    server = scripted(echo_ok)
    ctrl("-h", "127.0.0.1", "-p", server.port, "dynsec", *args)  # the bare reply may not satisfy a printer
    assert server.requests == [{"commands": [expected]}]
    assert list(server.requests[0]["commands"][0]) == list(expected)


GET_CLIENT = (b'{"responses":[{"command":"getClient","data":{"client":{"username":"u","roles":[{"rolename":"a",'
              b'"priority":3},{"rolename":"b"}],"groups":[],"connections":[{"address":"1.2.3.4"}]}}}]}')
GET_ROLE = (b'{"responses":[{"command":"getRole","data":{"role":{"rolename":"r","acls":[{"acltype":"subscribeLiteral",'
            b'"topic":"t1","allow":true,"priority":1},{"acltype":"publishClientSend","topic":"t2","allow":false}]}}}]}')


@pytest.mark.parametrize("words, reply, status, stdout, stderr", [
    (["listClients"], b"not json", 13, "", "Error: Payload not JSON."),
    (["listClients"], b'{"responses":[]}', 13, "", "Error: Payload missing data."),
    (["listClients"], b'{"error":"endpoint not available"}', 13, "", "Error: Payload missing data."),
    (["getClient", "u"], b'{"responses":[{"command":"getClient","error":"Client not found"}]}', 13, "",
     "getClient: Error: Client not found."),
    (["getClient", "u"], GET_CLIENT, 0,
     "Username:    u\nClientid:\nRoles:       a (priority: 3)\n             b (priority: -1)\n"
     "Connections: 1.2.3.4\n", ""),
    (["getClient", "u"], b'{"responses":[{"command":"getClient","data":{}}]}', 13, "",
     "Error: Invalid response from server."),
    (["getRole", "r"], GET_ROLE, 0,
     "Rolename: r\nACLs:     subscribeLiteral     : allow : t1 (priority: 1)\n"
     "          publishClientSend    : deny  : t2 (priority: -1)\n", ""),
    (["listGroups"], b'{"responses":[{"command":"listGroups","data":{"groups":["g1",{"groupname":"g2"},3]}}]}', 0,
     "g1\ng2\n", ""),
    (["getDefaultACLAccess"],
     b'{"responses":[{"command":"getDefaultACLAccess","data":{"acls":[{"acltype":"subscribe","allow":false}]}}]}',
     0, "subscribe            : deny\n", ""),
    (["createGroup", "g"], b'{"responses":[{"command":"createGroup"}]}', 0, "", ""),
])
def test_reply_printing(scripted, words, reply, status, stdout, stderr):
    server = scripted(lambda request: reply)
    r = ctrl("-h", "127.0.0.1", "-p", server.port, "dynsec", *words)
    assert r.returncode == status, (r.stdout, r.stderr)
    assert r.stdout == stdout
    assert stderr in r.stderr


def test_reply_time_out(scripted):
    server = scripted(lambda request: None)
    r = ctrl("-h", "127.0.0.1", "-p", server.port, "-W", "1", "dynsec", "listClients")
    assert r.returncode == 27
    assert "Error: Timed out waiting for a response." in r.stderr


# ---- command families, checked by effect --------------------------------------------------------------


def test_client_commands(dynsec_broker):
    b = dynsec_broker()
    p = b.port
    ok(p, "dynsec", "createClient", "bob", "-p", "bob-pw")
    assert connack_of(p, "bob", "bob-pw") == 0
    assert connack_of(p, "bob", "wrong") != 0
    assert ok(p, "dynsec", "listClients").split() == ["admin", "bob"]

    r = admin(p, "dynsec", "createClient", "bob", "-p", "x")
    assert r.returncode == 13
    assert "createClient: Error: Client already exists." in r.stderr

    ok(p, "dynsec", "disableClient", "bob")
    assert connack_of(p, "bob", "bob-pw") != 0
    assert "Disabled:    true" in ok(p, "dynsec", "getClient", "bob")
    ok(p, "dynsec", "enableClient", "bob")
    assert connack_of(p, "bob", "bob-pw") == 0

    ok(p, "dynsec", "setClientPassword", "bob", "new-pw")
    assert connack_of(p, "bob", "bob-pw") != 0
    assert connack_of(p, "bob", "new-pw") == 0

    ok(p, "dynsec", "setClientId", "bob", "bobs-device")
    assert connack_of(p, "bob", "new-pw", "other-id") != 0
    assert connack_of(p, "bob", "new-pw", "bobs-device") == 0
    out = ok(p, "dynsec", "getClient", "bob")
    assert out.splitlines()[:2] == ["Username:    bob", "Clientid:    bobs-device"]
    ok(p, "dynsec", "setClientId", "bob")
    assert "Clientid:\n" in ok(p, "dynsec", "getClient", "bob")

    ok(p, "dynsec", "deleteClient", "bob")
    assert connack_of(p, "bob", "new-pw") != 0
    r = admin(p, "dynsec", "getClient", "bob")
    assert r.returncode == 13
    assert "getClient: Error: Client not found." in r.stderr


def test_role_and_acl_commands(dynsec_broker):
    b = dynsec_broker()
    p = b.port
    ok(p, "dynsec", "createClient", "carol", "-p", "carol-pw")
    ok(p, "dynsec", "createRole", "r1")
    assert suback_of(p, "carol", "carol-pw", "sensors/#") >= 0x80

    ok(p, "dynsec", "addRoleACL", "r1", "subscribePattern", "sensors/#", "allow", "7")
    ok(p, "dynsec", "addClientRole", "carol", "r1", "3")
    assert suback_of(p, "carol", "carol-pw", "sensors/#") == 0
    out = ok(p, "dynsec", "getRole", "r1")
    assert "Rolename: r1" in out
    assert "ACLs:     subscribePattern     : allow : sensors/# (priority: 7)" in out
    assert "Roles:       r1 (priority: 3)" in ok(p, "dynsec", "getClient", "carol")
    assert "r1" in ok(p, "dynsec", "listRoles").split()

    ok(p, "dynsec", "removeRoleACL", "r1", "subscribePattern", "sensors/#")
    assert suback_of(p, "carol", "carol-pw", "sensors/#") >= 0x80
    ok(p, "dynsec", "addRoleACL", "r1", "subscribePattern", "sensors/#", "allow")
    assert suback_of(p, "carol", "carol-pw", "sensors/#") == 0
    ok(p, "dynsec", "removeClientRole", "carol", "r1")
    assert suback_of(p, "carol", "carol-pw", "sensors/#") >= 0x80

    ok(p, "dynsec", "deleteRole", "r1")
    assert "r1" not in ok(p, "dynsec", "listRoles").split()


def test_group_commands(dynsec_broker):
    b = dynsec_broker()
    p = b.port
    ok(p, "dynsec", "createClient", "dave", "-p", "dave-pw")
    ok(p, "dynsec", "createRole", "readers")
    ok(p, "dynsec", "addRoleACL", "readers", "subscribeLiteral", "news", "allow")
    ok(p, "dynsec", "createGroup", "g1")
    ok(p, "dynsec", "addGroupRole", "g1", "readers")
    assert suback_of(p, "dave", "dave-pw", "news") >= 0x80
    ok(p, "dynsec", "addGroupClient", "g1", "dave")
    assert suback_of(p, "dave", "dave-pw", "news") == 0
    out = ok(p, "dynsec", "getGroup", "g1")
    assert "Groupname: g1" in out
    assert "Roles:     readers (priority: -1)" in out
    assert "Clients:   dave" in out
    assert "g1" in ok(p, "dynsec", "listGroups").split()

    ok(p, "dynsec", "removeGroupClient", "g1", "dave")
    assert suback_of(p, "dave", "dave-pw", "news") >= 0x80
    ok(p, "dynsec", "addGroupClient", "g1", "dave")
    ok(p, "dynsec", "removeGroupRole", "g1", "readers")
    assert suback_of(p, "dave", "dave-pw", "news") >= 0x80

    # Anonymous clients take the anonymous group's roles.
    ok(p, "dynsec", "addGroupRole", "g1", "readers")
    assert ok(p, "dynsec", "getAnonymousGroup").strip() == "unauthenticated"
    ok(p, "dynsec", "setAnonymousGroup", "g1")
    assert ok(p, "dynsec", "getAnonymousGroup").strip() == "g1"
    assert suback_of(p, None, None, "news") == 0

    ok(p, "dynsec", "setAnonymousGroup", "unauthenticated")
    ok(p, "dynsec", "deleteGroup", "g1")
    assert "g1" not in ok(p, "dynsec", "listGroups").split()


def test_default_access(dynsec_broker):
    b = dynsec_broker()
    p = b.port
    ok(p, "dynsec", "createClient", "erin", "-p", "erin-pw")
    out = ok(p, "dynsec", "getDefaultACLAccess")
    assert "subscribe            : deny" in out.splitlines()
    assert suback_of(p, "erin", "erin-pw", "anything") >= 0x80
    ok(p, "dynsec", "setDefaultACLAccess", "subscribe", "allow")
    assert "subscribe            : allow" in ok(p, "dynsec", "getDefaultACLAccess").splitlines()
    assert suback_of(p, "erin", "erin-pw", "anything") == 0


@pytest.mark.parametrize("words, password_after", [
    (["setClientPassword", "admin", "admin-new-password"], "admin-new-password"),
    (["addClientRole", "admin", "client", "5"], ADMIN_PW),
    (["disableClient", "admin"], None),
])
def test_admin_changing_its_own_account_is_told_it_worked(dynsec_broker, words, password_after):
    """The reply reaches the admin before the kick that the change causes."""
    b = dynsec_broker()
    r = admin(b.port, "dynsec", *words)
    assert (r.returncode, r.stderr) == (0, ""), r.stdout
    if password_after:
        assert connack_of(b.port, "admin", password_after) == 0
    else:
        assert connack_of(b.port, "admin", ADMIN_PW) != 0


def test_command_words_in_any_case(dynsec_broker):
    b = dynsec_broker()
    ok(b.port, "dynsec", "createclient", "lower", "-p", "lpw")
    ok(b.port, "dynsec", "disableclient", "lower")
    assert connack_of(b.port, "lower", "lpw") != 0
    ok(b.port, "dynsec", "ENABLECLIENT", "lower")
    ok(b.port, "dynsec", "addclientrole", "lower", "client")
    assert connack_of(b.port, "lower", "lpw") == 0
    assert "client" in ok(b.port, "dynsec", "getclient", "lower")


def test_refused_request(dynsec_broker):
    """A client without rights to the control topic is told so and the status is not 0."""
    b = dynsec_broker()
    ok(b.port, "dynsec", "createClient", "frank", "-p", "frank-pw")
    r = ctrl("-h", "127.0.0.1", "-p", b.port, "-u", "frank", "-P", "frank-pw", "dynsec", "listClients")
    assert r.returncode != 0
    assert "permission" in r.stderr


# ---- broker module -----------------------------------------------------------------------------------


def test_broker_module(dynsec_broker):
    b = dynsec_broker()
    out = ok(b.port, "broker", "listPlugins")
    assert "Plugin:            dynamic-security" in out
    assert "Control endpoints: $CONTROL/dynamic-security/v1" in out
    out = ok(b.port, "broker", "listListeners")
    assert f"  Port:          {b.port}" in out
    assert "  Protocol:      mqtt" in out
    assert "  TLS:           false" in out


# ---- offline configuration file --------------------------------------------------------------------------


def test_init_creates_file_usable_by_plugin(dynsec_broker, tmp_path):
    path = tmp_path / "new.json"
    r = ctrl("dynsec", "init", path, "boss", "boss-password")
    assert r.returncode == 0, r.stderr
    assert f"The client 'boss' has been created in the file '{path}'." in r.stdout
    assert "boss-password" not in r.stdout + r.stderr
    text = path.read_text()
    assert "\n" not in text.strip()
    doc = json.loads(text)
    assert list(doc) == ["clients", "roles", "defaultACLAccess"]
    client = doc["clients"][0]
    assert list(client) == ["username", "textName", "encoded_password", "roles"]
    assert client["encoded_password"].startswith("$7$")
    assert [(a["acltype"], a["topic"]) for a in doc["roles"][0]["acls"]][-1] == ("unsubscribePattern", "#")
    assert doc["defaultACLAccess"] == {"publishClientSend": False, "publishClientReceive": True,
                                       "subscribe": False, "unsubscribe": True}
    assert stat.S_IMODE(os.stat(path).st_mode) & 0o077 == 0

    # An existing file is never overwritten.
    r = ctrl("dynsec", "init", path, "other", "pw")
    assert r.returncode == 13
    assert f"zirozu init: Unable to open '{path}' for writing (File exists)." in r.stderr
    assert path.read_text() == text

    b = dynsec_broker(config_file=path)
    assert admin(b.port, "dynsec", "listClients", password="x").returncode != 0
    r = ctrl("-h", "127.0.0.1", "-p", b.port, "-u", "boss", "-P", "boss-password", "dynsec", "listClients")
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["boss"]


def test_offline_set_password(dynsec_broker, tmp_path):
    path = tmp_path / "cfg.json"
    assert ctrl("dynsec", "init", path, "boss", "first-pw").returncode == 0
    doc = json.loads(path.read_text())
    doc["clients"].append({"username": "alice", "password": "old", "salt": "s", "iterations": 5,
                           "textName": "Alice"})
    doc["clients"].append({"username": "zed", "encoded_password": "$7$1$c2FsdA==$aGFzaA=="})
    path.write_text(json.dumps(doc))
    os.chmod(path, 0o600)

    r = ctrl("-f", path, "dynsec", "setClientPassword", "alice", "alice-pw", "-i", "1000")
    assert r.returncode == 0, r.stderr
    assert r.stdout == ""
    after = json.loads(path.read_text())
    alice = after["clients"][1]
    assert list(alice) == ["username", "textName", "encoded_password"]
    assert alice["encoded_password"].startswith("$7$1000$")
    assert after["clients"][0] == doc["clients"][0]
    assert after["clients"][2] == doc["clients"][2]

    ok_before = path.read_text()
    for args, status, err in [
        (["alice", "pw", "-x", "5"], 3, "Error: Unknown argument: -x"),
        (["alice", "pw", "-i"], 3, "Error: -i argument given, but no iterations provided."),
        (["nobody", "pw"], 13, "Error: Client nobody not found."),
        (["alice"], 3, "Error: Invalid input."),
    ]:
        r = ctrl("-f", path, "dynsec", "setClientPassword", *args)
        assert r.returncode == status, (args, r.stderr)
        assert err in r.stderr
        assert path.read_text() == ok_before

    b = dynsec_broker(config_file=path)
    assert connack_of(b.port, "alice", "alice-pw") == 0
    assert connack_of(b.port, "boss", "first-pw") == 0


@pytest.mark.parametrize("content, err", [
    ("", "is empty."),
    ("{not json", "is not valid JSON."),
    ('{"roles": []}', "is not a valid dynamic-security config file."),
])
def test_offline_set_password_bad_files(tmp_path, content, err):
    path = tmp_path / "bad.json"
    path.write_text(content)
    r = ctrl("-f", path, "dynsec", "setClientPassword", "alice", "pw")
    assert r.returncode == 3
    assert f"Error: {path} {err}" in r.stderr
    assert path.read_text() == content


@pytest.mark.parametrize("mode", [0o600, 0o640, 0o644])
def test_offline_set_password_keeps_the_file_mode(tmp_path, mode):
    path = tmp_path / "cfg.json"
    assert ctrl("dynsec", "init", path, "boss", "first-pw").returncode == 0
    os.chmod(path, mode)
    r = ctrl("-f", path, "dynsec", "setClientPassword", "boss", "second-pw")
    assert (r.returncode, r.stderr) == (0, "")
    st = os.stat(path)
    assert stat.S_IMODE(st.st_mode) == mode
    assert (st.st_uid, st.st_gid) == (os.getuid(), os.getgid())


def test_offline_set_password_refuses_a_symlink(tmp_path):
    target = tmp_path / "real.json"
    assert ctrl("dynsec", "init", target, "boss", "first-pw").returncode == 0
    before = target.read_text()
    link = tmp_path / "link.json"
    link.symlink_to(target)
    r = ctrl("-f", link, "dynsec", "setClientPassword", "boss", "second-pw")
    assert r.returncode == 3
    assert f"Error: {link} is a symbolic link" in r.stderr
    assert link.is_symlink()
    assert target.read_text() == before


def test_offline_set_password_missing_file(tmp_path):
    r = ctrl("-f", tmp_path / "none.json", "dynsec", "setClientPassword", "alice", "pw")
    assert r.returncode == 3
    assert "Error: Unable to open" in r.stderr


def test_data_file_with_other_command_is_refused(tmp_path):
    r = ctrl("-f", tmp_path / "x.json", "dynsec", "listClients")
    assert r.returncode == 13
    assert "setClientPassword" in r.stderr


# ---- interactive shell -------------------------------------------------------------------------------------


ANSI = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]|\x1b\][^\x07]*\x07|[\x01\x02\x07\r]")


class Shell:
    """corvelane_ctrl on a pseudo-terminal."""

    def __init__(self, *args):
        env = dict(os.environ)
        env.setdefault("ASAN_OPTIONS", "detect_leaks=1:abort_on_error=0")
        env["TERM"] = "xterm"
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.execve(ctrl_path(), [ctrl_path(), *map(str, args)], env)
        self.raw = b""
        self.mark = 0

    def _read(self, timeout):
        r, _, _ = select.select([self.fd], [], [], timeout)
        if not r:
            return False
        try:
            data = os.read(self.fd, 65536)
        except OSError:
            return False
        self.raw += data
        return bool(data)

    def text(self):
        return ANSI.sub("", self.raw.decode(errors="replace"))

    def expect(self, pattern, timeout=TIMEOUT):
        """Waits for pattern (regex) in the output after the last match; returns the output up to it."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        while True:
            t = self.text()
            m = rx.search(t, self.mark)
            if m:
                seen = t[self.mark:m.end()]
                self.mark = m.end()
                return seen
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"{pattern!r} not seen in:\n{t[self.mark:]}")
            self._read(min(left, 0.1))

    def send(self, s):
        os.write(self.fd, s.encode())

    def wait_line_editor(self):
        """Waits until the line editor holds the terminal (echo and line mode off). Input arriving
        before that is echoed by the terminal itself; the editor prints it its prompt first."""
        editing = lambda: not termios.tcgetattr(self.fd)[3] & (termios.ICANON | termios.ECHO)
        assert wait_until(editing, TIMEOUT), "the line editor never took the terminal"

    def line(self, s):
        self.send(s + "\n")

    def close(self):
        try:
            self.line("exit")
            deadline = time.monotonic() + TIMEOUT
            while time.monotonic() < deadline:
                pid, status = os.waitpid(self.pid, os.WNOHANG)
                if pid:
                    self._drain()
                    return os.waitstatus_to_exitcode(status)
                self._read(0.05)
            os.kill(self.pid, signal.SIGKILL)
            os.waitpid(self.pid, 0)
            return None
        finally:
            os.close(self.fd)

    def _drain(self):
        while self._read(0.05):
            pass


@pytest.fixture
def shells():
    made = []

    def make(*args):
        s = Shell(*args)
        made.append(s)
        return s

    yield make
    for s in made:
        if s.fd is not None:
            try:
                s.close()
            except OSError:
                pass


def test_shell_session(dynsec_broker, shells):
    b = dynsec_broker()
    sh = shells("--no-colour")
    sh.expect(r"corvelane_ctrl shell v")
    sh.expect(r"> $")
    sh.line("auth admin")
    sh.expect("password:")
    sh.line(ADMIN_PW)
    sh.expect(r"> $")
    sh.line(f"connect mqtt://127.0.0.1:{b.port}")
    sh.expect(rf"mqtt://127\.0\.0\.1:{b.port}> $")

    # Command name completion in post-connect mode.
    sh.send("dyn\t")
    sh.expect("dynsec ")
    sh.line("")
    sh.expect(rf"\|dynsec> $")

    sh.line("createGroup shellgroup")
    sh.expect("OK")
    sh.line("getDetails")
    out = sh.expect(r"Change index: +\d+")
    assert re.search(r"Group count: {4}2", out)
    sh.line("createClient hist1 -p secret")
    sh.expect("createClient takes no options here")
    sh.line("getClient hist1")
    sh.expect("Client not found")
    sh.line("createClient gina gina-pw")
    sh.expect("OK")
    sh.line("addGroupClient shellgroup gina")
    sh.expect("OK")
    sh.line("getGroup shellgroup")
    out = sh.expect(r"Clients:\s+gina")
    assert "Group name:\n  shellgroup" in out
    sh.line("addRoleACL nosuchrole subscribeLiteral maybe a/b")
    sh.expect("Invalid allow/deny 'maybe'")
    sh.line("bogus")
    sh.expect("Unknown command 'bogus'")

    # Several candidates: a second Tab lists them all.
    sh.send("add\t\t")
    sh.expect(r"addClientRole\s+addGroupClient\s+addGroupRole\s+addRoleACL\s")
    sh.send("\x15")  # clear the line
    # Argument completion from the names the mode fetched.
    sh.send("getClient gi\t")
    sh.expect("getClient gina")
    sh.line("")
    sh.expect(r"Username:\s+gina")

    sh.line("return")
    sh.expect(rf"{b.port}> $")
    sh.line("broker")
    sh.expect(r"\|broker> $")
    sh.line("listListeners")
    out = sh.expect(r"TLS:\s+false")
    assert re.search(rf"Port:\s+{b.port}", out)
    sh.line("help return")
    sh.expect("Leave broker mode.")
    sh.line("disconnect")
    sh.expect(r"\n> $")
    assert sh.close() == 0, sh.text()[-3000:]
    assert ADMIN_PW not in sh.text()

    assert connack_of(b.port, "gina", "gina-pw") == 0
    assert "shellgroup" in ok(b.port, "dynsec", "listGroups").split()


def test_shell_password_prompts_and_history(dynsec_broker, shells):
    b = dynsec_broker()
    sh = shells("--no-colour", "-h", "127.0.0.1", "-p", b.port, "-u", "admin", "-P", ADMIN_PW)
    sh.expect(rf"{b.port}> $")
    sh.line("dynsec")
    sh.expect(r"dynsec> $")
    sh.line("createClient hank")
    sh.expect("password:")
    sh.line("hank-secret-1")
    sh.expect("password:")
    sh.line("hank-secret-1")
    sh.expect("OK")
    sh.line("setClientPassword hank")
    sh.expect("password:")
    sh.line("one")
    sh.expect("password:")
    sh.line("two")
    sh.expect("Passwords do not match.")
    # Typed before the line editor takes the terminal, a line would be echoed twice.
    sh.expect(r"dynsec> $")
    sh.wait_line_editor()
    sh.line("createClient ivy ivy-secret-2")
    sh.expect("OK")
    sh.expect(r"dynsec> $")
    # Up arrow recalls the last line kept in the history, not the one holding a password.
    sh.send("\x1b[A")
    sh.expect(r"setClientPassword hank")
    sh.send("\x15")
    sh.line("exit")
    text = sh.text()
    assert "hank-secret-1" not in text
    assert text.count("ivy-secret-2") == 1
    assert connack_of(b.port, "hank", "hank-secret-1") == 0
    assert connack_of(b.port, "ivy", "ivy-secret-2") == 0


def test_shell_changing_its_own_password_reconnects_with_it(dynsec_broker, shells):
    b = dynsec_broker()
    sh = shells("--no-colour", "-h", "127.0.0.1", "-p", b.port, "-u", "admin", "-P", ADMIN_PW)
    sh.expect(rf"{b.port}> $")
    sh.line("dynsec")
    sh.expect(r"dynsec> $")
    sh.line("setClientPassword admin admin-second-pw")
    sh.expect("OK")
    # Kicked after the answer; the library's reconnect uses the new password.
    logins = "u'admin')"
    assert wait_until(lambda: b.log().count(logins) >= 2, 10), b.log()
    sh.line("getClient admin")
    sh.expect(r"Username:\s+admin")
    assert "Timed out" not in sh.text()
    assert sh.close() == 0, sh.text()[-3000:]
    assert connack_of(b.port, "admin", "admin-second-pw") == 0


def test_shell_lists_an_http_api_listener(dynsec_broker, shells):
    api = free_port()
    b = dynsec_broker(extra=[f"listener {api} 127.0.0.1", "protocol httpapi"])
    sh = shells("--no-colour", "-h", "127.0.0.1", "-p", b.port, "-u", "admin", "-P", ADMIN_PW)
    sh.expect(rf"{b.port}> $")
    sh.line("broker")
    sh.expect(r"\|broker> $")
    sh.line("listListeners")
    out = sh.expect(r"broker> $")
    assert "Invalid response" not in out
    ports = re.findall(r"Port:\s+(\d+)", out)
    assert sorted(map(int, ports)) == sorted([api, b.port]), out
    assert len(re.findall(r"TLS:\s+false", out)) == 2
    assert sh.close() == 0


def test_shell_password_typed_ahead(dynsec_broker, shells):
    """Passwords typed before their prompt appears are read, not thrown away, and never echoed."""
    b = dynsec_broker()
    sh = shells("--no-colour", "-h", "127.0.0.1", "-p", b.port, "-u", "admin", "-P", ADMIN_PW)
    sh.expect(rf"{b.port}> $")
    sh.line("dynsec")
    sh.expect(r"dynsec> $")
    sh.wait_line_editor()
    sh.send("createClient kim\nkim-secret-3\nkim-secret-3\n")
    sh.expect("OK")
    sh.expect(r"dynsec> $")
    assert sh.close() == 0, sh.text()[-3000:]
    assert "kim-secret-3" not in sh.text()
    assert connack_of(b.port, "kim", "kim-secret-3") == 0


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    """A CA with a server certificate for 127.0.0.1, and a second CA that did not sign it."""
    d = tmp_path_factory.mktemp("ctrl-pki")
    for ca in ("ca", "other-ca"):
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{ca}.key", "-out", f"{ca}.crt",
                "-days", "2", "-subj", f"/CN=Ctrl Test {ca}", cwd=d)
    (d / "ip.ext").write_text("subjectAltName=IP:127.0.0.1\n")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr",
            "-subj", "/CN=ctrl-test-server", cwd=d)
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", "server.crt", "-days", "2", "-extfile", "ip.ext", cwd=d)
    return d


def test_shell_over_tls(dynsec_broker, shells, pki):
    b = dynsec_broker(listener_config=[f"certfile {pki / 'server.crt'}", f"keyfile {pki / 'server.key'}"])
    sh = shells("--no-colour", "--cafile", pki / "ca.crt", "-h", "127.0.0.1", "-p", b.port,
                "-u", "admin", "-P", ADMIN_PW)
    sh.expect(rf"{b.port}> $")
    sh.line("dynsec")
    sh.expect(r"dynsec> $")
    sh.line("createClient tess tess-pw")
    sh.expect("OK")
    assert sh.close() == 0, sh.text()[-3000:]
    assert "tess" in ok_tls(b.port, pki, "dynsec", "listClients").split()


def ok_tls(port, pki, *args):
    r = ctrl("--cafile", pki / "ca.crt", "-h", "127.0.0.1", "-p", port, "-u", "admin", "-P", ADMIN_PW, *args)
    assert r.returncode == 0, (args, r.stdout, r.stderr)
    return r.stdout


class RawListener:
    """A TCP listener that keeps every byte sent to it (a broker that must never see a password)."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.port = self.sock.getsockname()[1]
        self.received = b""
        self.connections = 0
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.connections += 1
            with conn:
                conn.settimeout(TIMEOUT)
                try:
                    while chunk := conn.recv(4096):
                        self.received += chunk
                except OSError:
                    pass

    def close(self):
        self.sock.close()
        self.thread.join(TIMEOUT)


@pytest.mark.parametrize("words", [
    ["dynsec", "createClient", "bob", "-p", "SECRET-TWO"],
    ["dynsec", "setClientPassword", "bob", "SECRET-TWO"],
    [],  # the shell
])
def test_passwords_leave_the_process_list(words):
    """What -P and a password word carried is gone from /proc/PID/cmdline while the tool waits."""
    server = RawListener()
    master, slave = pty.openpty()
    p = subprocess.Popen([ctrl_path(), "--no-colour", "-h", "127.0.0.1", "-p", str(server.port), "-u", "admin",
                          "-P", "SECRET-ONE", *words], stdin=slave, stdout=slave, stderr=slave)
    os.close(slave)
    try:
        assert wait_until(lambda: server.connections > 0, TIMEOUT), "the tool never connected"
        with open(f"/proc/{p.pid}/cmdline", "rb") as f:
            cmdline = f.read()
        assert b"admin" in cmdline
        assert b"SECRET" not in cmdline, cmdline
    finally:
        p.kill()
        p.wait()
        os.close(master)
        server.close()


@pytest.mark.parametrize("tls_args, error, status", [
    (["--cafile", "/nonexistent/ca.pem"], "Error setting TLS options: File not found.", 3),
    (["--capath", "/nonexistent/dir"], "Error setting TLS options: File not found.", 3),
    (["--cert", "/nonexistent/c.pem", "--key", "/nonexistent/k.pem"], "Error setting TLS options:", 3),
    (["--insecure"], "Error: --insecure needs TLS", 1),
])
def test_shell_tls_option_error_never_connects(shells, tls_args, error, status):
    """A TLS setting that cannot be used ends the attempt: the credentials never go out in the clear."""
    server = RawListener()
    try:
        sh = shells("--no-colour", *tls_args, "-h", "127.0.0.1", "-p", server.port, "-u", "admin",
                    "-P", ADMIN_PW)
        sh.expect(re.escape(error))
        exit_status = sh.close()
    finally:
        server.close()
    assert exit_status == status
    assert server.connections == 0
    assert ADMIN_PW.encode() not in server.received


def test_shell_tls_verification_failure_is_reported(dynsec_broker, shells, pki):
    b = dynsec_broker(listener_config=[f"certfile {pki / 'server.crt'}", f"keyfile {pki / 'server.key'}"])
    sh = shells("--no-colour", "--cafile", pki / "other-ca.crt", "-h", "127.0.0.1", "-p", b.port,
                "-u", "admin", "-P", ADMIN_PW)
    out = sh.expect(r"Unable to connect: [^\n]*\n")
    assert "TLS error:" in out and "certificate verify failed" in out, out
    assert "no answer" not in out and "Timed out" not in sh.text()
    sh.close()


@pytest.mark.parametrize("ca, status, error", [
    ("other-ca.crt", 7, "Error: Connection lost: TLS error: certificate verify failed."),
    (None, 3, "Error: Problem setting TLS options: File not found."),
])
def test_one_shot_tls_failures_name_their_cause(dynsec_broker, pki, ca, status, error):
    b = dynsec_broker(listener_config=[f"certfile {pki / 'server.crt'}", f"keyfile {pki / 'server.key'}"])
    cafile = pki / ca if ca else "/nonexistent/ca.pem"
    r = ctrl("--cafile", cafile, "-h", "127.0.0.1", "-p", b.port, "-u", "admin", "-P", ADMIN_PW,
             "dynsec", "listClients")
    assert (r.returncode, r.stdout) == (status, "")
    assert error in r.stderr


def test_colour_query_needs_a_terminal_on_both_sides(tmp_path):
    """With standard output redirected no terminal query is written into the file."""
    out = tmp_path / "q.txt"
    out.write_bytes(b"")
    pid, fd = pty.fork()
    if pid == 0:
        with open(out, "wb") as f:
            os.dup2(f.fileno(), 1)
        os.execv(ctrl_path(), [ctrl_path()])
    try:
        # The banner follows the colour detection, so "exit" cannot be taken for a colour answer.
        assert wait_until(lambda: b"shell v" in out.read_bytes(), TIMEOUT), "no banner"
        os.write(fd, b"help\nexit\n")
        deadline = time.monotonic() + TIMEOUT
        while not os.waitpid(pid, os.WNOHANG)[0]:
            if time.monotonic() > deadline:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                pytest.fail("shell did not exit")
            if select.select([fd], [], [], 0.05)[0]:
                try:
                    os.read(fd, 4096)
                except OSError:
                    pass
    finally:
        os.close(fd)
    text = out.read_bytes()
    assert b"corvelane_ctrl shell v" in text
    assert b"\x1b]10;?" not in text
    assert b"help <command>" in text
    assert b"\x1b[" not in text


def test_shell_connect_failure_and_colour_query(shells):
    """Started without options the shell asks the terminal for its colours (unanswered here), then
    stays in pre-connect mode after a refused connection."""
    port = free_port()
    sh = shells()
    sh.expect(r"corvelane_ctrl shell v")
    assert "\x1b]10;?\x07\x1b]11;?\x07" in sh.raw.decode(errors="replace")
    sh.expect(r"> $")
    sh.line(f"connect mqtt://127.0.0.1:{port}")
    sh.expect("Unable to connect:")
    sh.expect(r"> $")
    sh.line("help connect")
    sh.expect("If no URL is provided, connects to mqtt://localhost:1883")
    sh.line("return")
    sh.expect("Unknown command 'return'")
    assert sh.close() == 0, sh.text()[-3000:]
