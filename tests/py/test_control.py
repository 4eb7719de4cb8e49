"""$CONTROL endpoints: the JSON command framing, the broker's own endpoint, plugin endpoints, and
requests to topics nobody serves."""

import json
import os

import paho.mqtt.client as mqtt
import pytest

from conftest import build_dir
from pubsub_helpers import Peers

BROKER_TOPIC = "$CONTROL/broker/v1"
RESPONSE = BROKER_TOPIC + "/response"


def control_plugin():
    path = build_dir() / "tests" / "plugins" / "test_control_plugin.so"
    if not path.exists():
        pytest.skip("control test plugin not built")
    return path


@pytest.fixture
def peers_for():
    made = []

    def make(port):
        p = Peers(port)
        made.append(p)
        return p

    yield make
    for p in made:
        p.close()


def request(peer, topic, payload, qos=1):
    """Publishes one request and returns the decoded reply from topic + "/response"."""
    peer.publish(topic, payload, qos=qos)
    m = peer.get()
    assert m.topic == topic + "/response"
    assert m.qos == 0 and not m.retain
    return json.loads(m.payload)


def commands(*cmds):
    return json.dumps({"commands": list(cmds)})


def test_broker_endpoint_commands(broker_factory, peers_for):
    b = broker_factory(config=["broker_control_enabled true", f"plugin {control_plugin()}"])
    peers = peers_for(b.port)
    ctl = peers("ctl")
    ctl.subscribe(RESPONSE, 0)

    reply = request(ctl, BROKER_TOPIC, commands({"command": "listListeners", "correlationData": "c1"},
                                                {"command": "listPlugins"},
                                                {"command": "reboot", "correlationData": "c3"}))
    assert reply == {"responses": [
        {"command": "listListeners", "correlationData": "c1",
         "data": {"listeners": [{"port": b.port, "protocol": "mqtt", "bind-address": "127.0.0.1", "tls": False}]}},
        {"command": "listPlugins",
         "data": {"plugins": [{"name": "control-test", "version": "1.0",
                               "control-endpoints": ["$CONTROL/test/v1"]}]}},
        {"command": "reboot", "error": "Unknown command", "correlationData": "c3"},
    ]}
    assert b.wait_for_log(r"Broker: ctl/ \| listListeners")
    assert b.wait_for_log(r"Broker: ctl/ \| listPlugins")


def test_broker_endpoint_logs_username(broker_factory):
    b = broker_factory(config="broker_control_enabled true")
    c = mqtt.Client(client_id="admin-client", protocol=mqtt.MQTTv5)
    c.username_pw_set("admin")
    got = []
    c.on_message = lambda cl, u, m: got.append(m)
    c.connect("127.0.0.1", b.port)
    c.loop_start()
    try:
        c.subscribe(RESPONSE, 0)
        c.publish(BROKER_TOPIC, commands({"command": "listListeners"}), qos=2).wait_for_publish(5)
        assert b.wait_for_log(r"Broker: admin-client/admin \| listListeners")
    finally:
        c.disconnect()
        c.loop_stop()


# (payload, responses expected). A malformed command ends the walk; earlier commands keep theirs.
FRAMING_CASES = [
    (b"not json", [{"command": "Unknown command", "error": "Payload not valid JSON"}]),
    (b"", [{"command": "Unknown command", "error": "Payload not valid JSON"}]),
    (b'{"commands":[', [{"command": "Unknown command", "error": "Payload not valid JSON"}]),
    (b'{"other":[]}', [{"command": "Unknown command", "error": "Invalid/missing commands"}]),
    (b'{"commands":{"command":"listPlugins"}}', [{"command": "Unknown command", "error": "Invalid/missing commands"}]),
    (b'[{"command":"listPlugins"}]', [{"command": "Unknown command", "error": "Invalid/missing commands"}]),
    (b'{"commands":[]}', []),
    (b'{"commands":[1]}', [{"command": "Unknown command", "error": "Command not an object"}]),
    (b'{"commands":[{}]}', [{"command": "Unknown command", "error": "Missing command"}]),
    (b'{"commands":[{"command":7}]}', [{"command": "Unknown command", "error": "Missing command"}]),
    (b'{"commands":[{"command":"listPlugins","correlationData":7}]}',
     [{"command": "listPlugins", "error": "Invalid correlationData data type."}]),
    (b'{"commands":[{"command":"nope"},"x",{"command":"listPlugins"}]}',
     [{"command": "nope", "error": "Unknown command"},
      {"command": "Unknown command", "error": "Command not an object"}]),
]


def test_framing_errors(broker_factory, peers_for):
    b = broker_factory(config="broker_control_enabled true")
    ctl = peers_for(b.port)("framing")
    ctl.subscribe(RESPONSE, 0)
    for payload, expected in FRAMING_CASES:
        assert request(ctl, BROKER_TOPIC, payload) == {"responses": expected}, payload
    # The broker survives all of it and still answers.
    assert request(ctl, BROKER_TOPIC, commands({"command": "listPlugins"}))["responses"][0]["data"] == {"plugins": []}


@pytest.mark.parametrize("config", [[], ["broker_control_enabled false"]], ids=["default", "disabled"])
def test_unserved_endpoints(broker_factory, peers_for, config):
    b = broker_factory(config=config)
    ctl = peers_for(b.port)("nobody")
    ctl.subscribe("$CONTROL/#", 0)
    for topic in (BROKER_TOPIC, "$CONTROL/dynamic-security/v1", "$CONTROL/x"):
        ctl.publish(topic, commands({"command": "listPlugins"}), qos=1)
        m = ctl.get()
        assert (m.topic, json.loads(m.payload)) == (topic + "/response", {"error": "endpoint not available"})
    ctl.expect_none()


def test_control_messages_reach_no_subscriber(broker_factory, peers_for):
    b = broker_factory(config="broker_control_enabled true")
    peers = peers_for(b.port)
    everything = peers("hash")
    everything.subscribe("#", 0)
    control_all = peers("control-all")
    control_all.subscribe("$CONTROL/#", 2)
    requester = peers("requester")
    for qos in (0, 1, 2):
        requester.publish(BROKER_TOPIC, commands({"command": "listPlugins"}), qos=qos, retain=True)
        requester.publish("$CONTROL/unserved", b"{}", qos=qos, retain=True)
    # Only the answers are published; the requests themselves go nowhere.
    got = sorted(m.topic for m in control_all.drain(6))
    assert got == [RESPONSE] * 3 + ["$CONTROL/unserved/response"] * 3
    control_all.expect_none()
    everything.expect_none(0.2)
    # Nor are they retained.
    late = peers("late")
    late.subscribe("$CONTROL/#", 0)
    late.expect_none()


def test_plugin_endpoint(broker_factory, peers_for):
    b = broker_factory(config=[f"plugin {control_plugin()}", "plugin_opt_topic2 $CONTROL/test/v1"])
    # The same topic cannot be served twice.
    assert b.wait_for_log(r"control-test: register \$CONTROL/test/v1 rc=0")
    assert b.wait_for_log(r"control-test: register \$CONTROL/test/v1 rc=31")
    ctl = peers_for(b.port)("plugin-user")
    ctl.subscribe("$CONTROL/#", 0)
    reply = request(ctl, "$CONTROL/test/v1",
                    commands({"command": "ok", "correlationData": "a"}, {"command": "fail"}))
    assert reply == {"responses": [{"command": "ok", "correlationData": "a"},
                                   {"command": "fail", "error": "Failed as asked"}]}
    # An endpoint that unregisters itself is gone for the next request.
    assert request(ctl, "$CONTROL/test/v1", commands({"command": "unregister"})) == {
        "responses": [{"command": "unregister"}]}
    assert b.wait_for_log(r"control-test: unregister rc=0")
    assert request(ctl, "$CONTROL/test/v1", commands({"command": "ok"})) == {"error": "endpoint not available"}


@pytest.mark.parametrize("topic", ["notcontrol/v1", "$CONTROL/", "$CONTROL/+/v1", "$control/test"])
def test_plugin_endpoint_topic_refused(broker_factory, topic):
    b = broker_factory(config=[f"plugin {control_plugin()}", f"plugin_opt_topic2 {topic}"])
    assert b.wait_for_log(r"control-test: register %s rc=3" % topic.replace("$", r"\$").replace("+", r"\+"))


def test_plugin_takes_broker_topic_first(broker_factory, peers_for):
    # Plugins load before the broker endpoint registers; the broker then logs that it could not.
    b = broker_factory(config=["broker_control_enabled true", f"plugin {control_plugin()}",
                               f"plugin_opt_topic {BROKER_TOPIC}"])
    assert b.wait_for_log("Error: Unable to register the broker control endpoint")
    ctl = peers_for(b.port)("c")
    ctl.subscribe(RESPONSE, 0)
    assert request(ctl, BROKER_TOPIC, commands({"command": "listPlugins"})) == {
        "responses": [{"command": "listPlugins", "error": "Failed as asked"}]}
