# kmt_library(name SOURCES ... DEPS ...): one static library per libs/ or tools/ folder,
# its headers found as <folder>/<header>.h from the repository root.
function(kmt_library name)
  cmake_parse_arguments(K "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT K_SOURCES)
    # Headers only for now: still a target others can link against.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${K_DEPS})
    return()
  endif()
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

# kmt_folder(name DEPS ...): the library `name` from every *.cpp of the calling folder but the
# tests, and one test binary per *_test.cpp linked against it. Adding a file needs no edit here.
function(kmt_folder name)
  cmake_parse_arguments(K "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(tests)
    list(REMOVE_ITEM sources ${tests})
  endif()
  kmt_library(${name} SOURCES ${sources} DEPS ${K_DEPS})
  foreach(test ${tests})
    get_filename_component(base ${test} NAME_WE)
    kmt_test(${name}_${base} SOURCE ${test} DEPS ${name} ${K_TEST_DEPS})
  endforeach()
endfunction()
