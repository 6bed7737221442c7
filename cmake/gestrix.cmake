# Small helpers shared by every component's CMakeLists.txt.

# gestrix_warnings(target): our warning set, on our own code only.
function(gestrix_warnings target)
  target_compile_options(${target} PRIVATE ${GESTRIX_WARNINGS})
endfunction()

# gestrix_path_definitions(target NAME path [NAME path...]): each path as a C
# string literal NAME in the target's code. A path may hold quotes and
# backslashes, which the literal escapes.
function(gestrix_path_definitions target)
  set(pairs ${ARGN})
  while(pairs)
    list(POP_FRONT pairs name path)
    string(REPLACE "\\" "\\\\" path "${path}")
    string(REPLACE "\"" "\\\"" path "${path}")
    target_compile_definitions(${target} PRIVATE "${name}=\"${path}\"")
  endwhile()
endfunction()

# gestrix_python_module(name SOURCES ... LIBS ...): a pybind11 extension placed
# in resources/python so that PYTHONPATH=<build>/resources/python imports it.
function(gestrix_python_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  # pybind11's extras, but for its strip step, which hands the module's path
  # to the shell unquoted: ours quotes it.
  pybind11_add_module(${name} MODULE NO_EXTRAS ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  if(NOT DEFINED CMAKE_INTERPROCEDURAL_OPTIMIZATION)
    target_link_libraries(${name} PRIVATE pybind11::lto)
  endif()
  # Link-time optimisation; let it use the cores.
  target_link_options(${name} PRIVATE -flto=auto)
  string(TOUPPER "${CMAKE_BUILD_TYPE}" build_type)
  if(CMAKE_STRIP AND NOT build_type MATCHES "DEBUG|RELWITHDEBINFO")
    add_custom_command(TARGET ${name} POST_BUILD
      COMMAND "${CMAKE_STRIP}" "$<TARGET_FILE:${name}>"
      VERBATIM)
  endif()
  set_target_properties(${name} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY "${GESTRIX_PYTHON_DIR}")
  gestrix_warnings(${name})
endfunction()

# gestrix_gtest(name SOURCES ... LIBS ... [DISPLAY]): a GoogleTest binary whose
# cases CTest discovers. DISPLAY runs the binary under scripts/with-display.
function(gestrix_gtest name)
  cmake_parse_arguments(ARG "DISPLAY" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  gestrix_path_definitions(${name}
    GESTRIX_FIXTURES "${GESTRIX_FIXTURES}"
    GESTRIX_MODELS_DIR "${GESTRIX_MODELS_DIR}")
  gestrix_warnings(${name})
  if(ARG_DISPLAY)
    # One X server for the whole binary: starting one per case costs seconds.
    add_test(NAME ${name}
      COMMAND "${CMAKE_SOURCE_DIR}/scripts/with-display" $<TARGET_FILE:${name}>)
    set_tests_properties(${name} PROPERTIES LABELS display TIMEOUT 600)
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_PREFIX "${name}.")
  endif()
endfunction()

# gestrix_pytest(name PATH <file-or-dir> [DISPLAY | COMPOSITED [COMPOSITOR name]]
#                [NO_WM] [DEPENDS targets...]):
# a pytest suite under Debian's interpreter with the resources folder importable.
# DISPLAY runs it under its own X server, COMPOSITED under one with a compositor
# (xcompmgr, or the one with-display --compositor=<name> names); NO_WM leaves
# out the window manager.
function(gestrix_pytest name)
  cmake_parse_arguments(ARG "DISPLAY;COMPOSITED;NO_WM" "PATH;TIMEOUT;COMPOSITOR" "DEPENDS" ${ARGN})
  set(cmd ${Python_EXECUTABLE} -m pytest -q -p no:cacheprovider "${ARG_PATH}")
  if(ARG_COMPOSITED AND ARG_COMPOSITOR)
    set(cmd "${CMAKE_SOURCE_DIR}/scripts/with-display" --compositor=${ARG_COMPOSITOR} ${cmd})
  elseif(ARG_COMPOSITED)
    set(cmd "${CMAKE_SOURCE_DIR}/scripts/with-display" --compositor ${cmd})
  elseif(ARG_DISPLAY)
    set(cmd "${CMAKE_SOURCE_DIR}/scripts/with-display" ${cmd})
  endif()
  add_test(NAME ${name} COMMAND ${cmd} WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}")
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  set_tests_properties(${name} PROPERTIES
    TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "PYTHONPATH=${GESTRIX_PYTHON_DIR};GESTRIX_RESOURCES=${GESTRIX_RESOURCES};GESTRIX_FIXTURES=${GESTRIX_FIXTURES};GESTRIX_SOURCE_DIR=${CMAKE_SOURCE_DIR};PYTHONDONTWRITEBYTECODE=1")
  if(ARG_DISPLAY OR ARG_COMPOSITED)
    set_property(TEST ${name} APPEND PROPERTY LABELS display)
  endif()
  # The display without a window manager.
  if(ARG_NO_WM)
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT GESTRIX_NO_WM=1)
  endif()
endfunction()
