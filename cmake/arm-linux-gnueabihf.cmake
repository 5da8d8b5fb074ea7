# Cross-builds for 32-bit ARM Linux with hardware floating point (Debian
# armhf, ARMv7: Raspberry Pi 2 and later with a 32-bit system) with
# Debian's cross compiler:
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake
# scripts/build-arm does this, with what it needs installed.
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(DEBIAN_MULTIARCH arm-linux-gnueabihf)
set(DEBIAN_ARCH armhf)
set(QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-multiarch.cmake)
