"""Accepting connections: bursts larger than a small listen queue, and running out of descriptors."""

import errno
import os
import select
import signal
import socket
import subprocess
import time

from conftest import wait_until
from connect_raw import connect


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def open_nonblocking(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setblocking(False)
    rc = s.connect_ex(("127.0.0.1", port))
    assert rc in (0, errno.EINPROGRESS), os.strerror(rc)
    return s


def established(socks):
    """How many of the non-blocking connects have completed the TCP handshake."""
    poller = select.poll()
    for s in socks:
        poller.register(s, select.POLLOUT)
    return sum(1 for _, ev in poller.poll(0) if ev & select.POLLOUT and not ev & (select.POLLERR | select.POLLHUP))


def test_burst_beyond_a_small_listen_queue_completes_while_the_broker_is_busy(broker):
    # With the broker stopped nothing is accepted, so whatever the kernel lets through is held in
    # the listen queue: a short queue drops the other SYNs and those clients wait for retransmits.
    burst = 300
    os.kill(broker.pid, signal.SIGSTOP)
    socks = []
    try:
        socks = [open_nonblocking(broker.port) for _ in range(burst)]
        assert wait_until(lambda: established(socks) == burst), f"{established(socks)} of {burst} established"
    finally:
        os.kill(broker.pid, signal.SIGCONT)
    # Once running again it takes the whole queue: every client gets its CONNACK.
    for i, s in enumerate(socks):
        s.setblocking(True)
        s.settimeout(10)
        s.sendall(connect(client_id=f"burst-{i}"))
    for s in socks:
        assert s.recv(4)[:1] == b"\x20"
        s.close()


def test_out_of_descriptors_waits_instead_of_spinning(broker):
    # Leave the broker room for exactly `idle` more connections, fill it, then queue more.
    idle_count, queued_count = 4, 3
    fds = len(os.listdir(f"/proc/{broker.pid}/fd"))
    limit = fds + idle_count
    subprocess.run(["prlimit", f"--pid={broker.pid}", f"--nofile={limit}:{limit}"], check=True)
    idle = []
    for i in range(idle_count):
        s = socket.create_connection(("127.0.0.1", broker.port), timeout=10)
        s.sendall(connect(client_id=f"idle-{i}"))
        assert s.recv(4)[:1] == b"\x20"
        idle.append(s)
    queued = [socket.create_connection(("127.0.0.1", broker.port), timeout=10) for _ in range(queued_count)]
    warning = "system socket count has been exceeded"
    assert broker.wait_for_log(warning)

    # While the queued connections cannot be taken, the broker must not busy-loop on its readable
    # listening socket (a spin shows as a full core and a warning per attempt). The window is only
    # the span the CPU use is measured over.
    cpu0, t0 = cpu_seconds(broker.pid), time.monotonic()
    time.sleep(1.0)
    cpu, wall = cpu_seconds(broker.pid) - cpu0, time.monotonic() - t0
    assert cpu < 0.25 * wall, f"{cpu:.2f} s of CPU in {wall:.2f} s"
    assert broker.log().count(warning) <= 2

    # A closed connection frees a descriptor: a queued client gets in.
    idle.pop().close()
    queued[0].sendall(connect(client_id="queued-0"))
    queued[0].settimeout(10)
    assert queued[0].recv(4)[:1] == b"\x20"
    for s in idle + queued:
        s.close()
