# Event service: the time one send takes on the main loop's thread, with no
# broker, a broker that never answers and a real one, as medians.
#   cmake --build build --target bench_events && build/bench_events
add_executable(bench_events EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/platform/event/event_bench.cpp)
target_compile_options(bench_events PRIVATE ${OSTREL_WARNINGS})
target_link_libraries(bench_events PRIVATE ostrel_platform_event ostrel_platform_core_host ostrel_test_broker)
set_target_properties(bench_events PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
add_dependencies(benchmarks bench_events)
