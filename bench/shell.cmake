# The shell's own start-up cost for the engine and its memory with an engine
# running.
add_executable(shell_start_bench shell_start_bench.cpp)
target_link_libraries(shell_start_bench PRIVATE shell_core)
gestrix_warnings(shell_start_bench)

# The instance listener's check of each connection's user, with the kernel's
# tables full of another user's closed connections; under another user's
# flood, this user's second launches and the listener's loop.
add_executable(instance_owner_bench instance_owner_bench.cpp)
target_link_libraries(instance_owner_bench PRIVATE shell_core)
gestrix_warnings(instance_owner_bench)

# A kernel without the socket lookup's TCP handler, for the benches above
# (LD_PRELOAD): every TCP socket "not found".
add_library(no_tcp_diag_preload MODULE no_tcp_diag_preload.cpp)
target_link_libraries(no_tcp_diag_preload PRIVATE ${CMAKE_DL_LIBS})
gestrix_warnings(no_tcp_diag_preload)
