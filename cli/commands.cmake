# The framework's command trees: completion, config, generate.
set(PLOVA_DOC_OWNER "The Plova Authors" CACHE STRING
    "Owner named in the notice of the generated man pages")
target_sources(plova_cli PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/compl.cpp ${CMAKE_CURRENT_SOURCE_DIR}/compl_bash.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/compl_request.cpp ${CMAKE_CURRENT_SOURCE_DIR}/compl_zsh.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/conf.cpp ${CMAKE_CURRENT_SOURCE_DIR}/gen.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/gen_doc.cpp)
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/gen_doc.cpp PROPERTIES
  COMPILE_DEFINITIONS "PLOVA_DOC_OWNER=\"${PLOVA_DOC_OWNER}\"")
target_link_libraries(plova_cli PUBLIC plova_yamlcpp nlohmann_json::nlohmann_json plova_fmt)
plova_test(cli_commands_test LABEL unit
  SOURCES compl_main_test.cpp compl_test.cpp conf_test.cpp gen_doc_test.cpp gen_test.cpp
  DEPS plova_cli)
