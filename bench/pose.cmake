# pose-bench: the pose decoder, orientation fusion, one pose inference run
# (frame copy, inference, dequantisation, decoding) at 1 and 2 compute
# threads and one validation (read, crop, resize, turn, inference), medians
# in milliseconds. Built with the `benchmarks` target; needs the converted
# models in the package directory.
add_executable(pose-bench EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/pose_bench.cpp)
target_compile_options(pose-bench PRIVATE ${OSTREL_WARNINGS})
target_link_libraries(pose-bench PRIVATE ostrel_pose_picture ostrel_pose ostrel_state ostrel_platform_core_host
                      ostrel_bench_stats)
target_compile_definitions(pose-bench PRIVATE OSTREL_TESTDATA="${OSTREL_TESTDATA_DIR}")
set_target_properties(pose-bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
add_dependencies(benchmarks pose-bench)
