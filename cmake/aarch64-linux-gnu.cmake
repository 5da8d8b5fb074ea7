# Cross-builds for 64-bit ARM Linux (Debian arm64: Raspberry Pi 3 and later
# with a 64-bit system, ARM gateways) with Debian's cross compiler:
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
# scripts/build-arm does this, with what it needs installed.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(DEBIAN_MULTIARCH aarch64-linux-gnu)
set(DEBIAN_ARCH arm64)
set(QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-multiarch.cmake)
