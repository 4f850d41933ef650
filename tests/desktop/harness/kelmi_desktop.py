"""Desktop test harness: the program under test in a real X session against the test platform.

Loaded as a pytest plugin (``-p kelmi_desktop``) by every test that ``kelmi_desktop_test()``
registers, which runs pytest inside ``tests/platform/sandbox.sh`` and ``session.sh --display``:
Xvfb 1280x800 with openbox, a private D-Bus with gnome-keyring, the test host names and CA.

Fixtures:
    platform   the test platform (server.py, started once per file, reset before every test):
               a ``platform_client.Platform`` (rules, pages, requests, reports)
    launch     starts the program: ``launch(*args, env={...}, exe=None)`` -> ``App``; every
               program started is ended when the test ends
    x11        the X11 helpers below, as an object (``x11.geometry(wid)``)

Helpers (import them: ``from kelmi_desktop import wait_until, X11``):
    wait_until(predicate, timeout, what)   polls every 50 ms; fails the test with `what` (after
                                           EVENT_WAIT seconds unless `timeout` is given)
    App.wait_log(text_or_regex)            a line of the program's standard error
    App.wait_window(name=None)             a visible window of the program (xdotool)
    App.wait_exit()                        the exit status
    window_manager_paused()                a `with` block in which the window manager is stopped
    X11.geometry / frame_extents / net_wm_state / wm_class / normal_hints / icon_sizes / title
"""
import contextlib
import ctypes
import ctypes.util
import os
import re
import signal
import subprocess
import threading
import time

import pytest

import platform_client
from platform_client import EVENT_WAIT

EXE = os.environ.get("KELMI_EXE", "")
# Variables of the desktop session that a test decides for itself.
_TEST_DECIDES = ("LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG", "KELMI_SHARED_SIGNIN", "KELMI_SIGNIN_DIR",
                 "WEBKIT_DISABLE_DMABUF_RENDERER", "WEBKIT_DISABLE_COMPOSITING_MODE")
PANEL_URL = "https://app.kelmi.test/app/notes-wiki?standalone=1&sv=1.0.0.12"


def wait_until(predicate, timeout=EVENT_WAIT, what="the condition", interval=0.05):
    """Returns the first true value of `predicate()`; fails the test after `timeout` seconds,
    naming `what` (a text, or a function giving one: it is called at the failure, so it can show
    the last state seen)."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            pytest.fail(f"timed out after {timeout} s waiting for {what() if callable(what) else what}")
        time.sleep(interval)


@contextlib.contextmanager
def window_manager_paused():
    """Stops the session's window manager (SIGSTOP) for the body of the `with`, so that requests to
    it wait unanswered, as on a machine too busy to run it; it always goes on afterwards. The
    sandbox has a pid namespace of its own, so the one openbox in /proc is this session's."""
    pids = []
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/comm") as f:
                if entry.isdigit() and f.read().strip() == "openbox":
                    pids.append(int(entry))
        except OSError:
            continue
    if len(pids) != 1:
        pytest.fail(f"expected one window manager in the session, found {pids}")
    os.kill(pids[0], signal.SIGSTOP)
    try:
        yield
    finally:
        os.kill(pids[0], signal.SIGCONT)


def _run(*args, timeout=EVENT_WAIT):
    return subprocess.run(list(args), capture_output=True, text=True, timeout=timeout)


class X11:
    """Reads what the X server and the window manager say about a window (ids are ints)."""

    @staticmethod
    def visible_windows(name=None, pid=None):
        """Visible windows whose title matches the regex `name` and that belong to `pid` (either
        may be left out)."""
        args = ["xdotool", "search", "--all", "--onlyvisible"]
        if pid is not None:
            args += ["--pid", str(pid)]
        args += ["--name", name if name is not None else ""]
        out = _run(*args).stdout
        return [int(line) for line in out.split()]

    @staticmethod
    def geometry(wid):
        """The client area: {"x", "y", "width", "height"} (x, y absolute)."""
        out = _run("xwininfo", "-id", str(wid)).stdout
        fields = {"Absolute upper-left X": "x", "Absolute upper-left Y": "y", "Width": "width",
                  "Height": "height"}
        geo = {}
        for line in out.splitlines():
            key, _, value = line.strip().partition(":")
            if key in fields:
                geo[fields[key]] = int(value)
        return geo

    @staticmethod
    def _prop(wid, name, fmt=None):
        args = ["xprop", "-id", str(wid), "-notype"]
        if fmt:
            args += ["-f", name, fmt, "=$0+\n"]
        args.append(name)
        return _run(*args).stdout

    @staticmethod
    def net_wm_state(wid):
        """The set of _NET_WM_STATE atoms, e.g. {"_NET_WM_STATE_MAXIMIZED_VERT", ...}."""
        out = X11._prop(wid, "_NET_WM_STATE")
        _, _, value = out.partition("=")
        return {atom.strip() for atom in value.split(",") if atom.strip()}

    @staticmethod
    def frame_extents(wid):
        """(left, right, top, bottom) of the window manager's frame, or None."""
        out = X11._prop(wid, "_NET_FRAME_EXTENTS")
        numbers = re.findall(r"\d+", out.partition("=")[2])
        return tuple(int(n) for n in numbers) if len(numbers) == 4 else None

    @staticmethod
    def wm_class(wid):
        """(instance, class) of WM_CLASS."""
        out = X11._prop(wid, "WM_CLASS")
        return tuple(re.findall(r'"([^"]*)"', out))

    @staticmethod
    def normal_hints(wid):
        """WM_NORMAL_HINTS as {"minimum size": (w, h), "maximum size": ..., ...}."""
        out = _run("xprop", "-id", str(wid), "WM_NORMAL_HINTS").stdout
        hints = {}
        for line in out.splitlines()[1:]:
            m = re.match(r"\s*program specified (.+?): (\d+) by (\d+)", line)
            if m:
                hints[m.group(1)] = (int(m.group(2)), int(m.group(3)))
        return hints

    @staticmethod
    def icon_sizes(wid):
        """The (width, height) of every image in _NET_WM_ICON."""
        out = X11._prop(wid, "_NET_WM_ICON", "32c")
        values = [int(v) for v in re.findall(r"\d+", out.partition("=")[2])]
        sizes, i = [], 0
        while i + 2 <= len(values):
            w, h = values[i], values[i + 1]
            sizes.append((w, h))
            i += 2 + w * h
        return sizes

    @staticmethod
    def icon_pixels(wid, size):
        """The ARGB cardinals of the `size` x `size` image of _NET_WM_ICON, or None."""
        out = X11._prop(wid, "_NET_WM_ICON", "32c")
        values = [int(v) for v in re.findall(r"\d+", out.partition("=")[2])]
        i = 0
        while i + 2 <= len(values):
            w, h = values[i], values[i + 1]
            if (w, h) == (size, size):
                return values[i + 2:i + 2 + w * h]
            i += 2 + w * h
        return None

    @staticmethod
    def title(wid):
        """The window's title as text (_NET_WM_NAME, UTF-8)."""
        raw = subprocess.run(["xdotool", "getwindowname", str(wid)], capture_output=True,
                             timeout=EVENT_WAIT).stdout
        return raw.decode("utf-8").rstrip("\n")

    @staticmethod
    def change_state(wid, add, *atoms):
        """Asks the window manager to add (True) or remove (False) up to two _NET_WM_STATE atoms
        ("_NET_WM_STATE_MAXIMIZED_VERT", ...), as a pager or a task bar would."""
        if not 1 <= len(atoms) <= 2:
            raise ValueError("one or two atoms")
        padded = list(atoms) + [0] * (2 - len(atoms))
        _send_client_message(wid, "_NET_WM_STATE", [1 if add else 0, *padded, 2])  # 2: from a pager

    @staticmethod
    def screenshot(path):
        _run("import", "-window", "root", str(path))


class _XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class _XEvent(ctypes.Union):
    _fields_ = [("xclient", _XClientMessageEvent), ("pad", ctypes.c_long * 24)]


def _send_client_message(wid, message, values):
    """Sends a format-32 client message about `wid` to the root window (EWMH requests).
    Text values are atom names."""
    x = ctypes.CDLL(ctypes.util.find_library("X11"))
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XDefaultRootWindow.restype = ctypes.c_ulong
    x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                             ctypes.POINTER(_XEvent)]
    x.XFlush.argtypes = [ctypes.c_void_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x.XOpenDisplay(None)
    if not display:
        raise RuntimeError("cannot open the X display")
    try:
        event = _XEvent()
        event.xclient.type = 33  # ClientMessage
        event.xclient.send_event = 1
        event.xclient.display = display
        event.xclient.window = wid
        event.xclient.message_type = x.XInternAtom(display, message.encode(), 0)
        event.xclient.format = 32
        for i, v in enumerate(values[:5]):
            event.xclient.data[i] = x.XInternAtom(display, v.encode(), 0) if isinstance(v, str) else v
        mask = (1 << 19) | (1 << 20)  # SubstructureNotify | SubstructureRedirect
        x.XSendEvent(display, x.XDefaultRootWindow(display), 0, mask, ctypes.byref(event))
        x.XFlush(display)
    finally:
        x.XCloseDisplay(display)


class App:
    """One run of the program. Standard error is collected line by line as it arrives."""

    def __init__(self, args, env, exe):
        self.args = [exe, *args]
        self._lines = []
        self._lock = threading.Lock()
        self.proc = subprocess.Popen(self.args, env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     start_new_session=True)
        self._stdout = []
        self._readers = [threading.Thread(target=self._read, args=(self.proc.stderr, self._lines), daemon=True),
                         threading.Thread(target=self._read, args=(self.proc.stdout, self._stdout), daemon=True)]
        for r in self._readers:
            r.start()

    def _read(self, stream, sink):
        for raw in iter(stream.readline, b""):
            with self._lock:
                sink.append(raw.decode("utf-8", "replace").rstrip("\n"))

    @property
    def pid(self):
        return self.proc.pid

    def stderr_lines(self):
        with self._lock:
            return list(self._lines)

    def stdout_lines(self):
        with self._lock:
            return list(self._stdout)

    def stderr(self):
        return "\n".join(self.stderr_lines())

    def wait_log(self, pattern, timeout=EVENT_WAIT):
        """The first standard-error line that contains `pattern` (text) or matches it (compiled regex)."""
        def find():
            for line in self.stderr_lines():
                if (pattern.search(line) if isinstance(pattern, re.Pattern) else pattern in line):
                    return line
            return None
        return wait_until(find, timeout, f"the log line {pattern!r}; standard error so far:\n{self.stderr()}")

    def wait_window(self, name=None, timeout=EVENT_WAIT):
        """The id of the first visible window of this process (whose title matches the regex `name`)."""
        def find():
            if self.proc.poll() is not None:
                pytest.fail(f"the program exited with {self.proc.returncode} before showing a window:\n{self.stderr()}")
            found = X11.visible_windows(name=name, pid=self.pid)
            return found[0] if found else None
        return wait_until(find, timeout, f"a visible window named {name!r}")

    def wait_exit(self, timeout=EVENT_WAIT):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            pytest.fail(f"the program did not exit within {timeout} s")

    def stop(self, grace=5.0):
        """Ends the program and every process of its session (the web and network processes)."""
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(grace)
            except subprocess.TimeoutExpired:
                pass
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        if self.proc.poll() is None:
            self.proc.wait(grace)
        for r in self._readers:
            r.join(2)


def base_env(extra=None):
    """The session's environment without the variables a test decides, plus `extra`
    (a value of None removes a variable)."""
    env = {k: v for k, v in os.environ.items() if k not in _TEST_DECIDES}
    env["LANG"] = "C.UTF-8"
    for key, value in (extra or {}).items():
        if value is None:
            env.pop(key, None)
        else:
            env[key] = value
    return env


@pytest.fixture(scope="session")
def _platform_server():
    proc = platform_client.start_server()
    yield proc
    proc.terminate()
    try:
        proc.wait(5)
    except subprocess.TimeoutExpired:
        proc.kill()


@pytest.fixture
def platform(_platform_server):
    client = platform_client.Platform()
    client.reset()
    return client


@pytest.fixture
def launch():
    started = []

    def start(*args, env=None, exe=None):
        program = exe or EXE
        if not program:
            pytest.fail("KELMI_EXE is not set: run this file through kelmi_desktop_test()")
        app = App([str(a) for a in args], base_env(env), program)
        started.append(app)
        return app

    yield start
    for app in reversed(started):
        app.stop()


@pytest.fixture
def x11():
    return X11
