# Every third-party library comes from Debian's packages
# (scripts/install-deps.sh).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
# Debian ships fmt and toml++ only as shared libraries, which would load
# libstdc++.so beside a static copy: both are compiled in, toml++ header-only,
# fmt once, as plova_fmt (lib/base).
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
pkg_check_modules(TOMLPP REQUIRED tomlplusplus)
add_library(plova_tomlpp INTERFACE)
target_include_directories(plova_tomlpp SYSTEM INTERFACE ${TOMLPP_INCLUDE_DIRS})

# plova_static_runtime(TARGET) links a program with everything but glibc
# static: libstdc++, libgcc, and the archives of yaml-cpp, protobuf and zlib
# in place of their shared objects. The other programs (tests, services)
# keep the shared ones. Without PLOVA_STATIC_PLUGIN (a system lacking the
# archives) it links them shared. Outside the sanitizers' tree it also lets
# the linker drop the sections and shared objects the program does not use.
option(PLOVA_STATIC_PLUGIN "Link the plugin with every library but glibc static" ON)
pkg_check_modules(YAMLCPP REQUIRED yaml-cpp)
pkg_check_modules(PROTOBUF REQUIRED protobuf)
pkg_check_modules(ZLIB REQUIRED zlib)
# plova_dependency(NAME PKG ARCHIVE): NAME links the shared library of
# pkg-config's PKG, or ARCHIVE in a program marked PLOVA_STATIC_RUNTIME.
function(plova_dependency name pkg archive)
  add_library(${name} INTERFACE)
  target_include_directories(${name} SYSTEM INTERFACE ${${pkg}_INCLUDE_DIRS})
  set(shared ${${pkg}_LINK_LIBRARIES})
  if(PLOVA_STATIC_PLUGIN)
    find_library(${pkg}_ARCHIVE NAMES ${archive} HINTS ${${pkg}_LIBRARY_DIRS} REQUIRED)
    set(static_runtime "$<BOOL:$<TARGET_PROPERTY:PLOVA_STATIC_RUNTIME>>")
    target_link_libraries(${name} INTERFACE
      "$<IF:${static_runtime},${${pkg}_ARCHIVE},${shared}>")
  else()
    target_link_libraries(${name} INTERFACE ${shared})
  endif()
endfunction()
plova_dependency(plova_yamlcpp YAMLCPP libyaml-cpp.a)
plova_dependency(plova_zlib ZLIB libz.a)
plova_dependency(plova_protobuf PROTOBUF libprotobuf.a)
target_link_libraries(plova_protobuf INTERFACE plova_zlib Threads::Threads)
function(plova_static_runtime target)
  if(PLOVA_STATIC_PLUGIN AND NOT PLOVA_SANITIZE)
    set_target_properties(${target} PROPERTIES PLOVA_STATIC_RUNTIME ON)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
  if(NOT PLOVA_SANITIZE)
    target_link_options(${target} PRIVATE -Wl,--gc-sections -Wl,--as-needed)
  endif()
endfunction()
pkg_check_modules(PROFILER REQUIRED IMPORTED_TARGET libprofiler)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
# The agent's metrics: registry, metric types and the text format only.
pkg_check_modules(PROMETHEUS REQUIRED IMPORTED_TARGET prometheus-cpp-core)
pkg_check_modules(OPENSSL REQUIRED IMPORTED_TARGET openssl)
if(PLOVA_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(PLOVA_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
