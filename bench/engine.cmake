# The engine's frame pipeline per frame, with the native tracker as both hand
# models, in search and in tracking mode.
add_executable(engine_pipeline_bench engine_pipeline_bench.cpp)
target_link_libraries(engine_pipeline_bench PRIVATE gestrix_adapters gestrix_test_fakes
                      opencv_imgcodecs)
gestrix_path_definitions(engine_pipeline_bench
  GESTRIX_FIXTURES "${GESTRIX_FIXTURES}" GESTRIX_MODELS_DIR "${GESTRIX_MODELS_DIR}")
add_dependencies(engine_pipeline_bench handtrack_models)
gestrix_warnings(engine_pipeline_bench)

# The engine's cost as the shell runs it: CPU, resident memory and threads in
# tracking, search and with the camera silent, against bare inferences of
# the two models. The figures come from longer windows, several runs and,
# for a before/after comparison, another build measured at the same time:
#   scripts/with-display /usr/bin/python3 bench/engine_cost.py [--window S]
#       [--repeat N] [--baseline OTHER_BUILD_DIR]
# A short run keeps it working.
add_test(NAME bench.engine_cost
  COMMAND "${CMAKE_SOURCE_DIR}/scripts/with-display" "${Python_EXECUTABLE}"
          "${CMAKE_CURRENT_LIST_DIR}/engine_cost.py" --settle 3 --window 2 --runs 30)
# Plays a recording on the camera's real timeline, as the camera suites do.
set_tests_properties(bench.engine_cost PROPERTIES LABELS "bench;display" TIMEOUT 300
  ENVIRONMENT "GESTRIX_BUILD_DIR=${CMAKE_BINARY_DIR}" RESOURCE_LOCK recorded_camera)

# The pipeline's decisions on a recorded frame sequence, one line a frame,
# for comparing two builds frame by frame.
add_executable(engine_replay engine_replay.cpp)
target_link_libraries(engine_replay PRIVATE gestrix_adapters gestrix_test_fakes opencv_imgcodecs)
gestrix_path_definitions(engine_replay GESTRIX_MODELS_DIR "${GESTRIX_MODELS_DIR}")
add_dependencies(engine_replay handtrack_models)
gestrix_warnings(engine_replay)
