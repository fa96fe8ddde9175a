# The big-endian 64-bit IBM Z Linux program (preset linux-s390x), Debian architecture s390x.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(debian_architecture s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
