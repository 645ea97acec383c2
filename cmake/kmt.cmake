# kmt_library(name SOURCES ... DEPS ...): one static library per libs/ or tools/ folder,
# its headers found as <folder>/<header>.h from the repository root.
function(kmt_library name)
  cmake_parse_arguments(K "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${K_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${K_DEPS})
endfunction()

# kmt_test(name SOURCE file DEPS ...): one GoogleTest binary per test file, registered in CTest.
function(kmt_test name)
  cmake_parse_arguments(K "" "SOURCE" "DEPS" ${ARGN})
  add_executable(${name} ${K_SOURCE})
  target_link_libraries(${name} PRIVATE ${K_DEPS} GTest::gtest GTest::gtest_main Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
endfunction()
