#!/usr/bin/env python3
"""What scripts/package hands to users, as they meet it. The Debian package is installed for real
with apt-get, seen the way a desktop sees it (menu entry, file type, icon, software-centre listing),
used from the file manager and the menu on a private desktop under Xvfb, then purged, leaving
nothing behind. The arm64 and armhf packages have the same files and fields, with the program
built for 64-bit and for 32-bit ARM. The Windows zip holds both built programs and a README.
SHA256SUMS lists them all.

Usage: package_test.py [FOLDER]

FOLDER, emptied first, receives what scripts/package makes and keeps it for reproducible_test.py;
without it the packages go into a temporary folder, removed at the end.

It installs into the running Debian system, so it needs root, and it leaves alone a quillmar package
that is installed already.
"""

import configparser
import gzip
import io
import os
import shutil
import signal
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest
import xml.etree.ElementTree as ElementTree
import zipfile

from desktop_harness import Desktop
from harness import (NO_FILE, READ_ERROR, TIMEOUT, WRITE_ERROR, assert_same_bytes, expected_output,
                     message_line)
from headless_harness import wait_for_group
from hardening_test import BINUTILS_REASON, HAS_BINUTILS, check_64_bit_file_calls, check_hardened
from test_support import IN_CI, cannot_run, main, requires

OUTPUT = sys.argv.pop(1) if __name__ == "__main__" and len(sys.argv) > 1 else None
SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SAMPLE = os.path.join(SOURCE, "examples", "release.nfo")

APP_ID = "com.velkaro.Quillmar"
ENTRY = f"/usr/share/applications/{APP_ID}.desktop"
LISTING = f"/usr/share/metainfo/{APP_ID}.metainfo.xml"
PACKAGE_FILES = {
    "/usr/bin/quillmar",
    ENTRY,
    LISTING,
    f"/usr/share/icons/hicolor/32x32/apps/{APP_ID}.png",
    f"/usr/share/icons/hicolor/48x48/apps/{APP_ID}.png",
    f"/usr/share/icons/hicolor/scalable/apps/{APP_ID}.svg",
    "/usr/share/doc/quillmar/copyright",
    "/usr/share/doc/quillmar/changelog.gz",
    "/usr/share/man/man1/quillmar.1.gz",
    "/usr/share/lintian/overrides/quillmar",
}
# What the Debian triggers rebuild when the package comes and goes.
CACHES = ["/usr/share/applications/mimeinfo.cache", "/usr/share/icons/hicolor/icon-theme.cache"]
APT = ["apt-get", "-y", "-q", "-o", "DPkg::Lock::Timeout=600"]


def run(*command, check=True, **options):
    """Runs command; its output as text, with both streams in the failure when check fails."""
    result = subprocess.run(command, capture_output=True, text=True, timeout=600, **options)
    if check and result.returncode != 0:
        raise AssertionError(f"{command} exited with {result.returncode}:\n"
                             f"{result.stdout}{result.stderr}")
    return result


def installed_status():
    return run("dpkg-query", "-W", "-f=${Status}", "quillmar", check=False).stdout


def folder_entries(folders):
    return {os.path.join(folder, name) for folder in folders if os.path.isdir(folder)
            for name in os.listdir(folder)}


def drawing(name):
    """The icon's pixel map from resources/, as the ARGB words of a window icon, row by row."""
    palette, pixels = {}, []
    with open(os.path.join(SOURCE, "resources", name), encoding="ascii") as f:
        for line in f.read().splitlines():
            if line.startswith("#") or not line:
                continue
            if line[1:4] == " = ":
                value = line[4:]
                palette[line[0]] = 0 if value == "transparent" else 0xFF000000 | int(value, 16)
            else:
                pixels += [palette[c] for c in line]
    return pixels


# AppStream 1.0 and later warn of a listing without a home page, which AppStream does not require
# and which no one has given Quillmar; the project lowers exactly that to information.
HOMEPAGE_TAG = "url-homepage-missing"


def appstream_lowered():
    """The options of appstreamcli validate that lower the missing home page, where it warns."""
    version = run("appstreamcli", "--version").stdout.split()[-1]
    major = int(version.split(".")[0])
    return [f"--override={HOMEPAGE_TAG}=info"] if major >= 1 else []


class Package:
    """The package built for this run and what installing it changed."""

    folder = None  # what scripts/package made
    work = None  # the test's own files
    deb = None
    zip = None
    setup = None
    watched = set()  # folders the package writes into, and their parents
    entries_before = set()  # what those folders held before the installation
    listed = []  # what dpkg said the package installed


desktop = None


def setUpModule():
    global desktop
    if os.geteuid() != 0:
        cannot_run("the package test installs into the system and needs root")
    if "ok installed" in installed_status():
        raise RuntimeError("a quillmar package is installed already; remove it to run this test")
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    if OUTPUT:
        Package.folder = os.path.abspath(OUTPUT)
        shutil.rmtree(Package.folder, ignore_errors=True)
        os.makedirs(Package.folder)
    else:
        Package.folder = tempfile.mkdtemp(prefix="quillmar-package-")
        unittest.addModuleCleanup(shutil.rmtree, Package.folder, ignore_errors=True)
    Package.work = tempfile.mkdtemp(prefix="quillmar-package-test-")
    unittest.addModuleCleanup(shutil.rmtree, Package.work, ignore_errors=True)
    # apt reads a local package as its own unprivileged user.
    os.chmod(Package.folder, 0o755)
    run(os.path.join(SOURCE, "scripts", "package"), Package.folder)
    made = sorted(os.listdir(Package.folder))
    architecture = run("dpkg", "--print-architecture").stdout.strip()
    # The Windows setup is tested on its own, under Wine (installer_test.py).
    kinds = {"zip": [name for name in made if name.endswith(".zip")],
             "deb": [name for name in made if name.endswith(f"_{architecture}.deb")],
             "arm64 deb": [name for name in made if name.endswith("_arm64.deb")],
             "armhf deb": [name for name in made if name.endswith("_armhf.deb")],
             "setup": [name for name in made if name.endswith("-setup.exe")],
             "source": [name for name in made if name.endswith(".tar.gz")],
             "checksums": [name for name in made if name == "SHA256SUMS"]}
    if len(made) != len(kinds) or any(len(names) != 1 for names in kinds.values()):
        raise RuntimeError(f"scripts/package made {made}, not a .deb of each processor, a .zip, "
                           "a setup, a source release and SHA256SUMS")
    (Package.zip, Package.deb, Package.arm64_deb, Package.armhf_deb, Package.setup, Package.source,
     Package.sums) = (os.path.join(Package.folder, names[0]) for names in kinds.values())

    for path in PACKAGE_FILES:
        while path != "/":
            path = os.path.dirname(path)
            Package.watched.add(path)
    Package.watched.add("/var/lib/dpkg/info")
    Package.entries_before = folder_entries(Package.watched)

    unittest.addModuleCleanup(purge_if_installed)
    run(*APT, "install", "./" + os.path.basename(Package.deb), cwd=Package.folder,
        env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
    Package.listed = run("dpkg-query", "-L", "quillmar").stdout.splitlines()
    desktop = Desktop()
    unittest.addModuleCleanup(desktop.stop)


def stop(signum, frame):
    """An interrupted or timed-out run still purges the package and closes its desktop."""
    unittest.case.doModuleCleanups()
    os._exit(128 + signum)


def purge_if_installed():
    if installed_status():
        run(*APT, "purge", "quillmar", check=False,
            env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))


def unpacked(path):
    """The file at path in the package, which is unpacked once into a folder of the test's own."""
    tree = os.path.join(Package.work, "tree")
    if not os.path.isdir(tree):
        run("dpkg-deb", "-x", Package.deb, tree)
    return os.path.join(tree, path)


def control_field(name):
    return run("dpkg-deb", "-f", Package.deb, name).stdout.strip()


# The one tag the package overrides (packaging/lintian-overrides): lintian runs appstreamcli, whose
# release 1.0 (Debian 13's) fails the listing for its missing home page. Debian 12's lintian has no
# such tag and calls its override an alien tag, an error that is then expected, and the only one.
OVERRIDDEN_TAG = "appstream-metadata-validation-failed"


def assert_lintian_clean(case, deb):
    """lintian, pedantic, finds neither an error nor a warning in deb."""
    result = run("lintian", "--pedantic", "--display-info", "--fail-on", "error,warning", deb,
                 check=False)
    tags = [line for line in result.stdout.splitlines() if line[:2] in ("E:", "W:")]
    known = run("lintian-explain-tags", OVERRIDDEN_TAG, check=False).returncode == 0
    if known:
        case.assertEqual(tags, [], result.stdout)
        case.assertEqual(result.returncode, 0, result.stdout + result.stderr)
    else:
        override = "[usr/share/lintian/overrides/quillmar:2]"
        case.assertEqual(tags, [f"E: quillmar: alien-tag {OVERRIDDEN_TAG} {override}"],
                         result.stdout)


class PackageFile(unittest.TestCase):
    def test_contents_are_the_program_its_entry_listing_icons_documents_and_copyright(self):
        listing = run("dpkg-deb", "-c", Package.deb).stdout.splitlines()
        files = {line.split()[-1][1:] for line in listing if not line.startswith("d")}
        self.assertEqual(files, PACKAGE_FILES)

    def test_lintian_override_is_the_one_tag_with_its_reason_in_one_line(self):
        with open(unpacked("usr/share/lintian/overrides/quillmar"), encoding="utf-8") as f:
            reason, override, *rest = f.read().splitlines()
        self.assertEqual(rest, [])
        self.assertRegex(reason, r"^# \S.*home page")
        self.assertEqual(override, f"quillmar: {OVERRIDDEN_TAG}")

    def test_depends_on_the_linked_libraries_and_what_is_loaded_at_run_time(self):
        depends = {}
        for item in control_field("Depends").split(","):
            name, _, version = item.strip().partition(" ")
            depends[name] = version
        self.assertEqual(depends.get("xdg-utils"), "")
        self.assertEqual(depends.get("libgtk-3-0"), "")
        # Only dpkg-shlibdeps, reading the binary, knows the least C library it needs.
        self.assertRegex(depends.get("libc6", ""), r"^\(>= [0-9.]+\)$")

    def test_control_fields(self):
        architecture = run("dpkg", "--print-architecture").stdout.strip()
        cases = [("Package", "quillmar"), ("Architecture", architecture), ("Section", "utils"),
                 ("Priority", "optional")]
        for field, value in cases:
            with self.subTest(field):
                self.assertEqual(control_field(field), value)
        self.assertRegex(control_field("Maintainer"), r"^Velkaro <[^@ ]+@[^@ ]+>$")
        self.assertRegex(control_field("Version"), r"^[0-9]+\.[0-9]+\.[0-9]+$")
        summary, *description = control_field("Description").splitlines()
        self.assertTrue(summary and description)

    @requires(shutil.which("lintian"), "lintian is needed")
    def test_lintian_reports_no_error_and_no_warning(self):
        assert_lintian_clean(self, Package.deb)

    @requires(HAS_BINUTILS, BINUTILS_REASON)
    def test_program_is_hardened_by_debians_flags(self):
        # Debian 12's flags bring no -fcf-protection, and the packaged program has no symbols.
        check_hardened(self, unpacked("usr/bin/quillmar"), control_flow_marks=False)

    def test_changelogs_latest_entry_is_this_version(self):
        changelog = os.path.join(Package.work, "changelog")
        with gzip.open(unpacked("usr/share/doc/quillmar/changelog.gz")) as packed, \
                open(changelog, "wb") as plain:
            plain.write(packed.read())
        latest = run("dpkg-parsechangelog", "-l", changelog, "-S", "Version").stdout.strip()
        self.assertEqual(latest, control_field("Version"))


def control_fields(deb):
    """The control fields of deb, by name."""
    fields, name = {}, None
    for line in run("dpkg-deb", "-f", deb).stdout.splitlines():
        if line.startswith(" "):
            fields[name] += "\n" + line
        else:
            name, _, value = line.partition(": ")
            fields[name] = value
    return fields


class cross_package_checks:
    """The package of the Linux program cross-built for another processor by the
    linux-ARCHITECTURE-deb preset: the files and fields of the host's package but for the processor,
    hardened, and clean for lintian. Each class below says which it is."""

    architecture = None  # Debian's name of it
    elf_class = None  # 1 for 32-bit, 2 for 64-bit
    machine = None  # the ELF machine number
    own_dependencies = set()  # packages that the program needs there alone
    renamed = {}  # the host's dependencies that are named otherwise there

    def deb(self):
        return getattr(Package, f"{self.architecture}_deb")

    def test_named_and_marked_for_the_architecture(self):
        self.assertEqual(os.path.basename(self.deb()),
                         f"quillmar_{control_field('Version')}_{self.architecture}.deb")
        self.assertEqual(control_fields(self.deb())["Architecture"], self.architecture)

    def test_fields_and_dependencies_are_the_host_packages(self):
        ours, host = control_fields(self.deb()), control_fields(Package.deb)
        # The program's size differs between processors; the rest does not, but for what only
        # dpkg-shlibdeps finds the program there links.
        for fields in (ours, host):
            del fields["Architecture"], fields["Installed-Size"]
        depends = [item.strip() for item in ours.pop("Depends").split(",")]
        host_depends = [item.strip() for item in host.pop("Depends").split(",")]
        own = [item for item in depends if item.split()[0] in self.own_dependencies]
        self.assertEqual({item.split()[0] for item in own}, self.own_dependencies)
        self.assertEqual([item for item in depends if item not in own],
                         [self.renamed.get(item, item) for item in host_depends])
        self.assertEqual(ours, host)

    def test_same_files_with_the_program_built_for_the_processor(self):
        def entries(deb):
            listing = run("dpkg-deb", "-c", deb).stdout.splitlines()
            return sorted((line.split()[0], line.split()[1], line.split()[-1]) for line in listing)

        self.assertEqual(entries(self.deb()), entries(Package.deb))
        with open(self.program(), "rb") as f:
            header = f.read(20)
        # A little-endian ELF file of the processor's word size and machine.
        self.assertEqual(header[:6], b"\x7fELF" + bytes([self.elf_class, 1]))
        self.assertEqual(int.from_bytes(header[18:20], "little"), self.machine)

    @requires(shutil.which("lintian"), "lintian is needed")
    def test_lintian_reports_no_error_and_no_warning(self):
        assert_lintian_clean(self, self.deb())

    @requires(HAS_BINUTILS, BINUTILS_REASON)
    def test_program_is_hardened_by_debians_flags(self):
        # readelf reads any processor's files; the control-flow marks are x86's alone.
        check_hardened(self, self.program(), control_flow_marks=False)

    def program(self):
        """The packaged program, unpacked into a folder of the test's own."""
        tree = tempfile.mkdtemp(prefix=f"quillmar-{self.architecture}-")
        self.addCleanup(shutil.rmtree, tree)
        run("dpkg-deb", "-x", self.deb(), tree)
        return os.path.join(tree, "usr/bin/quillmar")


class Arm64PackageFile(cross_package_checks, unittest.TestCase):
    """The 64-bit ARM package: machine 183, AArch64."""

    architecture, elf_class, machine = "arm64", 2, 183


class ArmhfPackageFile(cross_package_checks, unittest.TestCase):
    """The 32-bit ARM package: machine 40, ARM, with 64-bit file offsets and times. Its program
    links libgcc_s, which holds the unwinding routines that every C++ program calls on ARM's 32-bit
    ABI. GTK's package is Debian 13's, named for its 64-bit time_t, or else Debian 12's."""

    architecture, elf_class, machine = "armhf", 1, 40
    own_dependencies = {"libgcc-s1"}
    renamed = {"libgtk-3-0": "libgtk-3-0t64 | libgtk-3-0"}

    @requires(HAS_BINUTILS, BINUTILS_REASON)
    def test_program_calls_the_forms_with_64_bit_offsets_and_times(self):
        check_64_bit_file_calls(self, self.program())


class WindowsZip(unittest.TestCase):
    """The zip of the Windows programs: one folder with both builds and a README."""

    def setUp(self):
        self.zip = zipfile.ZipFile(Package.zip)
        self.addCleanup(self.zip.close)
        self.top = f"quillmar-{control_field('Version')}-windows/"

    def test_one_folder_with_both_programs_and_a_readme(self):
        self.assertEqual(os.path.basename(Package.zip), self.top[:-1] + ".zip")
        files = {name for name in self.zip.namelist() if not name.endswith("/")}
        self.assertEqual(files, {self.top + "README.txt", self.top + "x86/quillmar.exe",
                                 self.top + "x64/quillmar.exe"})
        self.assertIsNone(self.zip.testzip())

    def test_programs_are_the_builds_for_their_processor(self):
        # The machine field of the PE header: 0x14c is 32-bit x86, 0x8664 is x64.
        for arch, machine in [("x86", 0x14C), ("x64", 0x8664)]:
            with self.subTest(arch):
                program = self.zip.read(f"{self.top}{arch}/quillmar.exe")
                with open(os.path.join(SOURCE, "build", f"windows-{arch}", "quillmar.exe"),
                          "rb") as f:
                    self.assertEqual(program, f.read())
                header = int.from_bytes(program[0x3C:0x40], "little")
                self.assertEqual(program[header:header + 4], b"PE\0\0")
                self.assertEqual(int.from_bytes(program[header + 4:header + 6], "little"), machine)

    def test_readme_is_plain_text_for_windows_naming_both_programs(self):
        readme = self.zip.read(self.top + "README.txt")
        text = readme.decode("ascii")
        self.assertEqual(text.count("\n"), text.count("\r\n"))
        self.assertTrue(text.endswith("\r\n"))
        self.assertNotIn("@VERSION@", text)
        for needed in [control_field("Version"), "x86\\quillmar.exe", "x64\\quillmar.exe"]:
            self.assertIn(needed, text)


class WindowsSetup(unittest.TestCase):
    """The Windows setup beside the zip; what it does is installer_test.py's."""

    def test_named_after_the_version(self):
        self.assertEqual(os.path.basename(Package.setup),
                         f"quillmar-{control_field('Version')}-setup.exe")
        with open(Package.setup, "rb") as f:
            self.assertEqual(f.read(2), b"MZ")


class Checksums(unittest.TestCase):
    """SHA256SUMS, in sha256sum's format, lists every other file that scripts/package made."""

    def test_sha256sum_checks_every_file(self):
        sums = os.path.basename(Package.sums)
        result = run("sha256sum", "--check", "--strict", sums, cwd=Package.folder)
        checked = sorted(line.rsplit(": ", 1)[0] for line in result.stdout.splitlines())
        others = sorted(name for name in os.listdir(Package.folder) if name != sums)
        self.assertEqual(checked, others)
        self.assertEqual(result.stdout.count(": OK\n"), len(others))


class Installed(unittest.TestCase):
    """The installed package, seen by a desktop whose user made Quillmar the opener of .nfo files."""

    @classmethod
    def setUpClass(cls):
        run("xdg-mime", "default", f"{APP_ID}.desktop", "text/x-nfo", env=desktop.env)

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="case-", dir=desktop.root)
        desktop.handed_off(False)

    def desktop_run(self, *command, **options):
        return run(*command, env=desktop.env, cwd=self.dir, **options)

    def launch(self, *command):
        """Runs command as a desktop would, without waiting for what it starts in turn; returns
        a function that gives what command and the programs it started wrote to stderr so far,
        and one that waits until they have all ended (they stay in command's process group)."""
        errors, path = tempfile.mkstemp(prefix="stderr-", dir=desktop.root)
        launcher = subprocess.Popen(command, env=desktop.env, cwd=self.dir,
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=errors, start_new_session=True)
        os.close(errors)

        def written():
            with open(path, errors="replace") as f:
                return f.read()

        self.assertEqual(launcher.wait(timeout=TIMEOUT), 0, f"{command}: {written()}")
        return written, lambda: wait_for_group(launcher.pid, time.monotonic() + TIMEOUT)

    def copy_sample(self, name):
        path = os.path.join(self.dir, name)
        shutil.copyfile(SAMPLE, path)
        return path

    def test_dpkg_installed_the_files_of_the_package(self):
        self.assertTrue(PACKAGE_FILES <= set(Package.listed))
        for path in PACKAGE_FILES:
            self.assertTrue(os.path.isfile(path), path)
        self.assertTrue(os.access("/usr/bin/quillmar", os.X_OK))

    def test_manual_page_is_found_by_name_and_tells_the_messages_and_exit_status(self):
        self.assertEqual(self.desktop_run("man", "-w", "quillmar").stdout,
                         "/usr/share/man/man1/quillmar.1.gz\n")
        page = run("man", "--warnings", "quillmar", cwd=self.dir,
                   env=dict(desktop.env, LANG="C.UTF-8", MANWIDTH="80"))
        self.assertEqual(page.stderr, "")
        text = " ".join(page.stdout.split())
        for needed in ["quillmar - convert", NO_FILE, WRITE_ERROR, READ_ERROR,
                       "EXIT STATUS The exit status is always 0", "quillmar release.nfo",
                       "NFO_in_temp.txt"]:
            with self.subTest(needed):
                self.assertIn(needed, text)

    def test_entry_and_listing_pass_their_validators(self):
        self.assertEqual(self.desktop_run("desktop-file-validate", ENTRY).stdout, "")
        lowered = appstream_lowered()
        self.desktop_run("appstreamcli", "validate", "--no-net", *lowered, LISTING)
        # The whole tree as packaged: the listing's launchable entry and icon must be in it too.
        tree = os.path.join(self.dir, "tree")
        run("dpkg-deb", "-x", Package.deb, tree)
        self.desktop_run("appstreamcli", "validate-tree", "--no-net", *lowered, tree)
        if lowered:
            # What is lowered is all there is to lower.
            plain = self.desktop_run("appstreamcli", "validate", "--no-net", LISTING, check=False)
            issues = [line for line in plain.stdout.splitlines() if line.startswith(("E:", "W:"))]
            self.assertEqual([line.split()[-1] for line in issues], [HOMEPAGE_TAG], plain.stdout)

    def test_entry_opens_nfo_files_one_at_a_time_and_shows_in_the_menu(self):
        entry = configparser.ConfigParser(interpolation=None)
        entry.optionxform = str
        entry.read(ENTRY, encoding="utf-8")
        fields = entry["Desktop Entry"]
        cases = [("Type", "Application"), ("Exec", "quillmar %f"), ("MimeType", "text/x-nfo;"),
                 ("Icon", APP_ID), ("Terminal", "false"), ("Categories", "Utility;TextTools;")]
        for key, value in cases:
            with self.subTest(key):
                self.assertEqual(fields.get(key), value)
        self.assertNotIn("NoDisplay", fields)
        self.assertTrue(fields.get("Name") and fields.get("Comment"))

    def test_listing_names_the_entry_and_this_release(self):
        root = ElementTree.parse(LISTING).getroot()
        # No address is given to the build, so the listing has none: no home page, no pictures.
        self.assertEqual(root.findall("url"), [])
        self.assertEqual(root.findall("screenshots"), [])
        self.assertEqual(root.findtext("id"), APP_ID)
        self.assertEqual(root.findtext("launchable[@type='desktop-id']"), f"{APP_ID}.desktop")
        self.assertEqual(root.find("releases/release").get("version"), control_field("Version"))
        self.assertEqual(root.findtext("provides/mediatype"), "text/x-nfo")

    def test_nfo_files_in_any_case_are_of_the_entrys_type(self):
        for name in ["release.nfo", "RELEASE.NFO", "Release.Nfo"]:
            with self.subTest(name):
                path = self.copy_sample(name)
                info = self.desktop_run("gio", "info", "-a", "standard::content-type", path).stdout
                self.assertIn("standard::content-type: text/x-nfo\n", info)

    def test_desktop_offers_the_entry_for_nfo_files(self):
        mime = self.desktop_run("gio", "mime", "text/x-nfo").stdout
        self.assertIn(f"Registered applications:\n\t{APP_ID}.desktop\n", mime)
        self.assertEqual(self.desktop_run("xdg-mime", "query", "default", "text/x-nfo").stdout,
                         f"{APP_ID}.desktop\n")
        # desktop-file-utils' trigger put the entry in the cache that file managers read.
        with open(CACHES[0]) as f:
            nfo_lines = [line for line in f if line.startswith("text/x-nfo=")]
        self.assertIn(f"{APP_ID}.desktop;", "".join(nfo_lines))

    def test_double_click_and_open_with_convert_and_hand_off(self):
        cases = [("double-click", "release.nfo", ["gio", "open"]),
                 ("Open With", "RELEASE.NFO", ["gio", "launch", ENTRY])]
        folder = os.path.join(self.dir, "Art & \"Notes\" $(x)")
        os.mkdir(folder)
        with open(SAMPLE, "rb") as f:
            sample = f.read()
        for how, name, command in cases:
            with self.subTest(how):
                source = os.path.join(folder, name)
                shutil.copyfile(SAMPLE, source)
                _, ended = self.launch(*command, source)
                ended()
                handed_off = [path for _, path in desktop.handed_off(False)]
                self.assertEqual(handed_off, [source + ".txt"])
                with open(source + ".txt", "rb") as f:
                    assert_same_bytes(self, f.read(), expected_output(sample), source + ".txt")

    def test_started_from_the_menu_it_asks_for_the_file_under_its_icon(self):
        errors, ended = self.launch("gio", "launch", ENTRY)
        dialog = desktop.wait_for_window("^Open$")
        self.assertIsNotNone(dialog, f"no Open dialog; stderr: {errors()}")

        def cardinals(name):
            value = self.desktop_run("xprop", "-id", str(dialog), "-notype", "32c", name).stdout
            return [int(word, 0) for word in value.split(" = ", 1)[1].split(",")]

        pid = cardinals("_NET_WM_PID")[0]
        self.assertEqual(os.readlink(f"/proc/{pid}/exe"), "/usr/bin/quillmar")
        words = cardinals("_NET_WM_ICON")
        icons = {}
        while words:
            width, height, *words = words
            icons[width, height], words = words[:width * height], words[width * height:]
        # The theme gave the window the drawing itself, at both of its sizes.
        self.assertEqual(icons.get((32, 32)), drawing("icon_32.txt"))
        self.assertEqual(icons.get((48, 48)), drawing("icon_48.txt"))
        self.assertTrue(desktop.close(dialog, "Escape"), "the dialog stayed after Escape")
        ended()
        self.assertEqual(desktop.handed_off(False), [])
        self.assertEqual(os.listdir(self.dir), [])


class Removed(unittest.TestCase):
    """After apt-get purge: nothing of the package is left, and the desktop no longer offers it."""

    @classmethod
    def setUpClass(cls):
        run(*APT, "purge", "quillmar", env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))

    def test_dpkg_no_longer_knows_the_package(self):
        self.assertNotIn("installed", installed_status())

    def test_every_installed_file_and_new_folder_is_gone(self):
        for path in map(os.path.normpath, Package.listed):
            with self.subTest(path):
                existed = path == "/" or path in Package.entries_before
                self.assertTrue(existed or not os.path.lexists(path))

    def test_no_new_file_is_left_in_the_folders_it_wrote_to(self):
        for path in sorted(folder_entries(Package.watched) - Package.entries_before):
            with self.subTest(path):
                # Another package installed meanwhile owns what it brought.
                owner = run("dpkg-query", "-S", path, check=False)
                self.assertEqual(owner.returncode, 0, f"{path} is left behind")
                self.assertNotIn("quillmar", owner.stdout)

    def test_trigger_caches_no_longer_name_it(self):
        # The icon cache is only kept where gtk-update-icon-cache is installed.
        for cache in filter(os.path.exists, CACHES):
            with self.subTest(cache), open(cache, "rb") as f:
                self.assertNotIn(APP_ID.encode(), f.read())
        mime = run("gio", "mime", "text/x-nfo", env=desktop.env, check=False).stdout
        self.assertNotIn(APP_ID, mime)


# In a pristine Debian root (scripts/debian12, scripts/debian13 --root), given the packages, the
# sample and its expected output, and QEMU's emulator for 32-bit ARM on standard input as a tar:
# lets apt install arm64 and armhf packages, simulates installing each architecture's package
# with apt-get, then installs the amd64 one for real, converts the sample with no display (a
# stand-in opener records the hand-off) and a missing input, whose message goes to standard error,
# and purges it; where the emulator came (Debian 13), the same with the armhf one under QEMU.
# Prints what it found, one "ARCHITECTURE what: result" line each.
IN_PRISTINE_ROOT = r"""
set -u
mkdir /tmp/in /tmp/bin
tar -xf - -C /tmp/in
export DEBIAN_FRONTEND=noninteractive
dpkg --add-architecture arm64
dpkg --add-architecture armhf
apt-get update -qq >&2
for architecture in amd64 arm64 armhf; do
    apt-get install --simulate -q /tmp/in/quillmar_$architecture.deb >/tmp/simulated 2>&1
    status=$?
    cat /tmp/simulated >&2
    echo "$architecture simulated: $status $(grep -c '^Inst quillmar' /tmp/simulated)"
done
printf '#!/bin/sh\necho "$1" >>/tmp/handoffs\n' >/tmp/bin/xdg-open
chmod +x /tmp/bin/xdg-open
try() {
    architecture=$1
    shift
    rm -rf /tmp/work /tmp/handoffs
    mkdir /tmp/work
    # Maintainer scripts of armhf libraries that run their own programs fail without QEMU, and
    # say so, but the installation goes on.
    apt-get install -y -qq --no-install-recommends /tmp/in/quillmar_$architecture.deb >&2
    echo "$architecture installed: $(dpkg-query -W -f='${Status} ${Architecture}' quillmar)"
    cp /tmp/in/release.nfo /tmp/work/
    cd /tmp/work
    PATH=/tmp/bin:$PATH "$@" release.nfo 2>/tmp/err
    echo "$architecture conversion: $? [$(cat /tmp/err)]"
    for i in $(seq 600); do [ -s /tmp/handoffs ] && break; sleep 0.1; done
    cmp -s release.nfo.txt /tmp/in/expected.txt && echo "$architecture output: exact" ||
        echo "$architecture output: differs"
    echo "$architecture handed off: $(cat /tmp/handoffs)"
    PATH=/tmp/bin:$PATH "$@" missing.nfo 2>/tmp/err
    echo "$architecture missing input: $? [$(cat /tmp/err)]"
    cd /
    apt-get purge -y -qq quillmar >&2
    dpkg -s quillmar >/dev/null 2>&1 && echo "$architecture purged: no" ||
        echo "$architecture purged: yes"
    echo "$architecture left: $(ls /usr/bin/quillmar /usr/share/applications/com.velkaro.Quillmar.desktop 2>&1 |
        grep -v 'No such file')"
}
try amd64 quillmar
[ -x /tmp/in/qemu-arm-static ] && try armhf /tmp/in/qemu-arm-static /usr/bin/quillmar
true
"""


class pristine_root_checks:
    """The packages built here in a pristine Debian root of the release named: apt resolves each
    architecture's dependencies there, and the amd64 package (on Debian 13 the armhf one under
    QEMU too) installs, converts a file, says a message without a display, and is purged again.
    Each class below says which release it is."""

    release = None  # Debian's version number
    command = []  # what enters the root
    architectures_run = ["amd64"]  # whose packages are installed and run there

    @classmethod
    def setUpClass(cls):
        sample = open(SAMPLE, "rb").read()
        bundle = io.BytesIO()
        files = [(f"quillmar_{architecture}.deb", getattr(Package, key))
                 for architecture, key in (("amd64", "deb"), ("arm64", "arm64_deb"),
                                           ("armhf", "armhf_deb"))]
        # scripts/package, run by this test, installs QEMU with the cross compilers.
        cls.qemu = shutil.which("qemu-arm-static")
        if "armhf" in cls.architectures_run and cls.qemu:
            files.append(("qemu-arm-static", os.path.realpath(cls.qemu)))
        with tarfile.open(fileobj=bundle, mode="w") as tar:
            for name, path in files:
                tar.add(path, arcname=name)
            for name, data in (("release.nfo", sample), ("expected.txt", expected_output(sample))):
                entry = tarfile.TarInfo(name)
                entry.size = len(data)
                tar.addfile(entry, io.BytesIO(data))
        started = time.monotonic()
        result = subprocess.run([*cls.command, "sh", "-c", IN_PRISTINE_ROOT],
                                input=bundle.getvalue(), capture_output=True, timeout=1200)
        print(f"\n  on a pristine Debian {cls.release}: {time.monotonic() - started:.1f} s",
              file=sys.stderr)
        cls.log = result.stderr.decode(errors="replace")
        cls.found = dict(line.split(": ", 1) for line in result.stdout.decode().splitlines()
                         if ": " in line)

    def check(self, what, expected):
        self.assertEqual(self.found.get(what), expected, f"{what}; the root's log:\n{self.log}")

    def ran(self):
        """The architectures whose package was installed and run there. Running armhf's needs
        QEMU, without which these cases are skipped (failed under CI=true)."""
        if "armhf" in self.architectures_run and not self.qemu:
            reason = "qemu-arm-static (qemu-user-static) is needed to run the armhf package"
            if IN_CI:
                self.fail(f"cannot run under CI: {reason}")
            self.skipTest(reason)
        return self.architectures_run

    def test_apt_resolves_every_architectures_package(self):
        for architecture in ("amd64", "arm64", "armhf"):
            with self.subTest(architecture):
                self.check(f"{architecture} simulated", "0 1")

    def test_installs_converts_a_file_and_hands_it_off(self):
        for architecture in self.ran():
            with self.subTest(architecture):
                self.check(f"{architecture} installed", f"install ok installed {architecture}")
                self.check(f"{architecture} conversion", "0 []")
                self.check(f"{architecture} output", "exact")
                # A relative path is the opener's from the run's folder.
                handed = os.path.join("/tmp/work", self.found.get(f"{architecture} handed off", ""))
                self.assertEqual(os.path.normpath(handed), "/tmp/work/release.nfo.txt",
                                 f"the hand-off; the root's log:\n{self.log}")

    def test_says_the_message_on_standard_error_without_a_display(self):
        for architecture in self.ran():
            with self.subTest(architecture):
                self.check(f"{architecture} missing input",
                           f"0 [{message_line(NO_FILE).rstrip()}]")

    def test_is_purged(self):
        for architecture in self.ran():
            with self.subTest(architecture):
                self.check(f"{architecture} purged", "yes")
                self.check(f"{architecture} left", "")


class OnPristineDebian12(pristine_root_checks, unittest.TestCase):
    release = "12"
    command = [os.path.join(SOURCE, "scripts", "debian12"), "--root"]


class OnPristineDebian13(pristine_root_checks, unittest.TestCase):
    release = "13"
    command = [os.path.join(SOURCE, "scripts", "debian13"), "--root"]
    architectures_run = ["amd64", "armhf"]


def committed_files():
    """The files of the checkout's last commit, or None where there is no git history."""
    if not os.path.exists(os.path.join(SOURCE, ".git")) or not shutil.which("git"):
        return None
    listing = run("git", "-C", SOURCE, "ls-tree", "-r", "-z", "--name-only", "HEAD").stdout
    return set(filter(None, listing.split("\0")))


class SourceRelease(unittest.TestCase):
    """quillmar-VERSION.tar.gz: the files of the last commit in one folder, each with the commit's
    time, and the time written into packaging/commit-time, where a build without git reads it."""

    def setUp(self):
        self.top = f"quillmar-{control_field('Version')}/"
        with tarfile.open(Package.source) as tar:
            self.members = tar.getmembers()
            self.commit_time = tar.extractfile(self.top + "packaging/commit-time").read()

    def test_named_after_the_version_and_compressed_without_a_name_or_time(self):
        self.assertEqual(os.path.basename(Package.source), self.top[:-1] + ".tar.gz")
        with open(Package.source, "rb") as f:
            header = f.read(10)
        # No file name (flag 8) and no time in gzip's own header.
        self.assertEqual(header[:3], b"\x1f\x8b\x08")
        self.assertEqual(header[3] & 8, 0)
        self.assertEqual(header[4:8], b"\0\0\0\0")

    def test_one_folder_holding_the_committed_files_and_nothing_else(self):
        names = [member.name for member in self.members]
        self.assertTrue(all(name == self.top[:-1] or name.startswith(self.top) for name in names),
                        names)
        files = {member.name[len(self.top):] for member in self.members if not member.isdir()}
        for needed in ("CMakeLists.txt", "CMakePresets.json", "scripts/package", "tests/CMakeLists.txt",
                       "packaging/debian.cmake", "examples/release.nfo"):
            self.assertIn(needed, files)
        self.assertFalse([name for name in files if name.startswith(("build/", ".git/"))])
        committed = committed_files()
        if committed is not None:
            self.assertEqual(files, committed)

    def test_files_carry_the_commit_time_written_into_the_release(self):
        self.assertRegex(self.commit_time, rb"^[0-9]+\n$")
        self.assertEqual({member.mtime for member in self.members}, {int(self.commit_time)})
        if committed_files() is not None:
            self.assertEqual(int(self.commit_time),
                             int(run("git", "-C", SOURCE, "log", "-1", "--format=%ct").stdout))


def load_tests(loader, tests, pattern):
    """The files made first, then the installed package, then its removal, in that order; then
    the packages in pristine Debian 12 and 13 roots."""
    cases = [PackageFile, Arm64PackageFile, ArmhfPackageFile, WindowsZip, WindowsSetup,
             SourceRelease, Checksums, Installed, Removed, OnPristineDebian12, OnPristineDebian13]
    return unittest.TestSuite(loader.loadTestsFromTestCase(case) for case in cases)


if __name__ == "__main__":
    main()
