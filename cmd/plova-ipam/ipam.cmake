target_sources(plova_ipam PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/context.cpp
  ${CMAKE_CURRENT_LIST_DIR}/snapshot.cpp
  ${CMAKE_CURRENT_LIST_DIR}/list_decode.cpp
  ${CMAKE_CURRENT_LIST_DIR}/list_scan.cpp
  ${CMAKE_CURRENT_LIST_DIR}/view.cpp
  ${CMAKE_CURRENT_LIST_DIR}/agent_link.cpp
  ${CMAKE_CURRENT_LIST_DIR}/alone.cpp
  ${CMAKE_CURRENT_LIST_DIR}/describe.cpp
  ${CMAKE_CURRENT_LIST_DIR}/add.cpp
  ${CMAKE_CURRENT_LIST_DIR}/request.cpp
  ${CMAKE_CURRENT_LIST_DIR}/check_del.cpp
  ${CMAKE_CURRENT_LIST_DIR}/status.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/live_check.cpp)

plova_test(ipam_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/snapshot_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/handlers_test.cpp ${CMAKE_CURRENT_LIST_DIR}/list_decode_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/alone_test.cpp ${CMAKE_CURRENT_LIST_DIR}/live_check_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/agent_link_test.cpp ${PROJECT_SOURCE_DIR}/lib/kube/test_server.cpp
  DEPS plova_ipam)
