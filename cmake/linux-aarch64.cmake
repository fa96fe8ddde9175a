# The 64-bit ARM Linux program (preset linux-arm64), Debian architecture arm64.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(debian_architecture arm64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
