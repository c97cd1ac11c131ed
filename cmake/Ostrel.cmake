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
# One static library per folder. Every DEPS entry must name a target (a
# misspelt name fails the configuration), and the modules' links, with what
# target_link_libraries adds to them later, must not form a cycle: the
# modules form one graph from the application down to the platform.
function(ostrel_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${M_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${OSTREL_WARNINGS})
  if(M_DEPS)
    target_link_libraries(${name} PUBLIC ${M_DEPS})
  endif()
  set_property(GLOBAL APPEND PROPERTY OSTREL_MODULES ${name})
endfunction()

# Depth-first walk of the links of module NAME; PATH is the chain of
# modules that led to it.
function(_ostrel_visit name path)
  get_property(done GLOBAL PROPERTY OSTREL_VISITED)
  if(name IN_LIST done)
    return()
  endif()
  if(name IN_LIST path)
    list(APPEND path ${name})
    list(JOIN path " -> " chain)
    message(FATAL_ERROR "The application's modules link in a cycle: ${chain}")
  endif()
  list(APPEND path ${name})
  get_target_property(links ${name} LINK_LIBRARIES)
  get_property(modules GLOBAL PROPERTY OSTREL_MODULES)
  foreach(dep IN LISTS links)
    if(dep MATCHES "^[$]<" OR dep MATCHES "^-" OR dep MATCHES "/")
      continue()
    endif()
    if(dep MATCHES "^ostrel_" AND NOT TARGET ${dep})
      message(FATAL_ERROR "Module ${name} links ${dep}, which is no target (a misspelt name?)")
    endif()
    if(dep IN_LIST modules)
      _ostrel_visit(${dep} "${path}")
    endif()
  endforeach()
  set_property(GLOBAL APPEND PROPERTY OSTREL_VISITED ${name})
endfunction()

# Checks every module once the whole tree is configured (the end of the
# top CMakeLists.txt).
function(ostrel_check_modules)
  get_property(modules GLOBAL PROPERTY OSTREL_MODULES)
  foreach(m IN LISTS modules)
    _ostrel_visit(${m} "")
  endforeach()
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
