include(${PROJECT_SOURCE_DIR}/tests/support/scripted_server.cmake)
# The end-to-end halves' server: in process on Linux; on Windows a Linux nimbra-server on a
# loopback port, through the harness of tests/windows/harness (found through its own target).
if(WIN32)
  set(harness_include "")
else()
  set(harness_include ${PROJECT_SOURCE_DIR}/tests/server)
endif()
nimbra_test(client_api_tests
  http_test.cpp
  api_client_test.cpp
  LIBS nimbra_client nimbra_scripted_server)
# Registration, enrolment, users and contacts: scripted replies and the real server end to end.
nimbra_test(client_enrolment_tests
  enrolment_test.cpp
  contacts_test.cpp
  enrolment_e2e_test.cpp
  LIBS nimbra_client nimbra_scripted_server nimbra_server_test_harness)
target_include_directories(client_enrolment_tests PRIVATE ${harness_include})
# Sending and the inbox: scripted replies with real libolm peers, and five devices end to end.
nimbra_test(client_messages_tests
  send_test.cpp
  inbox_test.cpp
  LIBS nimbra_client nimbra_scripted_server)
nimbra_test(client_messages_e2e_tests
  messages_e2e_test.cpp
  LIBS nimbra_client nimbra_scripted_server nimbra_server_test_harness)
target_include_directories(client_messages_e2e_tests PRIVATE ${harness_include})
# Attachments: the upload, file message and download against scripted replies and the real server.
nimbra_test(client_attachments_tests
  attachments_test.cpp
  attachments_e2e_test.cpp
  LIBS nimbra_client nimbra_scripted_server nimbra_server_test_harness)
target_include_directories(client_attachments_tests PRIVATE ${harness_include})
