# zorv_version_script(<target> <symbol>...): links <target> with a version script that exports
# the symbols and nothing else. The script is rewritten only when its text changes: it is a link
# dependency, so a configure run that changed nothing relinks nothing.
function(zorv_version_script target)
  list(JOIN ARGN "; " symbols)
  set(map ${CMAKE_CURRENT_BINARY_DIR}/${target}.map)
  file(CONFIGURE OUTPUT ${map} CONTENT "{ global: ${symbols}; local: *; };\n" @ONLY)
  target_link_options(${target} PRIVATE "LINKER:--version-script=${map}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${map})
endfunction()

# zorv_package_module(<target> PACKAGE <pkg> NAME <short> SOURCES ...)
# Builds build/lib/<pkg>/<short><EXT_SUFFIX>, exporting PyInit_<short> and nothing else.
function(zorv_package_module target)
  cmake_parse_arguments(ARG "" "PACKAGE;NAME;OUTPUT_DIR" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_OUTPUT_DIR)
    set(ARG_OUTPUT_DIR ${ZORV_LIB_DIR})
  endif()
  add_library(${target} MODULE ${ARG_SOURCES})
  target_compile_options(${target} PRIVATE ${ZORV_WARNINGS})
  target_link_libraries(${target} PRIVATE zorv_frame ${ARG_LIBS})
  zorv_version_script(${target} PyInit_${ARG_NAME})
  set_target_properties(${target} PROPERTIES
    PREFIX "" OUTPUT_NAME ${ARG_NAME} SUFFIX ${ZORV_PY312_EXT_SUFFIX}
    LIBRARY_OUTPUT_DIRECTORY ${ARG_OUTPUT_DIR}/${ARG_PACKAGE})
endfunction()

# zorv_module(<target> NAME <name> SOURCES ... [LIBS ...])
# A top-level module that does not start through the package-module frame: builds
# build/lib/<name><EXT_SUFFIX>, exporting PyInit_<name> and nothing else.
function(zorv_module target)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_library(${target} MODULE ${ARG_SOURCES})
  target_compile_options(${target} PRIVATE ${ZORV_WARNINGS})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/native)
  target_link_libraries(${target} PRIVATE zorv_py312 ${ARG_LIBS})
  zorv_version_script(${target} PyInit_${ARG_NAME})
  set_target_properties(${target} PROPERTIES
    PREFIX "" OUTPUT_NAME ${ARG_NAME} SUFFIX ${ZORV_PY312_EXT_SUFFIX}
    LIBRARY_OUTPUT_DIRECTORY ${ZORV_LIB_DIR})
endfunction()
