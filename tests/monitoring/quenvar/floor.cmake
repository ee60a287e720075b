# The floor of the callback benchmarks: a built-in no-op callback, importable from build/tests/lib.
# Built for the stable interface, so that every interpreter of quenvar's suite imports it.
zorv_module(quenvar_floor_callback NAME _quenvar_floor
            SOURCES ${CMAKE_CURRENT_LIST_DIR}/floor_callback.c)
target_compile_definitions(quenvar_floor_callback PRIVATE Py_LIMITED_API=0x030A0000)
set_target_properties(quenvar_floor_callback PROPERTIES SUFFIX .abi3.so
                      LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/lib)
