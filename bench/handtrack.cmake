# Hand tracker benchmarks: model inference and the per-frame pipeline.
add_executable(bench_model model_bench.cpp)
target_link_libraries(bench_model PRIVATE handtrack_model)
gestrix_path_definitions(bench_model GESTRIX_MODELS_DIR "${GESTRIX_MODELS_DIR}")
add_dependencies(bench_model handtrack_models)
gestrix_warnings(bench_model)

# The hand pipeline per frame, against its bare inferences. Its test frame is
# a fixture photo at 640 x 480 as a plain PPM, made here with Pillow, so the
# benchmark links no image codecs (their libraries would swell its resident
# size far beyond the tracker's own).
set(HANDS_BENCH_FRAME "${CMAKE_CURRENT_BINARY_DIR}/hand_640x480.ppm")
set(HANDS_BENCH_PHOTO "${GESTRIX_FIXTURES}/thumb_up__mps_hand_thumb_up.jpg")
add_custom_command(
  OUTPUT "${HANDS_BENCH_FRAME}"
  COMMAND "${Python_EXECUTABLE}" -c
          "import sys; from PIL import Image; Image.open(sys.argv[1]).convert('RGB').resize((640, 480), Image.LANCZOS).save(sys.argv[2])"
          "${HANDS_BENCH_PHOTO}" "${HANDS_BENCH_FRAME}"
  DEPENDS "${HANDS_BENCH_PHOTO}"
  COMMENT "benchmark frame"
  VERBATIM)
add_custom_target(hands_bench_frame DEPENDS "${HANDS_BENCH_FRAME}")

add_executable(hands_frame_bench hands_frame_bench.cpp)
target_link_libraries(hands_frame_bench PRIVATE handtrack)
gestrix_path_definitions(hands_frame_bench
  HANDS_BENCH_FRAME "${HANDS_BENCH_FRAME}" GESTRIX_MODELS_DIR "${GESTRIX_MODELS_DIR}")
add_dependencies(hands_frame_bench hands_bench_frame handtrack_models)
gestrix_warnings(hands_frame_bench)
