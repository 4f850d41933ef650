"""Shared set-up of the packaging tests: where the build is, and a scratch folder in the build tree."""
import os
import pathlib
import shutil
import subprocess

import pytest

IDENTIFIER = os.environ.get("KELMI_APP_IDENTIFIER", "")
BUILD_DIR = pathlib.Path(os.environ.get("KELMI_BUILD_DIR", "."))
WORK_DIR = pathlib.Path(os.environ.get("KELMI_PACKAGING_WORK_DIR", "packaging-work"))
EXECUTABLE = "kelmi-notes-wiki"
DEB_PACKAGE = "kelmi-notes-wiki"
PERSIAN_NAME = (
    "\u06CC\u0627\u062F\u062F\u0627\u0634\u062A\u200C\u0647\u0627 \u0648 "
    "\u062F\u0627\u0646\u0634\u200C\u0646\u0627\u0645\u0647"
)
DESCRIPTION = "Kelmi desktop standalone \u2014 notes-wiki"
# hicolor size folder -> pixel size of the installed PNG
ICON_SIZES = {"32x32": 32, "128x128": 128, "256x256": 256, "512x512": 512}


def run(*args, env=None, check=True):
    result = subprocess.run(
        [str(a) for a in args], capture_output=True, text=True, env=env, timeout=240
    )
    if check and result.returncode != 0:
        pytest.fail(
            f"{' '.join(map(str, args))} exited {result.returncode}\n"
            f"stdout:\n{result.stdout}\nstderr:\n{result.stderr}"
        )
    return result


def scratch(name):
    """A fresh folder under the build tree's packaging work folder."""
    path = WORK_DIR / name
    shutil.rmtree(path, ignore_errors=True)
    path.mkdir(parents=True)
    return path


def png_size(path):
    data = pathlib.Path(path).read_bytes()[:33]
    assert data[:8] == b"\x89PNG\r\n\x1a\n", f"{path} is not a PNG"
    assert data[12:16] == b"IHDR"
    return int.from_bytes(data[16:20], "big"), int.from_bytes(data[20:24], "big")


def desktop_entry(path):
    """Key -> value of the [Desktop Entry] group (keys with their locale, as written)."""
    entry, group = {}, None
    for line in pathlib.Path(path).read_text(encoding="utf-8").splitlines():
        if not line or line.startswith("#"):
            continue
        if line.startswith("["):
            group = line
            continue
        if group == "[Desktop Entry]":
            key, _, value = line.partition("=")
            assert key not in entry, f"{key} appears twice"
            entry[key] = value
    return entry


@pytest.fixture(scope="session")
def identifier():
    assert IDENTIFIER.endswith(".desktop.notes-wiki"), IDENTIFIER
    return IDENTIFIER
