# The plugin binary under a misbehaving connection to the API server, and
# under odd inputs.
plova_test(proxy_fault_test LABEL fault
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/proxy_fault_test.cpp ${CMAKE_CURRENT_LIST_DIR}/fault_proxy.cpp
          ${CMAKE_CURRENT_LIST_DIR}/plugin_harness.cpp
  DEPS plova_test_support)
if(TARGET proxy_fault_test)
  add_dependencies(proxy_fault_test plova-ipam)
endif()

plova_test(odd_input_test LABEL integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/odd_input_test.cpp ${CMAKE_CURRENT_LIST_DIR}/plugin_harness.cpp
  DEPS plova_test_support)
if(TARGET odd_input_test)
  add_dependencies(odd_input_test plova-ipam)
endif()
