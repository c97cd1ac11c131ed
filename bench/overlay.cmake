# Overlay drawing and compositing: the render callback with a room full of
# people, one redraw of every stream, and the JPEG encoding of each picture.
add_executable(overlay_bench EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/overlay/overlay_bench.cpp)
target_compile_options(overlay_bench PRIVATE ${OSTREL_WARNINGS})
target_link_libraries(overlay_bench PRIVATE ostrel_output ostrel_analysis ostrel_state ostrel_testsupport
                      ostrel_platform_core_host ostrel_platform_overlay_host ostrel_bench_stats)
target_compile_definitions(overlay_bench PRIVATE
  OSTREL_TESTDATA="${OSTREL_TESTDATA_DIR}"
  OSTREL_PACKAGE="${OSTREL_PACKAGE_DIR}"
  OSTREL_BINARY_DIR="${CMAKE_BINARY_DIR}")
add_dependencies(benchmarks overlay_bench)
