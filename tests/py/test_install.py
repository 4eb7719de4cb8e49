"""`cmake --install` into a temporary prefix: every deliverable lands in the GNU directories, the
installed programs find the installed libraries by themselves, and a third-party C program builds
against the installed headers and library through pkg-config."""

import os
import shutil
import subprocess
from pathlib import Path

import paho.mqtt.client as mqtt
import pytest

from conftest import build_dir
from pubsub_helpers import Peers

PROGRAMS = ["corvelane", "corvelane_pub", "corvelane_sub", "corvelane_rr", "corvelane_ctrl", "corvelane_passwd",
            "corvelane_signal", "corvelane_db_dump"]
HEADERS = ["corvelane.h", "corvelane.hpp", "corvelane_broker.h", "corvelane_plugin.h", "mqtt_protocol.h"]

PROGRAM = r"""
#include <stdio.h>
#include <corvelane.h>

int main(void)
{
	int major, minor, revision;
	corvelane_lib_init();
	struct corvelane *c = corvelane_new("pkg-config-test", true, NULL);
	if(!c) return 2;
	corvelane_lib_version(&major, &minor, &revision);
	printf("%d.%d.%d %s\n", major, minor, revision, corvelane_strerror(CORV_ERR_NO_CONN));
	corvelane_destroy(c);
	corvelane_lib_cleanup();
	return 0;
}
"""


PROGRAM_PP = r"""
#include <cstdio>
#include <corvelane.hpp>

int main()
{
	int major, minor, revision;
	corvpp::lib_init();
	corvpp::lib_version(&major, &minor, &revision);
	{
		corvpp::corvelanepp client("pkg-config-test-pp", true);
		if(client.socket() != -1) return 2;
		std::printf("%d.%d.%d %s\n", major, minor, revision, corvpp::strerror(CORV_ERR_NO_CONN));
	}
	corvpp::lib_cleanup();
	return 0;
}
"""


def sanitized_build():
    cache = (build_dir() / "CMakeCache.txt").read_text()
    return "CORV_SANITIZE:BOOL=ON" in cache


@pytest.fixture(scope="module")
def prefix(tmp_path_factory):
    p = tmp_path_factory.mktemp("prefix") / "usr-local"
    r = subprocess.run(["cmake", "--install", str(build_dir()), "--prefix", str(p)], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    return p


def find_one(root, name):
    found = sorted(Path(root).rglob(name))
    assert found, "%s not installed under %s" % (name, root)
    return found[0]


def plain_env():
    """No library path of the build tree: whatever runs must find its libraries by itself."""
    env = {k: v for k, v in os.environ.items() if k not in ("LD_LIBRARY_PATH", "XDG_CONFIG_HOME")}
    env.setdefault("ASAN_OPTIONS", "detect_leaks=1:abort_on_error=0")
    return env


def test_every_deliverable_is_installed(prefix):
    for name in PROGRAMS:
        assert os.access(prefix / "bin" / name, os.X_OK), name
    for name in HEADERS:
        assert (prefix / "include" / name).is_file(), name
    for lib in ["libcorvelane.so.1", "libcorvelanepp.so.1", "corvelane.pc", "corvelanepp.pc"]:
        find_one(prefix, lib)
    plugins = {p.name for p in find_one(prefix, "zirozu_plugin.so").parent.glob("*.so")}
    assert {"sqlite_store_plugin.so", "sparkplug_plugin.so", "corvelane_auth_by_ip.so"} <= plugins, plugins


def test_installed_programs_find_their_libraries(prefix):
    for name in PROGRAMS:
        r = subprocess.run([str(prefix / "bin" / name), "--help"], capture_output=True, env=plain_env(), timeout=10)
        assert b"error while loading shared libraries" not in r.stderr, (name, r.stderr)


def test_installed_client_publishes_to_the_broker(prefix, broker, tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    env = plain_env()
    env["HOME"] = str(home)
    peers = Peers(broker.port)
    try:
        watcher = peers("watch")
        watcher.subscribe("inst/t", qos=1)
        r = subprocess.run([str(prefix / "bin" / "corvelane_pub"), "-h", "127.0.0.1", "-p", str(broker.port), "-t",
                            "inst/t", "-m", "installed", "-q", "1"], capture_output=True, env=env, timeout=10)
        assert r.returncode == 0, r
        assert watcher.get().payload == b"installed"
    finally:
        peers.close()


@pytest.mark.parametrize("package,source,compiler", [
    ("corvelane", PROGRAM, "cc"),
    ("corvelanepp", PROGRAM_PP, "c++"),
])
def test_program_builds_with_pkg_config(prefix, tmp_path, package, source, compiler):
    assert shutil.which("pkg-config"), "pkg-config is needed"
    pc = find_one(prefix, package + ".pc").parent
    env = plain_env()
    env["PKG_CONFIG_PATH"] = str(pc)
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", package], capture_output=True, text=True, env=env)
    assert flags.returncode == 0, flags.stderr
    src = tmp_path / ("prog.c" if compiler == "cc" else "prog.cpp")
    src.write_text(source)
    exe = tmp_path / "prog"
    extra = ["-fsanitize=address,undefined"] if sanitized_build() else []
    r = subprocess.run([compiler, str(src), "-o", str(exe)] + extra + flags.stdout.split(), capture_output=True,
                       text=True)
    assert r.returncode == 0, r.stderr
    # The program was linked against the installed library; it runs from the installed tree.
    env["LD_LIBRARY_PATH"] = str(find_one(prefix, "libcorvelane.so.1").parent)
    r = subprocess.run([str(exe)], capture_output=True, text=True, env=env, timeout=10)
    assert r.returncode == 0, r
    assert r.stdout.startswith("2.1.0 ") and "connect" in r.stdout.lower(), r.stdout
