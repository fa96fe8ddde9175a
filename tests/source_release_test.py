#!/usr/bin/env python3
"""The source release, quillmar-VERSION.tar.gz, built as those who start from it build it, in a
pristine Debian 12 root (scripts/debian12 --root) with no .git and, once the packages that
building needs are installed, no network (a network namespace of its own), by a user who is not
root, as a distribution's builder is:

- with the project's presets: `cmake --preset linux`, the build, and the tests labelled
  package-safe, under CI=true, so that none of them may skip;
- as a Debian maintainer would package it, with a debian/ folder of the test's own (upstream keeps
  none) whose rules are a plain `dh $@ --buildsystem=cmake`: dh_auto_test runs every test, those
  that cannot run there skip, and the .deb holds the same files as the one scripts/package made.

Usage: source_release_test.py FOLDER

FOLDER holds what the package test made (package_test.py FOLDER). Entering the root needs root.
"""

import io
import os
import subprocess
import sys
import tarfile
import time
import unittest

from test_support import cannot_run, main

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FOLDER = os.path.abspath(sys.argv.pop(1)) if __name__ == "__main__" and len(sys.argv) > 1 else ""

# What building and testing need from Debian 12 besides build-essential, and debhelper for the
# maintainer's build.
BUILD_DEPENDS = ["debhelper-compat (= 13)", "cmake", "g++", "pkg-config", "libgtk-3-dev",
                 "python3", "libgtest-dev", "libfuse3-dev", "libbenchmark-dev"]

# The debian/ folder a maintainer would write, its fields taken from the project's package.
CONTROL = """Source: quillmar
Section: utils
Priority: optional
Maintainer: {maintainer}
Build-Depends: {build_depends}
Standards-Version: 4.6.2
Rules-Requires-Root: no

Package: quillmar
Architecture: any
Depends: ${{shlibs:Depends}}, ${{misc:Depends}}, xdg-utils, libgtk-3-0
Description: {description}
"""
RULES = "#!/usr/bin/make -f\n%:\n\tdh $@ --buildsystem=cmake\n"

# In the root, given the release and the debian/ folder on standard input as a tar: installs what
# building needs, then, without a network and as the user builder, builds the release with the
# presets and runs the package-safe tests, then with dpkg-buildpackage. Prints what it found, one
# "what: result" line each, and the built package's files after "files:".
IN_ROOT = r"""
set -u
mkdir /tmp/in
tar -xf - -C /tmp/in
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq >&2
apt-get install -y -qq --no-install-recommends build-essential $(cat /tmp/in/packages) >&2
echo "installed: $?"
useradd --create-home builder
# A distribution's build sets no CI; the presets' run below sets CI=true itself.
offline() { unshare --net runuser -u builder -- env -u CI HOME=/home/builder "$@"; }
release=$(basename /tmp/in/quillmar-*.tar.gz .tar.gz)
for place in presets dh; do
    mkdir /home/builder/$place
    tar -xzf /tmp/in/$release.tar.gz -C /home/builder/$place
done
cp -r /tmp/in/debian /home/builder/dh/$release/
chown -R builder: /home/builder
echo "git: $(ls -d /home/builder/presets/$release/.git 2>&1 | grep -vc 'No such file')"
offline sh -c "cd /home/builder/presets/$release &&
    cmake --preset linux && cmake --build --preset linux &&
    CI=true ctest --preset linux -L package-safe" >/tmp/presets.log 2>&1
echo "presets: $?"
cat /tmp/presets.log >&2
grep -E '^ *[0-9]+/[0-9]+ Test +#' /tmp/presets.log | sed 's/^/presets test: /'
offline sh -c "cd /home/builder/dh/$release && dpkg-buildpackage -b -us -uc" >/tmp/dh.log 2>&1
echo "dh: $?"
cat /tmp/dh.log >&2
grep -c '^   dh_auto_test' /tmp/dh.log | sed 's/^/dh_auto_test: /'
grep -E '^ *[0-9]+/[0-9]+ Test +#' /tmp/dh.log | sed 's/^/dh test: /'
echo "files:"
dpkg-deb -c /home/builder/dh/quillmar_*_amd64.deb
"""


def run(*command):
    result = subprocess.run(command, capture_output=True, text=True, timeout=600)
    if result.returncode != 0:
        raise AssertionError(f"{command} exited with {result.returncode}:\n"
                             f"{result.stdout}{result.stderr}")
    return result.stdout


def text_of(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def files(listing):
    """The paths of the files (not the folders) in dpkg-deb -c's listing."""
    return {line.split()[-1] for line in listing.splitlines() if line[:1] not in ("d", "")}


found = {}


def setUpModule():
    if os.geteuid() != 0:
        cannot_run("entering a pristine Debian root needs root")
    releases = [name for name in os.listdir(FOLDER or ".") if name.endswith(".tar.gz")]
    if not FOLDER or len(releases) != 1:
        raise RuntimeError(f"{FOLDER} holds no source release: the packages test makes it")
    deb = next(os.path.join(FOLDER, name) for name in os.listdir(FOLDER)
               if name.endswith("_amd64.deb"))
    fields = {name: run("dpkg-deb", "-f", deb, name).rstrip("\n")
              for name in ("Maintainer", "Description")}
    debian = {
        "control": CONTROL.format(maintainer=fields["Maintainer"],
                                  build_depends=", ".join(BUILD_DEPENDS),
                                  description=fields["Description"]),
        "rules": RULES,
        "changelog": text_of(os.path.join(SOURCE, "packaging", "changelog")),
        "copyright": text_of(os.path.join(SOURCE, "LICENSE")),
        "source/format": "3.0 (native)\n",
    }
    packages = " ".join(depends.split()[0] for depends in BUILD_DEPENDS[1:])
    bundle = io.BytesIO()
    with tarfile.open(fileobj=bundle, mode="w") as tar:
        tar.add(os.path.join(FOLDER, releases[0]), arcname=releases[0])
        for name, text in [("packages", "debhelper " + packages)] + [
                ("debian/" + name, text) for name, text in debian.items()]:
            data = text.encode()
            entry = tarfile.TarInfo(name)
            entry.size = len(data)
            entry.mode = 0o755 if name == "debian/rules" else 0o644
            tar.addfile(entry, io.BytesIO(data))
    started = time.monotonic()
    result = subprocess.run([os.path.join(SOURCE, "scripts", "debian12"), "--root", "sh", "-c",
                             IN_ROOT], input=bundle.getvalue(), capture_output=True, timeout=3000)
    print(f"\n  in a pristine Debian 12: {time.monotonic() - started:.1f} s", file=sys.stderr)
    output = result.stdout.decode(errors="replace")
    found["log"] = result.stderr.decode(errors="replace")
    lines, _, found["files"] = output.partition("files:\n")
    found["tests"] = {}
    for line in lines.splitlines():
        what, _, value = line.partition(": ")
        if what in ("presets test", "dh test"):
            found["tests"].setdefault(what, []).append(value)
        else:
            found[what] = value
    found["ours"] = run("dpkg-deb", "-c", deb)
    for what in ("presets test", "dh test"):
        ran = found["tests"].get(what, [])
        print(f"  {what}s: {len(ran)}, of which passed {sum('Passed' in line for line in ran)}, "
              f"skipped {sum('Skipped' in line for line in ran)}", file=sys.stderr)


class FromTheSourceRelease(unittest.TestCase):
    def check(self, what, expected):
        self.assertEqual(found.get(what), expected, f"{what}; the root's log:\n{found['log'][-20000:]}")

    def test_the_packages_install_and_the_release_has_no_git(self):
        self.check("installed", "0")
        self.check("git", "0")

    def test_presets_build_and_pass_the_package_safe_tests(self):
        self.check("presets", "0")
        ran = found["tests"].get("presets test", [])
        for name in ("transcode", "hardening", "target_package", "bench_transcode"):
            with self.subTest(name):
                self.assertTrue([line for line in ran if f" {name} " in line and "Passed" in line],
                                ran)

    def test_dh_build_passes_dh_auto_test(self):
        self.check("dh", "0")
        self.check("dh_auto_test", "1")
        ran = found["tests"].get("dh test", [])
        # The transcoder's tests run; what needs root, a display, Wine or hyperfine is skipped.
        self.assertTrue([line for line in ran if " transcode " in line and "Passed" in line], ran)
        self.assertTrue([line for line in ran if " bench_run " in line and "Skipped" in line], ran)

    def test_dh_package_has_the_same_files_as_ours(self):
        self.assertEqual(files(found["files"]), files(found["ours"]), found["files"])


if __name__ == "__main__":
    main()
