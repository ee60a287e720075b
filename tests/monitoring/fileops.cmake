# Native helper of the pathname tests, built into the build tree (never build/lib).
add_library(fileops_shim MODULE ${CMAKE_CURRENT_LIST_DIR}/fileops_shim.cpp)
target_compile_options(fileops_shim PRIVATE ${ZORV_WARNINGS})
target_link_libraries(fileops_shim PRIVATE zorv_fileops zorv_xpy zorv_cu_hash dl)
target_link_options(fileops_shim PRIVATE "LINKER:-Bsymbolic" "LINKER:--no-undefined")
set_target_properties(fileops_shim PROPERTIES
  PREFIX "" OUTPUT_NAME fileops_shim LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/monitoring)
add_dependencies(fileops_shim quenvar)

# The pathname fuzzer: sanitizer configuration only, built by clang (libFuzzer) straight from
# the monitoring sources, with no interpreter in the process; CI replays the checked-in corpus.
if(ZORV_SANITIZE)
  find_program(ZORV_FUZZ_CXX NAMES clang++-16 clang++-17 clang++-18 clang++-19)
  if(NOT ZORV_FUZZ_CXX)
    message(FATAL_ERROR "The sanitizer configuration builds libFuzzer harnesses: "
                        "apt-get install clang-16 libclang-rt-16-dev")
  endif()
  set(_mon ${CMAKE_SOURCE_DIR}/monitoring)
  set(_fuzz_sources ${CMAKE_CURRENT_LIST_DIR}/fuzz/pathname_fuzzer.cpp ${_mon}/cu_hash.cpp)
  get_target_property(_xpy_sources zorv_xpy SOURCES)
  get_target_property(_fileops_sources zorv_fileops SOURCES)
  foreach(src IN LISTS _xpy_sources _fileops_sources)
    if(IS_ABSOLUTE ${src})
      list(APPEND _fuzz_sources ${src})
    else()
      list(APPEND _fuzz_sources ${_mon}/${src})
    endif()
  endforeach()
  file(GLOB _mon_headers CONFIGURE_DEPENDS ${_mon}/*.h)
  set(_fuzzer ${CMAKE_BINARY_DIR}/tests/monitoring/pathname_fuzzer)
  add_custom_command(OUTPUT ${_fuzzer}
    COMMAND ${ZORV_FUZZ_CXX} -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined
            -fno-sanitize-recover=all -fno-omit-frame-pointer -fvisibility=hidden
            -I${_mon} ${_fuzz_sources} -ldl -o ${_fuzzer}
    DEPENDS ${_fuzz_sources} ${_mon_headers}
    COMMENT "Building the pathname fuzzer" VERBATIM)
  add_custom_target(pathname_fuzzer ALL DEPENDS ${_fuzzer})
  add_test(NAME pathname-fuzz-corpus
           COMMAND ${_fuzzer} -runs=0 ${CMAKE_CURRENT_LIST_DIR}/fuzz/corpus)
  set_tests_properties(pathname-fuzz-corpus PROPERTIES TIMEOUT 300)
endif()
