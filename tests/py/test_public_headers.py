"""The installed headers as a plugin or client author sees them: plain C that compiles on its own,
with no build-time placeholders left in."""

import re
import subprocess

import pytest

from conftest import REPO

HEADERS = sorted(p.name for p in (REPO / "include").glob("*.h"))


@pytest.mark.parametrize("header", HEADERS)
def test_header_is_self_contained_c(tmp_path, header):
    text = (REPO / "include" / header).read_text()
    assert not re.search(r"@@[A-Z0-9_-]+@@", text), "placeholder marker left in " + header
    src = tmp_path / "use.c"
    src.write_text('#include "%s"\nint main(void) { return 0; }\n' % header)
    r = subprocess.run(["cc", "-std=c99", "-Wall", "-Wextra", "-Werror", "-fsyntax-only",
                        "-I", str(REPO / "include"), str(src)], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
