"""The test machine: Debian's own kernel under QEMU, booted from the root that make_guest made, with
the host's folders over 9p and the file systems' images as its disks.

The machine's first process (guest_init) runs the shell script `run` of a control folder that the
host shares read-write; what the script prints reaches the host as the lines of a serial port,
each with the moment it arrived, so that the host can act on them (cut the power at a marker)."""

import os
import shlex
import shutil
import signal
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
SUITES = {"bookworm": "Debian 12", "trixie": "Debian 13"}
# The owning user in the machine: the desktop's first user.
USER_ID = 1000
# A boot takes 15 to 20 s under emulation; a busy machine may take several times as long.
BOOT_TIMEOUT = 300

# How each file system is made on the host (on an image file, no mount), mounted in the machine
# as a desktop mounts a USB stick or a disk, and checked before it is mounted again. The
# owning user's uid and gid are the mount's for vfat, exfat and NTFS, which keep no owners; xfs
# and btrfs keep them, and their root folder is given to the user.
MKFS = {"vfat": ["mkfs.vfat", "-F", "32", "-n", "STICK"],
        "exfat": ["mkfs.exfat", "-L", "STICK"],
        "ntfs": ["mkfs.ntfs", "-F", "-Q", "-q", "-L", "DRIVE"],
        "xfs": ["mkfs.xfs", "-q", "-f"],
        "btrfs": ["mkfs.btrfs", "-q", "-f"]}
SIZE_MIB = {"vfat": 64, "exfat": 64, "ntfs": 64, "xfs": 320, "btrfs": 128}
OWNER = f"uid={USER_ID},gid={USER_ID}"
MOUNT_OPTIONS = {"vfat": f"{OWNER},umask=022,shortname=mixed,utf8",
                 "exfat": f"{OWNER},umask=022",
                 "ntfs": f"{OWNER},umask=022",
                 "xfs": "", "btrfs": ""}
FSCK = {"vfat": ["fsck.vfat", "-a", "-w"], "exfat": ["fsck.exfat", "-y"],
        "ntfs": ["ntfsfix"], "xfs": ["xfs_repair"], "btrfs": ["btrfs", "check"]}
MODULES = ["vfat", "exfat", "ntfs3", "xfs", "btrfs", "fuse", "virtio_scsi", "sd_mod"]


def guest_folder(suite):
    """The folder of the machine for suite that make_guest made (or makes now); None, with its
    message, when it cannot be made."""
    made = subprocess.run([os.path.join(HERE, "make_guest"), suite], capture_output=True,
                          text=True)
    if made.returncode != 0:
        return None, made.stderr.strip()
    return made.stdout.strip(), ""


def make_image(path, file_system):
    """A new, empty file system of its size in the image file at path."""
    with open(path, "wb") as image:
        image.truncate(SIZE_MIB[file_system] << 20)
    subprocess.run(MKFS[file_system] + [path], check=True, capture_output=True)


def mount_commands(file_system, device, mount_point):
    """Shell lines that mount device at mount_point as the desktop does: NTFS with the kernel's
    ntfs3 where it has it, else with ntfs-3g."""
    options = MOUNT_OPTIONS[file_system]
    with_options = f"-o {options} " if options else ""
    q = shlex.quote
    lines = [f"mkdir -p {q(mount_point)}"]
    if file_system == "ntfs":
        lines.append(f"if grep -qw ntfs3 /proc/filesystems; then "
                     f"mount -t ntfs3 {with_options}{q(device)} {q(mount_point)}; else "
                     f"ntfs-3g {with_options}{q(device)} {q(mount_point)}; fi")
    else:
        lines.append(f"mount -t {file_system} {with_options}{q(device)} {q(mount_point)}")
        if not options:
            lines.append(f"chown {USER_ID}:{USER_ID} {q(mount_point)}")
    return lines


def as_user(command):
    """A shell line that runs command (a list) as the owning user, in a plain environment."""
    return " ".join(["setpriv", f"--reuid={USER_ID}", f"--regid={USER_ID}", "--clear-groups",
                     "env", "-i", "HOME=/home/user", "LANG=C.UTF-8",
                     "PATH=/usr/local/bin:/usr/bin:/bin", *map(shlex.quote, command)])


def preamble(shares):
    """The first lines of every script: the modules that the cases may need, and each shared host
    folder mounted read-only at its own path (tags s0, s1, ...). The machine's folders above it
    are opened to the owning user, as a checkout may lie under /root."""
    lines = ["modprobe -a " + " ".join(MODULES) + " 2>/dev/null"]
    for number, path in enumerate(shares):
        lines.append(f"mkdir -p {shlex.quote(path)} && folder={shlex.quote(path)} && "
                     f'while [ "$folder" != / ]; do folder=$(dirname "$folder"); '
                     f'chmod a+x "$folder"; done && mount -t 9p -o '
                     f"trans=virtio,version=9p2000.L,msize=262144,ro s{number} {shlex.quote(path)}")
    return lines


def accelerator(guest):
    """KVM where it boots this kernel, else plain emulation; the answer is kept beside the machine
    for this host's kernel and QEMU, as a KVM that cannot boot it takes a minute to say so."""
    qemu = subprocess.run(["qemu-system-x86_64", "--version"], capture_output=True,
                          text=True).stdout.split("\n")[0]
    key = f"{os.uname().release} {qemu}"
    record = os.path.join(guest, "accelerator")
    try:
        with open(record) as f:
            known, answer = f.read().rsplit("\t", 1)
        if known == key:
            return answer.strip()
    except (OSError, ValueError):
        pass
    answer = "tcg"
    if os.access("/dev/kvm", os.R_OK | os.W_OK):
        control = os.path.join(guest, f"kvm-probe.{os.getpid()}")
        os.makedirs(control, exist_ok=True)
        with open(os.path.join(control, "run"), "w") as f:
            f.write("echo booted\n")
        probe = boot(guest=guest, control=control, accel="kvm")
        # Under KVM the kernel reaches its first process in a few seconds.
        if probe.wait_for("booted", 30):
            answer = "kvm"
        probe.kill()
        subprocess.run(["rm", "-rf", control])
    with open(record, "w") as f:
        f.write(f"{key}\t{answer}\n")
    return answer


class boot:
    """A running machine; its serial lines are gathered as they arrive."""

    def __init__(self, guest, control, shares=(), disks=(), scsi_disks=(), accel="tcg",
                 memory=1024, processors=1, echo=None):
        self.control = control
        self.echo = echo  # when given, each line is printed as it arrives, after this
        self.lines = []  # (moment, text)
        self.changed = threading.Condition()
        self.started = time.monotonic()
        command = ["qemu-system-x86_64", "-nodefaults", "-no-user-config", "-display", "none",
                   "-monitor", "none", "-no-reboot", "-m", str(memory), "-smp", str(processors),
                   "-accel", "kvm" if accel == "kvm" else "tcg,thread=multi",
                   "-kernel", os.path.join(guest, "vmlinuz"),
                   "-initrd", os.path.join(guest, "initrd.img"),
                   "-append", "console=ttyS0 root=/dev/vda rw init=/sbin/quillmar-init "
                              "fsck.mode=skip quiet mitigations=off panic=-1",
                   "-drive", f"file={os.path.join(guest, 'root.img')},if=virtio,format=raw,"
                             "snapshot=on",
                   "-virtfs", f"local,path={control},mount_tag=control,security_model=none,"
                              "multidevs=remap",
                   "-serial", f"file:{os.path.join(control, 'console.log')}", "-serial", "stdio"]
        if accel == "kvm":
            command += ["-cpu", "host"]
        for number, path in enumerate(shares):
            command += ["-virtfs", f"local,path={path},mount_tag=s{number},security_model=none,"
                                   "readonly=on,multidevs=remap"]
        for path in disks:
            command += ["-drive", f"file={path},if=virtio,format=raw,cache=writeback"]
        if scsi_disks:
            command += ["-device", "virtio-scsi-pci,id=scsi"]
            for lun, path in enumerate(scsi_disks):
                command += ["-drive", f"file={path},if=none,id=d{lun},format=raw",
                            "-device", f"scsi-hd,drive=d{lun},bus=scsi.0,channel=0,scsi-id=0,"
                                       f"lun={lun}"]
        with open(os.path.join(control, "qemu.log"), "wb") as log:
            self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                            stdout=subprocess.PIPE, stderr=log)
        self.reader = threading.Thread(target=self.read_lines, daemon=True)
        self.reader.start()

    def read_lines(self):
        for raw in self.process.stdout:
            text = raw.decode(errors="replace").rstrip("\r\n")
            if self.echo is not None:
                print(self.echo + text, flush=True)
            with self.changed:
                self.lines.append((time.monotonic(), text))
                self.changed.notify_all()
        with self.changed:
            self.changed.notify_all()

    def wait_for(self, text, timeout=BOOT_TIMEOUT):
        """The moment of the first line that starts with text; None when the machine ends or
        timeout passes first."""
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                for moment, line in self.lines:
                    if line.startswith(text):
                        return moment
                left = deadline - time.monotonic()
                if left <= 0 or (not self.reader.is_alive() and self.process.poll() is not None):
                    return None
                self.changed.wait(min(left, 1))

    def kill(self):
        """Cuts the power: QEMU ends at once, and what the kernel had not yet written to its disks
        is lost."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGKILL)
        self.process.wait()
        self.reader.join(10)
        self.process.stdout.close()

    def finish(self, timeout=BOOT_TIMEOUT):
        """Waits for the machine to power itself off; kills it after timeout. Whether it ended by
        itself."""
        try:
            self.process.wait(timeout)
            ended = True
        except subprocess.TimeoutExpired:
            ended = False
        self.kill()
        return ended

    def output(self):
        return "\n".join(text for _, text in self.lines)

    def console(self):
        """The kernel's messages, then QEMU's own."""
        text = ""
        for name in ("console.log", "qemu.log"):
            try:
                with open(os.path.join(self.control, name), errors="replace") as f:
                    text += f.read()
            except OSError:
                pass
        return text


# Boots tried before a machine counts as one that cannot boot: under emulation a kernel now and then
# dies early in its start (an oops in its own code patching, seen with two processors).
BOOT_TRIES = 3


def boot_until(marker, prepare=None, **options):
    """Boots a machine (see boot) until it says marker, up to BOOT_TRIES times, prepare() before
    each; returns the machine and the moment it said marker, or the last machine and None."""
    for attempt in range(BOOT_TRIES):
        if prepare:
            prepare()
        vm = boot(**options)
        moment = vm.wait_for(marker)
        if moment is not None:
            return vm, moment
        vm.kill()
        print(f"the machine did not say {marker!r} (try {attempt + 1}):\n" +
              vm.console()[-1500:], file=sys.stderr, flush=True)
    return vm, None


def write_script(control, lines):
    os.makedirs(control, exist_ok=True)
    os.chmod(control, 0o777)
    with open(os.path.join(control, "run"), "w") as f:
        f.write("\n".join(lines) + "\n")


def prepare(suites):
    """Makes the machines of suites side by side (once; they are kept) and finds the accelerator,
    saying how long each took."""
    sys.path.insert(0, TESTS)
    from test_support import cannot_run
    if os.geteuid() != 0:
        cannot_run("the test machine is made with mmdebstrap, which needs root")
    if not shutil.which("qemu-system-x86_64") or not shutil.which("mmdebstrap"):
        cannot_run("needs qemu-system-x86_64 and mmdebstrap (scripts/test installs them)")
    made = {}

    def make(suite):
        began = time.monotonic()
        guest, why = guest_folder(suite)
        took = time.monotonic() - began
        accel = accelerator(guest) if guest else None
        made[suite] = guest, why, took, accel, time.monotonic() - began - took

    threads = [threading.Thread(target=make, args=(suite,)) for suite in suites]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for suite in suites:
        guest, why, took, accel, probed = made[suite]
        if guest is None:
            cannot_run(f"the {SUITES[suite]} machine cannot be made: {why}")
        print(f"{SUITES[suite]}: {guest} ready in {took:.0f} s; accelerator {accel} "
              f"(found in {probed:.0f} s)")


if __name__ == "__main__":
    prepare(sys.argv[1:] or list(SUITES))
