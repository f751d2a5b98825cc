plova_test(cni_e2e_test LABEL integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/process.cpp ${CMAKE_CURRENT_LIST_DIR}/cni_e2e_test.cpp
  DEPS plova_test_support)
if(TARGET cni_e2e_test)
  add_dependencies(cni_e2e_test plova-ipam)
endif()
