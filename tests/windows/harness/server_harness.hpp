// The Windows build's server harness: the same requests and test devices as the in-process one
// (tests/server/server_harness.hpp), served by a real Linux nimbra-server on a loopback port.
// The test stage runs tests/windows/server_broker.py and names its port in NIMBRA_TEST_BROKER;
// each Harness asks it for a fresh server with its options and stops that server again.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/http.hpp"
#include "crypto/primitives.hpp"
#include "crypto/uuid.hpp"
#include "support/harness_devices.hpp"

namespace nimbra::server {

// What a test may choose of the server it gets; the rest is what the in-process harness uses
// (no rate limits, quiet).
struct ServerOptions {
    std::size_t attachment_limit = 64 * 1024;
};

}  // namespace nimbra::server

namespace nimbra::server::testing {

ServerOptions test_options();

// Header names compare without regard to case, as HTTP has them.
struct HeaderNameLess {
    bool operator()(const std::string& a, const std::string& b) const {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
            return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
        });
    }
};

struct Reply {
    int status = 0;  // 0 when the request failed at the transport level
    std::string body;
    Json json;       // null when the body is not JSON
    std::string header(const std::string& name) const;
    std::multimap<std::string, std::string, HeaderNameLess> headers;
};

class Harness;

// The server's admin commands, run by the broker on the server's data folder.
class RemoteStore {
public:
    explicit RemoteStore(Harness& harness) : harness_(harness) {}
    bool revoke_device(const Uuid& device, std::int64_t now_ms);

private:
    Harness& harness_;
};

class RemoteServer {
public:
    explicit RemoteServer(Harness& harness) : store_(harness) {}
    RemoteStore& store() { return store_; }

private:
    RemoteStore store_;
};

class Harness {
public:
    explicit Harness(ServerOptions options = test_options());
    ~Harness();
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;

    RemoteServer& server() { return server_; }
    int port() const { return port_; }

    Reply get(const std::string& path, const std::string& token = {});
    Reply post(const std::string& path, const Json& body, const std::string& token = {});
    Reply put(const std::string& path, const Json& body, const std::string& token = {});
    Reply send(const std::string& method, const std::string& path, const std::string& body,
               const std::string& token, const std::string& content_type = "application/json");

    std::string invite(int uses = 1);
    TestDevice enroll(const std::string& username, const std::string& device_name = "PC",
                      bool register_first = true);
    std::vector<Json> upload_keys(const TestDevice& device, std::uint64_t first_id, int n);
    std::string send_envelope(const TestDevice& from, const TestDevice& to,
                              const std::string& content);

    // A request to the broker about this harness's server: the reply's JSON, null on failure.
    Json ask_broker(const std::string& verb, const Json& body);

private:
    HttpClient client_;
    RemoteServer server_{*this};
    std::string id_;
    int port_ = 0;
};

}  // namespace nimbra::server::testing
