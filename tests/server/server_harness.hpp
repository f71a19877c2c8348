// A real message server on 127.0.0.1 with an ephemeral port and a real SQLite database, plus a
// small client that speaks its requests the way the messenger does.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "crypto/primitives.hpp"
#include "support/harness_devices.hpp"
#include "server/http_server.hpp"
#include "server/options.hpp"

namespace nimbra::server::testing {

// Fast password hashing, no rate limits, a 64 KiB attachment limit, silent log.
ServerOptions test_options();

struct Reply {
    int status = 0;  // 0 when the request failed at the transport level
    std::string body;
    Json json;       // null when the body is not JSON
    std::string header(const std::string& name) const;
    httplib::Headers headers;
};

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Takes the database file at `path` back to the schema `version`, as an older server left it,
// with its rows: what the later migrations added is removed again.
void back_to_schema(const std::string& path, int version);

class Harness {
public:
    // ":memory:" or a database file (restart tests).
    explicit Harness(ServerOptions options = test_options(), std::string database = ":memory:");
    ~Harness();

    void stop();
    void restart();  // same options and database file

    MessageServer& server() { return *server_; }
    int port() const { return server_->port(); }

    Reply get(const std::string& path, const std::string& token = {});
    Reply post(const std::string& path, const Json& body, const std::string& token = {});
    Reply put(const std::string& path, const Json& body, const std::string& token = {});
    Reply send(const std::string& method, const std::string& path, const std::string& body,
               const std::string& token, const std::string& content_type = "application/json");

    std::string invite(int uses = 1);
    // Registers the user (unless told not to), logs in and enrolls one device.
    TestDevice enroll(const std::string& username, const std::string& device_name = "PC",
                      bool register_first = true);
    // Uploads `n` signed one-time keys with ids from `first_id`; returns them as sent.
    std::vector<Json> upload_keys(const TestDevice& device, std::uint64_t first_id, int n);
    // Queues one envelope with `blob_bytes` as its content; returns the server's message id.
    std::string send_envelope(const TestDevice& from, const TestDevice& to,
                              const std::string& content);

private:
    void start();
    ServerOptions options_;
    std::string database_;
    std::unique_ptr<MessageServer> server_;
    std::unique_ptr<httplib::Client> client_;
};

}  // namespace nimbra::server::testing
