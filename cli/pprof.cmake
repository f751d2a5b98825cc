# The profiling server of services, in a library of its own so that tools
# neither link nor load it. pprof_register.cpp plugs it into the framework
# from a static initialiser: link the library whole (plova_cli_pprof does).
plova_library(plova_http SOURCES http_server.cpp DEPS plova_base plova_fmt PkgConfig::HTTPLIB)
plova_library(plova_cli_pprof_impl SOURCES pprof.cpp pprof_endpoints.cpp
  pprof_cpu.cpp pprof_symbols.cpp pprof_trace.cpp
  DEPS plova_cli plova_http PkgConfig::HTTPLIB PkgConfig::PROFILER)
add_library(plova_cli_pprof INTERFACE)
target_sources(plova_cli_pprof INTERFACE ${CMAKE_CURRENT_LIST_DIR}/pprof_register.cpp)
target_link_libraries(plova_cli_pprof INTERFACE plova_cli_pprof_impl)
plova_test(cli_pprof_test LABEL unit SOURCES pprof_test.cpp DEPS plova_cli_pprof)
