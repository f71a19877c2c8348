// User and device names: one account per name however it is composed or cased, no invisible
// characters, and names stored before these rules still signing in.
#include <filesystem>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "server/names.hpp"
#include "server/sqlite_store.hpp"
#include "server_harness.hpp"

namespace nimbra::server::testing {
namespace {

namespace fs = std::filesystem;

Json registration(const std::string& invite, const std::string& name) {
    return {{"invite", invite}, {"password", "long enough"}, {"username", name}};
}

// "é" composed and as "e" with a combining acute accent; "Å" as the Angstrom sign.
const std::string kComposedE = "Ren\xC3\xA9";
const std::string kDecomposedE = "Rene\xCC\x81";

struct Registration {
    const char* why;
    std::string name;
    int status;
};

// Registers the names of `taken`, then tries each case's name against them.
void expect_registrations(const std::vector<std::string>& taken, const std::vector<Registration>& cases) {
    Harness h;
    for (const auto& name : taken)
        ASSERT_EQ(h.post("/v1/register", registration(h.invite(), name)).status, 200) << name;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto r = h.post("/v1/register", registration(h.invite(), c.name));
        EXPECT_EQ(r.status, c.status) << r.body;
        if (c.status == 409) {
            EXPECT_EQ(r.json["error"], "username taken") << r.body;
        }
    }
}

TEST(Names, OneAccountPerNameWhateverItsFormOrCase) {
    expect_registrations(
        {"Stra\xC3\x9F" "e", "Ren\xC3\xA9", "\xC3\x85sa", "\xCE\xA3\xCE\xAF\xCF\x83\xCF\x85\xCF\x86\xCE\xBF\xCF\x82"},
        {
            {"ASCII case", "STRASSE", 409},
            {"full folding of the sharp s", "strasse", 409},
            {"decomposed accent", kDecomposedE, 409},
            {"decomposed accent in other case", "RENE\xCC\x81", 409},
            {"Angstrom sign for A with ring", "\xE2\x84\xABSA", 409},
            {"final sigma against sigma", "\xCE\xA3\xCE\xAF\xCF\x83\xCF\x85\xCF\x86\xCE\xBF\xCF\x83", 409},
            {"another letter", "Strasze", 200},
            {"without the accent", "Rene", 200},
        });
}

// Letters of other scripts that look the same, and look-alike letters and digits, make one name:
// the window would list two such users as one.
TEST(Names, NamesThatLookTheSameAreOneName) {
    expect_registrations({"Pawe\xC5\x82 Py", "paypal", "modem"},
                         {
                             {"Cyrillic Er and a", "\xD0\xA0\xD0\xB0we\xC5\x82 Py", 409},
                             {"capital I for small l", "paypaI", 409},
                             {"capital I for small l in capitals", "PAYPAI", 409},
                             {"digit one for small l", "paypa1", 409},
                             {"r and n for m", "rnodem", 409},
                             {"digit zero for capital o", "M0DEM", 409},
                             {"l without its stroke", "Pawel Py", 200},
                             {"another letter", "paypat", 200},
                         });
}

// The desktop program's demo conversation has a name of its own that no user may take, nor
// one that looks the same; it is refused like any other name that may not be used.
TEST(Names, TheDemoConversationsNameIsNoUsersName) {
    Harness h;
    for (const std::string name : {"LOOPBACK (demo)", "loopback (demo)", "L00PBACK (demo)", "LOOPBACK (derno)"}) {
        SCOPED_TRACE(name);
        auto r = h.post("/v1/register", registration(h.invite(), name));
        EXPECT_EQ(r.status, 400) << r.body;
        EXPECT_NE(r.body.find("LOOPBACK (demo)"), std::string::npos) << r.body;
    }
    EXPECT_EQ(h.post("/v1/register", registration(h.invite(), "LOOPBACK (demo) fan")).status, 200);
}

TEST(Names, InvisibleCharactersAreRefusedInUserAndDeviceNames) {
    Harness h;
    auto alice = h.enroll("alice");
    const std::vector<std::pair<const char*, std::string>> refused = {
        {"right-to-left override", "ali\xE2\x80\xAE" "ecila"},
        {"left-to-right embedding", "\xE2\x80\xAA" "bob"},
        {"pop directional formatting", "bob\xE2\x80\xAC"},
        {"right-to-left isolate", "bob\xE2\x81\xA7x"},
        {"pop directional isolate", "bob\xE2\x81\xA9"},
        {"zero-width space", "bo\xE2\x80\x8B" "b"},
        {"zero-width joiner", "bo\xE2\x80\x8D" "b"},
        {"byte order mark", "\xEF\xBB\xBF" "bob"},
        {"soft hyphen", "bo\xC2\xAD" "b"},
        {"C1 control", "bob\xC2\x85"},
        {"line separator", "bob\xE2\x80\xA8"},
        {"newline", "bob\n"},
    };
    for (const auto& [why, name] : refused) {
        SCOPED_TRACE(why);
        auto reg = h.post("/v1/register", registration(h.invite(), name));
        EXPECT_EQ(reg.status, 400) << reg.body;
        EXPECT_EQ(check_name_characters(name), NameCheck::Invisible);

        auto login = h.post("/v1/login", {{"password", alice.password}, {"username", "alice"}});
        ASSERT_EQ(login.status, 200);
        const std::string fb = random_key_text();
        auto dev = h.post("/v1/devices", {{"account_token", login.json["account_token"]},
                                          {"curve25519", random_key_text()},
                                          {"ed25519", alice.ed25519},
                                          {"fallback_key", fb},
                                          {"fallback_sig", sign_text(*alice.identity, "fbk:" + fb)},
                                          {"name", "PC " + name}});
        EXPECT_EQ(dev.status, 400) << dev.body;
    }
    // Visible text of other scripts, emoji and inner blanks stay allowed.
    for (const std::string name : {"Zażółć gęślą", "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D", "\xF0\x9F\x90\xB1 cat", "a b"}) {
        EXPECT_EQ(check_name_characters(name), NameCheck::Fine) << name;
        EXPECT_EQ(h.post("/v1/register", registration(h.invite(), name)).status, 200) << name;
    }
    EXPECT_EQ(check_name_characters("bad\xC3"), NameCheck::IllFormed);
    EXPECT_EQ(check_name_characters("\xED\xA0\x80"), NameCheck::IllFormed) << "an encoded surrogate";
}

TEST(Names, TheNameSignsInWithTheBytesItWasRegisteredWith) {
    Harness h;
    // Stored as typed, so that the client's own copy of its name matches the directory's.
    auto rene = h.enroll(kDecomposedE);
    auto users = h.get("/v1/users", rene.token);
    ASSERT_EQ(users.status, 200);
    ASSERT_EQ(users.json["users"].size(), 1u);
    EXPECT_EQ(users.json["users"][0]["username"], kDecomposedE);
    EXPECT_EQ(h.post("/v1/login", {{"password", rene.password}, {"username", kDecomposedE}}).status,
              200);
    EXPECT_EQ(h.get("/v1/users/Rene%CC%81", rene.token).status, 200);
}

// A database made before names had keys: two names that now share a key (and did not share one
// under ASCII case rules) both sign in after the upgrade, and the key they share is taken.
TEST(Names, NamesStoredBeforeKeysKeepWorkingAfterTheUpgrade) {
    TempFolder dir;
    const std::string db = (fs::path(dir.path()) / "nimbra.db").string();
    TestDevice composed, sharp;
    {
        Harness h(test_options(), db);
        composed = h.enroll(kComposedE);
        sharp = h.enroll("Stra\xC3\x9F" "e");
    }
    {
        // Back to the old schema, then the rows an older server could have written.
        back_to_schema(db, 2);
        SQLite::Database raw(db, SQLite::OPEN_READWRITE);
        SQLite::Statement copy(raw,
                               "INSERT INTO users (user_id, username, password_hash, created_at) "
                               "SELECT ?, ?, password_hash, created_at FROM users WHERE username = ?");
        copy.bind(1, "0c6f4d1e-2b1a-4c8e-9a55-3f0e2d9b7a01");
        copy.bind(2, kDecomposedE);
        copy.bind(3, kComposedE);
        ASSERT_EQ(copy.exec(), 1);
        copy.reset();
        copy.bind(1, "0c6f4d1e-2b1a-4c8e-9a55-3f0e2d9b7a02");
        copy.bind(2, "STRASSE");
        copy.bind(3, "Stra\xC3\x9F" "e");
        ASSERT_EQ(copy.exec(), 1);
    }
    Harness h(test_options(), db);
    // The copied rows carry the password of the row they were copied from.
    const std::vector<std::pair<std::string, std::string>> logins = {
        {kComposedE, composed.password}, {kDecomposedE, composed.password},
        {"Stra\xC3\x9F" "e", sharp.password}, {"STRASSE", sharp.password}};
    for (const auto& [name, password] : logins) {
        SCOPED_TRACE(name);
        auto r = h.post("/v1/login", {{"password", password}, {"username", name}});
        EXPECT_EQ(r.status, 200) << r.body;
    }
    EXPECT_EQ(h.post("/v1/register", registration(h.invite(), "ren\xC3\xA9")).status, 409);
    EXPECT_EQ(h.post("/v1/register", registration(h.invite(), "strasse")).status, 409);
    EXPECT_EQ(h.post("/v1/register", registration(h.invite(), "Renee")).status, 200);
    SQLite::Database raw(db, SQLite::OPEN_READONLY);
    EXPECT_EQ(raw.execAndGet("PRAGMA user_version").getInt(), kSchemaVersion);
}

// A database made before names had skeletons: two names that now look the same to the server
// (and had different keys before) both sign in after the upgrade, and their look is taken.
TEST(Names, NamesThatLookTheSameStoredBeforeKeepWorkingAfterTheUpgrade) {
    TempFolder dir;
    const std::string db = (fs::path(dir.path()) / "nimbra.db").string();
    TestDevice paypal;
    {
        Harness h(test_options(), db);
        paypal = h.enroll("paypal");
    }
    back_to_schema(db, 5);
    {
        SQLite::Database raw(db, SQLite::OPEN_READWRITE);
        SQLite::Statement copy(raw,
                               "INSERT INTO users (user_id, username, password_hash, created_at, name_key) "
                               "SELECT ?, ?, password_hash, created_at, ? FROM users WHERE username = ?");
        copy.bind(1, "0c6f4d1e-2b1a-4c8e-9a55-3f0e2d9b7a03");
        copy.bind(2, "paypaI");
        copy.bind(3, "paypai");
        copy.bind(4, "paypal");
        ASSERT_EQ(copy.exec(), 1);
    }
    Harness h(test_options(), db);
    for (const std::string name : {"paypal", "paypaI"}) {
        SCOPED_TRACE(name);
        auto r = h.post("/v1/login", {{"password", paypal.password}, {"username", name}});
        EXPECT_EQ(r.status, 200) << r.body;
    }
    EXPECT_EQ(h.post("/v1/register", registration(h.invite(), "PAYPA1")).status, 409);
    EXPECT_EQ(h.post("/v1/register", registration(h.invite(), "paypat")).status, 200);
    SQLite::Database raw(db, SQLite::OPEN_READONLY);
    EXPECT_EQ(raw.execAndGet("PRAGMA user_version").getInt(), kSchemaVersion);
}

}  // namespace
}  // namespace nimbra::server::testing
