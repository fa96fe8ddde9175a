#!/usr/bin/env python3
"""Power cuts on a real file system under Debian's own kernel: the test machine is killed (QEMU
ends at once, and whatever the kernel had not written to the disk is lost) while the program
replaces an earlier complete output, at random moments, and right after the run has returned.

    power_cut_test.py QUILLMAR FILE_SYSTEM [SUITE] [--cuts N]

FILE_SYSTEM is vfat or exfat (or another that machine.py knows); SUITE bookworm (Debian 12, the
default) or trixie. Each cut boots its own machine on a new image of the file system, copies the
input and the earlier output onto it, syncs, says "go" on its serial port and runs the program as
the owning user. Cuts right after the run (the machine says "returned") come first, with a new
output and a replaced one; their run times bound the random moments of the others, half of which
fall on the run's last fifth, where the output is synced and moved. Then one more
boot checks every image (fsck first, as a desktop would) and describes what it holds:

- after the run returned: the new output, whole;
- at a random moment: the earlier output or the complete new one, never empty, partial or missing.

Any private file that remains (a named one, where the file system has no unnamed files) is listed.
Needs root; without it, or where the machine cannot boot, the test fails under CI=true and is
skipped elsewhere."""

import argparse
import concurrent.futures
import hashlib
import json
import os
import random
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import machine  # noqa: E402
from harness import expected_output  # noqa: E402
from reliability_test import sample  # noqa: E402
from test_support import cannot_run, main  # noqa: E402

QUILLMAR = ""
FILE_SYSTEM = ""
SUITE = "bookworm"
RANDOM_CUTS = 20
# Cuts right after the run returned, each with a new output and with a replaced one.
AFTER_RETURN_CUTS = 3
# Machines booting at once: each keeps about one processor busy.
PARALLEL = max(2, min(4, (os.cpu_count() or 2) // 3))

DATA = sample(3_000_000, 31)
NEW = expected_output(DATA)
EARLIER = b"an earlier, complete output\r\n" * 2000
VOLUME = "/media/user/STICK"


def digest(content):
    return hashlib.sha256(content).hexdigest()


def what_it_is(entry):
    """An output file's state in words, from its [size, sha256]."""
    if entry is None:
        return "missing"
    size, sha = entry
    if sha == digest(NEW):
        return "new"
    if sha == digest(EARLIER):
        return "earlier"
    if size == 0:
        return "empty"
    if size < len(NEW) and sha == digest(NEW[:size]):
        return f"partial ({size} bytes of the new)"
    return f"other ({size} bytes)"


class power_cuts(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.guest, why = machine.guest_folder(SUITE)
        if cls.guest is None:
            cannot_run(f"the {machine.SUITES[SUITE]} machine cannot be made: {why}")
        cls.accel = machine.accelerator(cls.guest)
        cls.top = tempfile.mkdtemp(prefix=f"quillmar_vm_cuts_{FILE_SYSTEM}_", dir="/var/tmp")
        cls.cuts = []  # (number, kind, image, record)
        began = time.monotonic()
        kinds = ["after return, new output", "after return, replaced"] * AFTER_RETURN_CUTS
        with concurrent.futures.ThreadPoolExecutor(PARALLEL) as pool:
            records = list(pool.map(cls.cut, range(len(kinds)), kinds, [None] * len(kinds)))
        durations = [r["returned"] for r in records if r.get("returned") is not None]
        if not any(r.get("booted") for r in records):
            cannot_run(f"the {machine.SUITES[SUITE]} machine did not boot ({cls.accel}):\n" +
                       records[0].get("console", "")[-3000:])
        cls.longest_run = max(durations) if durations else 10.0
        rng = random.Random(os.environ.get("QUILLMAR_CUT_SEED") or time.time_ns())
        # Half over the whole run, half over its end, where the output is synced and moved.
        moments = [rng.uniform(0, cls.longest_run) if i % 2 else
                   rng.uniform(0.8 * cls.longest_run, 1.05 * cls.longest_run)
                   for i in range(RANDOM_CUTS)]
        numbers = range(len(kinds), len(kinds) + RANDOM_CUTS)
        with concurrent.futures.ThreadPoolExecutor(PARALLEL) as pool:
            records += list(pool.map(cls.cut, numbers, ["random"] * RANDOM_CUTS, moments))
        cls.records = records
        cls.cut_time = time.monotonic() - began
        began = time.monotonic()
        cls.volumes = cls.inspect([r["image"] for r in records])
        cls.check_time = time.monotonic() - began

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.top, ignore_errors=True)

    @classmethod
    def cut(cls, number, kind, moment):
        """One boot: the earlier output (unless a new one is made), the run, and the cut."""
        folder = os.path.join(cls.top, f"cut{number:02}")
        control = os.path.join(folder, "control")
        image = os.path.join(folder, "volume.img")
        os.makedirs(control)
        with open(os.path.join(control, "x.nfo"), "wb") as f:
            f.write(DATA)
        replaced = kind != "after return, new output"
        if replaced:
            with open(os.path.join(control, "earlier"), "wb") as f:
                f.write(EARLIER)
        shares = [os.path.dirname(QUILLMAR)]
        machine.write_script(control, machine.preamble(shares) + [
            *machine.mount_commands(FILE_SYSTEM, "/dev/vdb", VOLUME),
            f"cp /mnt/control/x.nfo {VOLUME}/x.nfo",
            f"cp /mnt/control/earlier {VOLUME}/x.nfo.txt" if replaced else "true",
            "printf '#!/bin/sh\\n' >/usr/local/bin/xdg-open && chmod 755 /usr/local/bin/xdg-open",
            "sync",
            "echo go",
            machine.as_user([QUILLMAR, f"{VOLUME}/x.nfo"]),
            'echo "returned $?"',
            "sleep 600"])
        vm, go = machine.boot_until("go", lambda: machine.make_image(image, FILE_SYSTEM),
                                    guest=cls.guest, control=control, shares=shares,
                                    disks=[image], accel=cls.accel)
        record = {"number": number, "kind": kind, "image": image, "replaced": replaced}
        record["booted"] = go is not None
        if go is None:
            vm.kill()
            record["console"] = vm.console()
            return record
        if moment is None:
            vm.wait_for("returned")
        else:
            time.sleep(max(0.0, go + moment - time.monotonic()))
        vm.kill()
        cut = time.monotonic()
        returned = next((t for t, line in vm.lines if line.startswith("returned")), None)
        record["cut"] = cut - go
        record["returned"] = None if returned is None else returned - go
        record["said"] = [line for _, line in vm.lines if line.startswith("returned")]
        return record

    @classmethod
    def inspect(cls, images):
        """One boot with every image as a disk: fsck, mount, and what each holds, by number."""
        control = os.path.join(cls.top, "inspect")
        machine.write_script(control, machine.preamble([machine.TESTS]) + [
            "echo ready", f"cd {machine.HERE} && python3 -B inspect_volumes.py {FILE_SYSTEM}", "echo done"])
        vm, ready = machine.boot_until("ready", guest=cls.guest, control=control,
                                       shares=[machine.TESTS], scsi_disks=images,
                                       accel=cls.accel)
        if ready:
            vm.wait_for("done", 30 * len(images))
        vm.finish(60)
        volumes = {}
        for _, line in vm.lines:
            if line.startswith("volume "):
                volume = json.loads(line[len("volume "):])
                volumes[volume["lun"]] = volume
        if not volumes:
            raise AssertionError("the checking machine described no volume:\n" +
                                 vm.output()[-2000:] + vm.console()[-3000:])
        return volumes

    def test_power_cuts(self):
        print(f"\n{FILE_SYSTEM} under {machine.SUITES[SUITE]}'s kernel, {self.accel}; runs of "
              f"{len(DATA)} bytes took up to {self.longest_run:.2f} s from 'go' to 'returned'; "
              f"{len(self.records)} cuts in {self.cut_time:.0f} s, {PARALLEL} at a time, "
              f"checked in {self.check_time:.0f} s", file=sys.stderr)
        tally = {}
        for record in self.records:
            number = record["number"]
            with self.subTest(cut=number, kind=record["kind"]):
                self.assertTrue(record["booted"], "the machine did not boot")
                volume = self.volumes.get(number)
                self.assertIsNotNone(volume, "the checking machine did not describe the volume")
                self.assertTrue(volume["mounted"], volume["mount_said"])
                files = volume["files"]
                state = what_it_is(files.get("x.nfo.txt"))
                private = {name: what_it_is(entry) for name, entry in files.items()
                           if name.startswith(".quillmar")}
                others = sorted(set(files) - {"x.nfo", "x.nfo.txt"} - set(private))
                after = record["returned"] is not None
                print(f"  cut {number:2} {record['kind']:26} at {record['cut']:6.2f} s"
                      f"{' (after return)' if after and record['kind'] == 'random' else ''}: "
                      f"fsck {volume['fsck']}, output {state}"
                      f"{', private ' + str(private) if private else ''}"
                      f"{', others ' + str(others) if others else ''}", file=sys.stderr)
                if volume["fsck"] != 0:
                    print("    fsck: " + volume["fsck_said"].strip().replace("\n", "\n    "),
                          file=sys.stderr)
                key = (record["kind"].split(",")[0], state)
                tally[key] = tally.get(key, 0) + 1
                self.assertEqual(files.get("x.nfo"), [len(DATA), digest(DATA)],
                                 "the input changed")
                if record["kind"] == "random":
                    self.assertIn(state, ("earlier", "new"))
                else:
                    self.assertEqual(record["said"], ["returned 0"])
                    self.assertEqual(state, "new", "the output of a run that had returned")
                self.assertEqual(others, [], "files that no run makes")
        print(f"  tally: {tally}", file=sys.stderr)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("quillmar")
    parser.add_argument("file_system")
    parser.add_argument("suite", nargs="?", default=SUITE)
    parser.add_argument("--cuts", type=int, default=RANDOM_CUTS)
    parser.add_argument("--after-return", type=int, default=AFTER_RETURN_CUTS)
    options, rest = parser.parse_known_args()
    QUILLMAR = os.path.abspath(options.quillmar)
    FILE_SYSTEM, SUITE = options.file_system, options.suite
    RANDOM_CUTS, AFTER_RETURN_CUTS = options.cuts, options.after_return
    if os.geteuid() != 0:
        cannot_run("the test machine is made with mmdebstrap, which needs root")
    if not shutil.which("qemu-system-x86_64") or not shutil.which(machine.MKFS[FILE_SYSTEM][0]):
        cannot_run(f"needs qemu-system-x86_64 and {machine.MKFS[FILE_SYSTEM][0]} "
                   "(scripts/test installs them)")
    main(argv=[sys.argv[0], *rest])
