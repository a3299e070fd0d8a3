# Cross build for a bare-metal 32-bit ARM target with arm-none-eabi-g++ and
# newlib. Programs link newlib's semihosting library (rdimon), through which
# the console, files and exit reach the machine that runs the emulator.
#
# The code is XScale code (ARMv5TE, ARM state): the board's own instruction
# set, which QEMU's Cortex-A15 runs as well. newlib's library for it makes no
# unaligned access, so the start-up code can turn strict alignment checking on
# without tripping over the C library.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-none-eabi-gcc)
set(CMAKE_CXX_COMPILER arm-none-eabi-g++)
# A test program cannot be linked before the platform supplies its start-up.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# -mno-unaligned-access: never an unaligned load or store on purpose.
# -fno-delete-null-pointer-checks: a volatile access through a null pointer
#  stays an access instead of marking the code unreachable.
set(CMAKE_CXX_FLAGS_INIT
    "-mcpu=xscale -marm -mfloat-abi=soft -mno-unaligned-access -fno-delete-null-pointer-checks -ffunction-sections -fdata-sections")
set(CMAKE_C_FLAGS_INIT "${CMAKE_CXX_FLAGS_INIT}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "--specs=rdimon.specs -Wl,--gc-sections")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
