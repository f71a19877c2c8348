include(${PROJECT_SOURCE_DIR}/tests/support/scripted_server.cmake)
nimbra_test(client_api_tests
  http_test.cpp
  api_client_test.cpp
  LIBS nimbra_client nimbra_scripted_server)
