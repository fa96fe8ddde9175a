#!/usr/bin/env python3
"""How a cross build takes one of the target's Debian packages (cmake/target_package.cmake), with a
mirror part-way through an update: apt-get and apt-cache are stand-ins first on PATH, whose mirror
lists versions of which only some files are served. The real CMake runs the real function.

Usage: target_package_test.py CMAKE
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from test_support import main

CMAKE = sys.argv.pop(1) if __name__ == "__main__" and len(sys.argv) > 1 else "cmake"
SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# The stand-ins: MADISON is what apt-cache madison lists for any package, newest first, and SERVED
# the versions whose file apt-get download can fetch; the candidate is the first listed. A fetched
# package is a real .deb holding usr/share/VERSION.
STAND_INS = {
    "apt-cache": r"""#!/bin/sh
[ "$1" = madison ] || exit 1
for version in $MADISON; do
    echo "  ${2%%:*} | $version | http://mirror.example/debian trixie/main s390x Packages"
done
""",
    "apt-get": r"""#!/bin/sh
[ "$1" = download ] || exit 1
version=${2#*=}
[ "$version" = "$2" ] && version=${MADISON%% *}
echo "$2" >>"$ASKED"
case " $SERVED " in
    *" $version "*) ;;
    *) echo "E: Failed to fetch http://mirror.example/$version.deb  404  Not Found" >&2; exit 100 ;;
esac
tree=$(mktemp -d)
mkdir -p "$tree/DEBIAN" "$tree/usr/share"
printf 'Package: libc6\nVersion: %s\nArchitecture: s390x\nMaintainer: m <m@example.org>\nDescription: d\n' \
    "$version" >"$tree/DEBIAN/control"
echo "$version" >"$tree/usr/share/VERSION"
dpkg-deb -b "$tree" "libc6_$version.deb" >/dev/null
rm -rf "$tree"
""",
}

DRIVER = """cmake_minimum_required(VERSION 3.25)
include({source}/cmake/target_package.cmake)
unpack_target_package(${{package}})
"""


def madison_versions(madison):
    """The versions listed, each once, in their order."""
    return list(dict.fromkeys(madison))


def read(path):
    """The text in the file at path, without its line end; None when there is none."""
    if not os.path.isfile(path):
        return None
    with open(path) as f:
        return f.read().strip()


class unpack_target_package(unittest.TestCase):
    def take(self, package, madison, served, build_testing=None):
        """Runs the function on package; its exit code, its output, the version unpacked (or
        None) and what apt-get download was asked for."""
        work = tempfile.mkdtemp(prefix="quillmar-target-package-")
        self.addCleanup(shutil.rmtree, work)
        bin_dir = os.path.join(work, "bin")
        os.mkdir(bin_dir)
        for name, text in STAND_INS.items():
            with open(os.path.join(bin_dir, name), "w") as f:
                f.write(text)
            os.chmod(os.path.join(bin_dir, name), 0o755)
        driver = os.path.join(work, "driver.cmake")
        with open(driver, "w") as f:
            f.write(DRIVER.format(source=SOURCE))
        asked = os.path.join(work, "asked")
        target = os.path.join(work, "target")
        options = [f"-Dpackage={package}", f"-Dtarget_files={target}"]
        if build_testing is not None:
            options.append(f"-DBUILD_TESTING={build_testing}")
        result = subprocess.run([CMAKE, *options, "-P", driver], cwd=work, capture_output=True,
                                text=True, timeout=120,
                                env=dict(os.environ, PATH=bin_dir + ":" + os.environ["PATH"],
                                         MADISON=" ".join(madison), SERVED=" ".join(served),
                                         ASKED=asked))
        return (result.returncode, result.stdout + result.stderr,
                read(os.path.join(target, "usr", "share", "VERSION")), (read(asked) or "").split())

    def test_what_is_unpacked_as_the_mirror_serves_it(self):
        # (case, package, listed by madison, served, BUILD_TESTING, unpacked or None for a failure)
        new, old, older = "2.41-12+deb13u5", "2.41-12", "2.41-11"
        cases = [
            ("the candidate served", "libc6:s390x", [new, new, old], [new, old], None, new),
            ("the candidate missing: the newest served", "libc6:s390x", [new, new, old, older],
             [old, older], None, old),
            ("only the oldest served", "libc6:s390x", [new, old, older], [older], None, older),
            ("none served", "libc6:s390x", [new, old], [], None, None),
            ("a version named is kept to", f"libc6:s390x={new}", [new, old], [old], None, None),
            ("a package build keeps to the candidate", "libc6:s390x", [new, old], [old], "OFF",
             None),
        ]
        for name, package, madison, served, build_testing, expected in cases:
            with self.subTest(name):
                code, output, unpacked, calls = self.take(package, madison, served, build_testing)
                self.assertEqual(unpacked, expected, output)
                if expected is None:
                    self.assertNotEqual(code, 0, output)
                    self.assertIn("apt-get download", output)
                    # Where versions were tried, the failure names them.
                    if len(calls) > 1:
                        self.assertIn(f"madison lists: {', '.join(madison_versions(madison))}.",
                                      " ".join(output.split()))
                else:
                    self.assertEqual(code, 0, output)
                # Each version is asked for once at most.
                self.assertEqual(len(calls), len(set(calls)), calls)
                if expected is not None and expected != madison[0]:
                    self.assertIn(f"took {expected}", " ".join(output.split()))
                else:
                    self.assertNotIn("took", output)


if __name__ == "__main__":
    main()
