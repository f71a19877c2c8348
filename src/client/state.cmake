# nimbra_client_state: PersistedState and its JSON form.
add_library(nimbra_client_state persisted_state.cpp)
target_include_directories(nimbra_client_state PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(nimbra_client_state PUBLIC nimbra_json nimbra_crypto_base tl::expected)
