"""corvelane_pub, corvelane_sub and corvelane_rr against our broker, with paho clients on the other
side of every exchange."""

import os
import re
import signal
import stat
import subprocess
import threading
import time

import paho.mqtt.client as mqtt
import pytest
from paho.mqtt.packettypes import PacketTypes
from paho.mqtt.properties import Properties

from cli_helpers import ScriptedServer, Sub, never_answer, run, suback_refusing_everything, cli, clean_env
from pubsub_helpers import Peers


@pytest.fixture
def home(tmp_path):
    d = tmp_path / "home"
    d.mkdir()
    return d


@pytest.fixture
def peers(broker):
    p = Peers(broker.port)
    yield p
    p.close()


def pub(broker, home, *args, input=None, env=None):
    return run("corvelane_pub", ["-h", "127.0.0.1", "-p", broker.port] + list(args), home, input=input, env=env)


def sub_run(broker, home, *args, timeout=10):
    return run("corvelane_sub", ["-h", "127.0.0.1", "-p", broker.port] + list(args), home, timeout=timeout)


def ok(result):
    assert result.returncode == 0, (result.returncode, result.stdout, result.stderr)
    return result


# ---- Publishing ---------------------------------------------------------------------------------


@pytest.mark.parametrize("version", ["311", "5"])
@pytest.mark.parametrize("qos", [0, 1, 2])
def test_pub_message_arrives_at_each_qos(broker, home, peers, qos, version):
    watcher = peers("watch", protocol=mqtt.MQTTv5 if version == "5" else mqtt.MQTTv311)
    watcher.subscribe("cli/pub", qos=2)
    ok(pub(broker, home, "-t", "cli/pub", "-m", "hello there", "-q", qos, "-V", version))
    m = watcher.get()
    assert (m.topic, m.payload, m.qos, m.retain) == ("cli/pub", b"hello there", qos, False)
    watcher.expect_none(0.2)


@pytest.mark.parametrize("source,stdin,expected", [
    (["-n"], None, [b""]),
    (["-s"], b"all of\nstdin\x00\xff", [b"all of\nstdin\x00\xff"]),
    (["-l"], b"line one\nline two", [b"line one", b"line two"]),
    (["-l", "-q", "1"], b"a\n\nb\n", [b"a", b"", b"b"]),
    (["-l", "-q", "2"], b"x" * 3000 + b"\nshort\n", [b"x" * 3000, b"short"]),
])
def test_pub_message_sources(broker, home, peers, source, stdin, expected):
    watcher = peers("watch")
    watcher.subscribe("cli/src", qos=1)
    ok(pub(broker, home, "-t", "cli/src", *source, input=stdin))
    assert [m.payload for m in watcher.drain(len(expected))] == expected
    watcher.expect_none(0.2)


def test_pub_file_is_sent_byte_for_byte(broker, home, peers, tmp_path):
    data = bytes(range(256)) * 10
    path = tmp_path / "payload.bin"
    path.write_bytes(data)
    watcher = peers("watch")
    watcher.subscribe("cli/file", qos=1)
    ok(pub(broker, home, "-t", "cli/file", "-f", path, "-q", "1"))
    assert watcher.get().payload == data


def test_pub_input_errors(broker, home, tmp_path):
    r = pub(broker, home, "-t", "cli/x", "-s", input=b"")
    assert r.returncode == 1
    assert b"Error: Zero length input.\n" in r.stderr and b"Error loading input from stdin.\n" in r.stderr
    r = pub(broker, home, "-t", "cli/x", "-f", tmp_path / "missing")
    assert r.returncode == 1
    assert b'Error loading input file "' in r.stderr and r.stderr.startswith(b"Error: Unable to read file")
    r = pub(broker, home, "-t", "cli/x")
    assert r.returncode == 1 and b"Error: Both topic and message must be supplied.\n" in r.stderr


def test_pub_retain_and_repeat(broker, home, peers):
    ok(pub(broker, home, "-t", "cli/ret", "-m", "kept", "-r", "-q", "1"))
    late = peers("late")
    late.subscribe("cli/ret", qos=1)
    m = late.get()
    assert (m.payload, m.retain) == (b"kept", True)

    watcher = peers("watch")
    watcher.subscribe("cli/rep", qos=1)
    ok(pub(broker, home, "-t", "cli/rep", "-m", "again", "--repeat", "3", "--repeat-delay", "0.1", "-q", "1"))
    assert [m.payload for m in watcher.drain(3)] == [b"again"] * 3
    watcher.expect_none(0.3)


def test_pub_v5_properties_reach_a_v5_subscriber(broker, home, peers):
    watcher = peers("watch5", protocol=mqtt.MQTTv5)
    watcher.subscribe("cli/props", qos=1)
    ok(pub(broker, home, "-t", "cli/props", "-m", "p", "-q", "1",
           "-D", "publish", "user-property", "colour", "blue",
           "-D", "publish", "content-type", "text/plain",
           "-D", "publish", "message-expiry-interval", "3600",
           "-D", "publish", "payload-format-indicator", "1",
           "-D", "publish", "correlation-data", "corr-1",
           "-D", "publish", "response-topic", "cli/back"))
    m = watcher.get()
    p = m.properties
    assert p.UserProperty == [("colour", "blue")]
    assert p.ContentType == "text/plain"
    assert 3590 <= p.MessageExpiryInterval <= 3600
    assert p.PayloadFormatIndicator == 1
    assert p.CorrelationData == b"corr-1"
    assert p.ResponseTopic == "cli/back"


def test_pub_topic_alias_repeats_use_the_alias(broker, home, peers):
    watcher = peers("watch")
    watcher.subscribe("cli/alias", qos=1)
    ok(pub(broker, home, "-t", "cli/alias", "-m", "a", "-q", "1", "--repeat", "2",
           "-D", "publish", "topic-alias", "1"))
    assert [(m.topic, m.payload) for m in watcher.drain(2)] == [("cli/alias", b"a")] * 2


def test_pub_refused_qos_is_reported_as_failure(broker_factory, home):
    b = broker_factory(listener_config="max_qos 1")
    r = run("corvelane_pub", ["-p", b.port, "-h", "127.0.0.1", "-t", "cli/q", "-m", "x", "-q", "2", "-V", "5"],
            home)
    assert r.returncode != 0
    assert b"Error: Message QoS not supported on broker, try a lower QoS.\n" in r.stderr


@pytest.mark.parametrize("args", [["-q", "1"], ["-q", "2"], ["-q", "1", "--repeat", "2"], ["-q", "1", "-l"]],
                         ids=["qos1", "qos2", "repeat", "lines"])
def test_pub_refused_by_the_broker_exits_non_zero(broker_factory, home, tmp_path, args):
    acl = tmp_path / "acl"
    acl.write_text("topic read public/#\n")
    os.chmod(acl, 0o600)
    b = broker_factory(config=[f"acl_file {acl}"])
    source = [] if "-l" in args else ["-m", "hi"]
    r = run("corvelane_pub", ["-h", "127.0.0.1", "-p", b.port, "-V", "5", "-t", "public/x"] + source + args, home,
            input=b"hi\n")
    assert r.returncode != 0, r
    assert b"Warning: Publish 1 failed: Not authorized.\n" in r.stderr


@pytest.mark.parametrize("qos", ["1", "2"])
def test_rr_request_refused_by_the_broker_ends_at_once(broker_factory, home, tmp_path, qos):
    acl = tmp_path / "acl"
    acl.write_text("topic read public/#\n")
    os.chmod(acl, 0o600)
    b = broker_factory(config=[f"acl_file {acl}"])
    r = run("corvelane_rr", ["-h", "127.0.0.1", "-p", b.port, "-t", "public/req", "-e", "public/resp", "-m", "q",
                             "-q", qos, "-W", "8"], home)
    assert (r.returncode, r.stderr) == (1, b"Error: The request was refused: Not authorized.\n"), r


def test_pub_debug_log_never_shows_the_password(broker, home):
    r = pub(broker, home, "-t", "cli/d", "-m", "x", "-d", "-u", "someone", "-P", "s3cret-pw")
    ok(r)
    assert b"sending CONNECT" in r.stdout
    assert b"s3cret-pw" not in r.stdout + r.stderr


# ---- Subscribing ----------------------------------------------------------------------------------


def test_sub_prints_what_paho_publishes_and_stops_after_count(broker, home, peers):
    s = Sub(broker, ["-t", "cli/s/#", "-q", "2", "-C", "3", "-v"], home)
    p = peers("pub")
    for i, qos in enumerate([0, 1, 2]):
        p.publish("cli/s/%d" % i, b"payload %d" % i, qos=qos)
    status, out, err = s.finish()
    assert status == 0, err
    assert out == b"cli/s/0 payload 0\ncli/s/1 payload 1\ncli/s/2 payload 2\n"


def test_sub_plain_no_eol_and_empty_payloads(broker, home, peers):
    s = Sub(broker, ["-t", "cli/e", "-C", "3", "-N"], home)
    p = peers("pub")
    for payload in [b"one", b"", b"two"]:
        p.publish("cli/e", payload, qos=1)
    status, out, _ = s.finish()
    assert (status, out) == (0, b"onetwo")

    s = Sub(broker, ["-t", "cli/e", "-C", "1", "-v"], home, client_id="cli-sub-v")
    p.publish("cli/e", b"", qos=1)
    status, out, _ = s.finish()
    assert (status, out) == (0, b"cli/e (null)\n")


def test_sub_retained_options(broker, home, peers):
    p = peers("pub")
    p.publish("cli/r/old", b"stale", qos=1, retain=True)

    # -R hides the retained message, the live one is printed.
    s = Sub(broker, ["-t", "cli/r/#", "-C", "1", "-R"], home, client_id="cli-sub-R")
    p.publish("cli/r/new", b"fresh", qos=1)
    assert s.finish()[:2] == (0, b"fresh\n")

    # --retained-only prints retained messages and ends at the first live one.
    s = Sub(broker, ["-t", "cli/r/#", "--retained-only", "-v"], home, client_id="cli-sub-ro")
    p.publish("cli/r/new", b"live", qos=1)
    assert s.finish()[:2] == (0, b"cli/r/old stale\n")

    # --remove-retained clears what it saw.
    s = Sub(broker, ["-t", "cli/r/#", "--remove-retained", "--retained-only"], home, client_id="cli-sub-rm")
    p.publish("cli/r/new", b"live", qos=1)
    assert s.finish(timeout=10)[0] == 0
    check = peers("check")
    check.subscribe("cli/r/#", qos=1)
    check.expect_none(0.5)


def test_sub_filter_out_and_unsubscribe(broker, home, peers):
    s = Sub(broker, ["-t", "cli/f/#", "-T", "cli/f/hidden/#", "-C", "1"], home)
    p = peers("pub")
    p.publish("cli/f/hidden/x", b"no", qos=1)
    p.publish("cli/f/shown", b"yes", qos=1)
    assert s.finish()[:2] == (0, b"yes\n")

    # A persistent session subscribed earlier; -U removes that subscription.
    r = sub_run(broker, home, "-i", "cli-persist", "-c", "-t", "cli/u", "-q", "1", "-E")
    ok(r)
    ok(sub_run(broker, home, "-i", "cli-persist", "-c", "-U", "cli/u", "-E"))
    p.publish("cli/u", b"after unsubscribe", qos=1)
    r = sub_run(broker, home, "-i", "cli-persist", "-c", "-t", "cli/other", "-W", "1")
    assert (r.returncode, r.stdout) == (27, b"")


def test_sub_timeout_exits_27(broker, home):
    r = sub_run(broker, home, "-t", "cli/quiet", "-W", "1")
    assert r.returncode == 27
    assert r.stderr == b"Timed out\n"


def test_sub_exit_after_subscribe_prints_suback_with_debug(broker, home):
    r = ok(sub_run(broker, home, "-t", "cli/a", "-t", "cli/b", "-q", "1", "-E", "-d"))
    assert b"Subscribed (mid: 1): 1, 1\n" in r.stdout


def test_sub_all_subscriptions_denied(home):
    server = ScriptedServer(suback_refusing_everything)
    try:
        r = run("corvelane_sub", ["-h", "127.0.0.1", "-p", server.port, "-t", "a", "-t", "b"], home)
    finally:
        server.close()
    assert b"All subscription requests were denied.\n" in r.stderr
    assert r.returncode != 0


def test_sub_signal_before_connack_exits_255(home):
    server = ScriptedServer(never_answer)
    try:
        proc = subprocess.Popen([cli("corvelane_sub"), "-h", "127.0.0.1", "-p", str(server.port), "-t", "a"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=clean_env(home))
        time.sleep(0.5)
        proc.send_signal(signal.SIGINT)
        proc.communicate(timeout=10)
    finally:
        server.close()
    assert proc.returncode == 255


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_sub_signal_sends_disconnect_with_will(broker, home, peers, signum):
    """MQTT 5: a stop asked by signal disconnects with reason 4, so the broker still publishes the
    will, and ends with status 0."""
    watcher = peers("watch")
    watcher.subscribe("cli/will", qos=1)
    s = Sub(broker, ["-t", "cli/nothing", "-V", "5", "--will-topic", "cli/will", "--will-payload", "gone",
                     "--will-qos", "1"], home)
    s.proc.send_signal(signum)
    status, _, _ = s.finish()
    assert status == 0
    assert watcher.get().payload == b"gone"


def test_sub_will_after_abrupt_end(broker, home, peers):
    watcher = peers("watch")
    watcher.subscribe("cli/will2", qos=1)
    s = Sub(broker, ["-t", "cli/nothing", "--will-topic", "cli/will2", "--will-payload", "crashed",
                     "--will-retain"], home)
    s.kill()
    m = watcher.get()
    assert (m.payload, m.retain) == (b"crashed", False)  # retain is only kept for new subscribers
    late = peers("late")
    late.subscribe("cli/will2", qos=1)
    assert late.get().retain


def test_sub_url_option(broker, home, peers):
    s = Sub(broker, ["-L", "mqtt://127.0.0.1:%d/cli/url/x" % broker.port, "-C", "1"], home)
    peers("pub").publish("cli/url/x", b"via url", qos=1)
    assert s.finish()[:2] == (0, b"via url\n")


# ---- Option files -------------------------------------------------------------------------------------


def test_option_files_by_location(broker, home, tmp_path, peers):
    watcher = peers("watch")
    watcher.subscribe("cli/of/#", qos=1)
    config = home / ".config"
    config.mkdir()
    (config / "corvelane_pub").write_text(
        "# a comment line\n\n-h 127.0.0.1\n-p %d\n-t cli/of/home\n-m text with  spaces \r\n" % broker.port)
    ok(run("corvelane_pub", [], home))
    assert watcher.get().payload == b"text with  spaces "

    xdg = tmp_path / "xdg"
    xdg.mkdir()
    (xdg / "corvelane_pub").write_text("-h 127.0.0.1\n-p %d\n-t cli/of/xdg\n" % broker.port)
    ok(run("corvelane_pub", ["-m", "from xdg"], home, env={"XDG_CONFIG_HOME": str(xdg)}))
    m = watcher.get()
    assert (m.topic, m.payload) == ("cli/of/xdg", b"from xdg")

    explicit = tmp_path / "opts"
    explicit.write_text("-t cli/of/explicit\n-q 1\n")
    ok(run("corvelane_pub", ["-o", explicit, "-h", "127.0.0.1", "-p", broker.port, "-m", "o"], home))
    m = watcher.get()
    assert (m.topic, m.qos) == ("cli/of/explicit", 1)


def test_option_file_errors(home, tmp_path):
    f = tmp_path / "bad"
    f.write_text("-t ok\n--bogus\n")
    r = run("corvelane_pub", ["-o", f, "-m", "x"], home)
    assert (r.returncode, r.stderr.splitlines()[0]) == (1, b"Error: Unknown option '--bogus'.")
    r = run("corvelane_pub", ["-o", f, "-o", f], home)
    assert (r.returncode, r.stderr.splitlines()[0]) == (1, b"Error: Duplicate -o argument given.")
    # An option file named with -o must be there (it may hold the TLS settings the user relies on);
    # the missing per-user default file is no error (HOME has none).
    r = run("corvelane_pub", ["-o", tmp_path / "missing", "-t", "a", "-m", "x"], home)
    assert r.returncode == 1
    assert r.stderr.startswith(b'Error: Unable to open options file "%s": ' % str(tmp_path / "missing").encode())
    r = run("corvelane_pub", [], home)
    assert r.stderr.startswith(b"Error: Both topic and message must be supplied.")


@pytest.mark.parametrize("prog,args", [
    ("corvelane_pub", ["-t", "a", "-m", "x"]),
    ("corvelane_sub", ["-t", "a"]),
    ("corvelane_rr", ["-t", "a", "-e", "b", "-m", "x"]),
])
def test_option_file_that_is_a_directory_is_refused(home, tmp_path, prog, args):
    # Port 1: nothing listens there, so a client that went on would fail differently.
    r = run(prog, ["-o", tmp_path, "-p", "1"] + args, home)
    assert r.returncode == 1, r
    assert r.stderr.startswith(b'Error: Unable to read options file "%s": ' % str(tmp_path).encode()), r.stderr


# ---- Usage errors ---------------------------------------------------------------------------------------

USAGE_ERRORS = [
    ("corvelane_pub", ["-t", "a", "-m", "x", "-v"], "Error: Unknown option '-v'.\n"),
    ("corvelane_sub", ["-t", "a", "-m", "x"], "Error: Unknown option '-m'.\n"),
    ("corvelane_rr", ["-t", "a", "-r"], "Error: Unknown option '-r'.\n"),
    ("corvelane_pub", ["-t", "a", "-m", "x", "-k", "4"],
     "Error: Invalid keepalive given, it must be between 5 and 65535 inclusive.\n"),
    ("corvelane_pub", ["-t", "a", "-m", "x", "-k", "65536"],
     "Error: Invalid keepalive given, it must be between 5 and 65535 inclusive.\n"),
    ("corvelane_pub", ["-t", "a", "-m", "x", "-q", "3"], "Error: Invalid QoS given: 3\n"),
    ("corvelane_pub", ["-t", "a", "-m", "x", "-p", "65536"], "Error: Invalid port given: 65536\n"),
    ("corvelane_pub", ["-t", "a", "-m", "x", "-h"], "Error: -h argument given but no host specified.\n"),
    ("corvelane_pub", ["-t", "a", "-m", "x", "-M"], "Error: -M argument given but max_inflight not specified.\n"),
    ("corvelane_pub", ["-t", "a", "-m", "x", "-n"], "Error: Only one type of message can be sent at once.\n"),
    ("corvelane_pub", ["-t", "a/+", "-m", "x"], "Error: Invalid publish topic 'a/+', does it contain '+' or '#'?\n"),
    ("corvelane_sub", ["-t", "a/#/b"],
     "Error: Invalid subscription topic 'a/#/b', are all '+' and '#' wildcards correct?\n"),
    ("corvelane_sub", ["-t", "a", "-C", "0"], 'Error: Invalid message count "0".\n'),
    ("corvelane_sub", ["-t", "a", "-W", "0"], 'Error: Invalid timeout "0".\n'),
    ("corvelane_sub", [], "Error: You must specify a topic to subscribe to (-t) or unsubscribe from (-U).\n"),
    ("corvelane_sub", ["-t", "a", "-i", "x", "-I", "y"], "Error: -i and -I argument cannot be used together.\n"),
    ("corvelane_sub", ["-t", "a", "-c"], "Error: You must provide a client id if you are using the -c option.\n"),
    ("corvelane_sub", ["-t", "a", "-x", "\u221e"],
     "Error: You must provide a client id if you are using an infinite session expiry interval.\n"),
    ("corvelane_sub", ["-t", "a", "-x", "4294967296"], "Error: session-expiry-interval out of range.\n"),
    ("corvelane_sub", ["-t", "a", "-x", "12x"], "Error: session-expiry-interval not a number.\n"),
    ("corvelane_sub", ["-t", "a", "-V", "6"], "Error: Invalid protocol version argument given.\n"),
    ("corvelane_sub", ["-t", "a", "--will-payload", "p"], "Error: Will payload given, but no will topic given.\n"),
    ("corvelane_sub", ["-t", "a", "--will-retain"], "Error: Will retain given, but no will topic given.\n"),
    ("corvelane_sub", ["-t", "a", "--cert", "c.pem"],
     "Error: Both certfile and keyfile must be provided if one of them is set.\n"),
    ("corvelane_sub", ["-t", "a", "--keyform", "pem"], "Error: If keyform is set, keyfile must be also specified.\n"),
    ("corvelane_sub", ["-t", "a", "--psk", "abcd"], "Error: --psk-identity required if --psk used.\n"),
    ("corvelane_sub", ["-t", "a", "--psk", "abcd", "--psk-identity", "i", "--cafile", "ca"],
     "Error: Only one of --psk or --cafile/--capath may be used at once.\n"),
    ("corvelane_sub", ["-t", "a", "--random-filter", "0"],
     "Error: --random-filter chance must be between 0.1-100.0\n"),
    ("corvelane_sub", ["-t", "a", "--retain-handling", "sometimes"],
     "Error: Unknown value 'sometimes' for --retain-handling.\n"),
    ("corvelane_sub", ["-t", "a", "-R", "--retained-only"],
     "\nError: Combining '-R' and '--retained-only' makes no sense.\n"),
    ("corvelane_sub", ["-t", "a", "-F", "%Z"], "Error: Invalid format specifier 'Z'.\n"),
    ("corvelane_sub", ["-t", "a", "-F", "abc %-5"], "Error: Incomplete format specifier.\n"),
    ("corvelane_sub", ["-t", "a", "-F", "%f"], "Error: Can't print float, missing __STDC_IEC_559__ standard support.\n"),
    ("corvelane_sub", ["-t", "a", "-F", "x\\"], "Error: Incomplete escape specifier.\n"),
    ("corvelane_sub", ["-t", "a", "-F", "\\q"], "Error: Invalid escape specifier 'q'.\n"),
    ("corvelane_sub", ["-L", "http://h/t"], "Error: Unsupported URL scheme.\n"),
    ("corvelane_sub", ["-L", "mqtt://host"], "Error: Invalid URL for -L argument specified - topic missing.\n"),
    ("corvelane_sub", ["-t", "a", "--proxy", "socks4://h"], "Error: Unsupported proxy protocol: socks4://h\n"),
    ("corvelane_sub", ["-t", "a", "--proxy", "socks5h://h:0"], "Error: Invalid proxy port 0\n"),
    ("corvelane_sub", ["-t", "a", "--proxy", "socks4://user:s3cret@h"],
     "Error: Unsupported proxy protocol: socks4://****@h\n"),
    ("corvelane_sub", ["-t", "a", "-D", "publish", "topic-alias"],
     "Error: --property argument given but not enough arguments specified.\n"),
    ("corvelane_sub", ["-t", "a", "-D", "bogus", "topic-alias", "1"],
     "Error: Invalid command bogus given in --property argument.\n"),
    ("corvelane_sub", ["-t", "a", "-D", "connect", "bogus", "1"],
     "Error: Invalid property name bogus given in --property argument.\n"),
    ("corvelane_sub", ["-t", "a", "-D", "connect", "topic-alias", "1"],
     "Error: topic-alias property not allowed for connect in --property argument.\n"),
    ("corvelane_sub", ["-t", "a", "-D", "puback", "reason-string", "r"],
     "Error: reason-string property not supported for puback in --property argument.\n"),
    ("corvelane_pub", ["-t", "a", "-m", "x", "-D", "publish", "subscription-identifier", "1"],
     "Error: subscription-identifier property not supported for publish in --property argument.\n"),
    ("corvelane_pub", ["-t", "a", "-m", "x", "-D", "publish", "payload-format-indicator", "256"],
     "Error: Property value (256) out of range for property payload-format-indicator.\n"),
    ("corvelane_pub", ["-t", "a", "-m", "x", "-D", "connect", "receive-maximum", "65536"],
     "Error: Property value (65536) out of range for property receive-maximum.\n"),
    ("corvelane_pub", ["-t", "a", "-m", "x", "-D", "publish", "message-expiry-interval", "4294967296"],
     "Error: Property value (4294967296) out of range for property message-expiry-interval.\n"),
    # Options that only MQTT v5 can carry, given with an older version chosen afterwards.
    ("corvelane_pub", ["-t", "a", "-m", "x", "-D", "publish", "content-type", "x", "-V", "311"],
     "Error: -D properties need MQTT v5, they cannot be used with -V 31 or -V 311.\n"),
    ("corvelane_sub", ["-t", "a", "-D", "subscribe", "user-property", "a", "b", "-V", "311"],
     "Error: -D properties need MQTT v5, they cannot be used with -V 31 or -V 311.\n"),
    ("corvelane_rr", ["-t", "a", "-e", "b", "-m", "x", "-D", "connect", "user-property", "a", "b", "-V", "31"],
     "Error: -D properties need MQTT v5, they cannot be used with -V 31 or -V 311.\n"),
    ("corvelane_sub", ["-t", "a", "-x", "30", "-V", "311"], "Error: -x needs MQTT v5, it cannot be used with -V 31 or -V 311.\n"),
    ("corvelane_rr", ["-t", "a", "-e", "b", "-m", "x", "-V", "311"],
     "Error: corvelane_rr needs MQTT v5, it cannot be used with -V 31 or -V 311.\n"),
    ("corvelane_rr", ["-t", "a", "-e", "b", "-m", "x", "-V", "mqttv31", "-i", "id"],
     "Error: corvelane_rr needs MQTT v5, it cannot be used with -V 31 or -V 311.\n"),
    # Values a server would refuse as a protocol error are refused here, naming the option.
    ("corvelane_pub", ["-t", "a", "-m", "x", "-D", "publish", "topic-alias", "0"],
     "Error: Property value (0) out of range for property topic-alias.\n"),
    ("corvelane_pub", ["-t", "a", "-m", "x", "-D", "publish", "payload-format-indicator", "2"],
     "Error: Property value (2) out of range for property payload-format-indicator.\n"),
    ("corvelane_sub", ["-t", "a", "-D", "connect", "receive-maximum", "0"],
     "Error: Property value (0) out of range for property receive-maximum.\n"),
    ("corvelane_sub", ["-t", "a", "-D", "connect", "request-problem-information", "2"],
     "Error: Property value (2) out of range for property request-problem-information.\n"),
    ("corvelane_sub", ["-t", "a", "-D", "subscribe", "subscription-identifier", "0"],
     "Error: Property value (0) out of range for property subscription-identifier.\n"),
    ("corvelane_pub", ["-t", "a", "-m", "x", "-D", "publish", "content-type", "a", "-D", "publish", "content-type", "b"],
     "Error in PUBLISH properties: Duplicate property in property list.\n"),
    ("corvelane_rr", ["-t", "a", "-m", "x"], "Error: All of topic, message, and response topic must be supplied.\n"),
    ("corvelane_rr", ["-t", "a", "-m", "x", "-e", "r/#"],
     "Error: Invalid response topic 'r/#', does it contain '+' or '#'?\n"),
    ("corvelane_rr", ["-t", "a", "-m", "x", "-e", "r", "-D", "publish", "response-topic", "other"],
     "Error in PUBLISH properties: Duplicate response topic.\n"),
]


@pytest.mark.parametrize("prog,args,message", USAGE_ERRORS, ids=[" ".join([p] + a) for p, a, _ in USAGE_ERRORS])
def test_usage_errors_exit_1_with_message(home, prog, args, message):
    r = run(prog, args, home)
    assert r.returncode == 1, r
    assert r.stderr.startswith(message.encode()), r.stderr
    assert r.stdout == b"" or prog == "corvelane_rr"


@pytest.mark.parametrize("prog,args", [
    ("corvelane_pub", ["-t", "cli/v31", "-m", "x"]),
    ("corvelane_sub", ["-t", "cli/v31", "-E"]),
])
def test_mqtt31_without_id_uses_a_generated_one(broker, home, prog, args):
    r = run(prog, ["-h", "127.0.0.1", "-p", broker.port, "-V", "31"] + args, home)
    assert r.returncode == 0, r
    assert broker.wait_for_log(r"as %s_\d+ \(p3," % prog), broker.log()


def test_sub_timeout_before_connack_says_so(home):
    server = ScriptedServer(never_answer)
    try:
        r = run("corvelane_sub", ["-h", "127.0.0.1", "-p", server.port, "-t", "a", "-W", "1"], home)
    finally:
        server.close()
    assert (r.returncode, r.stderr) == (27, b"Timed out\n")


def test_quiet_suppresses_error_messages(home):
    r = run("corvelane_pub", ["--quiet", "-t", "a", "-m", "x", "-k", "4"], home)
    assert (r.returncode, r.stderr) == (1, b"")


def test_help_and_version(home):
    for prog in ["corvelane_pub", "corvelane_sub", "corvelane_rr"]:
        r = run(prog, ["--help"], home)
        assert r.returncode == 1
        assert re.search((prog + r" version \S+ running on libcorvelane \d+\.\d+\.\d+\.\n\n").encode(), r.stdout)
        if prog != "corvelane_rr":
            # -L takes WebSocket URLs as well, and --ws exists: the help must not hide them.
            assert b"ws(s)://" in r.stdout and b" --ws :" in r.stdout, r.stdout
        r = run(prog, ["--version"], home)
        assert r.returncode == 1 and r.stdout.startswith((prog + " version ").encode())


def test_connection_failure_is_reported(home):
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    r = run("corvelane_pub", ["-h", "127.0.0.1", "-p", port, "-t", "a", "-m", "x"], home)
    assert r.returncode != 0
    assert r.stderr.startswith(b"Error: Connection refused")


# ---- Request / response ---------------------------------------------------------------------------------


class Responder:
    """A paho v5 client answering each request on its Response Topic, echoing the correlation data."""

    def __init__(self, port, topic="cli/req", reply=b"the answer", protocol=mqtt.MQTTv5, fixed_reply_topic=None,
                 decoys=()):
        self.requests = []
        self.c = mqtt.Client(client_id="responder", protocol=protocol)
        self.ready = threading.Event()
        self.reply = reply
        self.fixed = fixed_reply_topic

        def on_message(c, u, m):
            self.requests.append(m)
            props = getattr(m, "properties", None)
            topic = self.fixed or props.ResponseTopic
            out = None
            # Answers to someone else's request come first: (payload, correlation data or None).
            for payload, data in decoys:
                decoy = Properties(PacketTypes.PUBLISH)
                if data is not None:
                    decoy.CorrelationData = data
                c.publish(topic, payload, qos=1, properties=decoy)
            if protocol == mqtt.MQTTv5:
                out = Properties(PacketTypes.PUBLISH)
                if hasattr(props, "CorrelationData"):
                    out.CorrelationData = props.CorrelationData
            c.publish(topic, self.reply, qos=1, properties=out)

        self.c.on_message = on_message
        self.c.on_subscribe = lambda *a: self.ready.set()
        self.c.connect("127.0.0.1", port)
        self.c.subscribe(topic, 1)
        self.c.loop_start()
        assert self.ready.wait(5)

    def stop(self):
        self.c.disconnect()
        self.c.loop_stop()


def rr(broker, home, *args):
    return run("corvelane_rr", ["-h", "127.0.0.1", "-p", broker.port] + list(args), home)


def test_rr_request_and_response(broker, home):
    responder = Responder(broker.port)
    try:
        r = ok(rr(broker, home, "-t", "cli/req", "-e", "cli/resp", "-m", "question", "-q", "1",
                  "-D", "publish", "correlation-data", "c-42", "-F", "%t %p %D"))
    finally:
        responder.stop()
    assert r.stdout == b"cli/resp the answer c-42\n"
    req = responder.requests[0]
    assert (req.payload, req.properties.ResponseTopic) == (b"question", "cli/resp")


def test_rr_latency_line(broker, home):
    responder = Responder(broker.port)
    try:
        r = ok(rr(broker, home, "-t", "cli/req", "-e", "cli/resp", "-n", "--latency"))
    finally:
        responder.stop()
    lines = r.stdout.decode().splitlines()
    assert lines[0] == "the answer"
    assert lines[1].startswith("Latency: ")
    assert lines[1].endswith(("ns", "\u00b5s", "ms")) or "." in lines[1]


def test_rr_times_out_without_responder(broker, home):
    r = rr(broker, home, "-t", "cli/nobody", "-e", "cli/resp", "-m", "q", "-W", "1")
    assert (r.returncode, r.stderr) == (27, b"Timed out\n")


def test_rr_takes_only_the_answer_carrying_its_correlation_data(broker, home):
    responder = Responder(broker.port, decoys=[(b"no data", None), (b"other data", b"someone-else")])
    try:
        first = ok(rr(broker, home, "-t", "cli/req", "-e", "cli/resp", "-m", "q", "-q", "1"))
        second = ok(rr(broker, home, "-t", "cli/req", "-e", "cli/resp", "-m", "q", "-q", "1"))
    finally:
        responder.stop()
    assert first.stdout == second.stdout == b"the answer\n"
    data = [m.properties.CorrelationData for m in responder.requests]
    assert len(data) == 2 and all(len(d) >= 8 for d in data)
    assert data[0] != data[1], "each request needs fresh correlation data"


def test_rr_never_takes_a_retained_message_as_the_answer(broker, home, peers):
    p = peers("stale", protocol=mqtt.MQTTv5)
    stale = Properties(PacketTypes.PUBLISH)
    stale.CorrelationData = b"whatever"
    p.publish("cli/resp-stale", b"stale answer", qos=1, retain=True, props=stale)
    r = rr(broker, home, "-t", "cli/nobody", "-e", "cli/resp-stale", "-m", "q", "-W", "1")
    assert (r.returncode, r.stdout, r.stderr) == (27, b"", b"Timed out\n")


def test_rr_normal_end_does_not_fire_the_will(broker, home, peers):
    watcher = peers("watch")
    watcher.subscribe("cli/rrwill", qos=1)
    responder = Responder(broker.port)
    try:
        ok(rr(broker, home, "-t", "cli/req", "-e", "cli/resp", "-m", "q", "--will-topic", "cli/rrwill"))
    finally:
        responder.stop()
    watcher.expect_none(0.5)


# ---- TLS key log -----------------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    d = tmp_path_factory.mktemp("cli-pki")

    def openssl(*args):
        subprocess.run(["openssl"] + list(args), cwd=d, check=True, capture_output=True)

    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.crt", "-days", "2",
            "-subj", "/CN=Client Test CA")
    (d / "ip.ext").write_text("subjectAltName=IP:127.0.0.1\n")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr", "-subj",
            "/CN=127.0.0.1")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial", "-out",
            "server.crt", "-days", "2", "-extfile", "ip.ext")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "other-ca.key", "-out", "other-ca.crt",
            "-days", "2", "-subj", "/CN=Unrelated CA")
    return d


def tls_cli_broker(broker_factory, pki):
    return broker_factory(listener_config=[f"certfile {pki / 'server.crt'}", f"keyfile {pki / 'server.key'}"])


# --insecure skips only the host-name check; no combination of TLS options may switch off the
# verification of the server's certificate chain.
@pytest.mark.parametrize("extra", [[], ["--tls-version", "tlsv1.2"], ["--ciphers", "DEFAULT"],
                                   ["--tls-version", "tlsv1.3", "--ciphers", "DEFAULT"]],
                         ids=["alone", "tls-version", "ciphers", "both"])
@pytest.mark.parametrize("prog", ["corvelane_pub", "corvelane_sub"])
def test_insecure_never_accepts_an_untrusted_chain(broker_factory, home, pki, prog, extra):
    b = tls_cli_broker(broker_factory, pki)
    action = ["-m", "hi"] if prog == "corvelane_pub" else ["-E"]
    # An untrusted chain fails even with --insecure ...
    r = run(prog, ["-h", "127.0.0.1", "-p", b.port, "--cafile", pki / "other-ca.crt", "--insecure", "-t", "x"]
            + action + extra, home)
    assert r.returncode != 0, r
    # ... and says why, without -d.
    assert b"certificate verify failed" in r.stderr, r.stderr
    # ... while a trusted one under a name the certificate does not carry is accepted with it.
    r = run(prog, ["-h", "localhost", "-p", b.port, "--cafile", pki / "ca.crt", "--insecure", "-t", "x"]
            + action + extra, home)
    assert r.returncode == 0, r
    r = run(prog, ["-h", "localhost", "-p", b.port, "--cafile", pki / "ca.crt", "-t", "x"] + action + extra, home)
    assert r.returncode != 0, r


def silent_tls_listener():
    """A listener that accepts TCP connections and never says a word (a stalled TLS handshake)."""
    import socket
    lsock = socket.socket()
    lsock.bind(("127.0.0.1", 0))
    lsock.listen(8)
    return lsock


def cpu_seconds_of(proc):
    """User + system CPU time of a finished child, from wait4."""
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    return usage.ru_utime + usage.ru_stime


@pytest.mark.parametrize("prog,args", [
    ("corvelane_sub", ["-t", "x", "-W", "2"]),
    ("corvelane_rr", ["-t", "x", "-e", "y", "-m", "q", "-W", "2"]),
])
def test_stalled_tls_handshake_costs_no_cpu(home, pki, prog, args):
    lsock = silent_tls_listener()
    try:
        proc = subprocess.Popen([cli(prog), "-h", "127.0.0.1", "-p", str(lsock.getsockname()[1]), "--cafile",
                                 str(pki / "ca.crt")] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=clean_env(home))
        cpu = cpu_seconds_of(proc)
    finally:
        lsock.close()
    # Two seconds of waiting for the server: a loop that spins burns about as much CPU as that.
    assert cpu < 0.5, cpu


@pytest.mark.parametrize("tls", [False, True], ids=["plain", "tls"])
def test_sub_keeps_reconnecting_to_a_server_that_closes_at_once(home, pki, tls):
    """A server that accepts and closes at once is a lost connection with or without TLS: corvelane_sub
    tries again rather than giving up after the first attempt."""
    from conftest import wait_until
    lsock = silent_tls_listener()
    accepted = []

    def serve():
        while True:
            try:
                conn, _ = lsock.accept()
            except OSError:
                return
            accepted.append(1)
            conn.close()

    threading.Thread(target=serve, daemon=True).start()
    proc = subprocess.Popen([cli("corvelane_sub"), "-h", "127.0.0.1", "-p", str(lsock.getsockname()[1]), "-t", "x"]
                            + (["--cafile", str(pki / "ca.crt")] if tls else []),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=clean_env(home))
    try:
        assert wait_until(lambda: len(accepted) >= 2 or proc.poll() is not None, 15), accepted
        assert proc.poll() is None, (proc.returncode, proc.stderr.read())
    finally:
        proc.kill()
        proc.communicate()
        lsock.close()


def test_tls_key_log_only_when_asked(broker_factory, home, tmp_path, pki):
    b = broker_factory(listener_config=[f"certfile {pki / 'server.crt'}", f"keyfile {pki / 'server.key'}"])
    keylog = tmp_path / "keys.log"
    r = run("corvelane_sub", ["-h", "127.0.0.1", "-p", b.port, "--cafile", pki / "ca.crt", "-t", "a", "-E",
                              "--tls-keylog", keylog], home)
    assert r.returncode == 0, r
    text = keylog.read_text()
    assert "CLIENT_HANDSHAKE_TRAFFIC_SECRET" in text or "CLIENT_RANDOM" in text
    assert stat.S_IMODE(os.stat(keylog).st_mode) == 0o600

    before = sorted(os.listdir(tmp_path))
    r = run("corvelane_sub", ["-h", "127.0.0.1", "-p", b.port, "--cafile", pki / "ca.crt", "-t", "a", "-E"], home)
    assert r.returncode == 0, r
    assert sorted(os.listdir(tmp_path)) == before


# ---- Connection options on the wire ------------------------------------------------------------------------


def test_connect_packet_carries_the_options(home):
    seen = {}

    def script(conn):
        from cli_helpers import read_packet
        seen["connect"] = read_packet(conn)
        conn.sendall(b"\x20\x02\x00\x00")
        seen["publish"] = read_packet(conn)
        seen["disconnect"] = read_packet(conn)

    server = ScriptedServer(script)
    try:
        r = run("corvelane_pub", ["-h", "127.0.0.1", "-p", server.port, "-V", "311", "-i", "my-id", "-k", "30",
                                  "-u", "user", "-P", "pw", "-c", "--will-topic", "w/t", "--will-payload", "wp",
                                  "--will-qos", "1", "--will-retain", "-t", "t", "-m", "x"], home)
    finally:
        server.close()
    assert r.returncode == 0, r
    first, body = seen["connect"]
    assert first == 0x10
    assert body[:7] == b"\x00\x04MQTT\x04"
    assert body[7] == 0x80 | 0x40 | 0x20 | 0x08 | 0x04  # user, password, will retain, will QoS 1, will; no clean
    assert body[8:10] == b"\x00\x1e"
    assert body[10:] == b"\x00\x05my-id" + b"\x00\x03w/t" + b"\x00\x02wp" + b"\x00\x04user" + b"\x00\x02pw"
    assert seen["publish"] == (0x30, b"\x00\x01tx")
    assert seen["disconnect"][0] == 0xE0


def test_client_id_prefix(broker, home):
    ok(sub_run(broker, home, "-I", "pre-", "-t", "a", "-E"))
    assert broker.wait_for_log(r"as pre-\d+ \(p4, c1, k60\)")


def test_v5_session_expiry_keeps_the_session(broker, home, peers):
    ok(sub_run(broker, home, "-V", "5", "-i", "cli-x", "-c", "-x", "60", "-t", "cli/x", "-q", "1", "-E"))
    peers("pub").publish("cli/x", b"while away", qos=1)
    r = ok(sub_run(broker, home, "-V", "5", "-i", "cli-x", "-c", "-x", "60", "-t", "cli/x", "-q", "1", "-C", "1"))
    assert r.stdout == b"while away\n"
    # -x 0 asks for no session: nothing is kept.
    ok(sub_run(broker, home, "-V", "5", "-i", "cli-x0", "-x", "0", "-t", "cli/x0", "-q", "1", "-E"))
    peers("pub2").publish("cli/x0", b"lost", qos=1)
    r = sub_run(broker, home, "-V", "5", "-i", "cli-x0", "-x", "0", "-t", "cli/none", "-W", "1")
    assert (r.returncode, r.stdout) == (27, b"")


def test_pub_through_socks5_proxy_with_encoded_credentials(broker, home, peers):
    from client_lib_helpers import Socks5Proxy
    proxy = Socks5Proxy(users={"us@er": "pa:ss%"})
    watcher = peers("watch")
    watcher.subscribe("cli/proxy", qos=1)
    try:
        ok(pub(broker, home, "-t", "cli/proxy", "-m", "proxied", "-q", "1",
               "--proxy", "socks5h://us%40er:pa%3Ass%25@127.0.0.1:" + str(proxy.port)))
    finally:
        proxy.close()
    assert watcher.get().payload == b"proxied"
    assert proxy.auths == [(1, "us@er", "pa:ss%")]
    assert proxy.requests[0][3:] == ("127.0.0.1", broker.port)


def test_unix_socket(broker_factory, home, tmp_path, peers):
    path = tmp_path / "b.sock"
    b = broker_factory(config=[f"listener 0 {path}", "allow_anonymous true"])
    watcher = Peers(b.port)("watch")
    try:
        watcher.subscribe("cli/unix", qos=1)
        ok(run("corvelane_pub", ["--unix", path, "-t", "cli/unix", "-m", "over unix"], home))
        assert watcher.get().payload == b"over unix"
    finally:
        watcher.stop()


def test_sub_reconnects_after_the_broker_restarts(broker_factory, home):
    b = broker_factory()
    s = Sub(b, ["-t", "cli/again", "-q", "1", "-C", "1"], home)
    b.stop()
    b2 = broker_factory(port=b.port)
    s.broker = b2
    s.wait_subscribed()
    p = Peers(b2.port)
    try:
        p("pub").publish("cli/again", b"after restart", qos=1)
        status, out, err = s.finish()
    finally:
        p.close()
    assert (status, out) == (0, b"after restart\n"), err


@pytest.mark.parametrize("version,status,text", [
    ("311", 5, b"Connection error: Connection Refused: not authorised"),
    ("5", 135, b"Connection error: Not authorized"),
])
@pytest.mark.parametrize("prog,args", [
    ("corvelane_pub", ["-t", "a", "-m", "x"]),
    ("corvelane_sub", ["-t", "a"]),
    ("corvelane_rr", ["-t", "a", "-e", "b", "-m", "x"]),
])
def test_refused_connection_exits_with_the_connack_result(broker_factory, home, prog, args, version, status, text):
    if prog == "corvelane_rr" and version != "5":
        pytest.skip("corvelane_rr refuses MQTT 3.1.1 before connecting")
    b = broker_factory(listener_config="allow_anonymous false")
    r = run(prog, ["-h", "127.0.0.1", "-p", b.port, "-V", version] + args, home)
    assert r.returncode == status, r
    assert r.stderr.startswith(text)


def test_sub_message_rate_counts_per_second(broker, home, peers):
    s = Sub(broker, ["-t", "cli/rate", "--message-rate", "-W", "3"], home)
    p = peers("pub")
    for i in range(5):
        p.publish("cli/rate", b"m%d" % i, qos=1)
    status, out, err = s.finish()
    assert status == 27 and err == b"Timed out\n"
    lines = out.decode().splitlines()
    assert lines and all(re.fullmatch(r"\d+ msgs/s", line) for line in lines), lines
    assert sum(int(line.split()[0]) for line in lines) == 5


def test_rr_times_out_before_connack(home):
    server = ScriptedServer(never_answer)
    try:
        r = run("corvelane_rr", ["-h", "127.0.0.1", "-p", server.port, "-t", "a", "-e", "b", "-m", "x", "-W", "1"],
                home)
    finally:
        server.close()
    assert (r.returncode, r.stderr) == (27, b"Timed out\n")
