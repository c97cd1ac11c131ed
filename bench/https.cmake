# What HTTPS costs the web server: server CPU and wall time a request, plain
# HTTP against TLS, in interleaved rounds.
#   cmake --build build --target bench_https && build/bench_https [requests per round] [rounds]
add_executable(bench_https EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/bench/https_bench.cpp)
target_compile_options(bench_https PRIVATE ${OSTREL_WARNINGS})
target_link_libraries(bench_https PRIVATE ostrel_platform_http_host ostrel_http_testclient ostrel_testsupport)
set_target_properties(bench_https PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
add_dependencies(benchmarks bench_https)
