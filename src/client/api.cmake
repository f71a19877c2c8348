# nimbra_client: the HTTP layer (the only code that includes curl) and ApiClient with its events.
add_library(nimbra_client http.cpp api_client.cpp)
target_include_directories(nimbra_client PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(nimbra_client
  PUBLIC nimbra_client_state nimbra_json nimbra_crypto tl::expected nlohmann_json::nlohmann_json
  PRIVATE CURL::libcurl)
# Registration, enrolment and the session check; the user directory and contacts.
target_sources(nimbra_client PRIVATE enrolment.cpp contacts.cpp)
# Sending to every device and the inbox; NFC normalization through ICU.
target_sources(nimbra_client PRIVATE send.cpp inbox.cpp)
target_link_libraries(nimbra_client PRIVATE ICU::uc)
# Sealed attachments: upload, file messages and download (file names made valid text through ICU).
target_sources(nimbra_client PRIVATE attachments.cpp)
