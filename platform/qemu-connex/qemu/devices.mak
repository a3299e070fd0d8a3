# The devices of the trimmed qemu-system-arm: the Gumstix machines (connex),
# semihosting, the ELF loader (connex ignores -kernel), and the v7-M NVIC,
# which target/arm links whatever machines are built.
CONFIG_GUMSTIX=y
CONFIG_SEMIHOSTING=y
CONFIG_ARM_COMPATIBLE_SEMIHOSTING=y
CONFIG_ARM_V7M=y
CONFIG_GENERIC_LOADER=y
