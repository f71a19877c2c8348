nimbra_test(crypto_core_tests
  core_error_test.cpp
  uuid_base64_test.cpp
  profile_test.cpp
  fingerprint_test.cpp
  tifinagh_test.cpp
  LIBS nimbra_crypto_base)
