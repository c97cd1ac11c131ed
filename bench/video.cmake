# video-bench: one cycle's frame work (NV12 to RGB of the analysis frame,
# the three turned copies, a high-quality 1920 x 1080 read) on a real clip.
# Built with the `benchmarks` target.
add_executable(video-bench EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/video_bench.cpp)
target_compile_options(video-bench PRIVATE ${OSTREL_WARNINGS})
target_link_libraries(video-bench PRIVATE ostrel_video ostrel_platform_core_host ostrel_bench_stats)
target_compile_definitions(video-bench PRIVATE OSTREL_TESTDATA="${OSTREL_TESTDATA_DIR}")
set_target_properties(video-bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
add_dependencies(benchmarks video-bench)
