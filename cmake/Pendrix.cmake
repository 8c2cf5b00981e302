# Build helpers shared by every module.
#
# Firmware code (everything the device runs) is built with pendrix_firmware_library:
# its malloc/calloc/realloc/free/strdup calls are routed to the device heap (and
# abort to the crash path), it is
# built without exceptions and RTTI, and warnings are errors in CI and developer builds
# (PENDRIX_WERROR, which scripts/build.sh and scripts/test.sh switch on).
# Host platform code (kernel layer, hardware models, tools) uses pendrix_host_library
# and keeps the host allocator and the standard library.

set(PENDRIX_WARNINGS -Wall -Wextra)
if(PENDRIX_WERROR)
  list(APPEND PENDRIX_WARNINGS -Werror)
  # GCC 12 sees a false overlap in libstdc++'s string concatenation once it inlines
  # deeply (-O3; GCC bug 105329): it stays a warning there.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
     AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    list(APPEND PENDRIX_WARNINGS -Wno-error=restrict)
  endif()
endif()
# Firmware sources see the firmware's own directories only; the host platform's
# code also sees sim/ and the tree's root.
set(PENDRIX_FIRMWARE_INCLUDE_ROOTS
  ${PROJECT_SOURCE_DIR}/lib
  ${PROJECT_SOURCE_DIR}/target
  ${PROJECT_SOURCE_DIR}/applications)
set(PENDRIX_INCLUDE_ROOTS
  ${PENDRIX_FIRMWARE_INCLUDE_ROOTS}
  ${PROJECT_SOURCE_DIR}/sim
  ${PROJECT_SOURCE_DIR})

# Every firmware source first includes the header that renames malloc, calloc, realloc,
# free, strdup and abort to the kivo_fw_* functions of the core (see the header for why
# this is not done with -D options).
set(PENDRIX_FIRMWARE_HEAP_HEADER ${PROJECT_SOURCE_DIR}/lib/kivo/core/memmgr_firmware.h)

# Adds every immediate subdirectory of the current source directory that has a
# CMakeLists.txt, in name order.
macro(pendrix_add_existing_subdirs)
  file(GLOB _pendrix_children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _pendrix_children)
  foreach(_child ${_pendrix_children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${_child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_child}/CMakeLists.txt)
      add_subdirectory(${_child})
    endif()
  endforeach()
endmacro()

macro(pendrix_add_module_dirs)
  foreach(dir ${ARGN})
    if(EXISTS ${PROJECT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endmacro()

# pendrix_firmware_library(name SOURCES ... [DEPS ...])
function(pendrix_firmware_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PENDRIX_FIRMWARE_INCLUDE_ROOTS})
  target_compile_options(${name} PRIVATE ${PENDRIX_WARNINGS}
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>
    -include ${PENDRIX_FIRMWARE_HEAP_HEADER})
  target_compile_definitions(${name} PRIVATE PENDRIX_FIRMWARE=1)
  if(ARG_DEPS)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  endif()
endfunction()

# pendrix_host_library(name SOURCES ... [DEPS ...])
function(pendrix_host_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PENDRIX_INCLUDE_ROOTS})
  target_compile_options(${name} PRIVATE ${PENDRIX_WARNINGS})
  if(ARG_DEPS)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  endif()
endfunction()

# pendrix_test(name SOURCES ... [DEPS ...]): one GoogleTest binary, one CTest entry.
function(pendrix_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PENDRIX_INCLUDE_ROOTS})
  target_compile_options(${name} PRIVATE ${PENDRIX_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main Threads::Threads)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 300)
endfunction()

# pendrix_bench(name SOURCES ... [DEPS ...]): a Google Benchmark binary (not a test).
function(pendrix_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT benchmark_FOUND)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PENDRIX_INCLUDE_ROOTS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark Threads::Threads)
  if(NOT TARGET bench)
    add_custom_target(bench)
  endif()
  add_dependencies(bench ${name})
endfunction()
