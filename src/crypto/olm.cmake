# nimbra_crypto: the Olm layer (the only code that includes olm/olm.h), the key packet and the
# envelope, on top of nimbra_crypto_base.
add_library(nimbra_crypto
  olm_account.cpp
  identity.cpp
  key_packet.cpp
  envelope.cpp)
target_include_directories(nimbra_crypto PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(nimbra_crypto PUBLIC nimbra_crypto_base PRIVATE Olm::Olm PkgConfig::SODIUM)
