# The 64-bit RISC-V Linux program (preset linux-riscv64), Debian architecture riscv64.
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(debian_architecture riscv64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
