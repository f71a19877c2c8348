nimbra_test(crypto_olm_tests
  olm_test.cpp
  identity_test.cpp
  LIBS nimbra_crypto)
