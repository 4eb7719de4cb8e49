"""MQTT 5 extended authentication, re-authentication and delayed basic authentication, driven by
the configurable test plugin."""

import pytest

from conftest import build_dir, wait_until
from connect_raw import Raw, connect, packet, prop_block, prop_str, prop_u32, read_block, read_connack, subscribe

METHOD = "TEST-METHOD"


def plugin_config(**opts):
    lines = ["plugin %s" % (build_dir() / "tests" / "plugins" / "test_plugin.so")]
    lines += ["plugin_opt_%s %s" % (k, v) for k, v in opts.items()]
    return lines


def auth_packet(reason, method=METHOD):
    return packet(0xF0, bytes([reason]) + prop_block(prop_str(21, method)))


def start_exchange(port, client_id="ext"):
    raw = Raw(port)
    raw.send(connect(client_id, version=5, props=prop_str(21, METHOD)))
    return raw


def read_auth(raw):
    cmd, body = raw.read_packet()
    assert cmd == 0xF0, "expected AUTH, got %02X" % cmd
    props, _ = read_block(body, 1)
    return body[0], props


def assert_no_disconnect_after(raw):
    """After a refusal the broker only closes: no DISCONNECT (or anything else) follows."""
    with pytest.raises((EOFError, ConnectionResetError)):
        cmd, body = raw.read_packet()
        pytest.fail("unexpected packet %02X %r after the refusal" % (cmd, body))


def test_exchange_continues_then_succeeds(broker_factory):
    b = broker_factory(config=plugin_config(register="auth_start,auth_continue", result_auth_start=-4,
                                            result_auth_continue=0))
    raw = start_exchange(b.port)
    reason, props = read_auth(raw)
    assert reason == 0x18 and props[21] == METHOD
    raw.send(auth_packet(0x18))
    flags, rc, props = read_connack(raw, v5=True)
    assert rc == 0 and props[21] == METHOD
    assert subscribe(raw, "a/b", v5=True)[-1] == 1
    raw.close()


@pytest.mark.parametrize("result,reason", [(11, 0x87), (10, 0x8C)])
def test_refusal_during_exchange_is_one_connack(broker_factory, result, reason):
    b = broker_factory(config=plugin_config(register="auth_start,auth_continue", result_auth_start=-4,
                                            result_auth_continue=result))
    raw = start_exchange(b.port, "refused")
    read_auth(raw)
    raw.send(auth_packet(0x18))
    assert read_connack(raw, v5=True)[1] == reason
    assert_no_disconnect_after(raw)
    raw.close()
    # No session stays behind: the same id may connect afresh without session present.
    raw = Raw(b.port)
    raw.send(connect("refused", version=5, clean=False, props=prop_u32(17, 60)))
    assert read_connack(raw, v5=True)[:2] == (0, 0)
    raw.close()


def test_refused_at_start_is_one_connack(broker_factory):
    b = broker_factory(config=plugin_config(register="auth_start", result_auth_start=11))
    raw = start_exchange(b.port)
    assert read_connack(raw, v5=True)[1] == 0x87
    assert_no_disconnect_after(raw)
    raw.close()


@pytest.mark.parametrize("bad", [
    pytest.param(auth_packet(0x19), id="reauthenticate during exchange"),
    pytest.param(auth_packet(0x00), id="reason 0"),
    pytest.param(auth_packet(0x18, method="OTHER"), id="other method"),
])
def test_protocol_errors_during_exchange(broker_factory, bad):
    b = broker_factory(config=plugin_config(register="auth_start,auth_continue", result_auth_start=-4))
    raw = start_exchange(b.port)
    read_auth(raw)
    raw.send(bad)
    cmd, body = raw.read_packet()
    assert (cmd, body[:1]) == (0xE0, b"\x82")
    assert_no_disconnect_after(raw)
    raw.close()


@pytest.mark.parametrize("continue_first", [False, True])
def test_reauthentication(broker_factory, continue_first):
    if continue_first:
        opts = dict(register="auth_start,auth_continue", result_auth_start=-4, result_auth_continue=0)
    else:
        opts = dict(register="auth_start", result_auth_start=0)
    b = broker_factory(config=plugin_config(**opts))
    raw = start_exchange(b.port, "reauth")
    if continue_first:
        read_auth(raw)
        raw.send(auth_packet(0x18))
    assert read_connack(raw, v5=True)[1] == 0

    raw.send(auth_packet(0x19))
    if continue_first:
        assert read_auth(raw)[0] == 0x18
        raw.send(auth_packet(0x18))
    reason, props = read_auth(raw)
    assert reason == 0x00 and props[21] == METHOD
    assert subscribe(raw, "still/here", v5=True)[-1] == 1
    # A continuation with no exchange in progress is refused.
    raw.send(auth_packet(0x18))
    cmd, body = raw.read_packet()
    assert (cmd, body[:1]) == (0xE0, b"\x82")
    raw.close()


def test_auth_on_311_is_a_protocol_error(broker):
    raw = Raw(broker.port)
    raw.send(connect("old", version=4))
    assert read_connack(raw)[1] == 0
    raw.send(auth_packet(0x19))
    assert_no_disconnect_after(raw)
    raw.close()


@pytest.mark.parametrize("accept,reason", [(True, 0), (False, 0x87)])
def test_delayed_basic_auth(broker_factory, accept, reason):
    opts = dict(register="basic_auth,tick", delay_auth=1, tick_delay_ms=200)
    if accept:
        opts["delay_accept"] = 1
    b = broker_factory(config=plugin_config(**opts))
    raw = Raw(b.port)
    raw.send(connect("slow", version=5))
    assert read_connack(raw, v5=True)[1] == reason
    if not accept:
        assert_no_disconnect_after(raw)
    raw.close()


def test_client_leaving_during_delayed_auth(broker_factory):
    b = broker_factory(config=plugin_config(register="basic_auth", delay_auth=1))
    for attempt in range(2):
        raw = Raw(b.port)
        raw.send(connect("leaver", version=5, clean=False, props=prop_u32(17, 60)))
        # Pending: neither accepted nor refused (a stale entry of the first attempt would make the
        # second one a duplicate and close it).
        assert not raw.closed(timeout=0.5)
        raw.close()


def test_second_connection_while_the_first_waits_for_its_authentication(broker_factory, tmp_path):
    record = tmp_path / "events"
    b = broker_factory(config=plugin_config(register="basic_auth", delay_auth=1, record=record))
    first = Raw(b.port)
    second = Raw(b.port)
    try:
        first.send(connect("twin", version=5))
        assert wait_until(lambda: record.exists() and "basic_auth client=twin" in record.read_text())
        second.send(connect("twin", version=5))
        assert second.closed()
        assert b.wait_for_log(r"Refused client twin: a connection with the same id is still waiting for its "
                              r"authentication\.")
        assert "Unknown error" not in b.log()
        assert not first.closed(timeout=0.2)
    finally:
        first.close()
        second.close()
