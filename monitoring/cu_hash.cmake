# The chained hash table: linked into quenvar, and tested on its own without an interpreter.
add_library(zorv_cu_hash OBJECT ${CMAKE_CURRENT_LIST_DIR}/cu_hash.cpp)
target_include_directories(zorv_cu_hash PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_compile_options(zorv_cu_hash PRIVATE ${ZORV_WARNINGS})
