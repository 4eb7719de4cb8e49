"""Identities taken from client certificates: only a certificate the listener's CA signed counts."""

import socket
import ssl
import subprocess

import pytest

from connect_raw import connect, read_connack


class TlsRaw:
    """Raw MQTT over TLS, with the same reading helpers as connect_raw.Raw."""

    def __init__(self, port, ca, cert=None, key=None):
        from connect_raw import Raw
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.load_verify_locations(ca)
        ctx.check_hostname = False
        if cert:
            ctx.load_cert_chain(cert, key)
        plain = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.raw = Raw.__new__(Raw)
        self.raw.sock = ctx.wrap_socket(plain)
        self.raw.buf = b""


def openssl(*args, cwd):
    subprocess.run(["openssl"] + list(args), cwd=cwd, check=True, capture_output=True)


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    d = tmp_path_factory.mktemp("pki")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.crt",
            "-days", "2", "-subj", "/CN=Test CA", cwd=d)
    for name, cn in [("server", "localhost"), ("alice", "alice")]:
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key", "-out", name + ".csr",
                "-subj", "/O=Corv/CN=" + cn, cwd=d)
        openssl("x509", "-req", "-in", name + ".csr", "-CA", "ca.crt", "-CAkey", "ca.key",
                "-CAcreateserial", "-out", name + ".crt", "-days", "2", cwd=d)
    # Same name, but signed by nobody the broker trusts.
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "mallory.key", "-out",
            "mallory.crt", "-days", "2", "-subj", "/CN=alice", cwd=d)
    return d


def tls_listener(pki, *extra):
    return ["certfile %s" % (pki / "server.crt"), "keyfile %s" % (pki / "server.key"),
            "cafile %s" % (pki / "ca.crt")] + list(extra)


@pytest.mark.parametrize("flag,username", [("identity_from_certificate_cn", "alice"),
                                           ("identity_from_certificate_subject", "CN=alice,O=Corv")])
def test_identity_from_signed_certificate(broker_factory, pki, flag, username):
    b = broker_factory(listener_config=tls_listener(pki, "require_client_certificate true", flag + " true"))
    c = TlsRaw(b.port, pki / "ca.crt", pki / "alice.crt", pki / "alice.key").raw
    # The packet's user name is ignored in favour of the certificate's.
    c.send(connect("c1", version=4, username="root", password="x"))
    assert read_connack(c)[1] == 0
    assert b.wait_for_log(r"as c1 \(p4, c1, k60, u'%s'\)\." % username)
    c.close()


def test_self_signed_certificate_never_logs_in(broker_factory, pki):
    b = broker_factory(listener_config=tls_listener(pki, "require_client_certificate true",
                                                    "identity_from_certificate_cn true"))
    with pytest.raises((ssl.SSLError, ConnectionError, EOFError, OSError)):
        c = TlsRaw(b.port, pki / "ca.crt", pki / "mallory.crt", pki / "mallory.key").raw
        c.send(connect("m1", version=4))
        read_connack(c)
    assert "u'alice'" not in b.log()


def test_no_certificate_is_refused(broker_factory, pki):
    # The identity needs a certificate: a client without one never gets as far as CONNACK. (Without
    # require_client_certificate the broker refuses to start; see the start-up tests.)
    b = broker_factory(listener_config=tls_listener(pki, "require_client_certificate true",
                                                    "identity_from_certificate_cn true"))
    with pytest.raises((ssl.SSLError, ConnectionError, EOFError, OSError)):
        c = TlsRaw(b.port, pki / "ca.crt").raw
        c.send(connect("n1", version=5))
        read_connack(c, v5=True)
    assert "as n1" not in b.log()
