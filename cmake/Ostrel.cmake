# Shared build settings and helpers for every module.
find_package(PkgConfig REQUIRED)
# Libraries used across modules; GLOBAL so that every folder sees them.
pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET GLOBAL glib-2.0 gobject-2.0 gio-2.0 gio-unix-2.0)
pkg_check_modules(JSONGLIB REQUIRED IMPORTED_TARGET GLOBAL json-glib-1.0)
pkg_check_modules(SQLITE REQUIRED IMPORTED_TARGET GLOBAL sqlite3)
pkg_check_modules(CAIRO REQUIRED IMPORTED_TARGET GLOBAL cairo)
find_package(OpenCV REQUIRED COMPONENTS core calib3d imgproc imgcodecs)
find_library(YUV_LIBRARY yuv REQUIRED)
add_library(ostrel_yuv INTERFACE)
target_link_libraries(ostrel_yuv INTERFACE ${YUV_LIBRARY})

set(OSTREL_WARNINGS -Wall -Wextra -Werror -Wno-unused-parameter)

if(OSTREL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# ostrel_module(NAME SOURCES ... [DEPS ...])
# One static library per folder; circular DEPS between modules are allowed.
function(ostrel_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${M_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${OSTREL_WARNINGS})
  if(M_DEPS)
    target_link_libraries(${name} PUBLIC ${M_DEPS})
  endif()
endfunction()

# ostrel_test(NAME SOURCES ... [DEPS ...] [LABELS ...])
# A GoogleTest executable registered with CTest. Tests find the recordings
# through OSTREL_TESTDATA and the host package through OSTREL_PACKAGE.
function(ostrel_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_compile_options(${name} PRIVATE ${OSTREL_WARNINGS})
  target_link_libraries(${name} PRIVATE ${T_DEPS} ostrel_testsupport GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    OSTREL_TESTDATA="${OSTREL_TESTDATA_DIR}"
    OSTREL_PACKAGE="${OSTREL_PACKAGE_DIR}"
    OSTREL_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    OSTREL_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
endfunction()
