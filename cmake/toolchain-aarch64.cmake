# Cross build for the handheld (aarch64 Linux) with Debian's g++-aarch64-linux-gnu.
# Libraries come from QUORVANE_SYSROOT, a folder holding Debian's arm64 packages
# unpacked (scripts/cross_env.sh makes it); the C library and the C++ runtime are the
# cross compiler's own. With QUORVANE_EMULATOR set (qemu-aarch64), try_run and the
# tests run the arm64 programs through it.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

if(NOT QUORVANE_SYSROOT)
  set(QUORVANE_SYSROOT "$ENV{QUORVANE_SYSROOT}")
endif()
if(NOT QUORVANE_SYSROOT OR NOT IS_DIRECTORY "${QUORVANE_SYSROOT}")
  message(FATAL_ERROR "QUORVANE_SYSROOT must name the arm64 sysroot (scripts/cross_env.sh makes it)")
endif()
# Passed on to try_compile projects, which read this file again.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUORVANE_SYSROOT QUORVANE_EMULATOR)

# Headers, libraries and packages only from the sysroot (and the cross compiler's own
# tree), never from this machine's /usr; programs from this machine.
set(CMAKE_FIND_ROOT_PATH "${QUORVANE_SYSROOT}" /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Debian keeps architecture-dependent headers (opensslconf.h, ...) in a folder of the
# target's triplet, which the cross compiler does not know in the sysroot.
set(CMAKE_C_FLAGS_INIT "-isystem ${QUORVANE_SYSROOT}/usr/include/aarch64-linux-gnu")
set(CMAKE_CXX_FLAGS_INIT "-isystem ${QUORVANE_SYSROOT}/usr/include/aarch64-linux-gnu")
# Shared libraries of the sysroot that the tests link need theirs found at link time
# (libpulse, under SDL2, keeps its own in a folder of its own).
set(sysroot_libs "${QUORVANE_SYSROOT}/lib/aarch64-linux-gnu:${QUORVANE_SYSROOT}/usr/lib/aarch64-linux-gnu:${QUORVANE_SYSROOT}/usr/lib/aarch64-linux-gnu/pulseaudio")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-rpath-link,${sysroot_libs}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-Wl,-rpath-link,${sysroot_libs}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-Wl,-rpath-link,${sysroot_libs}")

set(ENV{PKG_CONFIG_SYSROOT_DIR} "${QUORVANE_SYSROOT}")
set(ENV{PKG_CONFIG_LIBDIR} "${QUORVANE_SYSROOT}/usr/local/lib/pkgconfig:${QUORVANE_SYSROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:${QUORVANE_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

if(QUORVANE_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${QUORVANE_EMULATOR};-L;${QUORVANE_SYSROOT}")
endif()
