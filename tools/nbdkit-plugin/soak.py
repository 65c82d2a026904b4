#!/usr/bin/python3
"""Soak run of the NBD export: random verified I/O through nbdkit and the plugin, with the server
killed and restarted at random moments.

    soak.py PLUGIN [SECONDS] [--connections N] [--size-mib M] [--seed S] [--no-kill] [--wrpserve PATH]

Several connections (one thread each) write, read back and read random ranges of 1 byte to
1 MiB, aligned and unaligned, some with FUA, and flush now and then. Each connection owns a
region of the disk whose ends fall inside 512-byte blocks, so neighbours share edge blocks that
the plugin must patch without undoing each other's writes. A model holds every acknowledged
write; every read is compared with it. At random moments the server (nbdkit, or the simulator
behind it) is killed: the writes in flight then are unacknowledged, and each of their blocks
may hold the old or the new bytes; every other byte of the image file must be what the model
says. The server is then started again. The simulator's resident memory is sampled throughout;
within one server's life it must stay flat.

Exits 0 when nothing mismatched, no acknowledged byte was lost and memory stayed flat, 1
otherwise (the work folder with the server's logs is then kept), 2 for a bad command line.
"""

import argparse
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

import nbd

BLOCK = 512
GROWTH_LIMIT_KIB = 2048  # resident growth over one server's life, after its first seconds
WARM_UP_SECONDS = 3.0


def log(text):
    print(f"soak: {text}", flush=True)


class Server:
    """nbdkit with the plugin on a Unix socket; the simulator is its child."""

    def __init__(self, plugin, image, work, wrpserve=None):
        self.plugin, self.image, self.work = plugin, image, work
        self.keys = [f"disk={image}"] + ([f"wrpserve={wrpserve}"] if wrpserve else [])
        self.socket = os.path.join(work, "nbd.sock")
        self.uri = f"nbd+unix:///?socket={self.socket}"
        self.process = None
        self.lives = 0

    def start(self):
        self.lives += 1
        if os.path.exists(self.socket):
            os.unlink(self.socket)
        with open(os.path.join(self.work, f"server-{self.lives}.log"), "w") as out:
            self.process = subprocess.Popen(
                ["nbdkit", "-f", "--exit-with-parent", "-U", self.socket, self.plugin, *self.keys],
                stdout=out, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError(f"nbdkit exited with {self.process.returncode} (server-{self.lives}.log)")
            try:
                h = nbd.NBD()
                h.connect_uri(self.uri)
                h.shutdown()
                return
            except nbd.Error:
                time.sleep(0.05)
        raise RuntimeError("nbdkit did not come up within 120 s")

    def simulator_pid(self):
        if self.process is None:
            return None
        try:
            for task in os.listdir(f"/proc/{self.process.pid}/task"):
                with open(f"/proc/{self.process.pid}/task/{task}/children") as f:
                    children = f.read().split()
                if children:
                    return int(children[0])
        except OSError:
            pass
        return None

    def resident_kib(self):
        pid = self.simulator_pid()
        if pid is None:
            return None
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        return int(line.split()[1])
        except OSError:
            return None
        return None

    def kill(self, simulator_first):
        """SIGKILL the simulator or nbdkit; either way both are gone when this returns."""
        child = self.simulator_pid()
        if simulator_first and child:
            os.kill(child, signal.SIGKILL)
            time.sleep(random.uniform(0, 0.2))  # nbdkit refuses requests for a moment
        self.process.kill()
        self.process.wait()
        self.process = None
        # The simulator sees its pipe close and ends; its lock on the image goes with it.
        deadline = time.monotonic() + 30
        while child and os.path.exists(f"/proc/{child}") and time.monotonic() < deadline:
            try:
                with open(f"/proc/{child}/stat") as f:
                    if f.read().split(") ")[-1].startswith("Z"):
                        break
            except OSError:
                break
            time.sleep(0.01)

    def stop(self):
        if self.process is None:
            return
        self.process.terminate()
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process = None


class Gate:
    """Closed while the server is down: workers park at it and reconnect when it opens."""

    def __init__(self):
        self.cv = threading.Condition()
        self.closed = False
        self.parked = 0

    def close(self):
        with self.cv:
            self.closed = True

    def is_closed(self):
        with self.cv:
            return self.closed

    def park_if_closed(self, stop):
        with self.cv:
            if not self.closed:
                return False
            self.parked += 1
            self.cv.notify_all()
            while self.closed and not stop.is_set():
                self.cv.wait(0.2)
            self.parked -= 1
            return True

    def wait_parked(self, workers, timeout):
        deadline = time.monotonic() + timeout
        with self.cv:
            while self.parked < workers and time.monotonic() < deadline:
                self.cv.wait(0.1)
            return self.parked >= workers

    def open(self):
        with self.cv:
            self.closed = False
            self.cv.notify_all()


class Totals:
    def __init__(self):
        self.lock = threading.Lock()
        self.writes = self.fua_writes = self.written_bytes = self.reads = self.read_bytes = self.flushes = 0
        self.mismatches = 0
        self.errors = 0          # a request failed while the server was up
        self.unacknowledged = 0  # writes in flight when the server was killed
        self.lost_bytes = 0      # acknowledged bytes the image file did not hold
        self.notes = []

    def add(self, **counts):
        with self.lock:
            for k, v in counts.items():
                setattr(self, k, getattr(self, k) + v)

    def note(self, text):
        with self.lock:
            if len(self.notes) < 20:
                self.notes.append(text)


class Worker(threading.Thread):
    def __init__(self, index, region, model, server, gate, stop, totals, seed):
        super().__init__(daemon=True)
        self.index, self.lo, self.hi = index, region[0], region[1]
        self.model, self.server, self.gate, self.stop, self.totals = model, server, gate, stop, totals
        self.rng = random.Random(seed)
        self.uncertain = []  # (offset, data) of writes in flight when the server went
        self.handle = None

    def connect(self):
        deadline = time.monotonic() + 60
        while True:
            try:
                h = nbd.NBD()
                h.connect_uri(self.server.uri)
                self.handle = h
                return
            except nbd.Error:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)

    def pick_range(self):
        span = self.hi - self.lo
        kind = self.rng.random()
        size = (self.rng.randint(1, 4096) if kind < 0.5 else
                self.rng.randint(4097, 128 * 1024) if kind < 0.85 else self.rng.randint(128 * 1024 + 1, 1 << 20))
        size = min(size, span)
        offset = self.lo + self.rng.randint(0, span - size)
        if self.rng.random() < 0.4:  # whole blocks, where they fit in the region
            first = -(-offset // BLOCK) * BLOCK
            last = min((offset + size) // BLOCK * BLOCK, self.hi // BLOCK * BLOCK)
            if last - first >= BLOCK:
                size = min(max(BLOCK, size // BLOCK * BLOCK), last - first)
                offset = first
        return offset, size

    def check(self, what, offset, got):
        want = self.model[offset:offset + len(got)]
        if got != want:
            at = next(i for i in range(len(got)) if got[i] != want[i])
            self.totals.add(mismatches=1)
            self.totals.note(f"connection {self.index}: {what} of {len(got)} bytes at {offset} differs from byte "
                             f"{offset + at} on")

    def one_request(self):
        h = self.handle
        r = self.rng.random()
        if r < 0.6:
            offset, size = self.pick_range()
            data = self.rng.randbytes(size)
            fua = self.rng.random() < 0.2 and h.can_fua()
            self.uncertain.append((offset, data))
            h.pwrite(data, offset, nbd.CMD_FLAG_FUA if fua else 0)
            self.uncertain.pop()
            self.model[offset:offset + size] = data
            self.totals.add(writes=1, fua_writes=int(fua), written_bytes=size)
            self.check("the read-back of a write", offset, h.pread(size, offset))
            self.totals.add(reads=1, read_bytes=size)
        elif r < 0.92:
            offset, size = self.pick_range()
            self.check("a read", offset, h.pread(size, offset))
            self.totals.add(reads=1, read_bytes=size)
        else:
            h.flush()
            self.totals.add(flushes=1)

    def run(self):
        self.connect()
        while not self.stop.is_set():
            if self.gate.park_if_closed(self.stop):
                if self.stop.is_set():
                    break
                self.connect()
                continue
            try:
                self.one_request()
            except nbd.Error as e:
                if not self.gate.is_closed():
                    self.totals.add(errors=1)
                    self.totals.note(f"connection {self.index}: a request failed with the server up: {e}")
                    self.gate.park_if_closed(self.stop)  # the run ends at its next check
                    self.stop.set()
                self.handle = None
        if self.handle:
            try:
                self.handle.shutdown()
            except nbd.Error:
                pass


def regions(size, workers):
    """Contiguous regions whose inner ends fall inside blocks (odd byte offsets)."""
    cuts = [0] + [size * i // workers + 1 + 2 * i * 37 % BLOCK for i in range(1, workers)] + [size]
    return [(cuts[i], cuts[i + 1]) for i in range(workers)]


def verify_image(image, model, workers, totals, when):
    """The image file against the model; the writes in flight may have left old or new bytes in
    each of their blocks: whichever is there is taken into the model."""
    with open(image, "rb") as f:
        disk = f.read()
    for w in workers:
        for offset, data in w.uncertain:
            end = offset + len(data)
            for block in range(offset // BLOCK, (end - 1) // BLOCK + 1):
                a, b = max(offset, block * BLOCK), min(end, (block + 1) * BLOCK)
                got, old, new = disk[a:b], model[a:b], data[a - offset:b - offset]
                if got == new:
                    model[a:b] = new
                elif got != old:
                    totals.add(mismatches=1)
                    totals.note(f"{when}: block {block} of a write in flight holds neither its old nor its new bytes")
                    model[a:b] = got
        totals.add(unacknowledged=len(w.uncertain))
        w.uncertain.clear()
    if disk != model:
        lost = sum(1 for i in range(len(disk)) if disk[i] != model[i])
        first = next(i for i in range(len(disk)) if disk[i] != model[i])
        totals.add(lost_bytes=lost)
        totals.note(f"{when}: {lost} acknowledged bytes are not in the image file, the first at byte {first}")
        model[:] = disk


def main():
    p = argparse.ArgumentParser(description="Soak run of the NBD export (see the top of this file).")
    p.add_argument("plugin")
    p.add_argument("seconds", nargs="?", type=float, default=180)
    p.add_argument("--connections", type=int, default=3)
    p.add_argument("--size-mib", type=int, default=64)
    p.add_argument("--seed", type=int, default=None)
    p.add_argument("--no-kill", action="store_true", help="never kill the server")
    p.add_argument("--wrpserve", help="the simulator program (default: the one the plugin was built with)")
    a = p.parse_args()
    if a.seconds <= 0 or a.connections < 1 or a.size_mib < 1:
        p.error("SECONDS, --connections and --size-mib must be above 0")
    seed = a.seed if a.seed is not None else random.randrange(1 << 32)
    rng = random.Random(seed)
    work = tempfile.mkdtemp(prefix="wrp-soak.")
    image = os.path.join(work, "disk.img")
    size = a.size_mib << 20
    model = bytearray(rng.randbytes(size))
    with open(image, "wb") as f:
        f.write(model)
    # A kill every so often: several in a short run, every one to two minutes in a long one.
    kill_lo, kill_hi = min(60.0, max(4.0, a.seconds / 8)), min(120.0, max(8.0, a.seconds / 4))
    log(f"{a.seconds:.0f} s, {a.connections} connections, a {a.size_mib} MiB disk, seed {seed}, "
        + ("no kills" if a.no_kill else f"a kill every {kill_lo:.0f} to {kill_hi:.0f} s") + f"; work in {work}")

    server = Server(os.path.abspath(a.plugin), image, work, a.wrpserve and os.path.abspath(a.wrpserve))
    gate, stop, totals = Gate(), threading.Event(), Totals()
    server.start()
    workers = [Worker(i, r, model, server, gate, stop, totals, rng.randrange(1 << 32))
               for i, r in enumerate(regions(size, a.connections))]
    for w in workers:
        w.start()

    start = time.monotonic()
    lives = [{"started": 0.0, "samples": []}]  # per server life: (seconds, resident KiB, writes)
    next_kill = start + rng.uniform(kill_lo, kill_hi)
    next_sample = start
    kills = 0
    try:
        while not stop.is_set() and time.monotonic() - start < a.seconds:
            now = time.monotonic()
            if now >= next_sample:
                rss = server.resident_kib()
                if rss is not None:
                    lives[-1]["samples"].append((now - start, rss, totals.writes))
                next_sample = now + 1.0
            if not a.no_kill and now >= next_kill and a.seconds - (now - start) > 5:
                gate.close()
                server.kill(simulator_first=rng.random() < 0.3)
                kills += 1
                if not gate.wait_parked(len(workers), 120):
                    totals.note("the connections did not stop after a kill")
                    totals.add(errors=1)
                    break
                verify_image(image, model, workers, totals, f"after kill {kills}")
                server.start()
                lives.append({"started": time.monotonic() - start, "samples": []})
                gate.open()
                next_kill = time.monotonic() + rng.uniform(kill_lo, kill_hi)
            time.sleep(0.05)
    finally:
        stop.set()
        gate.open()
        for w in workers:
            w.join(timeout=120)
        server.stop()
    verify_image(image, model, workers, totals, "at the end")
    elapsed = time.monotonic() - start

    growth_failed = False
    log(f"{elapsed:.0f} s, {server.lives} server lives, {kills} kills")
    log(f"operations: {totals.writes} writes ({totals.written_bytes / 2**20:.1f} MiB, {totals.fua_writes} with FUA), "
        f"{totals.reads} reads ({totals.read_bytes / 2**20:.1f} MiB), {totals.flushes} flushes")
    log(f"writes in flight at a kill (old or new bytes allowed): {totals.unacknowledged}")
    log(f"mismatches: {totals.mismatches}; lost acknowledged bytes: {totals.lost_bytes}; "
        f"failed requests while up: {totals.errors}")
    for n, life in enumerate(lives, 1):
        samples = [s for s in life["samples"] if s[0] - life["started"] >= WARM_UP_SECONDS]
        if len(samples) < 2:
            continue
        base, top, last = samples[0][1], max(s[1] for s in samples), samples[-1]
        growth = top - base
        flat = growth <= GROWTH_LIMIT_KIB
        growth_failed |= not flat
        log(f"server life {n}: resident {base} KiB at {samples[0][0]:.0f} s, {last[1]} KiB at {last[0]:.0f} s "
            f"(largest {top}), {last[2] - samples[0][2]} writes between: " + ("flat" if flat else "GROWS"))
    for text in totals.notes:
        log(text)
    failed = totals.mismatches or totals.lost_bytes or totals.errors or growth_failed
    if failed:
        log(f"FAIL; the work folder is kept: {work}")
        return 1
    shutil.rmtree(work, ignore_errors=True)
    log("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
