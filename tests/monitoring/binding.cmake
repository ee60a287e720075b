# Native helpers of the binding suite, built into the build tree (never build/lib).
set(XPY_TEST_DIR ${CMAKE_BINARY_DIR}/tests/monitoring)
file(MAKE_DIRECTORY ${XPY_TEST_DIR})
set(_here ${CMAKE_CURRENT_LIST_DIR})

# Stand-in interpreter libraries, one per simulated build.
function(xpy_fake name)
  add_library(xpy_fake_${name} MODULE ${_here}/fake_python.c)
  target_compile_options(xpy_fake_${name} PRIVATE ${ZORV_WARNINGS} -fvisibility=hidden)
  target_compile_definitions(xpy_fake_${name} PRIVATE ${ARGN})
  set_target_properties(xpy_fake_${name} PROPERTIES
    PREFIX "" OUTPUT_NAME fake_${name} LIBRARY_OUTPUT_DIRECTORY ${XPY_TEST_DIR})
endfunction()
set(_v3 FAKE_GEN=3 FAKE_TRACE_REFS=0 FAKE_FREE_THREADING=0 FAKE_API_VERSION=1013)
xpy_fake(ft313 FAKE_GEN=3 FAKE_TRACE_REFS=0 FAKE_FREE_THREADING=1 FAKE_API_VERSION=1013
         FAKE_MAJOR=3 FAKE_MINOR=13 FAKE_MICRO=0)
xpy_fake(tr312 FAKE_GEN=3 FAKE_TRACE_REFS=1 FAKE_FREE_THREADING=0 FAKE_API_VERSION=1013
         FAKE_MAJOR=3 FAKE_MINOR=12 FAKE_MICRO=1)
xpy_fake(fttr313 FAKE_GEN=3 FAKE_TRACE_REFS=1 FAKE_FREE_THREADING=1 FAKE_API_VERSION=1013
         FAKE_MAJOR=3 FAKE_MINOR=13 FAKE_MICRO=0)
xpy_fake(py311 ${_v3} FAKE_MAJOR=3 FAKE_MINOR=11 FAKE_MICRO=4)
xpy_fake(py312 ${_v3} FAKE_MAJOR=3 FAKE_MINOR=12 FAKE_MICRO=1)
xpy_fake(py314 ${_v3} FAKE_MAJOR=3 FAKE_MINOR=14 FAKE_MICRO=0 FAKE_NO_AS_SSIZE)
xpy_fake(py315 ${_v3} FAKE_MAJOR=3 FAKE_MINOR=15 FAKE_MICRO=0)
xpy_fake(gen2ucs2 FAKE_GEN=2 FAKE_TRACE_REFS=0 FAKE_FREE_THREADING=0 FAKE_API_VERSION=1013
         FAKE_MAJOR=2 FAKE_MINOR=7 FAKE_MICRO=18 FAKE_NO_SSIZE)
xpy_fake(nossize3 ${_v3} FAKE_MAJOR=3 FAKE_MINOR=12 FAKE_MICRO=0 FAKE_NO_SSIZE)
xpy_fake(noversion ${_v3} FAKE_MAJOR=3 FAKE_MINOR=12 FAKE_MICRO=0 FAKE_NO_VERSION_INFO)
xpy_fake(nokeyerror ${_v3} FAKE_MAJOR=3 FAKE_MINOR=12 FAKE_MICRO=0 FAKE_NO_KEYERROR)
xpy_fake(nocreate ${_v3} FAKE_MAJOR=3 FAKE_MINOR=12 FAKE_MICRO=0 FAKE_NO_CREATE)

add_executable(xpy_sim_host ${_here}/sim_host.c)
target_compile_options(xpy_sim_host PRIVATE ${ZORV_WARNINGS})
target_link_libraries(xpy_sim_host PRIVATE dl)
set_target_properties(xpy_sim_host PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${XPY_TEST_DIR})
add_dependencies(xpy_sim_host quenvar)

add_library(xpy_table_shim MODULE ${_here}/table_shim.cpp)
target_compile_options(xpy_table_shim PRIVATE ${ZORV_WARNINGS})
target_link_libraries(xpy_table_shim PRIVATE zorv_xpy dl)
set_target_properties(xpy_table_shim PROPERTIES
  PREFIX "" OUTPUT_NAME table_shim LIBRARY_OUTPUT_DIRECTORY ${XPY_TEST_DIR})

# Offsets in every interpreter's own headers; trace-refs variants where that build changes
# the object head, and the free-threading head for 3.13. Debian's own 3.11 and its debug
# build bring headers of their own.
set(_header_sets "")
foreach(ver 2.7 3.6 3.7 3.8 3.9 3.10 3.11 3.12 3.13)
  zorv_find_interpreter(_py ${ver})
  if(NOT _py)
    message(STATUS "headers cross-check: no Python ${ver}")
    continue()
  endif()
  list(APPEND _header_sets "${ver}|${ver}|${_py}")
endforeach()
foreach(_deb "debian-3.11|3.11|/usr/bin/python3.11" "debian-3.11d|3.11|/usr/bin/python3.11d")
  string(REPLACE "|" ";" _parts "${_deb}")
  list(GET _parts 2 _py)
  if(EXISTS ${_py})
    list(APPEND _header_sets "${_deb}")
  else()
    message(STATUS "headers cross-check: no ${_py}")
  endif()
endforeach()

foreach(_set IN LISTS _header_sets)
  string(REPLACE "|" ";" _parts "${_set}")
  list(GET _parts 0 label)
  list(GET _parts 1 ver)
  list(GET _parts 2 _py)
  execute_process(COMMAND ${_py} -c "import sysconfig; print(sysconfig.get_paths()['include'])"
                  OUTPUT_VARIABLE _inc OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0 OR NOT EXISTS ${_inc}/Python.h)
    message(STATUS "headers cross-check: no headers for ${label}")
    continue()
  endif()
  set(_variants plain)
  if(label MATCHES "^debian")
    # Same version as pyenv's 3.11: the plain layout of each build is what adds information.
  elseif(ver VERSION_LESS 3.13)
    list(APPEND _variants tracerefs)
  else()
    list(APPEND _variants freethreading)
  endif()
  foreach(variant IN LISTS _variants)
    set(t xpy_hdr_${label}_${variant})
    string(REPLACE "." "" t ${t})
    string(REPLACE "-" "_" t ${t})
    add_executable(${t} ${_here}/hdr_probe.c)
    target_include_directories(${t} SYSTEM PRIVATE ${_inc})
    target_compile_options(${t} PRIVATE ${ZORV_WARNINGS})
    if(ver STREQUAL "3.8")
      target_compile_definitions(${t} PRIVATE PROBE_CORE=1)
    endif()
    if(variant STREQUAL "tracerefs")
      target_compile_definitions(${t} PRIVATE Py_TRACE_REFS=1)
    elseif(variant STREQUAL "freethreading")
      target_compile_definitions(${t} PRIVATE Py_GIL_DISABLED=1)
    endif()
    set_target_properties(${t} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${XPY_TEST_DIR}/headers
                                          OUTPUT_NAME ${label}_${variant})
  endforeach()
endforeach()

add_library(xpy_pending_helper MODULE ${_here}/pending_helper.c)
target_compile_options(xpy_pending_helper PRIVATE ${ZORV_WARNINGS})
target_link_libraries(xpy_pending_helper PRIVATE zorv_py312)
set_target_properties(xpy_pending_helper PROPERTIES
  PREFIX "" OUTPUT_NAME xpy_pending_helper SUFFIX ${ZORV_PY312_EXT_SUFFIX}
  LIBRARY_OUTPUT_DIRECTORY ${XPY_TEST_DIR})
