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
# xclip for the windows, the desktop tools that the real xdg-open and the file manager use, and
# for the packages made again elsewhere, faketime to move the clock and 7-Zip to read the setup.
test_packages=(libgtest-dev xvfb xdotool xclip xdg-utils file libglib2.0-bin shared-mime-info
    libfuse3-dev fuse3 imagemagick strace faketime 7zip)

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

# What building and testing the Linux program for 64-bit ARM and for s390x needs: Debian's cross
# compilers, QEMU's user mode to run what they build, and GoogleTest's sources to build it for each.
# The builds also download the architecture's own GLib headers and C and C++ libraries
# (cmake/target_files.cmake).
cross_architectures=(arm64 s390x)
cross_packages=(g++-aarch64-linux-gnu g++-s390x-linux-gnu qemu-user-static googletest libfuse3-dev
    pkg-config libgtk-3-dev)

# What the arm64 Debian package needs besides: dpkg-shlibdeps reads the arm64 C and C++ libraries
# the program links, installed beside the host's through multiarch, and lintian checks the package.
arm64_packaging_packages=(libc6:arm64 libstdc++6:arm64 libgcc-s1:arm64 lintian)

# What the fuzz target needs: clang with its libFuzzer and sanitizer runtimes.
fuzz_packages=(clang libclang-rt-14-dev)

# What scripts/screenshots needs besides the builds and Wine: Xvfb and the X tools that place and
# photograph the windows, xclip to paste a name into the Windows dialog, openbox for their title
# bars, mousepad as the editor, the pictures' fonts (Wine's own among them) and icons, a session
# bus for mousepad, and ImageMagick to pack them.
screenshot_packages=(xvfb xdotool x11-utils x11-xserver-utils xclip openbox mousepad
    fonts-dejavu-core fonts-wine adwaita-icon-theme dbus-daemon xdg-utils imagemagick)

# What scripts/package needs besides the builds: dpkg-shlibdeps and file, with which CPack works out
# the Debian package's dependencies, MinGW-w64 for the Windows programs, zip to pack them, NSIS
# to make their setup, and git, whose last commit gives the build its time.
packaging_packages=(dpkg-dev file mingw-w64 zip nsis git)
