// A database file in a temporary folder: a restarted server keeps accounts, devices, keys, queued
// envelopes and blobs; the admin subcommands work while a server runs on the folder; the schema
// version is kept and a newer one refused.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "server/cli.hpp"
#include "server/sqlite_store.hpp"
#include "server_harness.hpp"

namespace nimbra::server::testing {
namespace {

namespace fs = std::filesystem;

// A parse failure fails the test with parse_cli's error text, and a default CliCommand is returned
// in its place so the test can go on.
CliCommand command(std::vector<std::string_view> args) {
    auto cmd = parse_cli(args);
    EXPECT_TRUE(cmd.has_value()) << (cmd ? "" : cmd.error());
    return cmd.value_or(CliCommand{});
}

// Returns the last line that is not empty, or an empty string when there is none. For example,
// "header\ncode\n\n" gives "code". The invite test uses this to take the code from run_invite's
// output, whatever lines come before it.
std::string last_line(const std::string& text) {
    std::istringstream in(text);
    std::string line, last;
    while (std::getline(in, line))
        if (!line.empty()) last = line;
    return last;
}

TEST(Restart, EverythingAcknowledgedSurvivesARestart) {
    TempFolder dir;
    Harness h(test_options(), database_path(dir.path()));
    // database_path needs the folder, which TempFolder made.
    auto alice = h.enroll("alice");
    auto bob = h.enroll("bob");
    auto keys = h.upload_keys(bob, 1, 3);
    // One key is claimed before the restart and must not come back after it.
    auto before = h.get("/v1/keys/bundle/" + bob.user_id, alice.token);
    ASSERT_EQ(before.json["devices"][0]["key_id"], keys[0][0]);
    const std::string queued = h.send_envelope(alice, bob, "kept");
    const std::string blob_id =
        h.send("POST", "/v1/attachments", "blob bytes", alice.token, "application/octet-stream")
            .json["attachment_id"];
    // Made before the restart and used only after it, to register carol: with its single use still
    // free, the registration must succeed.
    const std::string unused_invite = h.invite();

    // Closes the server and reopens the same database file; everything checked below must come
    // from that file.
    h.restart();

    // A password login after the restart shows that the account itself was kept, not only its
    // device token.
    EXPECT_EQ(h.post("/v1/login", {{"password", alice.password}, {"username", "alice"}}).status, 200);
    EXPECT_EQ(h.get("/v1/devices", alice.token).status, 200) << "device tokens stay valid";
    auto q = h.get("/v1/messages", bob.token);
    ASSERT_EQ(q.json["envelopes"].size(), 1u);
    EXPECT_EQ(q.json["envelopes"][0]["message_id"], queued);
    EXPECT_EQ(q.json["envelopes"][0]["sender_username"], "alice");
    auto after = h.get("/v1/keys/bundle/" + bob.user_id, alice.token);
    // The bundle now hands out the second uploaded key. The first came out before the restart, so
    // the claim on it was stored.
    EXPECT_EQ(after.json["devices"][0]["key_id"], keys[1][0]);
    EXPECT_EQ(h.get("/v1/attachments/" + blob_id, bob.token).body, "blob bytes");
    EXPECT_EQ(h.post("/v1/register",
                     {{"invite", unused_invite}, {"password", "long enough"}, {"username", "carol"}})
                  .status,
              200);
}

TEST(Restart, InviteAndRevokeWorkWhileTheServerRuns) {
    TempFolder dir;
    const std::string data = (fs::path(dir.path()) / "data").string();
    // The data subfolder does not exist yet, so open_data_folder makes it, and it must make it
    // with owner-only permissions.
    auto store = open_data_folder(data);
    ASSERT_TRUE(store.has_value()) << store.error();
    EXPECT_EQ(fs::status(data).permissions() & fs::perms::all, fs::perms::owner_all);
    // Drops the store opened here before the harness opens the same database file.
    store->reset();
    Harness h(test_options(), database_path(data));

    std::ostringstream out, err;
    // Two uses, spent by the two registrations below; the code is taken from the last line of the
    // output.
    ASSERT_EQ(run_invite(command({"invite", "--data", data, "--uses", "2"}), out, err), 0) << err.str();
    const std::string code = last_line(out.str());
    EXPECT_EQ(code.size(), 23u);
    for (const char* name : {"first", "second"}) {
        const std::string password = std::string("password-of-") + name;  // as enroll() logs in
        EXPECT_EQ(h.post("/v1/register", {{"invite", code}, {"password", password}, {"username", name}})
                      .status,
                  200);
    }
    // The user is already registered above, so enroll only logs in with the same password and
    // enrolls a device.
    auto dev = h.enroll("first", "PC", false);
    ASSERT_EQ(h.get("/v1/devices", dev.token).status, 200);

    std::ostringstream rout, rerr;
    // The CLI works on the folder while the harness's server is running; the very next request
    // with the device's token must fail.
    ASSERT_EQ(run_revoke(command({"revoke", "--data", data, dev.device_id}), rout, rerr), 0) << rerr.str();
    EXPECT_EQ(rout.str(), "device " + dev.device_id + " revoked\n");
    EXPECT_EQ(h.get("/v1/devices", dev.token).status, 401) << "at once, without a restart";

    std::ostringstream again, aerr;
    // Revoking twice still exits with 0, but with a different message.
    EXPECT_EQ(run_revoke(command({"revoke", "--data", data, dev.device_id}), again, aerr), 0);
    EXPECT_EQ(again.str(), "device " + dev.device_id + " was already revoked\n");
    std::ostringstream none, nerr;
    // A well-formed id of no device and a string that is no id both exit with 1. Their output is
    // not checked, so both calls share the same streams.
    EXPECT_EQ(run_revoke(command({"revoke", "--data", data, "00000000-0000-4000-8000-000000000000"}),
                         none, nerr),
              1);
    EXPECT_EQ(run_revoke(command({"revoke", "--data", data, "not-a-device"}), none, nerr), 1);
}

TEST(Restart, SchemaVersionIsStoredAndANewerOneRefused) {
    TempFolder dir;
    const std::string db = database_path(dir.path());
    ASSERT_TRUE(open_sqlite_store(db).has_value());
    {
        // Scoped so that this raw connection is closed before the store is opened again.
        SQLite::Database raw(db, SQLite::OPEN_READWRITE);
        EXPECT_EQ(raw.execAndGet("PRAGMA user_version").getInt(), kSchemaVersion);
        EXPECT_EQ(raw.execAndGet("PRAGMA journal_mode").getString(), "wal");
        // One past the version this build knows, so the next open must refuse the file and say the
        // schema is newer.
        raw.exec("PRAGMA user_version = " + std::to_string(kSchemaVersion + 1));
    }
    auto newer = open_sqlite_store(db);
    ASSERT_FALSE(newer.has_value());
    EXPECT_NE(newer.error().find("newer"), std::string::npos) << newer.error();
}

TEST(Restart, AFileThatIsNoDatabaseIsRefused) {
    TempFolder dir;
    const std::string path = (fs::path(dir.path()) / "nimbra.db").string();
    {
        std::ofstream f(path);
        f << "this is not a database, but it is long enough to look like a header of one....\n";
    }
    EXPECT_FALSE(open_sqlite_store(path).has_value());
    // The same path given as the data folder is refused as well, because a file stands there.
    EXPECT_FALSE(open_data_folder(path).has_value()) << "a file where the folder should be";
}

}  // namespace
}  // namespace nimbra::server::testing
