find_package(GTest REQUIRED)
include(GoogleTest)

# qm_add_gtest(name LABEL unit|gpu|render SOURCES ... [LIBS ...])
#
# unit tests need no GPU. gpu and render tests link the validation harness:
# its main() loads the Khronos validation layer with synchronization
# validation through a layer settings file and fails every test during which
# the layer reported anything. render tests additionally need an X display
# (the test command starts Xvfb).
function(qm_add_gtest name)
  cmake_parse_arguments(ARG "" "LABEL" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  qm_warnings(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  if(ARG_LABEL STREQUAL "unit")
    target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main)
  else()
    target_link_libraries(${name} PRIVATE qm_test_harness qm_test_gpu)
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}"
    PROPERTIES LABELS "${ARG_LABEL}"
    DISCOVERY_TIMEOUT 60)
endfunction()
