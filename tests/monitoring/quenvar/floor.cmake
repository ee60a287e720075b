# The floor of the callback benchmark: a built-in no-op callback, importable from build/tests/lib.
zorv_module(quenvar_floor_callback NAME _quenvar_floor
            SOURCES ${CMAKE_CURRENT_LIST_DIR}/floor_callback.c)
set_target_properties(quenvar_floor_callback PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/lib)
