# Toolchain of the device build: Debian's arm-none-eabi GCC with newlib, for the
# STM32U5's Cortex-M33 with its single-precision FPU and the hard-float ABI.
#
#   cmake --preset cortex-m33 && cmake --build --preset cortex-m33
#
# The device build compiles the firmware libraries only (cmake/PendrixDevice.cmake).
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-none-eabi-gcc)
set(CMAKE_CXX_COMPILER arm-none-eabi-g++)
set(CMAKE_ASM_COMPILER arm-none-eabi-gcc)
find_program(CMAKE_AR arm-none-eabi-ar REQUIRED)
find_program(CMAKE_RANLIB arm-none-eabi-ranlib REQUIRED)
find_program(CMAKE_OBJCOPY arm-none-eabi-objcopy REQUIRED)
find_program(PENDRIX_DEVICE_SIZE arm-none-eabi-size REQUIRED)
find_program(PENDRIX_DEVICE_NM arm-none-eabi-nm REQUIRED)

# No host program can run the compiler's test executables.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(PENDRIX_DEVICE_BUILD ON CACHE BOOL "Build the firmware libraries for the device" FORCE)
set(PENDRIX_CPU_FLAGS "-mcpu=cortex-m33 -mthumb -mfloat-abi=hard -mfpu=fpv5-sp-d16")

# Every function and object in a section of its own, so that the link keeps only what
# is reached. Static locals need no guard (the firmware starts its threads after
# constructors ran) and no destructor registration (nothing is ever torn down).
set(CMAKE_C_FLAGS_INIT "${PENDRIX_CPU_FLAGS} -ffunction-sections -fdata-sections")
set(CMAKE_CXX_FLAGS_INIT
  "${PENDRIX_CPU_FLAGS} -ffunction-sections -fdata-sections -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${PENDRIX_CPU_FLAGS} --specs=nano.specs -Wl,--gc-sections")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
