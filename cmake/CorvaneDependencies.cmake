# Every dependency comes from the distribution's packages (scripts/setup-deps.sh installs
# them). Each one is wrapped in an imported target named corvane_dep::NAME so the modules do
# not care how it was found.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(CURL REQUIRED)
# The HTTP client shares one loaded root store between TLS contexts (libcurl's OpenSSL build).
find_package(OpenSSL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(EXPAT REQUIRED)
pkg_check_modules(CARES REQUIRED IMPORTED_TARGET libcares)

add_library(corvane_dep_cares INTERFACE)
target_link_libraries(corvane_dep_cares INTERFACE PkgConfig::CARES)
add_library(corvane_dep::cares ALIAS corvane_dep_cares)

if(CORVANE_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(CORVANE_BUILD_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()
