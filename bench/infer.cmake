# Inference service: one pose inference (1280 x 720) and one single-person
# inference (256 x 256) at 1 and 2 compute threads, with medians; at 1 the
# share of one core's measured fp32 FMA peak.
#   cmake --build build --target bench_infer && build/bench/bench_infer
add_executable(bench_infer EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/platform/infer/infer_bench.cpp)
target_compile_options(bench_infer PRIVATE ${OSTREL_WARNINGS})
target_link_libraries(bench_infer PRIVATE ostrel_platform_infer ostrel_platform_core_host ostrel_bench_stats ostrel_torch)
target_compile_definitions(bench_infer PRIVATE OSTREL_PACKAGE="${OSTREL_PACKAGE_DIR}")
add_dependencies(benchmarks bench_infer)
