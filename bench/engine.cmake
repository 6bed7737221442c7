# The engine's frame pipeline per frame, with the native tracker as both hand
# models, in search and in tracking mode.
if(TARGET handtrack AND TARGET gestrix_adapters)
  add_executable(engine_pipeline_bench engine_pipeline_bench.cpp)
  target_link_libraries(engine_pipeline_bench PRIVATE gestrix_adapters gestrix_test_fakes
                        opencv_imgcodecs)
  target_compile_definitions(engine_pipeline_bench PRIVATE
    GESTRIX_FIXTURES="${GESTRIX_FIXTURES}" GESTRIX_MODELS_DIR="${GESTRIX_MODELS_DIR}")
  add_dependencies(engine_pipeline_bench handtrack_models)
  gestrix_warnings(engine_pipeline_bench)
endif()
