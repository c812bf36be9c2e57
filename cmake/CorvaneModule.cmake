# corvane_module(NAME
#   SOURCES ...            sources for every platform
#   LINUX_SOURCES ...      sources only for the Linux build
#   WINDOWS_SOURCES ...    sources only for the Windows build
#   DEPS ...               what the module's public headers build on: other modules, and
#                          libraries whose headers they include (linked PUBLIC)
#   PRIVATE_DEPS ...       libraries only the module's sources and tests use: SQLite, c-ares,
#                          expat and the like stay out of the modules built on this one
#   LINUX_DEPS ...         libraries only the Linux build links (PRIVATE)
#   WINDOWS_DEPS ...       libraries only the Windows build links, system ones included
#                          (PRIVATE)
#   TESTS ...              *_test.cc files; they form one test binary NAME_test
#   LINUX_TESTS ...        test files only for the Linux build (platform code, POSIX calls)
#   WINDOWS_TESTS ...      test files only for the Windows build
#   TEST_DEPS ...          extra libraries for the test binary
#   TEST_LABELS ...        extra ctest labels, e.g. "concurrency" for the ThreadSanitizer stage
# )
# Every module is a static library corvane_NAME (alias corvane::NAME) whose headers are
# included as "NAME/file.h" relative to src/. A static library still passes its PRIVATE
# libraries on to the final link; PRIVATE keeps their headers and compile settings to the
# module. The test binary is part of the module: it also gets the module's private and
# platform libraries, since tests may include the module's internal headers.
function(corvane_module name)
  cmake_parse_arguments(ARG "" ""
    "SOURCES;LINUX_SOURCES;WINDOWS_SOURCES;DEPS;PRIVATE_DEPS;LINUX_DEPS;WINDOWS_DEPS;TESTS;LINUX_TESTS;WINDOWS_TESTS;TEST_DEPS;TEST_LABELS"
    ${ARGN})
  if(WIN32)
    set(platform WINDOWS)
  else()
    set(platform LINUX)
  endif()

  add_library(corvane_${name} STATIC ${ARG_SOURCES} ${ARG_${platform}_SOURCES})
  add_library(corvane::${name} ALIAS corvane_${name})
  target_include_directories(corvane_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(corvane_${name}
    PUBLIC ${ARG_DEPS}
    PRIVATE ${ARG_PRIVATE_DEPS} ${ARG_${platform}_DEPS})

  set(tests ${ARG_TESTS} ${ARG_${platform}_TESTS})
  if(CORVANE_BUILD_TESTS AND tests)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE corvane_${name} ${ARG_PRIVATE_DEPS}
                          ${ARG_${platform}_DEPS} ${ARG_TEST_DEPS} corvane::testing
                          corvane::test_main)
    # Test discovery cannot pass a list of labels through, so a binary gets one label that
    # names them all ("unit_concurrency"); ctest's -L takes a regular expression, so
    # "-L unit" and "-L concurrency" both select it.
    string(JOIN "_" label unit ${ARG_TEST_LABELS})
    gtest_discover_tests(${name}_test
      PROPERTIES LABELS ${label}
      DISCOVERY_TIMEOUT 120)
    if("concurrency" IN_LIST ARG_TEST_LABELS)
      add_dependencies(concurrency_tests ${name}_test)
    endif()
  endif()
endfunction()
