# Web server: latency of the page, a snapshot, get_status_code and the first
# server-sent event while the program analyses a room clip at two inference
# threads, sequential and from 50 clients at once.
#   cmake --build build --target bench_http ostrel && build/bench_http [clip] [seconds]
add_executable(bench_http EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/bench/http_bench.cpp)
target_compile_options(bench_http PRIVATE ${OSTREL_WARNINGS})
target_link_libraries(bench_http PRIVATE ostrel_http_testclient ostrel_platform_http_host ostrel_platform_core
                      ostrel_bench_stats)
target_compile_definitions(bench_http PRIVATE
  OSTREL_TESTDATA="${OSTREL_TESTDATA_DIR}" OSTREL_BINARY_DIR="${CMAKE_BINARY_DIR}")
set_target_properties(bench_http PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
add_dependencies(bench_http ostrel)
add_dependencies(benchmarks bench_http)
