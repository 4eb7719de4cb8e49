"""Example plugins and the Sparkplug-aware plugin, loaded into the broker and driven by paho clients:
one row per plugin behaviour (plugin, configuration, what a client does, what must follow), then the
plugins that only show their effect after seconds pass (statistics, delayed authentication, the
temporary wildcard grant), which share one test so their waits overlap."""

import os
import queue
import re
import socket
import threading
import time

import paho.mqtt.client as mqtt
from paho.mqtt.packettypes import PacketTypes
from paho.mqtt.properties import Properties
from paho.mqtt.subscribeoptions import SubscribeOptions
import pytest

from conftest import build_dir, wait_until

TIMEOUT = 5.0
MARKER = b"Tired of using an old outdated MQTT client"


def plugin_file(name):
    if name == "sparkplug":
        path = build_dir() / "plugins" / "sparkplug" / "sparkplug_plugin.so"
    else:
        path = build_dir() / "plugins" / "examples" / name / f"corvelane_{name}.so"
    if not path.exists():
        pytest.fail(f"{path} has not been built")
    return path


def plugin_config(name, *lines):
    return [f"plugin {plugin_file(name)}"] + list(lines)


class Peer:
    """A paho client on its own network thread that records its CONNACK, SUBACKs and messages."""

    def __init__(self, port, client_id, protocol=mqtt.MQTTv5, username=None, password=None, wait=True,
                 session_expiry=None):
        kwargs = {} if protocol == mqtt.MQTTv5 else {"clean_session": True}
        self.c = mqtt.Client(client_id=client_id, protocol=protocol, **kwargs)
        if username is not None:
            self.c.username_pw_set(username, password)
        self.rc = None
        self.connected = threading.Event()
        self.disconnected = threading.Event()
        self.messages = queue.Queue()
        self.subacks = queue.Queue()
        self.c.on_connect = self._on_connect
        self.c.on_disconnect = lambda c, u, rc, *rest: self.disconnected.set()
        self.c.on_message = lambda c, u, m: self.messages.put(m)
        self.c.on_subscribe = lambda c, u, mid, granted, *rest: self.subacks.put(
            [getattr(g, "value", g) for g in granted])
        if session_expiry is None:
            self.c.connect_async("127.0.0.1", port, keepalive=30)
        else:
            props = Properties(PacketTypes.CONNECT)
            props.SessionExpiryInterval = session_expiry
            self.c.connect_async("127.0.0.1", port, keepalive=30, clean_start=False, properties=props)
        self.c.loop_start()
        if wait:
            self.wait_connack()

    def _on_connect(self, c, u, flags, rc, *rest):
        self.rc = getattr(rc, "value", rc)
        if self.rc != 0:
            c.disconnect()  # no reconnection attempts after a refusal
        self.connected.set()

    def wait_connack(self, timeout=TIMEOUT):
        assert self.connected.wait(timeout), "no CONNACK"
        return self.rc

    def subscribe(self, topic, qos=0):
        self.c.subscribe(topic, qos)
        return self.subacks.get(timeout=TIMEOUT)

    def publish(self, topic, payload, qos=1, retain=False, properties=None):
        self.c.publish(topic, payload, qos, retain, properties).wait_for_publish(TIMEOUT)

    def message(self, timeout=TIMEOUT):
        return self.messages.get(timeout=timeout)

    def no_message(self, timeout=0.5):
        try:
            m = self.messages.get(timeout=timeout)
        except queue.Empty:
            return True
        pytest.fail(f"unexpected message on {m.topic}: {m.payload!r}")

    def close(self):
        self.c.disconnect()
        self.c.loop_stop()


@pytest.fixture
def peers():
    made = []

    def make(*args, **kwargs):
        p = Peer(*args, **kwargs)
        made.append(p)
        return p

    yield make
    for p in made:
        p.close()


def write_acl(directory):
    """An ACL file granting everything to everyone, as the rules behind the payload-ban plugin."""
    acl = directory / "acl"
    acl.write_text("topic readwrite #\npattern readwrite #\n")
    os.chmod(acl, 0o600)
    return acl


def user_props(msg):
    return dict(getattr(msg.properties, "UserProperty", []) or [])


# ---- one row per plugin behaviour --------------------------------------------------------------------
# Each action gets (broker, peers, the test's tmp dir) and checks the effect itself.


def act_add_properties(b, peers, tmp):
    sub = peers(b.port, "sub")
    sub.subscribe("t")
    peers(b.port, "pub", username="alice").publish("t", b"x")
    props = user_props(sub.message())
    assert re.fullmatch(r"\d{13,}", props["$timestamp"])
    assert abs(int(props["$timestamp"]) / 1000 - time.time()) < 60
    assert props["$clientid"] == "pub" and props["$client_username"] == "alice"
    # An anonymous publisher still gets its message through, without the username property.
    peers(b.port, "anon").publish("t", b"y")
    props = user_props(sub.message())
    assert props["$clientid"] == "anon" and "$client_username" not in props


def act_message_timestamp(b, peers, tmp):
    sub = peers(b.port, "sub")
    sub.subscribe("t")
    peers(b.port, "pub").publish("t", b"x")
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", user_props(sub.message())["timestamp"])


def act_client_properties(b, peers, tmp):
    peers(b.port, "pub", username="bob").publish("t", b"hello there")
    for line in ("printf-example - client address: 127.0.0.1", "printf-example - client id: pub",
                 "printf-example - client username: bob", "printf-example - payload: 'hello there'"):
        assert b.wait_for_log(re.escape(line)), line


def act_print_ip_on_publish(b, peers, tmp):
    pub = peers(b.port, "pub")
    pub.publish("troublesome/topicx", b"x")
    pub.publish("troublesome/topic", b"x")
    assert b.wait_for_log(re.escape("PUBLISH FROM pub on IP 127.0.0.1"))
    assert b.log().count("PUBLISH FROM") == 1


def act_force_retain(b, peers, tmp):
    peers(b.port, "pub").publish("t", b"kept", retain=False)
    late = peers(b.port, "late")
    late.subscribe("t")
    m = late.message()
    assert (m.payload, m.retain) == (b"kept", True)


def act_limit_subscription_qos(b, peers, tmp):
    # The subscription is stored with QoS 1 and the SUBACK says so; a QoS 2 message arrives with
    # QoS 1; lower QoS subscriptions stay as they are.
    sub = peers(b.port, "sub")
    assert sub.subscribe("q2", 2) == [1]
    assert sub.subscribe("q1", 1) == [1]
    assert sub.subscribe("q0", 0) == [0]
    pub = peers(b.port, "pub")
    for topic in ("q2", "q1", "q0"):
        pub.publish(topic, b"x", qos=2)
    assert [(m.topic, m.qos) for m in (sub.message(), sub.message(), sub.message())] == [
        ("q2", 1), ("q1", 1), ("q0", 0)]
    # The other option bits survive: QoS 2 with no-local stays no-local.
    sub.c.subscribe("nl", options=SubscribeOptions(qos=2, noLocal=True))
    assert sub.subacks.get(timeout=TIMEOUT) == [1]
    sub.publish("nl", b"own", qos=2)
    pub.publish("nl", b"other", qos=2)
    m = sub.message()
    assert (m.payload, m.qos) == (b"other", 1)


def act_payload_modification(b, peers, tmp):
    sub = peers(b.port, "sub")
    sub.subscribe("t")
    pub = peers(b.port, "pub")
    pub.publish("t", b"abc")
    assert sub.message().payload == b"hello abc\x00"
    pub.publish("t", b"")
    assert sub.message().payload == b"hello \x00"


def act_topic_modification(b, peers, tmp):
    sub = peers(b.port, "sub")
    sub.subscribe("device/#")
    pub = peers(b.port, "pub")
    pub.publish("device/a/data/uplink", b"1")
    pub.publish("device/a/data/downlink", b"2")
    assert [sub.message().topic, sub.message().topic] == ["device/a/data", "device/a/data/downlink"]


def act_flatten_republish(b, peers, tmp):
    sub = peers(b.port, "sub")
    sub.subscribe("#")
    pub = peers(b.port, "pub")
    props = Properties(PacketTypes.PUBLISH)
    props.UserProperty = ("k", "v")
    pub.publish("input/a/b", b"p", qos=1, properties=props)
    pub.publish("other/a", b"q")
    got = {}
    for _ in range(3):
        m = sub.message()
        got[m.topic] = m
    assert set(got) == {"input/a/b", "output", "other/a"}
    assert got["output"].payload == b"p" and user_props(got["output"]) == {"k": "v"}
    sub.no_message()


def act_flatten_move(b, peers, tmp):
    sub = peers(b.port, "sub")
    sub.subscribe("#")
    peers(b.port, "pub").publish("sensors/x/y", b"p")
    m = sub.message()
    assert (m.topic, m.payload) == ("sensors", b"p")
    sub.no_message()


def act_topic_jail(b, peers, tmp):
    free = peers(b.port, "free")
    free.subscribe("#")
    jailed = peers(b.port, "jailed1")
    jailed.subscribe("a/b")
    free.publish("jailed1/a/b", b"in")
    assert jailed.message().topic == "a/b"
    free.publish("a/b", b"outside")
    # The jailed client publishes into its own subtree.
    jailed.publish("x/y", b"mine")
    topics = sorted(free.message().topic for _ in range(3))
    assert topics == ["a/b", "jailed1/a/b", "jailed1/x/y"]
    jailed.no_message(0.3)
    # A topic that is only the client id and a slash is not shortened.
    jailed.subscribe("#")
    free.publish("jailed1/", b"edge")
    m = jailed.message()
    assert (m.topic, m.payload) == ("jailed1/", b"edge")


def act_tick_interval(b, peers, tmp):
    assert b.wait_for_log(re.escape("Tick event for plugin with interval 0."))


def act_sparkplug(b, peers, tmp):
    pub = peers(b.port, "edge")
    props = Properties(PacketTypes.PUBLISH)
    props.UserProperty = ("seq", "0")
    pub.publish("spBv1.0/g/NBIRTH/n", b"\x01birth", qos=1, properties=props)
    pub.publish("spBv1.0/g/DBIRTH/n/d", b"dev", qos=0)
    pub.publish("spBv1.0/g/NDATA/n", b"data", qos=0)
    host = peers(b.port, "host")
    host.subscribe("$sparkplug/certificates/#", 1)
    got = {}
    for _ in range(2):
        m = host.message()
        got[m.topic] = m
    node = got["$sparkplug/certificates/spBv1.0/g/NBIRTH/n"]
    assert (node.payload, node.retain, node.qos) == (b"\x01birth", True, 1)
    assert user_props(node) == {"seq": "0"}
    assert got["$sparkplug/certificates/spBv1.0/g/DBIRTH/n/d"].payload == b"dev"
    host.no_message()


def act_auth_by_ip(b, peers, tmp):
    assert "auth-by-ip" in b.log() and "it is a demonstration, not an access check" in b.log()
    # Anonymous access is off: only the plugin can admit these.
    assert peers(b.port, "a", wait=False).wait_connack() == 0
    assert peers(b.port, "b", username="u", password="p", wait=False).wait_connack() == 0


def act_auth_by_env(b, peers, tmp):
    assert "auth-by-env" in b.log() and "it is a demonstration, not an access check" in b.log()
    assert peers(b.port, "good", username="u", password="sekrit", wait=False).wait_connack() == 0
    assert peers(b.port, "bad", username="u", password="sekri", wait=False).wait_connack() == 135
    assert peers(b.port, "long", username="u", password="sekrit2", wait=False).wait_connack() == 135
    assert peers(b.port, "none", wait=False).wait_connack() == 135


def act_deny_protocol_version(b, peers, tmp):
    assert peers(b.port, "old", protocol=mqtt.MQTTv31, wait=False).wait_connack() == 5
    assert peers(b.port, "v4", protocol=mqtt.MQTTv311, wait=False).wait_connack() == 0
    assert peers(b.port, "v5", wait=False).wait_connack() == 0


def act_payload_ban(b, peers, tmp):
    banfile = tmp / "banlist"
    sub = peers(b.port, "sub")
    sub.subscribe("t")
    pub = peers(b.port, "nearly")
    pub.publish("t", MARKER + b"!")  # 43 bytes: no ban
    assert sub.message().payload == MARKER + b"!"
    bad = peers(b.port, "banme")
    bad.c.publish("t", MARKER + b"!!", qos=0)
    assert bad.disconnected.wait(TIMEOUT), "banned client was not kicked"
    sub.no_message(0.3)
    assert wait_until(lambda: banfile.exists() and banfile.read_text() == "127.0.0.1 || banme\n")
    assert banfile.stat().st_mode & 0o077 == 0
    # Address and id are banned now.
    assert peers(b.port, "banme", wait=False).wait_connack() == 135


def act_wildcard_temp(b, peers, tmp):
    wc = peers(b.port, "wc", username="wildcard")
    assert wc.subscribe("#") == [0]
    assert wc.subscribe("#")[0] >= 0x80  # once per connection
    assert wc.subscribe("a/b") == [0]
    other = peers(b.port, "other", username="someone")
    assert other.subscribe("#")[0] >= 0x80
    assert other.subscribe("a/+") == [0]
    # A reconnect while the grant runs gets no new one (the grant's end is in test_timed_plugins).
    wc.close()
    assert b.wait_for_log(re.escape("Client wc disconnected."))
    wc2 = peers(b.port, "wc", username="wildcard")
    assert wc2.subscribe("#")[0] >= 0x80


def act_connection_state(b, peers, tmp):
    # MQTT 3.1.1 watchers: the properties of these messages are checked separately below.
    watcher = peers(b.port, "watcher", protocol=mqtt.MQTTv311)
    watcher.subscribe("$SYS/broker/connection/client/+/state")
    m = watcher.message()
    assert (m.topic, m.payload) == ("$SYS/broker/connection/client/watcher/state", b"1")
    c = peers(b.port, "c1")
    m = watcher.message()
    assert (m.topic, m.payload) == ("$SYS/broker/connection/client/c1/state", b"1")
    c.close()
    m = watcher.message()
    assert (m.topic, m.payload) == ("$SYS/broker/connection/client/c1/state", b"0")
    # An id too long for the topic publishes nothing: the next state message is the next client's.
    peers(b.port, "x" * 1000).close()
    late = peers(b.port, "late", protocol=mqtt.MQTTv311)
    assert watcher.message().topic == "$SYS/broker/connection/client/late/state"
    # Retained for whoever asks later.
    late.subscribe("$SYS/broker/connection/client/c1/state")
    m = late.message()
    assert (m.payload, m.retain) == (b"0", True)


CASES = [
    # (id, plugin, extra config lines, broker environment, action)
    ("add_properties", "add_properties", [], None, act_add_properties),
    ("message_timestamp", "message_timestamp", [], None, act_message_timestamp),
    ("client_properties", "client_properties", [], None, act_client_properties),
    ("print_ip_on_publish", "print_ip_on_publish", [], None, act_print_ip_on_publish),
    ("force_retain", "force_retain", [], None, act_force_retain),
    ("limit_subscription_qos", "limit_subscription_qos", [], None, act_limit_subscription_qos),
    ("payload_modification", "payload_modification", [], None, act_payload_modification),
    ("topic_modification", "topic_modification", [], None, act_topic_modification),
    ("flatten_republish", "topic_hierarchy_flatten", [], None, act_flatten_republish),
    ("flatten_move", "topic_hierarchy_flatten",
     ["plugin_opt_input_topic_filter sensors/#", "plugin_opt_output_topic sensors", "plugin_opt_republish no"],
     None, act_flatten_move),
    ("topic_jail", "topic_jail", [], None, act_topic_jail),
    ("tick_interval", "tick_interval", ["plugin_opt_interval 0"], None, act_tick_interval),
    ("sparkplug", "sparkplug", [], None, act_sparkplug),
    ("auth_by_ip", "auth_by_ip", ["allow_anonymous false"], None, act_auth_by_ip),
    ("auth_by_env", "auth_by_env", ["allow_anonymous false"], {"CORVELANE_PASSWORD": "sekrit"}, act_auth_by_env),
    ("deny_protocol_version", "deny_protocol_version", [], None, act_deny_protocol_version),
    # The ban plugin leaves every other check to the next one: an ACL file grants the rest.
    ("payload_ban", "payload_ban", ["plugin_opt_banlist_file @tmp@/banlist", "acl_file @tmp@/acl"], None,
     act_payload_ban),
    ("wildcard_temp", "wildcard_temp", [], None, act_wildcard_temp),
    ("connection_state", "connection_state", [], None, act_connection_state),
]


@pytest.mark.parametrize("plugin,lines,env,action", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_example_plugin(broker_factory, peers, tmp_path, plugin, lines, env, action):
    write_acl(tmp_path)
    lines = [l.replace("@tmp@", str(tmp_path)) for l in lines]
    config = plugin_config(plugin, *[l for l in lines if l != "allow_anonymous false"])
    listener = ["allow_anonymous false"] if "allow_anonymous false" in lines else []
    b = broker_factory(config=config, listener_config=listener, env=env)
    action(b, peers, tmp_path)


# ---- start-up errors ---------------------------------------------------------------------------------

@pytest.mark.parametrize("plugin,lines,env,message", [
    ("tick_interval", [], None, "Error: interval must be >= 0."),
    ("tick_interval", ["plugin_opt_interval -1"], None, "Error: interval must be >= 0."),
    ("tick_interval", ["plugin_opt_interval 1", "plugin_opt_speed 2"], None, "Error: Unknown option 'speed'."),
    ("tick_interval", ["plugin_opt_interval abc"], None, "Error: interval 'abc' is not a whole number of seconds."),
    ("tick_interval", ["plugin_opt_interval 5s"], None, "Error: interval '5s' is not a whole number of seconds."),
    ("auth_by_env", [], {"CORVELANE_PASSWORD": ""},
     "auth-by-env plugin called, but CORVELANE_PASSWORD environment variable is empty"),
    ("topic_hierarchy_flatten", ["plugin_opt_output_topic out/+"], None,
     "topic-hierarchy-flatten: Invalid output_topic 'out/+': give a topic name without wildcards."),
    ("topic_hierarchy_flatten", ["plugin_opt_input_topic_filter a/#/b"], None,
     "topic-hierarchy-flatten: Invalid input_topic_filter 'a/#/b'."),
], ids=["tick-no-interval", "tick-negative", "tick-unknown-option", "tick-not-a-number", "tick-unit",
        "env-empty", "flatten-wildcard-output", "flatten-bad-filter"])
def test_plugin_refuses_to_start(broker_factory, plugin, lines, env, message):
    b = broker_factory(config=plugin_config(plugin, *lines), env=env, wait=False, check_exit=False)
    assert b.wait(10) != 0
    assert message in b.log()
    assert "Plugin returned 3 when initialising." in b.log()


# ---- clients that would reach outside the jail -------------------------------------------------------

@pytest.mark.parametrize("client_id, protocol, refused", [
    ("jailed1/x", mqtt.MQTTv5, 135),  # would live inside jailed1's subtree
    ("jailed+", mqtt.MQTTv5, 135),  # its PUBLISH topics would hold a wildcard
    ("jailed#", mqtt.MQTTv5, 135),
    ("jailed1/x", mqtt.MQTTv311, 5),
])
def test_topic_jail_refuses_ids_that_reach_outside(broker_factory, peers, client_id, protocol, refused):
    b = broker_factory(config=plugin_config("topic_jail"))
    assert peers(b.port, client_id, protocol=protocol, wait=False).wait_connack() == refused
    # Other clients are not affected, slashes and all.
    assert peers(b.port, "free/with/slashes", protocol=protocol, wait=False).wait_connack() == 0


def test_topic_jail_holds_when_another_plugin_admits_first(broker_factory, peers):
    """auth_by_ip decides authentication before topic_jail is asked: the id gets nothing through."""
    b = broker_factory(config=plugin_config("auth_by_ip") + plugin_config("topic_jail"))
    inside = peers(b.port, "jailed1")
    inside.subscribe("#")
    intruder = peers(b.port, "jailed1/x")
    assert intruder.rc == 0
    intruder.publish("a", b"planted")  # would be jailed1/x/a, inside jailed1's subtree
    intruder.c.subscribe("a/b", 1)  # would read jailed1's x/a/b
    inside.publish("x/a/b", b"own")
    assert inside.message().payload == b"own"
    inside.no_message()
    intruder.no_message()


def jailed_will(port):
    """jailedA connects with a will on victim/w and loses its connection without DISCONNECT."""
    c = mqtt.Client(client_id="jailedA", protocol=mqtt.MQTTv5)
    c.will_set("victim/w", b"gone")
    connected = threading.Event()
    c.on_connect = lambda *a: connected.set()
    c.connect("127.0.0.1", port, keepalive=30)
    c.loop_start()
    assert connected.wait(TIMEOUT)
    c.loop_stop()
    c.socket().shutdown(socket.SHUT_RDWR)
    c.socket().close()
    return "jailedA/victim/w", None


def jailed_request(port, peers):
    """jailedA publishes a request naming victim/reply as the topic to answer on."""
    props = Properties(PacketTypes.PUBLISH)
    props.ResponseTopic = "victim/reply"
    peers(port, "jailedA").publish("req", b"ask", properties=props)
    return "jailedA/req", "jailedA/victim/reply"


@pytest.mark.parametrize("send", ["will", "response-topic"])
def test_topic_jail_confines_every_topic_a_client_names(broker_factory, peers, send):
    """What a jailed client names as a topic lands under its subtree, not on the victim's topics."""
    b = broker_factory(config=plugin_config("topic_jail"))
    observer = peers(b.port, "observer")
    observer.subscribe("#")
    topic, response = jailed_will(b.port) if send == "will" else jailed_request(b.port, peers)
    m = observer.message()
    assert m.topic == topic
    assert getattr(m.properties, "ResponseTopic", None) == response
    observer.no_message(0.3)


def test_topic_jail_strips_the_jail_from_a_response_topic_it_delivers(broker_factory, peers):
    b = broker_factory(config=plugin_config("topic_jail"))
    jailed = peers(b.port, "jailedA")
    jailed.subscribe("in")
    props = Properties(PacketTypes.PUBLISH)
    props.ResponseTopic = "jailedA/back"
    peers(b.port, "free").publish("jailedA/in", b"q", properties=props)
    m = jailed.message()
    assert (m.topic, m.properties.ResponseTopic) == ("in", "back")


# ---- the wildcard limit holds for every filter that matches everything ---------------------------------

EVERYTHING = ["#", "+/#", "+/+/#", "$share/g/#", "$share/g/+/#"]


@pytest.mark.parametrize("wildcard", EVERYTHING)
def test_wildcard_temp_limits_every_filter_that_matches_everything(broker_factory, peers, wildcard):
    b = broker_factory(config=plugin_config("wildcard_temp"))
    assert peers(b.port, "other", username="someone").subscribe(wildcard)[0] >= 0x80
    wc = peers(b.port, "wc", username="wildcard")
    assert wc.subscribe(wildcard) == [0]
    # One grant per connection, however the second filter is spelt; narrower filters stay free.
    for again in EVERYTHING:
        assert wc.subscribe(again)[0] >= 0x80, again
    assert wc.subscribe("+/a/#") == [0]
    assert wc.subscribe("$share/g/a/#") == [0]


@pytest.mark.parametrize("store", ["persistence-file", "sqlite"])
def test_wildcard_temp_restored_wildcard_subscription_is_removed(broker_factory, peers, tmp_path, store):
    """Grants do not survive a restart, so a wildcard subscription restored with its session goes."""
    if store == "sqlite":
        sqlite = build_dir() / "plugins" / "sqlite-store" / "sqlite_store_plugin.so"
        if not sqlite.exists():
            pytest.skip("SQLite persistence plugin not built")
        persist = [f"plugin {sqlite}", f"plugin_opt_db_file {tmp_path}/store.sqlite3", "plugin_opt_flush_period 1"]
    else:
        persist = ["persistence true", f"persistence_location {tmp_path}"]
    config = persist + plugin_config("wildcard_temp")
    first = broker_factory(config=config)
    wc = peers(first.port, "wc", username="wildcard", session_expiry=300)
    assert wc.subscribe("#") == [0]
    assert wc.subscribe("$share/g/+/#")[0] >= 0x80
    assert wc.subscribe("keep/#") == [0]
    wc.close()
    assert first.wait_for_log(re.escape("Client wc disconnected."))
    assert first.stop() == 0, first.log()

    second = broker_factory(config=config)
    wc = peers(second.port, "wc", username="wildcard", session_expiry=300)
    pub = peers(second.port, "pub")
    pub.publish("x", b"everything")
    pub.publish("keep/a", b"kept")
    # The session came back (keep/# delivers), its "#" did not: x would have come first.
    assert wc.message().topic == "keep/a"
    wc.no_message(0.3)


# ---- the ban falls on publishers only -------------------------------------------------------------

def test_payload_ban_leaves_readers_alone(broker_factory, peers, tmp_path):
    """A retained marker message from before the plugin was loaded reaches a reader, who is neither
    kicked nor banned."""
    store = ["persistence true", f"persistence_location {tmp_path}"]
    first = broker_factory(config=store)
    peers(first.port, "old").publish("t", MARKER + b" from before", retain=True)
    assert first.stop() == 0, first.log()
    b = broker_factory(config=store + plugin_config("payload_ban", f"plugin_opt_banlist_file {tmp_path}/banlist")
                       + [f"acl_file {write_acl(tmp_path)}"])
    reader = peers(b.port, "reader")
    reader.subscribe("t")
    assert reader.message().payload == MARKER + b" from before"
    assert not reader.disconnected.wait(0.5), "a reader was kicked"
    assert peers(b.port, "neighbour", wait=False).wait_connack() == 0
    assert not (tmp_path / "banlist").exists()


# ---- the ban record file lives where others may plant files -------------------------------------------

@pytest.mark.parametrize("planted", ["symlink", "world-writable"])
def test_payload_ban_record_not_written_through_planted_file(broker_factory, peers, tmp_path, planted):
    target = tmp_path / "victim"
    target.write_text("")
    banfile = tmp_path / "banlist"
    if planted == "symlink":
        banfile.symlink_to(target)
    else:
        banfile.write_text("")
        os.chmod(banfile, 0o666)
    if os.environ.get("CORVELANE_UNSAFE_ALLOW_SYMLINKS") is not None:
        pytest.skip("symbolic links are allowed in this environment")
    b = broker_factory(config=plugin_config("payload_ban", f"plugin_opt_banlist_file {banfile}")
                       + [f"acl_file {write_acl(tmp_path)}"])
    bad = peers(b.port, "banme")
    bad.c.publish("t", MARKER + b" indeed", qos=0)
    assert bad.disconnected.wait(TIMEOUT)
    # The ban itself holds even though it could not be recorded.
    assert peers(b.port, "banme", wait=False).wait_connack() == 135
    assert target.read_text() == ""
    if planted == "world-writable":
        assert banfile.read_text() == ""
        assert b.wait_for_log("payload-ban: not recording the ban")


# ---- plugins that act as time passes -----------------------------------------------------------------

def test_timed_plugins(broker_factory, peers):
    """Statistics published after more than 10 s, delayed authentication after about 5 s, and the
    wildcard grant withdrawn after more than 20 s. All three brokers run at once."""
    stats = broker_factory(config=plugin_config("payload_size_stats") + plugin_config("client_lifetime_stats")
                           + plugin_config("plugin_event_stats"))
    delayed = broker_factory(config=plugin_config("delayed_auth"))
    wild = broker_factory(config=plugin_config("wildcard_temp"))

    # Wildcard grant: the "wildcard" user gets "#" and sees everything for now.
    wc = peers(wild.port, "wc", username="wildcard")
    assert wc.subscribe("#") == [0]
    assert wc.subscribe("keep/#") == [0]
    wild_pub = peers(wild.port, "wpub")
    wild_pub.publish("x", b"1")
    assert wc.message().topic == "x"
    # A persistent session keeps its subscription, not the grant: a reconnect gets no new "#",
    # and the old one still ends on time.
    kept = peers(wild.port, "kept", username="wildcard", session_expiry=300)
    assert kept.subscribe("#") == [0]
    kept.close()
    assert wild.wait_for_log(re.escape("Client kept disconnected."))
    kept = peers(wild.port, "kept", username="wildcard", session_expiry=300)
    assert kept.subscribe("#")[0] >= 0x80
    # A filter that matches everything as well ends on time too.
    shared = peers(wild.port, "shared", username="wildcard")
    assert shared.subscribe("$share/g/+/#") == [0]

    # Delayed authentication: no CONNACK at once, then the plugin's verdict.
    waiting = peers(delayed.port, "slow", wait=False)
    assert delayed.wait_for_log("Starting auth for slow at ")

    # Statistics: payloads of 0, 3, 1000 and 1001 bytes and one short connection.
    pub = peers(stats.port, "pub")
    for size in (0, 3, 1000, 1001):
        pub.publish("sizes", b"p" * size)
    peers(stats.port, "brief").close()

    assert not waiting.connected.wait(2.5), "delayed authentication answered at once"
    assert waiting.wait_connack(10) in (0, 135)
    assert delayed.wait_for_log("Completing auth for slow at ")

    watch = peers(stats.port, "watch")
    watch.subscribe("$SYS/broker/#")
    seen = {}

    def have(*topics):
        while not watch.messages.empty():
            m = watch.messages.get()
            seen[m.topic] = m.payload
        return all(t in seen for t in topics)

    assert wait_until(lambda: have("$SYS/broker/publish/sizes/0", "$SYS/broker/plugin/events/message/in"), 16)
    have()
    assert {t[len("$SYS/broker/publish/sizes/"):]: v for t, v in seen.items()
            if t.startswith("$SYS/broker/publish/sizes/")} == {"0": b"1", "5": b"1", "1k": b"1", "2k": b"1"}
    # The short connection lasted 0 s, or 1 s when it crossed a second boundary.
    lifetimes = {t: v for t, v in seen.items() if t.startswith("$SYS/broker/client/lifetimes/")}
    assert list(lifetimes.values()) == [b"1"]
    assert list(lifetimes)[0].rsplit("/", 1)[1] in ("0", "1")
    assert int(seen["$SYS/broker/plugin/events/message/in"]) == 4
    assert int(seen["$SYS/broker/plugin/events/connect"]) >= 2
    assert int(seen["$SYS/broker/plugin/events/disconnect"]) >= 1
    assert "$SYS/broker/plugin/events/tick" not in seen

    # The wildcard grant has run out by now or soon: "#" goes, the other subscription stays, and
    # no second grant during this connection.
    def hash_gone(peer):
        while not peer.messages.empty():
            peer.messages.get()
        wild_pub.publish("x", b"2")
        try:
            return peer.message(0.3).topic != "x"
        except queue.Empty:
            return True

    assert wait_until(lambda: hash_gone(wc), 14, 0.5)
    assert wait_until(lambda: hash_gone(kept), 14, 0.5)
    assert wait_until(lambda: hash_gone(shared), 14, 0.5)
    wild_pub.publish("keep/a", b"3")
    assert wc.message().topic == "keep/a"
    assert wc.subscribe("#")[0] >= 0x80


def test_connection_state_offline_message_expires(broker_factory, peers):
    b = broker_factory(config=plugin_config("connection_state"))
    peers(b.port, "c1").close()
    assert b.wait_for_log(re.escape("Client c1 disconnected."))
    late = peers(b.port, "late")
    late.subscribe("$SYS/broker/connection/client/c1/state")
    m = late.message(2)
    assert (m.payload, m.retain) == (b"0", True)
    assert 86000 <= m.properties.MessageExpiryInterval <= 86400
