# ostrel-bench: the whole analysis cycle on a recorded clip (see
# bench/ostrel_bench.cpp). Built with `cmake --build build --target benchmarks`.
add_executable(ostrel-bench EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/ostrel_bench.cpp)
target_compile_options(ostrel-bench PRIVATE ${OSTREL_WARNINGS})
target_link_libraries(ostrel-bench PRIVATE ostrel_appcore ostrel_state ostrel_bench_stats ostrel_platform_core_host)
set_target_properties(ostrel-bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
add_dependencies(ostrel-bench ostrel_package_files)
add_dependencies(benchmarks ostrel-bench)
