# analysis-bench: detection processing (duplicate removal, tracking,
# footing, findings history, occupancy and fall decision) for a room of
# people, without the pose estimation. Built with the `benchmarks` target.
add_executable(analysis-bench EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/analysis_bench.cpp)
target_compile_options(analysis-bench PRIVATE ${OSTREL_WARNINGS})
target_link_libraries(analysis-bench PRIVATE ostrel_analysis ostrel_areas ostrel_test_scene ostrel_platform_core_host)
set_target_properties(analysis-bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
add_dependencies(benchmarks analysis-bench)
