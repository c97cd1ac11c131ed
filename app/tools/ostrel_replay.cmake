# ostrel-replay: the application's start-up and cycle on a recorded video
# with the simulated clock (see app/tools/ostrel_replay.cpp, docs/rooms.md).
# The replay itself is a library that ostrel-eval runs too.
pkg_check_modules(REPLAY_GST REQUIRED IMPORTED_TARGET GLOBAL gstreamer-1.0 gstreamer-app-1.0)
# It drives the application from outside, so it is a host tool: besides the
# application's modules it uses the host platform's device profile, the
# video service's file probe and the hooks that hand it the event changes and
# the composited pictures.
ostrel_module(ostrel_replay
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ostrel_replay.cpp
    ${CMAKE_CURRENT_LIST_DIR}/replay_explain.cpp
    ${CMAKE_CURRENT_LIST_DIR}/framing.cpp
  HEADERS
    ${CMAKE_CURRENT_LIST_DIR}/replay.h
    ${CMAKE_CURRENT_LIST_DIR}/framing.h
  PRIVATE_HEADERS
    ${CMAKE_CURRENT_LIST_DIR}/replay_explain.h
  PUBLIC_DEPS PkgConfig::JSONGLIB
  DEPS ostrel_appcore ostrel_analysis ostrel_pose ostrel_settings ostrel_settings_keys ostrel_state
       ostrel_platform_core_host ostrel_platform_video_host ostrel_platform_event_host ostrel_platform_overlay_host
       PkgConfig::REPLAY_GST)
add_executable(ostrel-replay ${CMAKE_CURRENT_LIST_DIR}/ostrel_replay_main.cpp)
target_compile_options(ostrel-replay PRIVATE ${OSTREL_WARNINGS})
target_link_libraries(ostrel-replay PRIVATE ostrel_replay)
set_target_properties(ostrel-replay PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
add_dependencies(ostrel-replay ostrel_package_files)

# ostrel-eval: a list of clips replayed in parallel, and how many falls
# and out-of-bed alarms came as they should (docs/rooms.md).
add_executable(ostrel-eval ${CMAKE_CURRENT_LIST_DIR}/ostrel_eval.cpp)
target_compile_options(ostrel-eval PRIVATE ${OSTREL_WARNINGS})
target_link_libraries(ostrel-eval PRIVATE ostrel_replay ostrel_events PkgConfig::GLIB)
set_target_properties(ostrel-eval PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
add_dependencies(ostrel-eval ostrel_package_files)

ostrel_test(framing_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/framing_test.cpp
  DEPS ostrel_replay PkgConfig::JSONGLIB PkgConfig::REPLAY_GST)
