nimbra_test(crypto_olm_tests
  olm_test.cpp
  identity_test.cpp
  key_packet_test.cpp
  envelope_test.cpp
  LIBS nimbra_crypto)
