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

# ostrel_module(NAME
#   [SOURCES ...]          the module's sources; none: a module of headers only
#   [HEADERS ...]          public headers: seen by the sources of every target
#                          that links NAME
#   [HOST_HEADERS ...]     headers of the host platform only (device profile,
#                          log capture, replay hooks): seen by the targets that
#                          link NAME_host (host tools, benchmarks, the ward
#                          station); the application's modules link none
#   [PRIVATE_HEADERS ...]  seen by the module's own sources (and its FRIENDS)
#   [DEPS ...]             what its sources use
#   [PUBLIC_DEPS ...]      what its public headers use; passed on to every
#                          target that links NAME
#   [HOST_DEPS ...]        what its host headers use besides; passed on to
#                          the targets that link NAME_host
#   [FRIENDS ...])         targets that see the private headers too: platform
#                          services that share a service's internals, or the
#                          service's own benchmark
#
# One static library per job. Headers are named like sources, relative to
# the folder of the CMakeLists.txt (or absolute), and included by their path
# from the source root ("output/events/event_manager.h"). Every header of the tree
# belongs to exactly one module (checked by ostrel_check_modules).
#
# The source root is no include directory. Each set of headers is staged at
# configure time as one-line forwarding headers that include the file by its
# absolute path:
#   HEADERS          ${CMAKE_BINARY_DIR}/include/NAME/<path>      (PUBLIC)
#   HOST_HEADERS     ${CMAKE_BINARY_DIR}/include/NAME_host/<path> (INTERFACE of NAME_host)
#   PRIVATE_HEADERS  ${CMAKE_BINARY_DIR}/private/NAME/<path>      (PRIVATE)
# so a source can include only the headers its module owns and the public
# headers of what it links; anything else is "No such file". Compile errors
# and the dependency files name the real header in the source tree, so an
# edit there rebuilds every includer.
#
# Every ostrel_* name among the links and FRIENDS must be a target (a
# misspelt module name fails the configuration), and the modules' links,
# with what target_link_libraries adds to them later, must not form a cycle.
function(ostrel_module name)
  cmake_parse_arguments(M "" "" "SOURCES;HEADERS;HOST_HEADERS;PRIVATE_HEADERS;DEPS;PUBLIC_DEPS;HOST_DEPS;FRIENDS" ${ARGN})
  if(M_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "ostrel_module(${name}): unknown arguments ${M_UNPARSED_ARGUMENTS}")
  endif()
  set(public_dir ${CMAKE_BINARY_DIR}/include/${name})
  set(host_dir ${CMAKE_BINARY_DIR}/include/${name}_host)
  set(private_dir ${CMAKE_BINARY_DIR}/private/${name})
  _ostrel_stage_headers(${name} "public" ${public_dir} ${M_HEADERS})
  _ostrel_stage_headers(${name} "host" ${host_dir} ${M_HOST_HEADERS})
  _ostrel_stage_headers(${name} "private" ${private_dir} ${M_PRIVATE_HEADERS})

  if(M_SOURCES)
    add_library(${name} STATIC ${M_SOURCES})
    target_compile_options(${name} PRIVATE ${OSTREL_WARNINGS})
    set(public PUBLIC)
    set(private PRIVATE)
  else()
    if(M_HOST_HEADERS OR M_PRIVATE_HEADERS OR M_HOST_DEPS OR M_FRIENDS)
      message(FATAL_ERROR "ostrel_module(${name}): a module of headers only has HEADERS only")
    endif()
    add_library(${name} INTERFACE)
    set(public INTERFACE)
    set(private INTERFACE)
  endif()
  if(M_HEADERS)
    target_include_directories(${name} ${public} ${public_dir})
  endif()
  if(M_HOST_HEADERS)
    target_include_directories(${name} PRIVATE ${host_dir})
    add_library(${name}_host INTERFACE)
    target_include_directories(${name}_host INTERFACE ${host_dir})
    target_link_libraries(${name}_host INTERFACE ${name} ${M_HOST_DEPS})
  endif()
  if(M_HOST_DEPS)
    target_link_libraries(${name} PRIVATE ${M_HOST_DEPS})
  endif()
  if(M_PRIVATE_HEADERS)
    target_include_directories(${name} PRIVATE ${private_dir})
  endif()
  if(M_PUBLIC_DEPS)
    target_link_libraries(${name} ${public} ${M_PUBLIC_DEPS})
  endif()
  if(M_DEPS)
    target_link_libraries(${name} ${private} ${M_DEPS})
  endif()
  if(M_FRIENDS)
    set_property(TARGET ${name} PROPERTY OSTREL_FRIENDS ${M_FRIENDS})
  endif()
  set_property(GLOBAL APPEND PROPERTY OSTREL_MODULES ${name})
  set(files)
  foreach(file IN LISTS M_SOURCES M_HEADERS M_HOST_HEADERS M_PRIVATE_HEADERS)
    cmake_path(ABSOLUTE_PATH file BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE)
    list(APPEND files ${file})
  endforeach()
  set_property(GLOBAL PROPERTY OSTREL_MODULE_FILES_${name} ${files})
endfunction()

# Writes a forwarding header into DIR for each header of ARGN and removes
# what an earlier configuration left there; registers each header as owned
# by module NAME.
function(_ostrel_stage_headers name kind dir)
  set(wanted)
  foreach(header IN LISTS ARGN)
    cmake_path(ABSOLUTE_PATH header BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE OUTPUT_VARIABLE file)
    if(NOT EXISTS ${file})
      message(FATAL_ERROR "ostrel_module(${name}): header ${header} does not exist")
    endif()
    cmake_path(RELATIVE_PATH file BASE_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE spelling)
    get_property(owner GLOBAL PROPERTY OSTREL_HEADER_OWNER_${spelling})
    if(owner)
      message(FATAL_ERROR "${spelling} is listed by both ${owner} and ${name}: a header has one module")
    endif()
    set_property(GLOBAL PROPERTY OSTREL_HEADER_OWNER_${spelling} ${name})
    # Written only when the text changes, so a new configuration rebuilds nothing.
    file(CONFIGURE OUTPUT ${dir}/${spelling} CONTENT
      "// A ${kind} header of ${name}, staged by ostrel_module (cmake/Ostrel.cmake).\n#include \"${file}\"\n")
    list(APPEND wanted ${dir}/${spelling})
  endforeach()
  file(GLOB_RECURSE present LIST_DIRECTORIES false ${dir}/*)
  foreach(f IN LISTS present)
    if(NOT f IN_LIST wanted)
      file(REMOVE ${f})
    endif()
  endforeach()
endfunction()

# Depth-first walk of the links of target NAME; PATH is the chain of
# targets that led to it.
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
  get_target_property(type ${name} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    get_target_property(links ${name} INTERFACE_LINK_LIBRARIES)
  else()
    get_target_property(links ${name} LINK_LIBRARIES)
  endif()
  foreach(dep IN LISTS links)
    if(dep MATCHES "^[$]<" OR dep MATCHES "^-" OR dep MATCHES "/")
      continue()
    endif()
    if(dep MATCHES "^ostrel_")
      if(NOT TARGET ${dep})
        message(FATAL_ERROR "${name} links ${dep}, which is no target (a misspelt name?)")
      endif()
      _ostrel_visit(${dep} "${path}")
    endif()
  endforeach()
  set_property(GLOBAL APPEND PROPERTY OSTREL_VISITED ${name})
endfunction()

# Gives each module's friends its private and host headers. A friend must
# link the module itself.
function(_ostrel_apply_friends name)
  get_target_property(friends ${name} OSTREL_FRIENDS)
  if(NOT friends)
    return()
  endif()
  foreach(friend IN LISTS friends)
    if(NOT TARGET ${friend})
      message(FATAL_ERROR "${name} names the friend ${friend}, which is no target (a misspelt name?)")
    endif()
    get_target_property(links ${friend} LINK_LIBRARIES)
    if(NOT name IN_LIST links)
      message(FATAL_ERROR "${friend} is a friend of ${name} but does not link it")
    endif()
    target_include_directories(${friend} PRIVATE
      ${CMAKE_BINARY_DIR}/private/${name} ${CMAKE_BINARY_DIR}/include/${name}_host)
  endforeach()
endfunction()

# Headers (*.h) below FOLDER, relative to the source root, into OUT;
# node_modules folders are skipped.
function(_ostrel_tree_headers folder out)
  file(GLOB found CONFIGURE_DEPENDS LIST_DIRECTORIES false RELATIVE ${CMAKE_SOURCE_DIR} ${folder}/*.h)
  file(GLOB entries LIST_DIRECTORIES true ${folder}/*)
  foreach(entry IN LISTS entries)
    cmake_path(GET entry FILENAME leaf)
    if(IS_DIRECTORY ${entry} AND NOT leaf STREQUAL "node_modules")
      _ostrel_tree_headers(${entry} below)
      list(APPEND found ${below})
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Every header of the folders that are part of the build (a folder with a
# CMakeLists.txt) must belong to a module: a header nobody owns could be
# included by nothing but the tests.
function(_ostrel_check_header_owners)
  file(GLOB folders LIST_DIRECTORIES true ${CMAKE_SOURCE_DIR}/*)
  set(unowned)
  foreach(folder IN LISTS folders)
    if(NOT EXISTS ${folder}/CMakeLists.txt OR folder STREQUAL CMAKE_BINARY_DIR)
      continue()
    endif()
    _ostrel_tree_headers(${folder} headers)
    foreach(header IN LISTS headers)
      get_property(owner GLOBAL PROPERTY OSTREL_HEADER_OWNER_${header})
      if(NOT owner)
        string(APPEND unowned "\n  ${header}")
      endif()
    endforeach()
  endforeach()
  if(unowned)
    message(FATAL_ERROR "These headers belong to no module; list each in HEADERS, HOST_HEADERS "
      "or PRIVATE_HEADERS of the ostrel_module whose sources implement it:${unowned}")
  endif()
endfunction()

# Checks every module once the whole tree is configured (the end of the
# top CMakeLists.txt): links name real targets and go one way, friends
# get their headers, every header has its module.
function(ostrel_check_modules)
  get_property(modules GLOBAL PROPERTY OSTREL_MODULES)
  foreach(m IN LISTS modules)
    _ostrel_visit(${m} "")
    _ostrel_apply_friends(${m})
  endforeach()
  _ostrel_check_header_owners()
  _ostrel_check_module_folders()
endfunction()

# The application's folders show its modules: each module of the
# application keeps its sources and headers in one folder, which holds no
# other module's, so that a folder's includes are those of the modules it
# links. (The platform's services and the test and tool helpers may spread
# over the folders of the service they serve.)
set(OSTREL_APPLICATION_FOLDERS app settings video pose analysis geometry output)
function(_ostrel_check_module_folders)
  get_property(modules GLOBAL PROPERTY OSTREL_MODULES)
  set(bad)
  foreach(m IN LISTS modules)
    get_property(files GLOBAL PROPERTY OSTREL_MODULE_FILES_${m})
    set(folders)
    foreach(file IN LISTS files)
      cmake_path(RELATIVE_PATH file BASE_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE rel)
      cmake_path(GET rel PARENT_PATH folder)
      list(APPEND folders ${folder})
    endforeach()
    list(REMOVE_DUPLICATES folders)
    set(in_app FALSE)
    foreach(folder IN LISTS folders)
      string(REGEX REPLACE "/.*" "" top "${folder}")
      if(top IN_LIST OSTREL_APPLICATION_FOLDERS)
        set(in_app TRUE)
      endif()
    endforeach()
    if(NOT in_app)
      continue()
    endif()
    list(LENGTH folders count)
    if(NOT count EQUAL 1)
      string(APPEND bad "\n  ${m} spreads over ${folders}")
      continue()
    endif()
    get_property(owner GLOBAL PROPERTY OSTREL_FOLDER_OWNER_${folders})
    if(owner)
      string(APPEND bad "\n  ${folders} holds both ${owner} and ${m}")
    else()
      set_property(GLOBAL PROPERTY OSTREL_FOLDER_OWNER_${folders} ${m})
    endif()
  endforeach()
  if(bad)
    message(FATAL_ERROR "Each module of the application has a folder of its own:${bad}")
  endif()
endfunction()

# ostrel_test(NAME SOURCES ... [DEPS ...] [LABELS ...])
# A GoogleTest executable registered with CTest. Tests find the recordings
# through OSTREL_TESTDATA and the host package through OSTREL_PACKAGE.
# Tests are white-box: they see every header of the tree through the source
# root (a test checks a module's internals, the event bus behind the events
# the analysis sends, the HTTP server's limits); what they link still gives
# them the libraries' own include folders and links.
function(ostrel_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} BEFORE PRIVATE ${CMAKE_SOURCE_DIR})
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
