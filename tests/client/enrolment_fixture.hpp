// What the registration, enrolment and directory tests share: a fresh client with a real libolm
// account, pointed at a scripted or a real loopback server.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "client/api_client.hpp"
#include "support/scripted_server.hpp"

namespace nimbra::test_support {

inline ApiClient fresh_client(std::string_view address) {
    auto client = new_client(address, 0);
    if (!client) std::abort();
    return std::move(*client);
}

// A recorded JSON body with its keys in the order they were sent.
inline nlohmann::ordered_json sent_json(const RecordedRequest& r) { return nlohmann::ordered_json::parse(r.body); }

// A scripted server and a client pointed at it.
struct ScriptedClient {
    ScriptedServer server;
    ApiClient client = fresh_client(server.base_url());

    [[nodiscard]] std::string url(std::string_view path) const { return server.base_url() + std::string(path); }
};

}  // namespace nimbra::test_support
