// The user list and contact records against the scripted loopback server: odd directory replies,
// the device map and peer keys a reply leaves, the verified-flag rule and the encoded path.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/api_client.hpp"
#include "enrolment_fixture.hpp"

namespace nimbra {
namespace {

using test_support::ScriptedReply;

constexpr std::string_view kBobId = "0b6c1e6a-9a4f-4d3e-8f52-1c2d3e4f5a6b";
const std::string kD1 = "7d9f1c2b-3a4e-4b5c-9d6e-0f1a2b3c4d5e";
const std::string kD2 = "8e0a2d3c-4b5f-4c6d-8e7f-1a2b3c4d5e6f";

using Devices = std::unordered_map<std::string, ContactDevice>;

// Builds one device object by plain concatenation with no escaping, so ids, names and keys passed
// here must hold no quotes or backslashes; every value in these tests is plain.
std::string device_json(const std::string& id, const ContactDevice& d) {
    return R"({"device_id":")" + id + R"(","name":")" + d.name + R"(","ed25519":")" + d.ed25519 +
           R"(","curve25519":")" + d.curve25519 + R"("})";
}

// Joins the device objects with commas: an empty vector gives "devices":[], and two devices give
// "[A,B]". The username is always "bob" and the id defaults to kBobId.
std::string user_reply(const std::vector<std::string>& devices, std::string_view user_id = kBobId) {
    std::string list;
    for (const auto& d : devices) list += (list.empty() ? "" : ",") + d;
    return R"({"user_id":")" + std::string(user_id) + R"(","username":"bob","devices":[)" + list + "]}";
}

const ContactDevice kPhone{"PHONE", "ed-1", "cv-1"};
const ContactDevice kLaptop{"LAPTOP", "ed-2", "cv-2"};

// The own username is set to "alice" because list_other_users drops the entry equal to it, which
// the user-list tests below depend on.
struct Fixture : test_support::ScriptedClient {
    Fixture() { client.state().username = "alice"; }

    // Scripts a 200 reply for any /v1/users/<name> path and then calls fetch_contact. A second
    // call in the same fixture scripts the route again, and the tests that fetch twice expect the
    // later reply to be the one served.
    ClientResult<ContactInfo> fetch(std::string reply, std::string name = "bob") {
        server.on("GET", "/v1/users/*", ScriptedReply::json(200, std::move(reply)));
        return client.fetch_contact(name);
    }
    // Same pattern for the exact /v1/users path used by list_other_users.
    ClientResult<std::vector<std::string>> users(std::string reply) {
        server.on("GET", "/v1/users", ScriptedReply::json(200, std::move(reply)));
        return client.list_other_users();
    }
};

// ---- user list -------------------------------------------------------------------------------

TEST(UserList, DropsTheOwnNameEveryTimeAndSkipsOddElements) {
    Fixture f;
    auto names = f.users(R"({"users":[{"username":"alice"},{"username":"Alice"},{"user_id":"x"},)"
                         R"({"username":5},"carol",null,{"username":"bob","user_id":"y"},{"username":"alice"},)"
                         R"({"username":"bob"},{"username":""},[{"username":"dave"}]]})");
    ASSERT_TRUE(names) << names.error();
    EXPECT_EQ(*names, (std::vector<std::string>{"Alice", "bob", "bob", ""}));
    const auto request = f.server.requests().at(0);
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/v1/users");
    EXPECT_EQ(request.header("authorization"), "Bearer");  // "Bearer " without a token, trimmed as HTTP reads it
}

TEST(UserList, RepliesWithoutAUsersArrayGiveTheEmptyList) {
    for (const std::string reply : {"{}", R"({"users":null})", R"({"users":{"username":"bob"}})", "[]", "7"}) {
        Fixture f;
        auto names = f.users(reply);
        ASSERT_TRUE(names) << reply << ": " << names.error();
        EXPECT_TRUE(names->empty()) << reply;
    }
}

TEST(UserList, FailuresGiveTheRequestTexts) {
    Fixture f;
    auto bad = f.users("not json");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "error decoding response body");
    // The same route is scripted again with 401 for the second call; the error text carries the
    // full URL built from the scripted server's base address.
    f.server.on("GET", "/v1/users", ScriptedReply::json(401, "{}"));
    auto refused = f.client.list_other_users();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "HTTP status client error (401 Unauthorized) for url (" + f.url("/v1/users") + ")");
}

// ---- contact records -------------------------------------------------------------------------

TEST(Contact, StoresTheDevicesAndTheirCurveKeys) {
    Fixture f;
    f.client.state().device_token = "tok";
    auto contact = f.fetch(user_reply({device_json(kD1, kPhone), device_json(kD2, kLaptop)},
                                      "0B6C1E6A-9A4F-4D3E-8F52-1C2D3E4F5A6B"));
    ASSERT_TRUE(contact) << contact.error();
    // verified is false because bob had no earlier record to inherit a flag from.
    const ContactInfo expected{*Uuid::parse(kBobId), Devices{{kD1, kPhone}, {kD2, kLaptop}}, false};
    EXPECT_EQ(*contact, expected);
    EXPECT_EQ(f.client.state().contacts.at("bob"), expected);
    // The curve keys are recorded per device id next to the contact record, taken from each
    // device's curve25519 field.
    EXPECT_EQ(f.client.state().peer_curve_keys,
              (std::unordered_map<std::string, std::string>{{kD1, "cv-1"}, {kD2, "cv-2"}}));
    const auto request = f.server.requests().at(0);
    EXPECT_EQ(request.target, "/v1/users/bob");
    EXPECT_EQ(request.header("authorization"), "Bearer tok");
}

TEST(Contact, ReplyWithoutAUuidFailsAndStoresNothing) {
    // None of these carries a string that parses as a UUID: id missing, a number, a non-UUID
    // string, null, or no object at all.
    for (const std::string reply : {R"({"devices":[]})", R"({"user_id":7,"devices":[]})",
                                    R"({"user_id":"bob","devices":[]})", R"({"user_id":null})", "[]"}) {
        Fixture f;
        const ContactInfo old{*Uuid::parse(kBobId), Devices{{kD1, kPhone}}, true};
        f.client.state().contacts["bob"] = old;
        f.client.state().peer_curve_keys[kD1] = "cv-1";
        const PersistedState before = f.client.state();
        auto contact = f.fetch(reply);
        ASSERT_FALSE(contact) << reply;
        // Only the prefix is fixed; the rest of the text differs with the input.
        EXPECT_TRUE(contact.error().starts_with("UUID parsing failed: ")) << contact.error();
        EXPECT_EQ(f.client.state(), before) << reply;
    }
}

TEST(Contact, OddDeviceListsAndElements) {
    struct Case {
        std::string name;
        std::string devices;  // the "devices" member, or empty for none
        Devices stored;
        std::unordered_map<std::string, std::string> curve_keys;
    } cases[] = {
        {"devices missing", "", {}, {}},
        {"devices not an array", R"(,"devices":{"a":1})", {}, {}},
        {"device listed twice: the later wins",
         R"(,"devices":[)" + device_json(kD1, kPhone) + "," + device_json(kD1, kLaptop) + "]",
         {{kD1, kLaptop}},
         {{kD1, "cv-2"}}},
        {"device not an object", R"(,"devices":["x",null])", {{"", {}}}, {{"", ""}}},
        {"fields of another type read as empty",
         R"(,"devices":[{"device_id":")" + kD1 + R"(","name":1,"ed25519":null,"curve25519":["c"]}])",
         {{kD1, {}}},
         {{kD1, ""}}},
        {"missing fields read as empty", R"(,"devices":[{"device_id":")" + kD1 + R"(","curve25519":"cv"}])",
         {{kD1, {"", "", "cv"}}},
         {{kD1, "cv"}}},
    };
    for (const auto& c : cases) {
        Fixture f;
        // An empty devices string gives {"user_id":"..."} with no devices member at all.
        auto contact = f.fetch(R"({"user_id":")" + std::string(kBobId) + "\"" + c.devices + "}");
        ASSERT_TRUE(contact) << c.name << ": " << contact.error();
        EXPECT_EQ(contact->devices, c.stored) << c.name;
        EXPECT_EQ(f.client.state().contacts.at("bob").devices, c.stored) << c.name;
        EXPECT_EQ(f.client.state().peer_curve_keys, c.curve_keys) << c.name;
    }
}

// The second reply drops kD1 and changes kD2's curve key: the record shrinks to one device, while
// the key map keeps kD1's old key and overwrites kD2's, so keys are added or replaced but never
// removed here.
TEST(Contact, VanishedDevicesKeepTheirCurveKeys) {
    Fixture f;
    ASSERT_TRUE(f.fetch(user_reply({device_json(kD1, kPhone), device_json(kD2, kLaptop)})));
    ASSERT_TRUE(f.fetch(user_reply({device_json(kD2, {"LAPTOP", "ed-2", "cv-new"})})));
    EXPECT_EQ(f.client.state().peer_curve_keys,
              (std::unordered_map<std::string, std::string>{{kD1, "cv-1"}, {kD2, "cv-new"}}));
    EXPECT_EQ(f.client.state().contacts.at("bob").devices.size(), 1u);
}

// The flag is kept only when the new device map equals the stored one in every id, name and key;
// order does not matter, since both sides are maps.
TEST(Contact, VerifiedFlagSurvivesOnlyTheSameDevices) {
    const std::string both = user_reply({device_json(kD1, kPhone), device_json(kD2, kLaptop)});
    const std::string reordered = user_reply({device_json(kD2, kLaptop), device_json(kD1, kPhone)});
    struct Case {
        std::string name;
        std::string reply;
        bool verified;
    } cases[] = {
        {"same devices", both, true},
        {"same devices in another order", reordered, true},
        {"a name changed", user_reply({device_json(kD1, {"PHONE 2", "ed-1", "cv-1"}), device_json(kD2, kLaptop)}),
         false},
        {"an ed25519 key changed", user_reply({device_json(kD1, {"PHONE", "ed-x", "cv-1"}), device_json(kD2, kLaptop)}),
         false},
        {"a curve25519 key changed",
         user_reply({device_json(kD1, {"PHONE", "ed-1", "cv-x"}), device_json(kD2, kLaptop)}), false},
        {"a device removed", user_reply({device_json(kD1, kPhone)}), false},
        {"a device added",
         user_reply({device_json(kD1, kPhone), device_json(kD2, kLaptop), device_json("d3", kPhone)}), false},
        {"devices missing", R"({"user_id":")" + std::string(kBobId) + "\"}", false},
    };
    for (const auto& c : cases) {
        Fixture f;
        // The first fetch stores the two-device record; the flag is then set by hand, as a user's
        // mark would be.
        ASSERT_TRUE(f.fetch(both));
        f.client.state().contacts.at("bob").verified = true;
        auto contact = f.fetch(c.reply);
        ASSERT_TRUE(contact) << c.name;
        EXPECT_EQ(contact->verified, c.verified) << c.name;
        EXPECT_EQ(f.client.state().contacts.at("bob").verified, c.verified) << c.name;
        // Showing the old devices again does not bring a cleared flag back.
        auto again = f.fetch(both);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->verified, c.verified) << c.name;
    }
}

// Bob's stored record is verified; the reply lists no devices. With no old devices, empty equals
// empty and the flag stays; with one old device, the maps differ and it is cleared.
TEST(Contact, VerifiedFlagOfAContactWithoutDevices) {
    for (const bool had_devices : {false, true}) {
        Fixture f;
        f.client.state().contacts["bob"] =
            ContactInfo{*Uuid::parse(kBobId), had_devices ? Devices{{kD1, kPhone}} : Devices{}, true};
        auto contact = f.fetch(R"({"user_id":")" + std::string(kBobId) + "\"}");
        ASSERT_TRUE(contact);
        EXPECT_TRUE(contact->devices.empty());
        EXPECT_EQ(contact->verified, !had_devices) << had_devices;
    }
}

TEST(Contact, AFirstFetchIsNeverVerified) {
    Fixture f;
    // The record is stored under "Bob", so a fetch of "bob" finds no earlier record and starts
    // unverified.
    f.client.state().contacts["Bob"] = ContactInfo{*Uuid::parse(kBobId), Devices{{kD1, kPhone}}, true};
    auto contact = f.fetch(user_reply({device_json(kD1, kPhone)}));
    ASSERT_TRUE(contact);
    EXPECT_FALSE(contact->verified);
    EXPECT_TRUE(f.client.state().contacts.at("Bob").verified) << "another name's record is not touched";
}

// Each name must become exactly one percent-encoded segment: space, "/", "?", "#" and "%" are
// encoded, each UTF-8 byte of "ë" is encoded, unreserved ". - _ ~" pass unchanged, and the empty
// name leaves a trailing slash.
TEST(Contact, TheNameTravelsAsOneEncodedPathSegment) {
    struct Case {
        std::string name;
        std::string target;
    } cases[] = {
        {"bob smith", "/v1/users/bob%20smith"},
        {"a/b?c#d", "/v1/users/a%2Fb%3Fc%23d"},
        {"zoë", "/v1/users/zo%C3%AB"},
        {"100%", "/v1/users/100%25"},
        {"a.b-c_d~e", "/v1/users/a.b-c_d~e"},
        {"...", "/v1/users/..."},
        // Dot segments that curl would otherwise squeeze out of the path before sending it.
        {".", "/v1/users/%2E"},
        {"..", "/v1/users/%2E%2E"},
        {"", "/v1/users/"},
    };
    Fixture f;
    f.server.on("GET", "/v1/users/*", ScriptedReply::json(404, R"({"error":"no such user"})"));
    for (const auto& c : cases) {
        auto contact = f.client.fetch_contact(c.name);
        ASSERT_FALSE(contact) << c.name;
        EXPECT_EQ(contact.error(), "HTTP status client error (404 Not Found) for url (" + f.url(c.target) + ")");
        EXPECT_EQ(f.server.requests().back().target, c.target) << c.name;
    }
    EXPECT_TRUE(f.client.state().contacts.empty());
}

TEST(Contact, ReplyThatIsNotJsonFails) {
    Fixture f;
    f.client.state().peer_curve_keys[kD1] = "cv-1";
    const PersistedState before = f.client.state();
    // Truncated JSON fails with the decoding text and leaves the seeded curve key and the rest of
    // the state unchanged.
    auto contact = f.fetch("{\"user_id\":");
    ASSERT_FALSE(contact);
    EXPECT_EQ(contact.error(), "error decoding response body");
    EXPECT_EQ(f.client.state(), before);
}

}  // namespace
}  // namespace nimbra
