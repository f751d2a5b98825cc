target_sources(plova_cli PRIVATE pprof.cpp)
