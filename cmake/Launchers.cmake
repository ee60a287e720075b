# What a process needs to run this build's modules, for the tests and for the launchers in the
# build folder (build/python3.12 ...), which run an interpreter the build was configured with.

# The importable tree, then the stand-ins of the IDE's outside modules and their native core
# (build/tests/lib also holds the suites' test-only modules).
string(JOIN ":" ZORV_RUN_PATH
       ${ZORV_LIB_DIR} ${PROJECT_SOURCE_DIR}/tests/standins ${CMAKE_BINARY_DIR}/tests/lib)

# The sanitizer build's modules need its runtime loaded into the interpreter before anything.
set(ZORV_SANITIZER_ENV "")
if(ZORV_SANITIZE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
                  OUTPUT_VARIABLE _asan OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(ZORV_SANITIZER_ENV
    "LD_PRELOAD=${_asan}"
    "PYTHONMALLOC=malloc"
    "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1"
    "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1")
endif()

function(_zorv_sh_quote out text)
  string(REPLACE "'" "'\\''" text "${text}")
  set(${out} "'${text}'" PARENT_SCOPE)
endfunction()

# zorv_launcher(<name> <interpreter> [PATH <folder>...] [ENV <var=value>...] [ARGS <arg>...]):
# writes the executable build/<name>, which runs the interpreter with ZORV_RUN_PATH (then the
# PATH folders) ahead of the caller's PYTHONPATH, the sanitizer runtime preloaded in that build
# and the ENV settings, passing ARGS and then every argument it is given.
function(zorv_launcher name interpreter)
  cmake_parse_arguments(ARG "" "" "PATH;ENV;ARGS" ${ARGN})
  string(JOIN ":" run_path ${ZORV_RUN_PATH} ${ARG_PATH})
  _zorv_sh_quote(path "${run_path}")
  _zorv_sh_quote(command "${interpreter}")
  foreach(arg IN LISTS ARG_ARGS)
    _zorv_sh_quote(arg "${arg}")
    string(APPEND command " ${arg}")
  endforeach()
  set(text "#!/bin/sh\n# Written by the build: ${interpreter} with this build's modules on the path.\n")
  string(APPEND text "PYTHONPATH=${path}\"\${PYTHONPATH:+:\$PYTHONPATH}\"\nexport PYTHONPATH\n")
  foreach(assignment IN LISTS ZORV_SANITIZER_ENV ARG_ENV)
    string(REGEX MATCH "^([^=]+)=(.*)$" _ "${assignment}")
    _zorv_sh_quote(value "${CMAKE_MATCH_2}")
    if(CMAKE_MATCH_1 STREQUAL "LD_PRELOAD")
      string(APPEND text "LD_PRELOAD=${value}\"\${LD_PRELOAD:+:\$LD_PRELOAD}\"\n")
    else()
      string(APPEND text "${CMAKE_MATCH_1}=${value}\n")
    endif()
    string(APPEND text "export ${CMAKE_MATCH_1}\n")
  endforeach()
  string(APPEND text "exec ${command} \"\$@\"\n")
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/${name} CONTENT "${text}" @ONLY)
  file(CHMOD ${CMAKE_BINARY_DIR}/${name} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
       GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endfunction()
