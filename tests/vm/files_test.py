#!/usr/bin/env python3
"""The Linux file cases (fs_cases.py) on one real file system under Debian's own kernels, in the
test machine: one boot for each kernel, side by side, each with a new image of the file system.

    files_test.py QUILLMAR FILE_SYSTEM [SUITE...] [-- unittest's arguments]

FILE_SYSTEM is vfat, exfat, ntfs, xfs or btrfs; the suites are bookworm (Debian 12, kernel 6.1)
and trixie (Debian 13, kernel 6.12), both by default. Needs root (the machine is made with
mmdebstrap); without it, or where the machine cannot boot, the test fails under CI=true and is
skipped elsewhere."""

import os
import shutil
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import machine  # noqa: E402
from test_support import IN_CI, SKIPPED, cannot_run  # noqa: E402

CASES_TIMEOUT = 600


def run_on(suite, quillmar, file_system, unittest_arguments, top, results):
    """Boots the machine of suite with the file system's image and runs the cases in it."""
    began = time.monotonic()
    guest, why = machine.guest_folder(suite)
    if guest is None:
        results[suite] = ("cannot", f"the {machine.SUITES[suite]} machine cannot be made: {why}")
        return
    accel = machine.accelerator(guest)
    control = os.path.join(top, suite)
    image = os.path.join(top, f"{suite}-{file_system}.img")
    volume = f"/media/user/{file_system.upper()}"
    shares = [machine.TESTS, os.path.dirname(quillmar)]
    machine.write_script(control, machine.preamble(shares) + [
        'echo "ready $(uname -r)"',
        *machine.mount_commands(file_system, "/dev/vdb", volume),
        f"grep ' {volume} ' /proc/mounts",
        machine.as_user(["python3", "-B", os.path.join(machine.HERE, "fs_cases.py"), quillmar,
                         file_system, volume, *unittest_arguments]),
        'echo "status $?"',
        f"umount {volume}"])
    vm, ready = machine.boot_until("ready", lambda: machine.make_image(image, file_system),
                                   guest=guest, control=control, shares=shares, disks=[image],
                                   accel=accel, echo=f"{file_system}, {machine.SUITES[suite]}: ")
    booted = time.monotonic()
    ended = ready and vm.wait_for("status ", CASES_TIMEOUT)
    finished = vm.finish(60)
    status = None
    for _, line in vm.lines:
        if line.startswith("status "):
            status = int(line.split()[1])
    report = ""
    if ready is None:
        results[suite] = ("cannot", f"the {machine.SUITES[suite]} machine did not boot "
                          f"({accel}):\n{vm.console()[-3000:]}")
        return
    timing = (f"{file_system}, {machine.SUITES[suite]}, {accel}: booted in {ready - vm.started:.1f} s, cases "
              f"{(ended or time.monotonic()) - booted:.1f} s, all {time.monotonic() - began:.1f} s")
    if status is None:
        report += f"the cases did not end ({'powered off' if finished else 'killed'}):\n"
        report += vm.console()[-3000:]
    results[suite] = (status, report, timing)


def main():
    arguments = sys.argv[1:]
    unittest_arguments = []
    if "--" in arguments:
        unittest_arguments = arguments[arguments.index("--") + 1:]
        arguments = arguments[:arguments.index("--")]
    quillmar, file_system = os.path.abspath(arguments[0]), arguments[1]
    suites = arguments[2:] or list(machine.SUITES)
    if os.geteuid() != 0:
        cannot_run("the test machine is made with mmdebstrap, which needs root")
    if not shutil.which("qemu-system-x86_64") or not shutil.which(machine.MKFS[file_system][0]):
        cannot_run(f"needs qemu-system-x86_64 and {machine.MKFS[file_system][0]} "
                   "(scripts/test installs them)")
    top = tempfile.mkdtemp(prefix=f"quillmar_vm_{file_system}_", dir="/var/tmp")
    results = {}
    try:
        runs = [threading.Thread(target=run_on, args=(suite, quillmar, file_system,
                                                      unittest_arguments, top, results))
                for suite in suites]
        for run in runs:
            run.start()
        for run in runs:
            run.join()
    finally:
        shutil.rmtree(top, ignore_errors=True)
    failed = skipped = False
    for suite in suites:
        result = results.get(suite, ("cannot", "the run ended without a result"))
        print(f"===== {file_system} under {machine.SUITES[suite]}'s kernel =====")
        if result[0] == "cannot":
            print(result[1])
            if IN_CI:
                failed = True
            skipped = True
            continue
        status, report, timing = result
        print(report)
        print(timing)
        failed = failed or status not in (0, SKIPPED)
        skipped = skipped or status == SKIPPED
    sys.exit(1 if failed else SKIPPED if skipped else 0)


if __name__ == "__main__":
    main()
