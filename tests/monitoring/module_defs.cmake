# Native helpers of the module-definition and log tests, built into the build tree (never
# build/lib).
set(_here ${CMAKE_CURRENT_LIST_DIR})
set(_out ${CMAKE_BINARY_DIR}/tests/monitoring)

# A consumer module compiled against the public headers only, imported by `import`.
add_library(xpy_consumer MODULE ${_here}/xpy_consumer.c)
target_include_directories(xpy_consumer PRIVATE ${CMAKE_SOURCE_DIR}/monitoring)
target_compile_options(xpy_consumer PRIVATE ${ZORV_WARNINGS})
set_target_properties(xpy_consumer PROPERTIES
  PREFIX "" OUTPUT_NAME xpy_consumer SUFFIX ".so" LIBRARY_OUTPUT_DIRECTORY ${_out}/consumer)
add_dependencies(xpy_consumer quenvar)

add_library(xpy_eval_hook MODULE ${_here}/eval_hook.c)
target_compile_options(xpy_eval_hook PRIVATE ${ZORV_WARNINGS})
set_target_properties(xpy_eval_hook PROPERTIES
  PREFIX "" OUTPUT_NAME eval_hook LIBRARY_OUTPUT_DIRECTORY ${_out})

# Calls log entry points with an exception pending (ctypes cannot).
add_library(xpy_log_helper MODULE ${_here}/log_helper.c)
target_include_directories(xpy_log_helper PRIVATE ${CMAKE_SOURCE_DIR}/monitoring)
target_compile_options(xpy_log_helper PRIVATE ${ZORV_WARNINGS})
set_target_properties(xpy_log_helper PROPERTIES
  PREFIX "" OUTPUT_NAME log_helper LIBRARY_OUTPUT_DIRECTORY ${_out})

# The native halves of the module's log functions, reachable before the module exists.
add_library(xpy_log_module_shim MODULE ${_here}/log_module_shim.cpp)
target_compile_options(xpy_log_module_shim PRIVATE ${ZORV_WARNINGS})
target_link_libraries(xpy_log_module_shim PRIVATE zorv_xpy dl)
set_target_properties(xpy_log_module_shim PROPERTIES
  PREFIX "" OUTPUT_NAME log_module_shim LIBRARY_OUTPUT_DIRECTORY ${_out})
