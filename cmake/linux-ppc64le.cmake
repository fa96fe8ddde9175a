# The little-endian 64-bit POWER Linux program (preset linux-ppc64el), Debian architecture ppc64el.
set(CMAKE_SYSTEM_PROCESSOR ppc64le)
set(debian_architecture ppc64el)
set(cross_triple powerpc64le-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
