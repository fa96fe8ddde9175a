#!/usr/bin/env python3
"""In the test machine, after the power cuts: each SCSI disk (one image a cut, its LUN the cut's
number) is checked and repaired first, as a desktop would before mounting it, then mounted as the
desktop mounts it, and every file in its top folder is described, one line a disk:

    inspect_volumes.py FILE_SYSTEM

    volume {"lun": 3, "fsck": 1, "fsck_said": "...", "files": {"x.nfo.txt": [size, sha256]}}
"""

import hashlib
import json
import os
import subprocess
import sys

import machine


def main():
    file_system = sys.argv[1]
    disks = {}
    for name in os.listdir("/sys/block"):
        if name.startswith("sd"):
            address = os.path.basename(os.readlink(f"/sys/block/{name}/device"))
            disks[int(address.split(":")[3])] = f"/dev/{name}"
    for lun in sorted(disks):
        device = disks[lun]
        check = subprocess.run(machine.FSCK[file_system] + [device], capture_output=True,
                               text=True, errors="replace")
        mount_point = f"/media/check/{lun}"
        mounted = subprocess.run(["sh", "-ec", "\n".join(machine.mount_commands(
            file_system, device, mount_point))], capture_output=True, text=True)
        files = {}
        if mounted.returncode == 0:
            for name in os.listdir(mount_point):
                path = os.path.join(mount_point, name)
                if os.path.isfile(path):
                    with open(path, "rb") as f:
                        content = f.read()
                    files[name] = [len(content), hashlib.sha256(content).hexdigest()]
                else:
                    files[name] = None
            subprocess.run(["umount", mount_point])
        print("volume " + json.dumps({
            "lun": lun, "fsck": check.returncode,
            "fsck_said": (check.stdout + check.stderr)[-600:],
            "mounted": mounted.returncode == 0, "mount_said": mounted.stderr[-300:],
            "files": files}), flush=True)


if __name__ == "__main__":
    main()
