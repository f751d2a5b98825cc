# Every third-party library comes from Debian's packages
# (scripts/install-deps.sh).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
# libcurl only for the tests' own calls to the control plane.
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
# Mbed TLS has no pkg-config file in Debian; its static archives go into the
# programs.
find_path(MBEDTLS_INCLUDE_DIR mbedtls/ssl.h REQUIRED)
find_library(MBEDTLS_TLS_LIBRARY NAMES libmbedtls.a REQUIRED)
find_library(MBEDTLS_X509_LIBRARY NAMES libmbedx509.a REQUIRED)
find_library(MBEDTLS_CRYPTO_LIBRARY NAMES libmbedcrypto.a REQUIRED)
add_library(plova_mbedtls INTERFACE)
target_include_directories(plova_mbedtls SYSTEM INTERFACE ${MBEDTLS_INCLUDE_DIR})
target_link_libraries(plova_mbedtls INTERFACE
  ${MBEDTLS_TLS_LIBRARY} ${MBEDTLS_X509_LIBRARY} ${MBEDTLS_CRYPTO_LIBRARY})
file(STRINGS ${MBEDTLS_INCLUDE_DIR}/mbedtls/version.h _mbedtls_version
  REGEX "^#define MBEDTLS_VERSION_STRING +\"")
string(REGEX REPLACE ".*\"(.*)\".*" "\\1" MBEDTLS_VERSION "${_mbedtls_version}")
pkg_check_modules(YAMLCPP REQUIRED IMPORTED_TARGET yaml-cpp)
pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)
pkg_check_modules(PROTOBUF REQUIRED IMPORTED_TARGET protobuf)
pkg_check_modules(ZLIB REQUIRED IMPORTED_TARGET zlib)
pkg_check_modules(PROFILER REQUIRED IMPORTED_TARGET libprofiler)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(OPENSSL REQUIRED IMPORTED_TARGET openssl)
if(PLOVA_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(PLOVA_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
