# ostrel-replay: the application's start-up and cycle on a recorded video
# with the simulated clock (see app/tools/ostrel_replay.cpp, docs/rooms.md).
pkg_check_modules(REPLAY_GST REQUIRED IMPORTED_TARGET GLOBAL gstreamer-1.0 gstreamer-app-1.0)
add_executable(ostrel-replay ${CMAKE_CURRENT_LIST_DIR}/ostrel_replay.cpp)
target_compile_options(ostrel-replay PRIVATE ${OSTREL_WARNINGS})
target_link_libraries(ostrel-replay PRIVATE ostrel_appcore PkgConfig::REPLAY_GST PkgConfig::JSONGLIB)
set_target_properties(ostrel-replay PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
add_dependencies(ostrel-replay ostrel_package_files)
