include(${PROJECT_SOURCE_DIR}/tests/support/scripted_server.cmake)
# The end-to-end halves run the real server in process, which only the Linux build has.
if(WIN32)
  set(e2e_harness "")
  set(enrolment_e2e "")
  set(attachments_e2e "")
else()
  set(e2e_harness nimbra_server_test_harness)
  set(enrolment_e2e enrolment_e2e_test.cpp)
  set(attachments_e2e attachments_e2e_test.cpp)
endif()
nimbra_test(client_api_tests
  http_test.cpp
  api_client_test.cpp
  LIBS nimbra_client nimbra_scripted_server)
# Registration, enrolment, users and contacts: scripted replies and the real server end to end.
nimbra_test(client_enrolment_tests
  enrolment_test.cpp
  contacts_test.cpp
  ${enrolment_e2e}
  LIBS nimbra_client nimbra_scripted_server ${e2e_harness})
target_include_directories(client_enrolment_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/server)
# Sending and the inbox: scripted replies with real libolm peers, and five devices end to end.
nimbra_test(client_messages_tests
  send_test.cpp
  inbox_test.cpp
  LIBS nimbra_client nimbra_scripted_server)
if(NOT WIN32)
nimbra_test(client_messages_e2e_tests
  messages_e2e_test.cpp
  LIBS nimbra_client nimbra_scripted_server nimbra_server_test_harness)
target_include_directories(client_messages_e2e_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/server)
endif()
# Attachments: the upload, file message and download against scripted replies and the real server.
nimbra_test(client_attachments_tests
  attachments_test.cpp
  ${attachments_e2e}
  LIBS nimbra_client nimbra_scripted_server ${e2e_harness})
target_include_directories(client_attachments_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/server)
