# A libFuzzer target over the model reader and planner, built with clang
# (libFuzzer and AddressSanitizer) next to the g++ build. CTest runs it for a
# bounded time, seeded with the real hand models.

find_program(GESTRIX_FUZZ_CXX NAMES clang++-14 clang++)
set(GESTRIX_FUZZ_SECONDS 60 CACHE STRING "Seconds of model-reader fuzzing in CTest")

if(NOT GESTRIX_FUZZ_CXX)
  message(STATUS "clang++ not found: no model-reader fuzz target")
  return()
endif()

set(fuzz_bin "${CMAKE_CURRENT_BINARY_DIR}/model_fuzz")
set(fuzz_sources
  "${CMAKE_CURRENT_SOURCE_DIR}/model_fuzz.cpp"
  "${CMAKE_CURRENT_SOURCE_DIR}/tflite_reader.cpp"
  "${CMAKE_CURRENT_SOURCE_DIR}/graph_plan.cpp"
  "${CMAKE_CURRENT_SOURCE_DIR}/model.cpp")
add_custom_command(
  OUTPUT "${fuzz_bin}"
  COMMAND "${GESTRIX_FUZZ_CXX}" -std=c++20 -O2 -g -fsanitize=fuzzer,address,undefined
          -fno-sanitize-recover=undefined
          -I "${PROJECT_SOURCE_DIR}" -isystem "${HANDTRACK_MODEL_GEN_DIR}"
          ${fuzz_sources} -o "${fuzz_bin}" "${XNNPACK_LIBRARY}" "${PTHREADPOOL_LIBRARY}" -lpthread
  DEPENDS ${fuzz_sources} "${HANDTRACK_TFLITE_HEADER}"
          "${CMAKE_CURRENT_SOURCE_DIR}/tflite_reader.hpp" "${CMAKE_CURRENT_SOURCE_DIR}/graph_plan.hpp"
          "${CMAKE_CURRENT_SOURCE_DIR}/model_error.hpp" "${CMAKE_CURRENT_SOURCE_DIR}/model.hpp"
          "${CMAKE_CURRENT_SOURCE_DIR}/page_buffer.hpp" "${CMAKE_CURRENT_SOURCE_DIR}/fp16.hpp"
  COMMENT "clang libFuzzer: model_fuzz"
  VERBATIM)
add_custom_target(handtrack_model_fuzz ALL DEPENDS "${fuzz_bin}")

# Small models in the hand models' patterns: fast seeds next to the real ones.
add_executable(make_fuzz_seeds make_fuzz_seeds.cpp)
target_link_libraries(make_fuzz_seeds PRIVATE handtrack_model_testing)
gestrix_warnings(make_fuzz_seeds)

add_test(NAME handtrack_model_fuzz
  COMMAND "${CMAKE_CURRENT_SOURCE_DIR}/run_fuzz.sh" "${fuzz_bin}" $<TARGET_FILE:make_fuzz_seeds>
          "${GESTRIX_MODELS_DIR}" "${CMAKE_CURRENT_BINARY_DIR}/fuzz" "${GESTRIX_FUZZ_SECONDS}")
set_tests_properties(handtrack_model_fuzz PROPERTIES
  LABELS fuzz TIMEOUT 600)
