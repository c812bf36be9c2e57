# corvane_module(NAME
#   SOURCES ...            sources for every platform
#   LINUX_SOURCES ...      sources only for the Linux build
#   WINDOWS_SOURCES ...    sources only for the Windows build
#   DEPS ...               libraries the module links publicly
#   TESTS ...              *_test.cc files; they form one test binary NAME_test
#   LINUX_TESTS ...        test files only for the Linux build (platform code, POSIX calls)
#   WINDOWS_TESTS ...      test files only for the Windows build
#   TEST_DEPS ...          extra libraries for the test binary
#   TEST_LABELS ...        extra ctest labels, e.g. "concurrency" for the ThreadSanitizer stage
# )
# Every module is a static library corvane_NAME (alias corvane::NAME) whose headers are
# included as "NAME/file.h" relative to src/.
function(corvane_module name)
  cmake_parse_arguments(ARG "" ""
    "SOURCES;LINUX_SOURCES;WINDOWS_SOURCES;DEPS;TESTS;LINUX_TESTS;WINDOWS_TESTS;TEST_DEPS;TEST_LABELS" ${ARGN})
  set(sources ${ARG_SOURCES})
  if(WIN32)
    list(APPEND sources ${ARG_WINDOWS_SOURCES})
  else()
    list(APPEND sources ${ARG_LINUX_SOURCES})
  endif()
  add_library(corvane_${name} STATIC ${sources})
  add_library(corvane::${name} ALIAS corvane_${name})
  target_include_directories(corvane_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(corvane_${name} PUBLIC ${ARG_DEPS})

  set(tests ${ARG_TESTS})
  if(WIN32)
    list(APPEND tests ${ARG_WINDOWS_TESTS})
  else()
    list(APPEND tests ${ARG_LINUX_TESTS})
  endif()
  if(CORVANE_BUILD_TESTS AND tests)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE corvane_${name} ${ARG_TEST_DEPS}
                          corvane::testing corvane::test_main)
    # Test discovery cannot pass a list of labels through, so a binary gets one label that
    # names them all ("unit_concurrency"); ctest's -L takes a regular expression, so
    # "-L unit" and "-L concurrency" both select it.
    string(JOIN "_" label unit ${ARG_TEST_LABELS})
    gtest_discover_tests(${name}_test
      PROPERTIES LABELS ${label}
      DISCOVERY_TIMEOUT 120)
  endif()
endfunction()
