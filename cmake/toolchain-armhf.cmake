# Cross-build for 32-bit ARM (ARMv7-A, NEON, hard float) with Debian's
# arm-linux-gnueabihf toolchain and armhf multiarch packages; the tests run
# under qemu-arm through CTest's cross-compiling emulator.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7-a)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_C_FLAGS_INIT "-march=armv7-a -mfpu=neon -mfloat-abi=hard")
set(CMAKE_CXX_FLAGS_INIT "-march=armv7-a -mfpu=neon -mfloat-abi=hard")

# Multiarch: the armhf packages live in the host's /usr under the triplet.
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf /usr)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_PREFIX_PATH /usr/lib/arm-linux-gnueabihf/cmake)

find_program(OSTREL_QEMU_ARM qemu-arm)
if(OSTREL_QEMU_ARM)
  # -L supplies the cross toolchain's dynamic loader; its libc must come from
  # the same place (the multiarch libc of another build, found first
  # otherwise, crashes in pthread_create).
  set(CMAKE_CROSSCOMPILING_EMULATOR ${OSTREL_QEMU_ARM} -L /usr/arm-linux-gnueabihf
      -E LD_LIBRARY_PATH=/usr/arm-linux-gnueabihf/lib)
endif()
