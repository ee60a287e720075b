# Locates the CPython 3.12 that the package modules are built against, and the other
# interpreters the tests run under. ZORV_PYTHON312 wins; otherwise pyenv's versions folder.

function(zorv_pyenv_root out)
  set(root "")
  find_program(ZORV_PYENV pyenv)
  if(ZORV_PYENV)
    execute_process(COMMAND ${ZORV_PYENV} root OUTPUT_VARIABLE root
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  if(NOT root AND DEFINED ENV{PYENV_ROOT})
    set(root $ENV{PYENV_ROOT})
  endif()
  if(NOT root AND DEFINED ENV{HOME} AND EXISTS "$ENV{HOME}/.pyenv")
    set(root "$ENV{HOME}/.pyenv")
  endif()
  set(${out} "${root}" PARENT_SCOPE)
endfunction()

# zorv_find_interpreter(<out> <major.minor>): the newest pyenv build of that version, or "".
function(zorv_find_interpreter out ver)
  zorv_pyenv_root(root)
  set(found "")
  if(root)
    file(GLOB candidates LIST_DIRECTORIES true "${root}/versions/${ver}.*")
    list(SORT candidates COMPARE NATURAL ORDER DESCENDING)
    foreach(dir IN LISTS candidates)
      if(EXISTS "${dir}/bin/python${ver}")
        set(found "${dir}/bin/python${ver}")
        break()
      endif()
    endforeach()
  endif()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

if(NOT ZORV_PYTHON312)
  zorv_find_interpreter(found 3.12)
  if(NOT found)
    message(FATAL_ERROR "No CPython 3.12 found: set -DZORV_PYTHON312=/path/to/python3.12 "
                        "(looked in pyenv's versions folder)")
  endif()
  set(ZORV_PYTHON312 "${found}" CACHE FILEPATH "" FORCE)
endif()

execute_process(
  # In words that Python 2 reads too, so that a wrong interpreter is named by its version.
  COMMAND ${ZORV_PYTHON312} -c "import sys, sysconfig; print('%d.%d' % sys.version_info[:2]); print(sysconfig.get_paths()['include']); print(sysconfig.get_config_var('EXT_SUFFIX'))"
  OUTPUT_VARIABLE _py_out RESULT_VARIABLE _py_rc OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT _py_rc EQUAL 0)
  message(FATAL_ERROR "Cannot run ${ZORV_PYTHON312}")
endif()
string(REPLACE "\n" ";" _py_out "${_py_out}")
list(GET _py_out 0 _py_ver)
list(GET _py_out 1 ZORV_PY312_INCLUDE)
list(GET _py_out 2 ZORV_PY312_EXT_SUFFIX)
if(NOT _py_ver STREQUAL "3.12")
  message(FATAL_ERROR "${ZORV_PYTHON312} is Python ${_py_ver}, not 3.12")
endif()
if(NOT EXISTS "${ZORV_PY312_INCLUDE}/Python.h")
  message(FATAL_ERROR "${ZORV_PYTHON312} has no development headers (${ZORV_PY312_INCLUDE}/Python.h)")
endif()
message(STATUS "Package modules built against ${ZORV_PYTHON312}")

# Header-only target for code built against 3.12.
add_library(zorv_py312 INTERFACE)
target_include_directories(zorv_py312 SYSTEM INTERFACE ${ZORV_PY312_INCLUDE})

# Harlune is built for the interpreter that has PyQt6: Debian's own python3. Absent or
# without PyQt6, its binding generator or headers, ZORV_PYGUI_FOUND stays off and the GUI
# folder is skipped.
set(ZORV_PYTHON_GUI "/usr/bin/python3" CACHE FILEPATH "Interpreter with PyQt6 that Harlune is built for")
set(ZORV_PYGUI_FOUND OFF)
if(EXISTS "${ZORV_PYTHON_GUI}")
  execute_process(
    COMMAND ${ZORV_PYTHON_GUI} -c "if 1:
      import os, sys, sysconfig, tomllib
      import PyQt6, PyQt6.sip, sipbuild
      bindings = os.path.join(PyQt6.__path__[0], 'bindings')
      with open(os.path.join(bindings, 'QtCore', 'QtCore.toml'), 'rb') as f:
          abi = tomllib.load(f)['sip-abi-version']
      print(f'{sys.version_info[0]}.{sys.version_info[1]}')
      print(sysconfig.get_paths()['include'])
      print(sysconfig.get_config_var('EXT_SUFFIX'))
      print(bindings)
      print(abi)
      print(os.path.dirname(sipbuild.__file__))"
    OUTPUT_VARIABLE _pygui_out RESULT_VARIABLE _pygui_rc
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_VARIABLE _pygui_err)
  if(_pygui_rc EQUAL 0)
    string(REPLACE "\n" ";" _pygui_out "${_pygui_out}")
    list(GET _pygui_out 0 ZORV_PYGUI_VERSION)
    list(GET _pygui_out 1 ZORV_PYGUI_INCLUDE)
    list(GET _pygui_out 2 ZORV_PYGUI_EXT_SUFFIX)
    list(GET _pygui_out 3 ZORV_PYQT6_BINDINGS)
    list(GET _pygui_out 4 ZORV_PYQT6_ABI)
    list(GET _pygui_out 5 ZORV_SIPBUILD_DIR)
    if(EXISTS "${ZORV_PYGUI_INCLUDE}/Python.h" AND EXISTS "${ZORV_PYQT6_BINDINGS}/QtCore/QtCoremod.sip")
      set(ZORV_PYGUI_FOUND ON)
      add_library(zorv_py_gui INTERFACE)
      target_include_directories(zorv_py_gui SYSTEM INTERFACE ${ZORV_PYGUI_INCLUDE})
    else()
      set(_pygui_err "no Python.h in ${ZORV_PYGUI_INCLUDE} or no PyQt6 .sip files in ${ZORV_PYQT6_BINDINGS}")
    endif()
  endif()
  if(NOT ZORV_PYGUI_FOUND)
    string(STRIP "${_pygui_err}" _pygui_err)
    string(REGEX MATCH "[^\n]*$" _pygui_err "${_pygui_err}")  # the error, not its traceback
    message(STATUS "${ZORV_PYTHON_GUI} lacks PyQt6, PyQt6.sip, sipbuild or their development files: ${_pygui_err}")
  endif()
else()
  message(STATUS "No ${ZORV_PYTHON_GUI}: the interpreter for Harlune is missing")
endif()
