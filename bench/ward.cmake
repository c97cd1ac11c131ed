# Ward station under the load of 200 rooms on a real broker: station CPU,
# memory and the publish -> page delay.
#   cmake --build build --target bench_ward && build/bench_ward [--rooms 200] [--seconds 60]
add_executable(bench_ward EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/bench/ward_bench.cpp)
target_compile_options(bench_ward PRIVATE ${OSTREL_WARNINGS})
target_compile_definitions(bench_ward PRIVATE OSTREL_BINARY_DIR="${CMAKE_BINARY_DIR}")
target_link_libraries(bench_ward PRIVATE ostrel_platform_http_host ostrel_test_broker PkgConfig::SOUP PkgConfig::MOSQUITTO
                      Threads::Threads)
set_target_properties(bench_ward PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
add_dependencies(bench_ward ostrel-ward)
add_dependencies(benchmarks bench_ward)
