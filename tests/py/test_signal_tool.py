"""corvelane_signal: argument handling and delivery to processes named corvelane."""

import signal
import subprocess
import time

import pytest

from conftest import program, wait_until


def signal_tool(*args):
    return subprocess.run([str(program("tools/signal/corvelane_signal"))] + list(args), capture_output=True,
                          text=True, timeout=10)


def dummy(tmp_path, name):
    """A sleeping process whose program name (argv[0]) is `name`, started from a path."""
    return subprocess.Popen([str(tmp_path / "bin" / name), "60"], executable="/bin/sleep")


@pytest.mark.parametrize("args, message", [
    (["config-reload"], "Error: One of -a or -p must be used."),
    (["-a"], "Error: No signal given."),
    (["-p"], "Error: -p argument given but process ID missing."),
    (["-p", "0", "shutdown"], "Error: Process ID must be >0."),
    (["-p", "-4", "shutdown"], "Error: Process ID must be >0."),
    # Ids beyond pid_t would wrap in kill(): to -1 (every process), to 1, to a process group.
    (["-p", "2147483648", "shutdown"], "Error: Process ID must be >0."),
    (["-p", "4294967295", "shutdown"], "Error: Process ID must be >0."),
    (["-p", "4294967297", "shutdown"], "Error: Process ID must be >0."),
    (["-p", "4294967291", "shutdown"], "Error: Process ID must be >0."),
    (["-p", "6442450942", "shutdown"], "Error: Process ID must be >0."),
    (["-p", "99999999999999999999", "shutdown"], "Error: Process ID must be >0."),
    (["-p", "+5", "shutdown"], "Error: Process ID must be >0."),
    (["-p", "1234", "Shutdown"], "Error: Unknown signal 'Shutdown'."),
])
def test_argument_errors(args, message):
    r = signal_tool(*args)
    assert r.returncode == 1
    assert message in r.stderr


@pytest.mark.parametrize("args", [[], ["--help"], ["-a", "--help", "shutdown"]])
def test_usage(args):
    r = signal_tool(*args)
    assert r.returncode == 1
    assert "Usage: corvelane_signal {-a | -p <pid>} <signal>" in r.stdout
    assert " -a :  signal all processes that match the name 'corvelane'." in r.stdout


def test_signal_by_pid_reaches_the_process(tmp_path):
    (tmp_path / "bin").mkdir()
    p = dummy(tmp_path, "corvelane")
    try:
        r = signal_tool("-p", str(p.pid), "shutdown")
        assert r.returncode == 0, r.stderr
        assert p.wait(5) == -signal.SIGINT
    finally:
        p.kill()
        p.wait()


@pytest.mark.parametrize("pid", ["2147483646", "2147483647"])
def test_failed_send_is_an_error(pid):
    # Process ids far above any pid_max in use; the largest pid_t is still a valid id.
    r = signal_tool("-p", pid, "shutdown")
    assert r.returncode == 1
    assert f"Error sending signal to process {pid}: No such process" in r.stderr


def test_all_signals_only_processes_named_corvelane(tmp_path):
    (tmp_path / "bin").mkdir()
    target = dummy(tmp_path, "corvelane")
    other = dummy(tmp_path, "corvelane_ctrl")
    try:
        wait_until(lambda: (tmp_path / "bin").exists(), 1)
        time.sleep(0.1)
        # SIGUSR2 (tree-print) ends a sleeping process but only makes a real broker print its tree.
        r = signal_tool("-a", "tree-print")
        assert r.returncode == 0, r.stderr
        assert target.wait(5) == -signal.SIGUSR2
        time.sleep(0.2)
        assert other.poll() is None
    finally:
        for p in (target, other):
            p.kill()
            p.wait()
