# Shared by the toolchain files for Debian's cross compilers: the target's
# libraries come from Debian's multiarch packages (libmodbus-dev:<arch>),
# installed beside the build machine's own, and its programs run under
# qemu-user. The including file sets DEBIAN_MULTIARCH (the GNU triplet),
# DEBIAN_ARCH (the Debian architecture), CMAKE_SYSTEM_PROCESSOR and QEMU.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${DEBIAN_MULTIARCH}-gcc)
set(CMAKE_CXX_COMPILER ${DEBIAN_MULTIARCH}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${DEBIAN_MULTIARCH})

# pkg-config reads only the target's .pc files, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${DEBIAN_MULTIARCH}/pkgconfig:/usr/share/pkgconfig)
unset(ENV{PKG_CONFIG_PATH})

# The emulator that runs the target's programs here, called as a prefix:
# nothing is registered with the system. Cached, so that another build
# (the tests') can read it from this one.
set(CMAKE_CROSSCOMPILING_EMULATOR ${QEMU} CACHE STRING "Runs this build's programs here")
# The package is for the target's architecture.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${DEBIAN_ARCH})
