// Client addresses as the limits count them: an IPv6 client by its /64, an IPv4 client by its
// address.
#include <gtest/gtest.h>

#include "server/api.hpp"
#include "server/client_address.hpp"
#include "server/sqlite_store.hpp"
#include "server_harness.hpp"

namespace nimbra::server::testing {
namespace {

// How client_key maps addresses: IPv4 stays as it is, an IPv4-mapped IPv6 address becomes its IPv4
// address, and IPv6 becomes its lower-case /64 prefix. A zone such as "%lo" is kept after the
// prefix, and text that does not parse, including an empty string, comes back unchanged.
TEST(Addresses, KeysOfClientAddresses) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"127.0.0.1", "127.0.0.1"},
        {"192.0.2.7", "192.0.2.7"},
        {"::ffff:192.0.2.7", "192.0.2.7"},
        {"::1", "::/64"},
        {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
        {"2001:db8:1:2::ffff", "2001:db8:1:2::/64"},
        {"2001:DB8:1:2::1", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
        {"fe80::1%lo", "fe80::/64%lo"},
        {"not an address", "not an address"},
        {"", ""},
    };
    for (const auto& [address, key] : cases) EXPECT_EQ(client_key(address), key) << address;
}

// Calls Api::handle directly with the client address in the request. No HTTP connection is
// involved, so the test chooses the address freely.
ApiResponse login_from(Api& api, const std::string& address, const std::string& name) {
    const std::string body = Json{{"password", "wrong password"}, {"username", name}}.dump();
    return api.handle(ApiRequest{"POST", "/v1/login", "", body, address, body.size(), {}});
}

TEST(Addresses, SignInLimitsCountAnIpv6ClientByItsPrefix) {
    auto store = open_sqlite_store(":memory:");
    ASSERT_TRUE(store.has_value());
    auto options = test_options();
    // Two attempts per address with no refill. Each attempt below also uses a new name, so only
    // the address bucket is ever hit twice.
    options.login_address_limit = RatePolicy{2, 0};
    options.login_limit = RatePolicy{0, 0};
    Api api(**store, options);
    EXPECT_EQ(login_from(api, "2001:db8:1:2::1", "a").status, 401);
    EXPECT_EQ(login_from(api, "2001:db8:1:2::2", "b").status, 401);
    // A third address of the same /64 is the same client.
    EXPECT_EQ(login_from(api, "2001:db8:1:2:ffff::9", "c").status, 429);
    // The neighbouring /64 and an IPv4 client are others.
    EXPECT_EQ(login_from(api, "2001:db8:1:3::1", "d").status, 401);
    EXPECT_EQ(login_from(api, "192.0.2.1", "e").status, 401);
    EXPECT_EQ(login_from(api, "::ffff:192.0.2.1", "f").status, 401);
    // Once the mapped form has spent the second attempt, the plain IPv4 address is refused with
    // 429.
    EXPECT_EQ(login_from(api, "192.0.2.1", "g").status, 429) << "mapped form is the same client";
}

}  // namespace
}  // namespace nimbra::server::testing
