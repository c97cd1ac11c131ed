# ostrel-replay: the application's start-up and cycle on a recorded video
# with the simulated clock (see app/tools/ostrel_replay.cpp, docs/rooms.md).
# The replay itself is a library that ostrel-eval runs too.
pkg_check_modules(REPLAY_GST REQUIRED IMPORTED_TARGET GLOBAL gstreamer-1.0 gstreamer-app-1.0)
add_library(ostrel_replay STATIC ${CMAKE_CURRENT_LIST_DIR}/ostrel_replay.cpp ${CMAKE_CURRENT_LIST_DIR}/replay_explain.cpp)
target_compile_options(ostrel_replay PRIVATE ${OSTREL_WARNINGS})
target_link_libraries(ostrel_replay PUBLIC ostrel_appcore PkgConfig::REPLAY_GST PkgConfig::JSONGLIB)
add_executable(ostrel-replay ${CMAKE_CURRENT_LIST_DIR}/ostrel_replay_main.cpp)
target_compile_options(ostrel-replay PRIVATE ${OSTREL_WARNINGS})
target_link_libraries(ostrel-replay PRIVATE ostrel_replay)
set_target_properties(ostrel-replay PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
add_dependencies(ostrel-replay ostrel_package_files)

# ostrel-eval: a list of clips replayed in parallel, and how many falls
# and out-of-bed alarms came as they should (docs/rooms.md).
add_executable(ostrel-eval ${CMAKE_CURRENT_LIST_DIR}/ostrel_eval.cpp)
target_compile_options(ostrel-eval PRIVATE ${OSTREL_WARNINGS})
target_link_libraries(ostrel-eval PRIVATE ostrel_replay)
set_target_properties(ostrel-eval PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
add_dependencies(ostrel-eval ostrel_package_files)
