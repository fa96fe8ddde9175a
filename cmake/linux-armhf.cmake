# The 32-bit ARM Linux program, hard-float (preset linux-armhf), Debian architecture armhf.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(debian_architecture armhf)
set(cross_triple arm-linux-gnueabihf)
# 64-bit file offsets and times, as Debian builds its own armhf packages: inputs and outputs past
# 2 GiB, and file times past 2038. CMakeLists.txt gives them to every file of the build.
set(target_definitions _FILE_OFFSET_BITS=64 _TIME_BITS=64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
