"""The Debian package built by cpack: control fields, contents, stripped binary, lintian."""
import os
import pathlib
import re

import pytest

from conftest import BUILD_DIR, DEB_PACKAGE, DESCRIPTION, EXECUTABLE, ICON_SIZES, run, scratch


@pytest.fixture(scope="module")
def deb():
    out = scratch("deb")
    run("cpack", "-G", "DEB", "-B", out, "--config", BUILD_DIR / "CPackConfig.cmake")
    arch = run("dpkg", "--print-architecture").stdout.strip()
    path = out / f"{DEB_PACKAGE}_1.0.0_{arch}.deb"
    assert path.is_file(), sorted(p.name for p in out.iterdir())
    return path


@pytest.fixture(scope="module")
def unpacked(deb):
    root = scratch("deb-unpacked")
    run("dpkg-deb", "-x", deb, root)
    return root


def field(deb, name):
    return run("dpkg-deb", "-f", deb, name).stdout.strip()


def needed_libraries(program):
    dynamic = run("readelf", "-d", program).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic)


def owning_package(library, program):
    """The Debian package that ships the library the program loads."""
    resolved = {}
    for line in run("ldd", program).stdout.splitlines():
        m = re.match(r"\s*(\S+) => (\S+)", line)
        if m:
            resolved[m.group(1)] = m.group(2)
    path = resolved[library]
    candidates = {path, os.path.realpath(path)}
    candidates |= {p.removeprefix("/usr") if p.startswith("/usr/") else "/usr" + p for p in set(candidates)}
    for candidate in candidates:
        found = run("dpkg-query", "-S", candidate, check=False)
        if found.returncode == 0:
            return found.stdout.split(":")[0]
    pytest.fail(f"no package owns {library} ({path})")


def test_control_fields(deb):
    assert field(deb, "Package") == DEB_PACKAGE
    assert field(deb, "Version") == "1.0.0"
    assert field(deb, "Architecture") == run("dpkg", "--print-architecture").stdout.strip()
    assert re.fullmatch(r"Kelmi <[^@\s]+@[^@\s]+\.[a-z]+>", field(deb, "Maintainer"))
    assert field(deb, "Section")
    description = field(deb, "Description").splitlines()
    assert description[0] == DESCRIPTION
    assert len(description) > 1, "no extended description"


def test_depends_come_from_the_linked_libraries(deb, unpacked):
    depends = field(deb, "Depends")
    assert depends, "empty Depends"
    names = {re.match(r"\s*([a-z0-9][a-z0-9+.-]+)", d).group(1) for d in re.split(r"[,|]", depends)}
    program = unpacked / "usr/bin" / EXECUTABLE
    libraries = needed_libraries(program)
    assert libraries
    missing = {lib: owning_package(lib, program) for lib in libraries}
    missing = {lib: pkg for lib, pkg in missing.items() if pkg.split(":")[0] not in names}
    assert not missing, f"Depends ({depends}) lacks the packages of {missing}"


def test_depends_names_webkit(deb, unpacked):
    if "libwebkit2gtk-4.1.so.0" not in needed_libraries(unpacked / "usr/bin" / EXECUTABLE):
        pytest.skip("the program built here does not link WebKitGTK")
    assert "libwebkit2gtk-4.1-0" in field(deb, "Depends")


def test_contents(deb, identifier):
    listing = run("dpkg-deb", "-c", deb).stdout.splitlines()
    entries = {}
    for line in listing:
        mode, owner, _size, _date, _time, path = line.split(None, 5)
        assert owner == "root/root", line
        entries[path.split(" -> ")[0]] = mode
    assert all(path.startswith("./usr/") for path in entries), sorted(entries)
    expected = {
        f"./usr/bin/{EXECUTABLE}": "-rwxr-xr-x",
        f"./usr/share/applications/{identifier}.desktop": "-rw-r--r--",
        f"./usr/share/metainfo/{identifier}.metainfo.xml": "-rw-r--r--",
        f"./usr/share/doc/{DEB_PACKAGE}/copyright": "-rw-r--r--",
        f"./usr/share/doc/{DEB_PACKAGE}/changelog.gz": "-rw-r--r--",
        "./usr/share/man/man1/kelmi-notes-wiki.1.gz": "-rw-r--r--",
    }
    for folder in ICON_SIZES:
        expected[f"./usr/share/icons/hicolor/{folder}/apps/{identifier}.png"] = "-rw-r--r--"
    assert {path: entries.get(path) for path in expected} == expected
    # Nothing of the build tree travels in the package.
    build = str(pathlib.Path(BUILD_DIR).resolve())
    assert not [p for p in entries if build in p or "CMakeFiles" in p or p.endswith((".a", ".o", ".h"))]


def test_program_is_stripped_without_build_paths(unpacked):
    program = unpacked / "usr/bin" / EXECUTABLE
    assert ", stripped" in run("file", program).stdout
    dynamic = run("readelf", "-d", program).stdout
    assert "RPATH" not in dynamic and "RUNPATH" not in dynamic, dynamic


def test_lintian_finds_no_error(deb):
    result = run("lintian", "--fail-on", "error", deb, check=False)
    print(result.stdout)
    assert result.returncode == 0, result.stdout + result.stderr
    assert not [line for line in result.stdout.splitlines() if line.startswith("E:")]
