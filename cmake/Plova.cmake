# plova_library(NAME SOURCES ... [DEPS ...])
#   A static library of one module. Sources include from the repository root
#   ("lib/base/error.h").
function(plova_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/gen)
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE plova_warnings)
endfunction()

# plova_test(NAME LABEL unit|integration|fault SOURCES ... [DEPS ...])
#   A GoogleTest binary. Integration and fault tests share the local control
#   plane: they need the cluster fixture and never run at the same time.
function(plova_test name)
  if(NOT PLOVA_BUILD_TESTS)
    return()
  endif()
  # LOCK names a resource that the test binary's tests hold one at a time
  # (ctest runs the rest beside each other).
  cmake_parse_arguments(A "" "LABEL;LOCK" "SOURCES;DEPS" ${ARGN})
  if(PLOVA_SANITIZE AND NOT A_LABEL STREQUAL "unit")
    return()  # the sanitizer build runs the unit tests only
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main plova_test_warnings)
  # The tests under tests/ run the built programs and the scripts and learn
  # where they are. Only those: a folder in the command line makes every
  # clone compile anew, past the compiler cache.
  file(RELATIVE_PATH _dir "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  if(_dir MATCHES "^tests(/|$)")
    target_compile_definitions(${name} PRIVATE
      PLOVA_SOURCE_DIR="${PROJECT_SOURCE_DIR}" PLOVA_BINARY_DIR="${PROJECT_BINARY_DIR}")
  endif()
  if(A_LABEL STREQUAL "integration" OR A_LABEL STREQUAL "fault")
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES
      LABELS ${A_LABEL} FIXTURES_REQUIRED cluster RESOURCE_LOCK cluster TIMEOUT 600)
  else()
    # The unit test binaries, for builds that make and run only those.
    set_property(GLOBAL APPEND PROPERTY PLOVA_UNIT_TEST_TARGETS ${name})
    set(lock)
    if(A_LOCK)
      set(lock RESOURCE_LOCK ${A_LOCK})
    endif()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit TIMEOUT 120 ${lock})
  endif()
endfunction()
