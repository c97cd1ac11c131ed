# ostrel-pose IMAGE: the four-orientation estimation, fusion and validation
# of the application on one picture, printed as JSON.
add_executable(ostrel-pose ${CMAKE_CURRENT_LIST_DIR}/ostrel_pose.cpp)
target_compile_options(ostrel-pose PRIVATE ${OSTREL_WARNINGS})
target_link_libraries(ostrel-pose PRIVATE ostrel_pose_picture ostrel_pose ostrel_settings ostrel_video ostrel_state
                      ostrel_platform_core ostrel_appcore)
set_target_properties(ostrel-pose PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
