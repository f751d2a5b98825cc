target_sources(plova_cli PRIVATE pprof.cpp pprof_server.cpp pprof_endpoints.cpp pprof_cpu.cpp
  pprof_symbols.cpp pprof_trace.cpp)
target_link_libraries(plova_cli PUBLIC PkgConfig::HTTPLIB PkgConfig::PROFILER)
plova_test(cli_pprof_test LABEL unit SOURCES pprof_test.cpp DEPS plova_cli)
