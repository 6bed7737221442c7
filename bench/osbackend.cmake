# osbackend_latency: XTest call to arrival at a raw-event recorder.
# Run: scripts/with-display build/bench/osbackend_latency [--events N]
add_executable(osbackend_latency "${CMAKE_CURRENT_LIST_DIR}/osbackend_latency.cpp")
target_link_libraries(osbackend_latency PRIVATE osbackend_recorder_lib)
gestrix_warnings(osbackend_latency)
# A short run keeps it building and working; the figure comes from 1000.
add_test(NAME bench.osbackend_latency
  COMMAND "${CMAKE_SOURCE_DIR}/scripts/with-display" $<TARGET_FILE:osbackend_latency> --events 20)
set_tests_properties(bench.osbackend_latency PROPERTIES LABELS "bench;display" TIMEOUT 120)
