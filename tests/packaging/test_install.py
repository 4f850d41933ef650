"""`cmake --install` into a staging folder: every file in place, and the desktop files valid."""
import os
import stat
import xml.etree.ElementTree as ET

import pytest

from conftest import (
    BUILD_DIR, DEB_PACKAGE, DESCRIPTION, EXECUTABLE, ICON_SIZES, PERSIAN_NAME,
    desktop_entry, png_size, run, scratch,
)


@pytest.fixture(scope="module")
def stage():
    root = scratch("stage")
    run("cmake", "--install", BUILD_DIR, "--prefix", "/usr", env={**os.environ, "DESTDIR": str(root)})
    return root / "usr"


def test_every_file_is_at_its_path(stage, identifier):
    program = stage / "bin" / EXECUTABLE
    assert program.is_file()
    assert program.stat().st_mode & stat.S_IXOTH, "the program is not executable by everyone"
    expected = [
        f"share/applications/{identifier}.desktop",
        f"share/metainfo/{identifier}.metainfo.xml",
        f"share/doc/{DEB_PACKAGE}/copyright",
        f"share/doc/{DEB_PACKAGE}/changelog.gz",
        "share/man/man1/kelmi-notes-wiki.1.gz",
    ] + [f"share/icons/hicolor/{folder}/apps/{identifier}.png" for folder in ICON_SIZES]
    missing = [path for path in expected if not (stage / path).is_file()]
    assert not missing
    for path in (stage / "share").rglob("*"):
        if path.is_file():
            assert not path.stat().st_mode & 0o022, f"{path} is writable by others"


def test_icons_have_the_size_of_their_folder(stage, identifier):
    for folder, size in ICON_SIZES.items():
        assert png_size(stage / f"share/icons/hicolor/{folder}/apps/{identifier}.png") == (size, size)


def test_desktop_entry_fields(stage, identifier):
    entry = desktop_entry(stage / f"share/applications/{identifier}.desktop")
    assert entry["Type"] == "Application"
    assert entry["Name"] == "Notes & Wiki"
    assert entry["Name[fa]"] == PERSIAN_NAME
    assert entry["Comment"] == DESCRIPTION
    assert entry["Exec"].split()[0] == EXECUTABLE
    assert entry["Icon"] == identifier
    assert entry["Terminal"] == "false"
    assert entry["Categories"].rstrip(";")
    # The program sets prgname and the GDK program class to the identifier: WM_CLASS is
    # (identifier, identifier), and the launcher matches windows by the class part.
    assert entry["StartupWMClass"] == identifier


def test_desktop_entry_validates(stage, identifier):
    result = run("desktop-file-validate", stage / f"share/applications/{identifier}.desktop")
    assert result.stdout.strip() == "", result.stdout  # no warnings either


def test_metainfo_describes_the_application(stage, identifier):
    path = stage / f"share/metainfo/{identifier}.metainfo.xml"
    result = run("appstreamcli", "validate", "--no-net", path)
    assert "Validation was successful" in result.stdout, result.stdout
    root = ET.parse(path).getroot()
    assert root.tag == "component" and root.get("type") == "desktop-application"
    assert root.findtext("id") == identifier
    names = {n.get("{http://www.w3.org/XML/1998/namespace}lang"): n.text for n in root.findall("name")}
    assert names == {None: "Notes & Wiki", "fa": PERSIAN_NAME}
    assert root.findtext("summary") == DESCRIPTION
    assert root.find("description/p") is not None
    assert root.findtext("developer/name") == "Kelmi"
    assert root.findtext("metadata_license") and root.findtext("project_license")
    assert root.find("content_rating") is not None
    launchable = root.find("launchable")
    assert launchable.get("type") == "desktop-id" and launchable.text == f"{identifier}.desktop"
    assert [r.get("version") for r in root.findall("releases/release")] == ["1.0.0"]
    assert root.findtext("provides/binary") == EXECUTABLE
