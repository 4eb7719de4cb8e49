"""corvelane_db_dump on damaged persistence files: a cut save is corrupt."""

import struct

import pytest

from test_persistence import run_dump, saved_file

HEADER_LEN = 23  # magic, CRC, format version


def chunk_starts(data):
    """Offsets at which a format 5/6 chunk header begins, and the end of the file."""
    starts, pos = [], HEADER_LEN
    while pos < len(data):
        starts.append(pos)
        _, length = struct.unpack(">II", data[pos:pos + 8])
        pos += 8 + length
    assert pos == len(data)
    return starts


@pytest.fixture
def saved(broker_factory, tmp_path):
    return saved_file(broker_factory, tmp_path).read_bytes()


def test_cut_inside_a_chunk_is_corrupt(saved, tmp_path):
    starts = chunk_starts(saved)
    assert len(starts) >= 6
    cuts = set(starts[1:])                            # between two chunks: the END chunk is missing
    for start in starts:
        cuts.update(range(start + 1, start + 8))      # inside the chunk header
        if struct.unpack(">I", saved[start + 4:start + 8])[0]:
            cuts.add(start + 8)                       # header complete, no body (the END chunk has none)
    cuts.add(len(saved) - 1)                          # last body byte missing
    cut_file = tmp_path / "cut.db"
    wrong = []
    for cut in sorted(cuts):
        cut_file.write_bytes(saved[:cut])
        out = run_dump(cut_file)
        if out.returncode != 1 or "Error: Corrupt persistent database." not in out.stderr:
            wrong.append((cut, out.returncode, out.stderr))
    assert wrong == []
    cut_file.write_bytes(saved)
    assert run_dump(cut_file).returncode == 0
    # A save whose CFG chunk does not promise an END chunk (older writers) can only be read as
    # complete when cut between two chunks.
    unmarked = bytearray(saved)
    unmarked[HEADER_LEN + 8 + 10] = 0
    cut_file.write_bytes(bytes(unmarked[:starts[-1]]))
    assert run_dump(cut_file).returncode == 0


@pytest.mark.parametrize("length", [0, 1, 14, 15, 18, 19, 22])
def test_file_shorter_than_the_header_is_named(saved, tmp_path, length):
    short = tmp_path / "short.db"
    short.write_bytes(saved[:length])
    out = run_dump(short)
    assert out.returncode == 1
    assert out.stderr == f"Error: {short} is too short to be a persistence file.\n"
    assert out.stdout == ""


CFG_BODY = struct.pack("=Q", 7) + bytes([1, 8]) + b"\0" * 6


@pytest.mark.parametrize("chunks", [
    struct.pack(">II", 5, 100) + b"\0" * 10,              # body longer than the file
    struct.pack(">II", 1, 20) + CFG_BODY + b"\0" * 4,     # fields shorter than the body
])
def test_chunk_errors_carry_no_time_stamp(saved, tmp_path, chunks):
    """Errors reported by the chunk readers look like the tool's own lines."""
    bad = tmp_path / "bad.db"
    bad.write_bytes(saved[:HEADER_LEN] + chunks)
    out = run_dump(bad)
    assert out.returncode == 1
    lines = out.stderr.splitlines()
    assert lines[-1] == "Error: Corrupt persistent database."
    assert all(line.startswith("Error: ") for line in lines), lines
