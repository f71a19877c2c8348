// HTTPS with --tls-cert/--tls-key: a throwaway self-signed certificate made here with OpenSSL.
#include <cstdio>
#include <filesystem>
#include <memory>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include "server/sqlite_store.hpp"
#include "server_harness.hpp"

namespace nimbra::server::testing {
namespace {

namespace fs = std::filesystem;

// Paths of the two PEM files, not their contents.
struct Pem {
    std::string cert;
    std::string key;
};

// A P-256 key and a one-day self-signed certificate for 127.0.0.1, written as PEM files.
Pem make_certificate(const fs::path& dir) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions that
    // return void.
    EXPECT_TRUE(key && cert);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    // Valid from now until 86400 s from now, which is one day.
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Issuer and subject are the same name, so the certificate signs itself. That is what lets the
    // client below use this very file as its CA.
    X509_set_issuer_name(cert.get(), name);
    EXPECT_GT(X509_sign(cert.get(), key.get(), EVP_sha256()), 0);

    Pem out{(dir / "cert.pem").string(), (dir / "key.pem").string()};
    FILE* c = std::fopen(out.cert.c_str(), "w");
    FILE* k = std::fopen(out.key.c_str(), "w");
    EXPECT_TRUE(c && k);
    PEM_write_X509(c, cert.get());
    // The key is written without a cipher or passphrase, so the server can load it unattended.
    PEM_write_PrivateKey(k, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(c);
    std::fclose(k);
    return out;
}

class Tls : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "nimbra-tls-XXXXXX").string();
        // Each test gets its own folder and certificate, removed in TearDown.
        dir_ = mkdtemp(pattern.data());
        pem_ = make_certificate(dir_);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    fs::path dir_;
    Pem pem_;
};

TEST_F(Tls, ServesHttpsWithTheGivenCertificate) {
    auto options = test_options();
    options.tls_cert = pem_.cert;
    options.tls_key = pem_.key;
    auto server = MessageServer::start(*open_sqlite_store(":memory:"), options);
    ASSERT_TRUE(server.has_value()) << server.error();
    EXPECT_EQ((*server)->base_url().substr(0, 8), "https://");

    httplib::SSLClient tls("127.0.0.1", (*server)->port());
    // Verification is turned on, so the request succeeds only if the server presents exactly this
    // certificate for 127.0.0.1.
    tls.set_ca_cert_path(pem_.cert.c_str());
    tls.enable_server_certificate_verification(true);
    auto r = tls.Get("/v1/health");
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, 200);

    httplib::Client plain("127.0.0.1", (*server)->port());
    // A short timeout, since a TLS port may hold a plain request without ever answering. Both no
    // reply and a status other than 200 count as a pass.
    plain.set_read_timeout(2);
    auto refused = plain.Get("/v1/health");
    EXPECT_TRUE(!refused || refused->status != 200) << "no plain HTTP on the TLS port";
}

TEST_F(Tls, FilesThatDoNotLoadStopTheStart) {
    struct Case {
        const char* name;
        std::string cert, key;
    };
    // A key file that does not exist, the two files swapped, and an empty key path: each must make
    // the start fail.
    const std::vector<Case> cases = {
        {"missing key file", pem_.cert, (dir_ / "none.pem").string()},
        {"key and certificate swapped", pem_.key, pem_.cert},
        {"certificate without key", pem_.cert, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = test_options();
        options.tls_cert = c.cert;
        options.tls_key = c.key;
        auto server = MessageServer::start(*open_sqlite_store(":memory:"), options);
        EXPECT_FALSE(server.has_value());
    }
}

}  // namespace
}  // namespace nimbra::server::testing
