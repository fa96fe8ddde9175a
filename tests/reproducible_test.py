#!/usr/bin/env python3
"""What scripts/package makes is the same, byte for byte, wherever and whenever it is made.

usage: reproducible_test.py FOLDER

FOLDER holds the packages that the package test made from this source (package_test.py FOLDER).
The source is cloned into a folder of another name and depth, its uncommitted changes copied over,
and scripts/package run there again with everything a build could pick up changed: the clock nine
days on (faketime, which leaves the files' own times alone), another time zone, umask, host name
(a UTS namespace of its own) and user name. Every file must come out as in FOLDER, and carry the
build's one time, the last commit's: the Debian packages' members and files, the zip's entries and
the files in the setup (read by 7-Zip), while the Windows programs' and the setup's headers carry
none.

It runs scripts/package, which installs what it lacks and adds the arm64 and armhf architectures,
so it needs root, as the package test does.
"""

import io
import os
import shutil
import struct
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest
import zipfile

from test_support import cannot_run, main

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FOLDER = os.path.abspath(sys.argv.pop(1)) if __name__ == "__main__" and len(sys.argv) > 1 else ""
# 7-Zip, which reads the setup: the 7zip package names it 7zz on Debian 12 and 7z on Debian 13.
SEVEN_ZIP = shutil.which("7zz") or shutil.which("7z") or "7zz"
TOOLS = ["git", "faketime", "unshare", "hostname", SEVEN_ZIP]

rebuilt = {}


def run(*command, **options):
    result = subprocess.run(command, capture_output=True, text=True, timeout=900, **options)
    if result.returncode != 0:
        raise AssertionError(f"{command} exited with {result.returncode}:\n"
                             f"{result.stdout}{result.stderr}")
    return result.stdout


def clone_of_the_source(place):
    """A clone of the source at its commit, with the files that differ from it copied over."""
    run("git", "clone", "--quiet", "--no-checkout", SOURCE, place)
    run("git", "-C", place, "checkout", "--quiet", "--detach",
        run("git", "-C", SOURCE, "rev-parse", "HEAD").strip())
    changed = run("git", "-C", SOURCE, "ls-files", "-z", "--modified", "--others",
                  "--exclude-standard")
    for path in filter(None, changed.split("\0")):
        if os.path.lexists(os.path.join(SOURCE, path)):
            os.makedirs(os.path.dirname(os.path.join(place, path)), exist_ok=True)
            shutil.copy2(os.path.join(SOURCE, path), os.path.join(place, path))
        elif os.path.lexists(os.path.join(place, path)):
            os.remove(os.path.join(place, path))


def setUpModule():
    if os.geteuid() != 0:
        cannot_run("scripts/package installs what it lacks, and the host name is changed in a "
                   "namespace of its own: this needs root")
    missing = [tool for tool in TOOLS if not shutil.which(tool)]
    if missing:
        cannot_run(f"{', '.join(missing)} not installed (scripts/test installs them)")
    if not os.path.isfile(os.path.join(FOLDER, "SHA256SUMS")):
        raise RuntimeError(f"{FOLDER} holds no packages: the packages test makes them")
    work = tempfile.mkdtemp(prefix="quillmar-rebuild-")
    unittest.addModuleCleanup(shutil.rmtree, work, ignore_errors=True)
    place = os.path.join(work, "another", "place", "for", "the", "source")
    clone_of_the_source(place)
    rebuilt["folder"] = os.path.join(work, "packages")
    env = {key: value for key, value in os.environ.items() if key != "SOURCE_DATE_EPOCH"}
    env.update(TZ="Pacific/Kiritimati", USER="someone-else", LOGNAME="someone-else",
               HOME=os.path.join(work, "home"),
               # The clock is moved; the files' times, which make and the packagers read, are not.
               NO_FAKE_STAT="1")
    os.makedirs(env["HOME"])
    started = time.monotonic()
    run("unshare", "--uts", "sh", "-c", 'hostname quillmar-rebuild && exec "$@"', "sh",
        "faketime", "-f", "+9d", os.path.join(place, "scripts", "package"), rebuilt["folder"],
        env=env, cwd=work, preexec_fn=lambda: os.umask(0o077))
    print(f"\n  scripts/package again, from a clone, in {time.monotonic() - started:.1f} s",
          flush=True)
    rebuilt["time"] = int(run("git", "-C", SOURCE, "log", "-1", "--format=%ct"))


def read(path):
    with open(path, "rb") as f:
        return f.read()


def pe_time(data):
    """The time in a PE file's COFF header."""
    (header,) = struct.unpack_from("<I", data, 0x3C)
    assert data[header:header + 4] == b"PE\0\0", "no PE file"
    return struct.unpack_from("<I", data, header + 8)[0]


def ar_members(deb):
    """The members of a .deb (an ar archive) as (name, time, owner, group, content)."""
    data = read(deb)
    assert data[:8] == b"!<arch>\n"
    members, offset = [], 8
    while offset < len(data):
        header = data[offset:offset + 60]
        size = int(header[48:58])
        members.append((header[:16].decode().strip().rstrip("/"), int(header[16:28]),
                        int(header[28:34]), int(header[34:40]),
                        data[offset + 60:offset + 60 + size]))
        offset += 60 + size + size % 2
    return members


def names(folder):
    return sorted(os.listdir(folder))


class Reproducible(unittest.TestCase):
    maxDiff = None

    def test_every_file_is_the_same(self):
        self.assertEqual(names(rebuilt["folder"]), names(FOLDER))
        for name in names(FOLDER):
            with self.subTest(name):
                self.assertEqual(read(os.path.join(rebuilt["folder"], name)),
                                 read(os.path.join(FOLDER, name)), f"{name} differs")

    def test_checksums_hold(self):
        run("sha256sum", "--check", "--strict", "--quiet", "SHA256SUMS", cwd=FOLDER)

    def test_debian_packages_carry_the_build_time_in_order_owned_by_root(self):
        for deb in (name for name in names(FOLDER) if name.endswith(".deb")):
            with self.subTest(deb):
                members = ar_members(os.path.join(FOLDER, deb))
                self.assertEqual([name for name, *_ in members],
                                 ["debian-binary", "control.tar.gz", "data.tar.gz"])
                for name, mtime, owner, group, content in members:
                    self.assertEqual((name, mtime, owner, group), (name, rebuilt["time"], 0, 0))
                    if name.endswith(".tar.gz"):
                        # gzip's own header holds no time either.
                        self.assertEqual(content[4:8], b"\0\0\0\0", f"{name}'s gzip header")
                        with tarfile.open(fileobj=io.BytesIO(content)) as tar:
                            entries = tar.getmembers()
                        found = {(e.mtime, e.uid, e.gid, e.uname, e.gname) for e in entries}
                        self.assertEqual(found, {(rebuilt["time"], 0, 0, "root", "root")}, name)
                        paths = [e.name for e in entries]
                        # CPack writes the control files in an order of its own, always the same.
                        order = ["./md5sums", "./control"] if name == "control.tar.gz" else sorted(paths)
                        self.assertEqual(paths, order, f"{name} is not in order")

    def test_zip_entries_carry_the_build_time_in_order_without_extra_fields(self):
        # A zip holds local times in steps of two seconds; scripts/package writes them in UTC.
        expected = time.gmtime(rebuilt["time"] // 2 * 2)[:6]
        archive = next(name for name in names(FOLDER) if name.endswith(".zip"))
        with zipfile.ZipFile(os.path.join(FOLDER, archive)) as packed:
            entries = packed.infolist()
            self.assertEqual({(e.date_time, e.extra) for e in entries}, {(expected, b"")})
            paths = [e.filename for e in entries]
            self.assertEqual(paths, sorted(paths))
            programs = [packed.read(name) for name in paths if name.endswith(".exe")]
        self.assertEqual([pe_time(program) for program in programs], [0, 0])

    def test_setup_stores_the_build_time_for_the_files_it_installs(self):
        setup = next(os.path.join(FOLDER, n) for n in names(FOLDER) if n.endswith("-setup.exe"))
        self.assertEqual(pe_time(read(setup)), 0)
        listing = run(SEVEN_ZIP, "l", "-slt", setup, env=dict(os.environ, TZ="UTC"))
        files = {}
        for block in listing.split("\n\n"):
            fields = dict(line.split(" = ", 1) for line in block.splitlines() if " = " in line)
            if "Path" in fields and not fields["Path"].startswith(("$PLUGINSDIR", "/")):
                files.setdefault(fields["Path"], set()).add(fields.get("Modified"))
        # NSIS, too, keeps times in steps of two seconds.
        expected = time.strftime("%Y-%m-%d %H:%M:%S.0000000",
                                 time.gmtime(rebuilt["time"] // 2 * 2))
        # Both programs are quillmar.exe. The uninstaller is written when installing, with no time
        # of its own; 7-Zip lists it for Debian 12's NSIS, not for Debian 13's.
        self.assertEqual(files.pop("uninstall.exe", {""}), {""})
        self.assertEqual(files, {"quillmar.exe": {expected}, "quillmar.ico": {expected}})


if __name__ == "__main__":
    main()
