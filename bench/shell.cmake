# The shell's own start-up cost for the engine and its memory with an engine
# running.
add_executable(shell_start_bench shell_start_bench.cpp)
target_link_libraries(shell_start_bench PRIVATE shell_core)
gestrix_warnings(shell_start_bench)
