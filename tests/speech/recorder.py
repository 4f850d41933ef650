"""The recorder stand-ins (recorder.sh) for the desktop tests: a folder to put first on PATH, and
the runs the stand-ins recorded there."""
import os
import shutil
import stat
import time
from pathlib import Path

RECORDER = Path(__file__).resolve().parent / "recorder.sh"


class Recorders:
    def __init__(self, root, *names):
        self.bin = Path(root) / "stand-ins"
        self.bin.mkdir(parents=True, exist_ok=True)
        self.log = Path(root) / "runs.log"
        self.log.write_bytes(b"")
        for name in names:
            self.add(name)

    def add(self, name):
        target = self.bin / name
        shutil.copyfile(RECORDER, target)
        target.chmod(stat.S_IRWXU | stat.S_IRGRP | stat.S_IXGRP | stat.S_IROTH | stat.S_IXOTH)

    def env(self):
        """What the program needs in its environment to find the stand-ins first."""
        return {"PATH": f"{self.bin}:{os.environ.get('PATH', '/usr/bin:/bin')}",
                "KELMI_TEST_RUN_LOG": str(self.log)}

    def runs(self):
        """[(program, [args...]), ...] in the order they ran."""
        data = self.log.read_bytes()
        out, pos = [], 0
        while pos < len(data):
            eol = data.find(b"\n", pos)
            if eol < 0:
                break
            name, argc = data[pos:eol].decode().split(" ")
            pos = eol + 1
            args = []
            for _ in range(int(argc)):
                end = data.find(b"\0", pos)
                if end < 0:
                    return out
                args.append(data[pos:end].decode("utf-8", "replace"))
                pos = end + 1
            out.append((name, args))
        return out

    def hang(self):
        """A FIFO for KELMI_TEST_HANG_CANCEL / KELMI_TEST_HANG_SPEAK: every spd-say run that reads
        it lasts until release()."""
        self.fifo = self.log.parent / "hang"
        os.mkfifo(self.fifo, 0o600)
        return str(self.fifo)

    def release(self):
        """Ends every run waiting on the FIFO; later runs do not wait at all."""
        writer = os.open(self.fifo, os.O_RDWR)  # a writer: readers now get end of file when it closes
        plain = self.fifo.with_name("hang.plain")
        plain.write_bytes(b"")
        os.replace(plain, self.fifo)
        os.close(writer)

    def wait_runs(self, count, timeout=60.0):
        deadline = time.monotonic() + timeout
        while True:
            got = self.runs()
            if len(got) >= count or time.monotonic() > deadline:
                return got
            time.sleep(0.05)
