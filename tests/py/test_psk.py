"""TLS-PSK keys: the broker's PSK file and the clients read a key by one rule (an even number of
hexadecimal digits, two digits per byte), and a key the broker could never use stops start-up."""

import os

import pytest

from cli_helpers import run
from conftest import free_port
from test_security_reload import PSK_IDENTITY, psk_connack


def psk_broker(broker_factory, tmp_path, lines, **kwargs):
    psk = tmp_path / "psk"
    psk.write_text("".join(line + "\n" for line in lines))
    os.chmod(psk, 0o600)
    port = free_port()
    b = broker_factory(config=[f"psk_file {psk}"], listener_config=[f"listener {port} 127.0.0.1", "psk_hint hint"],
                       **kwargs)
    return b, port, psk


@pytest.mark.parametrize("line, message", [
    ("bad:abc", 'Error: psk for identity "bad" has an odd number of hexadecimal digits at line 3'),
    ("bad:a", 'Error: psk for identity "bad" has an odd number of hexadecimal digits at line 3'),
    ("bad:" + "ab" * 513, 'Error: psk for identity "bad" is longer than 512 bytes at line 3'),
    ("bad:0xab", 'Error: psk for identity "bad" contains non-hexadecimal characters at line 3'),
    # once cut at the second ':' and loaded as AB, or as abcd
    ("bad:ab:cd:ef", 'Error: psk for identity "bad" contains non-hexadecimal characters at line 3'),
    ("bad:abcd:ef", 'Error: psk for identity "bad" contains non-hexadecimal characters at line 3'),
    ("bad:ab cd", 'Error: psk for identity "bad" contains non-hexadecimal characters at line 3'),
    # once skipped with a notice while the broker ran on
    ("bad:", 'Error: Empty psk for identity "bad" at line 3'),
    ("bad:  ", 'Error: Empty psk for identity "bad" at line 3'),
    ("bad:\t", 'Error: Empty psk for identity "bad" at line 3'),
    (":00ff", "Error: Empty identity at line 3"),
    (f"{PSK_IDENTITY}:0011", f"Error: Duplicate identity '{PSK_IDENTITY}' at line 3"),
    ("x" * 65536 + ":00", "Error: Invalid line 3 in psk file"),
], ids=["odd", "one-digit", "too-long", "prefix", "two-colons", "one-more-colon", "blank-inside", "empty",
        "blanks", "tab", "empty-identity", "duplicate", "long-identity"])
def test_unusable_line_stops_start_up(broker_factory, tmp_path, line, message):
    b, _, psk = psk_broker(broker_factory, tmp_path, [f"{PSK_IDENTITY}:00ff", "# comment", line], wait=False,
                           check_exit=False)
    assert b.wait(timeout=10) != 0
    log = b.log()
    assert message in log
    assert f"psk file '{psk}'" in log
    for wrong in ("password file", "ingoring", "ignoring"):
        assert wrong not in log


@pytest.mark.parametrize("key", ["00", "0abc", "00ABcd", "ab" * 512], ids=["zero", "leading-zero", "mixed-case", "longest"])
def test_usable_keys_log_in(broker_factory, tmp_path, key):
    """openssl, an independent TLS peer, reads the key the same way."""
    b, port, _ = psk_broker(broker_factory, tmp_path, [f"{PSK_IDENTITY}:{key}"])
    b.wait_listening(port=port)
    assert psk_connack(port, key) == 0


SETTING_ERROR = b"Error: Problem setting TLS-PSK options."


@pytest.mark.parametrize("client_key, accepted", [
    ("0abc", True),
    ("abc", SETTING_ERROR),     # once read as 0A BC, which the broker never accepted
    ("0ABC", True),
    ("0abd", None),     # a different key: the handshake fails
    # once sent although the broker refuses such a key in its file
    ("ab" * 513, b"Error: --psk is longer than 512 bytes (1024 hexadecimal digits)."),
], ids=["even", "odd", "upper-case", "other-key", "too-long"])
def test_client_reads_keys_like_the_broker(broker_factory, tmp_path, client_key, accepted):
    b, port, _ = psk_broker(broker_factory, tmp_path, [f"{PSK_IDENTITY}:0abc"])
    b.wait_listening(port=port)
    r = run("corvelane_pub", ["-h", "127.0.0.1", "-p", port, "--psk", client_key, "--psk-identity", PSK_IDENTITY,
                              "-t", "psk/t", "-m", "x"], tmp_path)
    if accepted is True:
        assert r.returncode == 0, r.stderr
    else:
        assert r.returncode != 0
    if isinstance(accepted, bytes):
        assert accepted in r.stderr
