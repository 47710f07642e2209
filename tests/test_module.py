"""The module itself: its documentation, exception type, version guard, error translation and the two free
functions over compact fingerprints."""
import glob
import importlib
import os
import shutil
import subprocess
import sys
import threading

import pytest

import kestrelLib

ONES = 2**64 - 1


def naive_compact(text: str) -> list:
    """Reference encoder: 64-character chunks read as base-2 numbers, then the popcount."""
    words = [int(text[i:i + 64], 2) for i in range(0, len(text), 64)]
    return words + [text.count("1")]


def test_module_documentation_text():
    assert kestrelLib.__doc__ == (
        "\n        kestrelLib\n        ---------\n        .. currentmodule:: kestrelLib\n"
        "        .. autosummary::\n           :toctree: _generate\n    "
    )


def test_file_not_found_error_type_is_builtin_subclass_and_stable():
    assert issubclass(kestrelLib.FileNotFoundError, FileNotFoundError)
    assert kestrelLib.FileNotFoundError.__module__ == "kestrelLib"
    again = importlib.import_module("kestrelLib")
    assert again.FileNotFoundError is kestrelLib.FileNotFoundError


@pytest.mark.parametrize(
    "text",
    [
        "1" + "0" * 63,  # only the most significant bit of word 0
        "0" * 63 + "1",  # only bit 0
        "1" * 128,  # two full words
        "10" * 50,  # 100 characters: word 1 holds the last 36 in its low bits
        "1",
        "0" * 64,
        "".join("1" if (i * 7919) % 13 < 4 else "0" for i in range(1024)),
    ],
)
def test_compact_array_matches_reference_encoding(text):
    assert kestrelLib.getCompactFingerPrintArray(text) == naive_compact(text)


def test_compact_array_shapes():
    assert kestrelLib.getCompactFingerPrintArray("") == [0]
    assert kestrelLib.getCompactFingerPrintArray("0" * 64) == [0, 0]
    assert kestrelLib.getCompactFingerPrintArray("1" + "0" * 63) == [2**63, 1]
    full = kestrelLib.getCompactFingerPrintArray("1" * 1024)
    assert full == [ONES] * 16 + [1024]
    partial = kestrelLib.getCompactFingerPrintArray("1" * 100)
    assert partial == [ONES, 2**36 - 1, 100]


@pytest.mark.parametrize(
    "text, position",
    [
        ("x" + "0" * 63, 0),  # first character of a chunk
        ("0" * 10 + "2" + "0" * 53, 10),  # inside a chunk: a bare prefix parse would stop silently here
        ("0" * 64 + "01 1", 66),  # in the short last chunk
        ("0" * 70 + "\n", 70),
    ],
)
def test_non_binary_character_raises_value_error_with_position(text, position):
    with pytest.raises(ValueError, match=rf"position {position}\b"):
        kestrelLib.getCompactFingerPrintArray(text)


@pytest.mark.parametrize(
    "a, b, expected",
    [
        ([ONES] * 8, [ONES] * 8, 512),
        ([], [], 0),
        ([ONES] * 8, [ONES] * 16, -1),  # lengths differ
        ([ONES] * 17, [ONES] * 17, -1),  # not a multiple of 8: an array that still carries its popcount word
        ([0b1011] * 8, [0b0110] * 8, 8),
        ([1 << 63] + [0] * 7, [1 << 63] + [ONES] * 7, 1),
    ],
)
def test_bitwise_and_popcount(a, b, expected):
    assert kestrelLib.doBitwiseAndGetOnesCount(a, b) == expected


def test_bitwise_and_popcount_of_encoded_fingerprints():
    fa = "".join("1" if i % 3 == 0 else "0" for i in range(512))
    fb = "".join("1" if i % 5 == 0 else "0" for i in range(512))
    a = kestrelLib.getCompactFingerPrintArray(fa)[:-1]
    b = kestrelLib.getCompactFingerPrintArray(fb)[:-1]
    assert kestrelLib.doBitwiseAndGetOnesCount(a, b) == sum(1 for i in range(512) if i % 15 == 0)


def test_free_functions_are_positional_only():
    with pytest.raises(TypeError):
        kestrelLib.getCompactFingerPrintArray(fingerprint="01")
    with pytest.raises(TypeError):
        kestrelLib.doBitwiseAndGetOnesCount([1] * 8, 5)
    with pytest.raises(TypeError):
        kestrelLib.doBitwiseAndGetOnesCount(a=[1] * 8, b=[1] * 8)


def test_hdf5_failure_reports_what_failed_without_printing_the_stack(tmp_path, capfd):
    path = tmp_path / "db.h5"
    s = kestrelLib.FingerprintStore(str(path), mode="w")
    s.append_fingerprints([("m1", "1" * 1024, "C")])
    s.close()
    # A cut file keeps its signature but not its end: the library's refusal comes back with what failed.
    path.write_bytes(path.read_bytes()[:4096])
    with pytest.raises(RuntimeError) as info:
        kestrelLib.FingerprintStore(str(path), mode="r")
    message = str(info.value)
    assert "Caught an unknown exception" not in message
    assert "H5File" in message or "H5Fopen" in message
    assert "HDF5-DIAG" not in capfd.readouterr().err


def test_hdf5_failures_on_other_threads_print_no_stack(tmp_path, capfd):
    """The library's choice to print its error stack is each thread's own: failures in threads other than the
    importing one (a server's workers, a thread pool) must stay as quiet as in the main thread."""
    path = tmp_path / "db.h5"
    s = kestrelLib.FingerprintStore(str(path), mode="w", fpSize=128)
    s.append_fingerprints([("m1", "1" * 128, "C")])
    s.close()
    path.write_bytes(path.read_bytes()[:4096])
    foreign = tmp_path / "foreign.h5"
    foreign.write_bytes(b"not an hdf5 file\n" * 10)
    calls = [lambda: kestrelLib.FingerprintStore(str(path), mode="r"),
             lambda: kestrelLib.FingerprintStore(str(path), mode="a"),
             lambda: kestrelLib.FPSearchEngineBase(str(path), "disk"),
             lambda: kestrelLib.FingerprintStore(str(foreign), mode="r")]
    errors = []

    def run():
        for call in calls:
            try:
                call()
            except RuntimeError as e:
                errors.append(str(e))

    threads = [threading.Thread(target=run) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(errors) == 2 * len(calls)  # every call was refused
    assert "HDF5-DIAG" not in capfd.readouterr().err


def test_invalid_clustering_mode_message(tmp_path):
    with pytest.raises(RuntimeError, match="clustering mode should be either memory, disk, or cuda"):
        kestrelLib.FingerprintStore(str(tmp_path / "db.h5"), mode="w", cluster_mode="Memory")


def _other_interpreters():
    """Python interpreters of another version that pyenv has, for the version guard."""
    roots = [os.path.expanduser("~/.pyenv/versions")]
    try:
        roots.insert(0, os.path.join(subprocess.check_output(["pyenv", "root"], text=True).strip(), "versions"))
    except (OSError, subprocess.CalledProcessError):
        pass
    found = []
    for root in roots:
        for exe in sorted(glob.glob(os.path.join(root, "3.*", "bin", "python3"))):
            version = os.path.basename(os.path.dirname(os.path.dirname(exe)))
            if not version.startswith("3.10") and version.split(".")[1].isdigit() and int(version.split(".")[1]) >= 8:
                found.append(exe)
    return found


def test_version_guard_rejects_other_interpreter(tmp_path):
    others = _other_interpreters()
    if not others:
        pytest.skip("no Python other than 3.10 installed through pyenv")
    # An untagged copy of the extension, so that another interpreter's import system will load it.
    shutil.copy(kestrelLib.__file__, tmp_path / "kestrelLib.so")
    # Prefer the nearest newer release (3.11): an interpreter that differs only in the minor version.
    exe = sorted(others, key=lambda e: abs(int(e.split("/versions/3.")[1].split(".")[0]) - 11))[0]
    proc = subprocess.run(
        [exe, "-c", "import kestrelLib"],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        env={k: v for k, v in os.environ.items() if k != "PYTHONPATH"},
        timeout=60,
    )
    assert proc.returncode != 0
    assert "ImportError: Python version mismatch: module was compiled for Python 3.10, " \
           "but the interpreter version is incompatible: " in proc.stderr, proc.stderr
