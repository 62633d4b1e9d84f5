# Cross-compiles for 64-bit ARM Linux on another Debian machine, with the
# cross compiler of g++-aarch64-linux-gnu:
#   cmake -S . -B build-aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
# With qemu-aarch64 (qemu-user) installed, CTest runs the test programs
# under it. Libraries built for the target elsewhere (GoogleTest, say) are
# found by adding their root to CMAKE_FIND_ROOT_PATH on the command line.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(MATBENCH_TARGET_SYSROOT /usr/aarch64-linux-gnu)

set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
list(APPEND CMAKE_FIND_ROOT_PATH ${MATBENCH_TARGET_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(MATBENCH_QEMU qemu-aarch64)
if(MATBENCH_QEMU)
  # -L: the target's dynamic loader and libraries.
  set(CMAKE_CROSSCOMPILING_EMULATOR ${MATBENCH_QEMU} -L ${MATBENCH_TARGET_SYSROOT})
endif()
