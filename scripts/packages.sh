# Sourced by the scripts: installs the Debian packages named that are not installed yet.
install_packages() {
    local missing=()
    for package in "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed" ||
            missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    echo "Installing: ${missing[*]}"
    "${sudo[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends \
        "${missing[@]}" >/dev/null
}

# What building the Linux program needs.
build_packages=(g++ cmake make pkg-config libgtk-3-dev python3)

# What running it needs besides: xdg-open hands the result to the desktop.
run_packages=(xdg-utils)

# What the Linux tests need: GoogleTest, fuse3 for the failing file system, Xvfb, xdotool and
# xclip for the windows, the desktop tools that the real xdg-open and the file manager use, the
# SVG loader that GTK recommends, with which it draws Debian 13's icons as a desktop does, and
# for the packages made again elsewhere, faketime to move the clock and 7-Zip to read the setup;
# e2fsprogs, xfsprogs and btrfs-progs make the images that the power-cut test stops (a pristine
# root has no mkfs.ext4).
test_packages=(libgtest-dev xvfb xdotool xclip xdg-utils file libglib2.0-bin shared-mime-info
    librsvg2-common libfuse3-dev fuse3 imagemagick strace faketime 7zip e2fsprogs xfsprogs
    btrfs-progs)

# What the virtual machine's tests need (tests/vm/): QEMU to boot Debian's own kernel, mmdebstrap
# to make its root, and the tools that make each file system's image (and the root's, ext4) on
# this machine.
vm_packages=(qemu-system-x86 mmdebstrap e2fsprogs dosfstools exfatprogs ntfs-3g xfsprogs
    btrfs-progs)
test_packages+=("${vm_packages[@]}")

# What bench/run needs: Google Benchmark for the in-memory benchmark, and the timing tools.
bench_packages=(libbenchmark-dev hyperfine valgrind time)

# What building and testing the Windows program needs: the cross-compiler, icoutils to read its
# resources, Wine to run it, whose 32-bit half (wine32) comes from the i386 architecture, and NSIS
# to make the setup that the installer test runs; mmdebstrap makes the Debian 13 root in which the
# Windows tests run once more, under Wine 10 (scripts/debian13).
windows_packages=(mingw-w64 icoutils wine wine64 wine32:i386 nsis mmdebstrap)

# Lets apt install and download packages of architecture $1, updating the lists when it is new.
add_architecture() {
    dpkg --print-foreign-architectures | grep -qx "$1" && return 0
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    "${sudo[@]}" dpkg --add-architecture "$1"
    "${sudo[@]}" apt-get update -qq
}

# What building and testing the Linux program for 64-bit ARM, s390x, 32-bit ARM, POWER and RISC-V
# needs: Debian's cross compilers, QEMU's user mode to run what they build, and GoogleTest's
# sources to build it for each. The builds also download the architecture's own GLib headers and C
# and C++ libraries (cmake/target_files.cmake); riscv64's are in the archive from Debian 13 on
# (archive_has_architecture).
cross_architectures=(arm64 s390x armhf ppc64el riscv64)
cross_packages=(g++-aarch64-linux-gnu g++-s390x-linux-gnu g++-arm-linux-gnueabihf
    g++-powerpc64le-linux-gnu g++-riscv64-linux-gnu qemu-user-static googletest libfuse3-dev
    pkg-config libgtk-3-dev)

# True when the Debian archive that apt reads has packages of architecture $1, as its Release file
# lists them (Debian 12's has no riscv64); read from apt's lists, so after an apt-get update.
archive_has_architecture() {
    local lists="" release
    eval "$(apt-config shell lists Dir::State::lists/d)"
    for release in "$lists"*InRelease "$lists"*_Release; do
        [ -f "$release" ] && grep -qx "Origin: Debian" "$release" &&
            grep -Eq "^Architectures:(.* )?$1( |$)" "$release" && return 0
    done
    return 1
}

# What the arm64 and armhf Debian packages need besides: dpkg-shlibdeps reads the architecture's C
# and C++ libraries that the program links, installed beside the host's through multiarch, and
# lintian checks the package.
arm64_packaging_packages=(libc6:arm64 libstdc++6:arm64 libgcc-s1:arm64 lintian)
armhf_packaging_packages=(libc6:armhf libstdc++6:armhf libgcc-s1:armhf lintian)

# What the fuzz target needs: clang with its libFuzzer and sanitizer runtimes, whose package is named
# after clang's version (libclang-rt-14-dev on Debian 12, libclang-rt-19-dev on Debian 13).
fuzz_packages=(clang)

# Installs clang, then the runtimes of the clang-N that the release's clang package stands for.
install_fuzz_packages() {
    install_packages "${fuzz_packages[@]}"
    local depends
    depends=$(dpkg-query -W -f='${Depends}' clang)
    if [[ ! $depends =~ (^|[ ,])clang-([0-9]+) ]]; then
        echo "The clang package depends on no clang-N: $depends" >&2
        return 1
    fi
    install_packages "libclang-rt-${BASH_REMATCH[2]}-dev"
}

# What scripts/screenshots needs besides the builds and Wine: Xvfb and the X tools that place and
# photograph the windows, xclip to paste a name into the Windows dialog, openbox for their title
# bars, mousepad as the editor, the pictures' fonts (Wine's own among them) and icons with GTK's
# SVG loader, a session bus for mousepad, and ImageMagick to pack them.
screenshot_packages=(xvfb xdotool x11-utils x11-xserver-utils xclip openbox mousepad
    fonts-dejavu-core fonts-wine adwaita-icon-theme librsvg2-common dbus-daemon xdg-utils
    imagemagick)

# What scripts/package needs besides the builds: dpkg-shlibdeps and file, with which CPack works out
# the Debian package's dependencies, MinGW-w64 for the Windows programs, zip to pack them, NSIS
# to make their setup, and git, whose last commit gives the build its time and the source release
# its files.
packaging_packages=(dpkg-dev file mingw-w64 zip nsis git)
