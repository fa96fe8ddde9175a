#!/usr/bin/env python3
"""How a cross build takes one of the target's Debian packages (cmake/target_package.cmake), with a
mirror part-way through an update: apt-get and apt-cache are stand-ins first on PATH, whose mirror
lists versions of which only some files are served, and whose testing suite may serve another. The
real CMake runs the real function.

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
# the versions whose file apt-get download can fetch; the candidate is the first listed. Given a
# list of sources of its own (-o Dir::Etc::SourceList=...), apt-get reads the testing suite, which
# serves TESTING (none when empty) and whose index is refused when REFUSED is set; that list is
# kept as SOURCES. A fetched package is a real .deb holding usr/share/VERSION; testing's depends on
# a part at its own version, which holds usr/share/PART.
STAND_INS = {
    "apt-cache": r"""#!/bin/sh
[ "$1" = madison ] || exit 1
for version in $MADISON; do
    echo "  ${2%%:*} | $version | http://mirror.example/debian trixie/main s390x Packages"
done
""",
    "apt-get": r"""#!/bin/sh
suite=trixie
while [ "$1" = -o ]; do
    case "$2" in Dir::Etc::SourceList=*) suite=testing; cp "${2#*=}" "$SOURCES" ;; esac
    shift 2
done
case "$1" in
update)
    [ "$suite" = testing ] || exit 1
    if [ -n "$REFUSED" ]; then
        echo "E: Release file for http://mirror.example/debian/dists/testing/InRelease is expired" >&2
    fi
    exit 0 ;;
download) ;;
*) exit 1 ;;
esac
if [ "$2" = --print-uris ]; then
    echo "'http://mirror.example/debian/pool/main/g/glibc/libc6_${MADISON%% *}_s390x.deb' x 1 SHA256:0"
    exit 0
fi
name=libc6 depends=libgcc-s1 file=VERSION
if [ "$suite" = testing ]; then
    version=$TESTING
    [ -n "$REFUSED" ] && version=
    echo "testing:$2" >>"$ASKED"
    served=$TESTING
    case "$2" in
    libc-gconv-modules-extra:s390x=*) name=libc-gconv-modules-extra file=PART version=${2#*=} ;;
    *) depends="libgcc-s1, libc-gconv-modules-extra (= $version)" ;;
    esac
else
    version=${2#*=}
    [ "$version" = "$2" ] && version=${MADISON%% *}
    echo "$2" >>"$ASKED"
    served=$SERVED
fi
case " $served " in
    *" $version "*) [ -n "$version" ] || exit 100 ;;
    *) echo "E: Failed to fetch http://mirror.example/$version.deb  404  Not Found" >&2; exit 100 ;;
esac
tree=$(mktemp -d)
mkdir -p "$tree/DEBIAN" "$tree/usr/share"
printf 'Package: %s\nVersion: %s\nArchitecture: s390x\nDepends: %s\nMaintainer: m <m@example.org>\nDescription: d\n' \
    "$name" "$version" "$depends" >"$tree/DEBIAN/control"
echo "$version" >"$tree/usr/share/$file"
dpkg-deb -b "$tree" "${name}_$version.deb" >/dev/null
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
    def take(self, package, madison, served, build_testing=None, testing="", refused=False):
        """Runs the function on package; its exit code, its output, the version unpacked (or
        None), what apt-get download was asked for, the testing suite's sources (or None) and the
        version of the part unpacked (or None)."""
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
        sources = os.path.join(work, "sources")
        target = os.path.join(work, "target")
        options = [f"-Dpackage={package}", f"-Dtarget_files={target}"]
        if build_testing is not None:
            options.append(f"-DBUILD_TESTING={build_testing}")
        result = subprocess.run([CMAKE, *options, "-P", driver], cwd=work, capture_output=True,
                                text=True, timeout=120,
                                env=dict(os.environ, PATH=bin_dir + ":" + os.environ["PATH"],
                                         MADISON=" ".join(madison), SERVED=" ".join(served),
                                         ASKED=asked, SOURCES=sources, TESTING=testing,
                                         REFUSED="1" if refused else ""))
        return (result.returncode, result.stdout + result.stderr,
                read(os.path.join(target, "usr", "share", "VERSION")), (read(asked) or "").split(),
                read(sources), read(os.path.join(target, "usr", "share", "PART")))

    def test_what_is_unpacked_as_the_mirror_serves_it(self):
        # (case, package, listed by madison, served, BUILD_TESTING, testing's served, its index
        # refused, unpacked or None for a failure)
        new, old, older, testing = "2.41-12+deb13u5", "2.41-12", "2.41-11", "2.43-7"
        cases = [
            ("the candidate served", "libc6:s390x", [new, new, old], [new, old], None, testing,
             False, new),
            ("the candidate missing: the newest served", "libc6:s390x", [new, new, old, older],
             [old, older], None, testing, False, old),
            ("only the oldest served", "libc6:s390x", [new, old, older], [older], None, testing,
             False, older),
            ("none listed served: testing's", "libc6:s390x", [new, old], [], None, testing, False,
             testing),
            ("none served, nor by testing", "libc6:s390x", [new, old], [], None, "", False, None),
            ("none listed served, testing's index refused", "libc6:s390x", [new], [], None,
             testing, True, None),
            ("a version named is kept to", f"libc6:s390x={new}", [new, old], [old], None, testing,
             False, None),
            ("a package build keeps to the candidate", "libc6:s390x", [new, old], [old], "OFF",
             testing, False, None),
        ]
        for name, package, madison, served, build_testing, testing_served, refused, expected in cases:
            with self.subTest(name):
                code, output, unpacked, calls, sources, part = self.take(
                    package, madison, served, build_testing, testing_served, refused)
                self.assertEqual(unpacked, expected, output)
                # Testing's package comes with its part.
                self.assertEqual(part, testing if expected == testing else None, output)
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
                # Testing is read only once every version listed has been tried, from the
                # candidate's own mirror, for the one architecture, its index checked as any.
                if sources is not None:
                    tried = [call.split("=", 1)[1] for call in calls
                             if "=" in call and not call.startswith("testing:")]
                    self.assertEqual(tried, madison_versions(madison), calls)
                    self.assertEqual(f"testing:{package}" in calls, not refused, calls)
                    self.assertRegex(sources, r"^deb \[arch=s390x target=Packages "
                                              r"valid-until-min=\d+\] http://mirror.example/debian "
                                              r"testing main$")
                    if refused:
                        self.assertIn("expired", output)
                self.assertEqual(sources is not None,
                                 expected in (None, testing) and package == "libc6:s390x"
                                 and build_testing is None, sources)


if __name__ == "__main__":
    main()
