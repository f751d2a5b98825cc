plova_test(cni_e2e_test LABEL integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cni_e2e_test.cpp
  DEPS plova_test_support)
if(TARGET cni_e2e_test)
  add_dependencies(cni_e2e_test plova-ipam)
endif()

# deploy/examples through Debian's bridge in a network namespace.
plova_test(example_conf_test LABEL integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/example_conf_test.cpp
  DEPS plova_test_support plova_yamlcpp nlohmann_json::nlohmann_json)
if(TARGET example_conf_test)
  add_dependencies(example_conf_test plova-ipam)
endif()
