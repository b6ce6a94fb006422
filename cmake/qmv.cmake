# qmv_component(NAME <target> DEPS <libs...>)
# A static library from src/*.cpp with include/ as its public surface, and one
# test program per tests/*_test.cpp, each registered with CTest.
function(qmv_component)
  cmake_parse_arguments(C "" "NAME" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  add_library(${C_NAME} STATIC ${sources})
  target_include_directories(${C_NAME} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                       PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${C_NAME} PUBLIC ${C_DEPS})
  qmv_tests(TARGET ${C_NAME} DEPS ${C_TEST_DEPS})
endfunction()

# qmv_tests(TARGET <lib> DEPS <libs...>): one test program per tests/*_test.cpp.
function(qmv_tests)
  cmake_parse_arguments(T "" "TARGET" "DEPS" ${ARGN})
  file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  foreach(test_source ${test_sources})
    get_filename_component(stem ${test_source} NAME_WE)
    set(exe ${T_TARGET}_${stem})
    add_executable(${exe} ${test_source})
    target_include_directories(${exe} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${exe} PRIVATE ${T_TARGET} qmv_test_support ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(${exe} PRIVATE
      QMV_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    gtest_discover_tests(${exe} TEST_PREFIX "${exe}." DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endforeach()
endfunction()
