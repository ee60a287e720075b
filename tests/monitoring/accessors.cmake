# Native helper of the accessor tests, built into the build tree (never build/lib).
add_executable(xpy_accessor_host ${CMAKE_CURRENT_LIST_DIR}/accessor_host.c)
target_compile_options(xpy_accessor_host PRIVATE ${ZORV_WARNINGS})
target_link_libraries(xpy_accessor_host PRIVATE dl)
set_target_properties(xpy_accessor_host PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${XPY_TEST_DIR})
add_dependencies(xpy_accessor_host quenvar xpy_fake_ft313 xpy_fake_fttr313)
