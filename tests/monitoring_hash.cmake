# The hash table in GoogleTest, with no interpreter; leak checking on in the sanitizer build.
find_package(GTest REQUIRED)
add_executable(test_cu_hash ${CMAKE_CURRENT_LIST_DIR}/monitoring/test_cu_hash.cpp)
target_compile_options(test_cu_hash PRIVATE ${ZORV_WARNINGS})
target_link_libraries(test_cu_hash PRIVATE zorv_cu_hash GTest::gtest_main)
add_test(NAME cu_hash COMMAND test_cu_hash)
if(ZORV_SANITIZE)
  set_tests_properties(cu_hash PROPERTIES ENVIRONMENT
    "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1;UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1")
endif()
