target_sources(plova_cli PRIVATE compl.cpp conf.cpp gen.cpp)
