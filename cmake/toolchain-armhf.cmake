# Cross build for 32-bit ARM with hardware floating point (Debian armhf, ARMv7):
#   cmake -S . -B build-armhf -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake
# Needs crossbuild-essential-armhf; scripts/cross-build installs the rest and builds.
# long, pointers and size_t are 32 bits wide here; time_t too, unless the C library is
# built for 64-bit time.
set(QORVEX_TARGET_TRIPLET arm-linux-gnueabihf)
set(QORVEX_TARGET_PROCESSOR armv7l)
set(QORVEX_TARGET_DEB_ARCH armhf)
set(QORVEX_TARGET_QEMU qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-common.cmake)
