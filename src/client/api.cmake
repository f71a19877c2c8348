# nimbra_client: the HTTP layer (the only code that includes curl) and ApiClient with its events.
set(_client_sources http.cpp)
if(TARGET nimbra_client_state AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/api_client.cpp)
  list(APPEND _client_sources api_client.cpp)
endif()
add_library(nimbra_client ${_client_sources})
target_include_directories(nimbra_client PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(nimbra_client
  PUBLIC nimbra_crypto tl::expected nlohmann_json::nlohmann_json
  PRIVATE CURL::libcurl)
if(TARGET nimbra_client_state)
  target_link_libraries(nimbra_client PUBLIC nimbra_client_state)
endif()
