# Cross-builds the Linux program with Debian's cross compiler (g++-<triple>) for the processor that
# the including toolchain file sets in CMAKE_SYSTEM_PROCESSOR, and runs what it builds under QEMU
# user mode (qemu-<processor>-static). The triple is <processor>-linux-gnu unless the including
# file sets cross_triple.
set(CMAKE_SYSTEM_NAME Linux)
if(NOT cross_triple)
  set(cross_triple ${CMAKE_SYSTEM_PROCESSOR}-linux-gnu)
endif()

set(CMAKE_C_COMPILER ${cross_triple}-gcc)
set(CMAKE_CXX_COMPILER ${cross_triple}-g++)
# The programs run on the target's own C and C++ libraries, unpacked into target/ of the build tree
# by cmake/target_files.cmake, rather than on the cross compiler's (-L /usr/${cross_triple}): QEMU
# lets the emulated loader read the host's /etc/ld.so.cache, and where the host has the target's
# libc6 through multiarch (for dpkg-shlibdeps) that cache pairs the cross compiler's loader with
# the other libc6's libc.so.6, a mismatch in which a forked child spins for ever.
set(CMAKE_CROSSCOMPILING_EMULATOR
    qemu-${CMAKE_SYSTEM_PROCESSOR}-static -L ${CMAKE_BINARY_DIR}/target)

# Libraries and headers come from the cross tree only; programs run during the build from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${cross_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
