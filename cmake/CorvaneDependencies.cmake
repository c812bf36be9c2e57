# Every dependency comes from the distribution's packages (scripts/setup-deps.sh installs
# them), or for the Windows cross build from the static libraries that
# scripts/windows/build-deps.sh put under CORVANE_WIN_DEPS. Each one the modules name
# through a wrapper is an imported target corvane_dep::NAME, so they do not care how it was
# found.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(CURL REQUIRED)
# On Linux the HTTP client shares one loaded root store between TLS contexts (libcurl's
# OpenSSL build). On Windows libcurl speaks Schannel and OpenSSL serves the tests' own TLS
# servers only.
if(WIN32)
  set(OPENSSL_USE_STATIC_LIBS ON)
  if(CORVANE_BUILD_TESTS OR CORVANE_BUILD_BENCHMARKS)
    find_package(OpenSSL REQUIRED)
  endif()
else()
  find_package(OpenSSL REQUIRED)
endif()
find_package(SQLite3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(EXPAT REQUIRED)
pkg_check_modules(CARES REQUIRED IMPORTED_TARGET libcares)

add_library(corvane_dep_cares INTERFACE)
target_link_libraries(corvane_dep_cares INTERFACE PkgConfig::CARES)
add_library(corvane_dep::cares ALIAS corvane_dep_cares)

if(WIN32)
  # Static archives do not bring the system libraries they call, and the headers of
  # expat and OpenSSL must be told they are not importing from a DLL.
  # Its private system libraries; the archive itself comes from PkgConfig::CARES with its
  # full path (a bare -lcares would not be found without the prefix's -L).
  set(_cares_system_libs ${CARES_STATIC_LIBRARIES})
  list(REMOVE_ITEM _cares_system_libs cares)
  target_link_libraries(corvane_dep_cares INTERFACE ${_cares_system_libs})
  # libcurl's own list names c-ares' archive again, and CMake may place the system
  # libraries before that second mention; the system libraries every program links come
  # last on the line.
  string(APPEND CMAKE_CXX_STANDARD_LIBRARIES " -liphlpapi -lws2_32")
  set_property(TARGET EXPAT::EXPAT APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS XML_STATIC)
  if(TARGET OpenSSL::Crypto)
    set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32)
  endif()
endif()

if(CORVANE_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(CORVANE_BUILD_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()
