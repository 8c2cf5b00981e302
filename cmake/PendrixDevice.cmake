# The device build (toolchain cmake/arm-none-eabi-cortex-m33.cmake): the firmware
# libraries, compiled for the Cortex-M33 from the same module CMakeLists as the host
# build, so that every firmware library and source that lands is built here too.
#
# What the host platform supplies on the host is supplied on the device by a device
# port that does not exist yet. Its targets are empty here, so the firmware libraries
# compile and archive; the link test (pendrix_device_link) links everything else and
# lists what stays undefined:
#   pendrix_kernel   the kernel behind kivo/rtos/rtos.h
#   pendrix_models   the chip's registers behind the hardware layer's board interface
#   pendrix_card     the card back-end behind services/storage/storages/storage_ext.h
# cJSON and zlib have no arm-none-eabi build in Debian: their users compile against
# the headers of Debian's libcjson-dev and zlib1g-dev (copied into the build tree),
# and their symbols are listed as unlinked.

set(PENDRIX_DEVICE_RAM_ORIGIN 0x20000000 CACHE STRING "Start of the device's main SRAM")
# STM32U5A5/U5A9 (4 MiB flash in 8 KiB pages): SRAM1 768 KiB, SRAM2 64 KiB, SRAM3 832 KiB
# and SRAM5 832 KiB follow each other from 0x20000000; SRAM4 (16 KiB) lies elsewhere.
set(PENDRIX_DEVICE_RAM_SIZE 2555904 CACHE STRING "Size of the device's contiguous main SRAM in bytes")
set(PENDRIX_DEVICE_RESET_STACK 1024 CACHE STRING "Bytes left at the top of RAM for the reset stack")

set(PENDRIX_DEVICE_ANALYSIS_FLAGS -fstack-usage -fcallgraph-info=su)
add_compile_options(${PENDRIX_DEVICE_ANALYSIS_FLAGS})

foreach(platform pendrix_kernel pendrix_models pendrix_card)
  add_library(${platform} INTERFACE)
endforeach()

set(PENDRIX_DEVICE_HEADERS ${PROJECT_BINARY_DIR}/debian-headers)
foreach(header cjson/cJSON.h zlib.h zconf.h)
  if(NOT EXISTS /usr/include/${header})
    message(FATAL_ERROR "/usr/include/${header} is missing: scripts/setup-deps.sh installs it")
  endif()
  configure_file(/usr/include/${header} ${PENDRIX_DEVICE_HEADERS}/${header} COPYONLY)
endforeach()
add_library(pendrix_device_cjson INTERFACE)
target_include_directories(pendrix_device_cjson SYSTEM INTERFACE ${PENDRIX_DEVICE_HEADERS}/cjson ${PENDRIX_DEVICE_HEADERS})
add_library(PkgConfig::CJSON ALIAS pendrix_device_cjson)
add_library(pendrix_device_zlib INTERFACE)
target_include_directories(pendrix_device_zlib SYSTEM INTERFACE ${PENDRIX_DEVICE_HEADERS})
add_library(ZLIB::ZLIB ALIAS pendrix_device_zlib)

# The link test, the size report and the stack check; called once every firmware
# library is defined.
function(pendrix_device_checks)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/pendrix-m33-ram.ld.in ${PROJECT_BINARY_DIR}/pendrix-m33-ram.ld @ONLY)
  file(WRITE ${PROJECT_BINARY_DIR}/device_image.cpp
    "// The device image is the firmware's main and everything it reaches.\n")

  # The image: linked from the firmware's entry, unreached code dropped. What only a
  # device port supplies is left undefined and listed (device-undefined.txt).
  add_executable(pendrix_device_image ${PROJECT_BINARY_DIR}/device_image.cpp)
  set_target_properties(pendrix_device_image PROPERTIES OUTPUT_NAME pendrix-m33.elf SUFFIX "")
  target_link_libraries(pendrix_device_image PRIVATE pendrix_firmware)
  target_link_options(pendrix_device_image PRIVATE
    -nostartfiles
    -T ${PROJECT_BINARY_DIR}/pendrix-m33-ram.ld
    # Functions the kernel calls into the firmware.
    -Wl,-u,vApplicationGetIdleTaskMemory -Wl,-u,vApplicationGetTimerTaskMemory
    -Wl,--unresolved-symbols=ignore-all
    -Wl,-Map=${PROJECT_BINARY_DIR}/pendrix-m33.map)
  set_property(TARGET pendrix_device_image APPEND PROPERTY LINK_DEPENDS ${PROJECT_BINARY_DIR}/pendrix-m33-ram.ld)

  # The figures, as tests of the device build: every thread fits its declared stack,
  # the image fits the RAM and leaves undefined only what a device port supplies, and
  # the firmware sources use nothing of the host platform.
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_test(NAME device_stack_check
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/stack-check.py ${PROJECT_BINARY_DIR}
            --source ${PROJECT_SOURCE_DIR} --main-stack ${PENDRIX_DEVICE_RESET_STACK}
            --markdown ${PROJECT_BINARY_DIR}/stack-table.md)
  add_test(NAME device_size_report COMMAND ${PROJECT_SOURCE_DIR}/scripts/size-report.sh ${PROJECT_BINARY_DIR})
  set_tests_properties(device_size_report PROPERTIES DEPENDS device_stack_check)
  add_test(NAME firmware_host_includes
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-firmware-includes.sh ${PROJECT_SOURCE_DIR})
  add_custom_target(size-report
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/size-report.sh ${PROJECT_BINARY_DIR}
    DEPENDS pendrix_device_image USES_TERMINAL)
endfunction()
