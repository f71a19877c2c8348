/*
 * Implements the test harness. test_options() builds the options for fast tests, and TempFolder
 * makes a unique folder and removes it again. back_to_schema() rewinds a database file one schema
 * version at a time. Harness opens a store on its database path, starts a MessageServer on it and
 * talks to it through an httplib client aimed at the server's port. restart() is stop() then
 * start() with the same options and database, so data outlives it only when the database is a file
 * and not ":memory:".
 */
#include "server_harness.hpp"

#include <filesystem>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "crypto/base64.hpp"
#include "server/cli.hpp"
#include "server/sqlite_store.hpp"

namespace nimbra::server::testing {

ServerOptions test_options() {
    ServerOptions o;
    o.host = "127.0.0.1";
    // Port 0 lets the system pick a free port; start() reads it back from the server for the
    // client.
    o.port = 0;
    o.password_cost = PasswordCost::Minimal;
    o.login_limit = RatePolicy{0, 0};
    o.register_limit = RatePolicy{0, 0};
    o.attachment_limit = 64 * 1024;
    // The tests of the disk's reserve set their own; others run on any free space.
    o.disk_reserve = 0;
    o.threads = 16;
    // Every log line is discarded; tests that check the log set their own function.
    o.log = [](std::string_view) {};
    return o;
}

TempFolder::TempFolder() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "nimbra-server-XXXXXX").string();
    // mkdtemp replaces the X's in the buffer and creates the folder. Failure throws, so no test
    // runs without its folder.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempFolder::~TempFolder() {
    std::error_code ec;
    // The error_code form keeps the destructor from throwing, and a failed removal is ignored.
    std::filesystem::remove_all(path_, ec);
}

void back_to_schema(const std::string& path, int version) {
    SQLite::Database db(path, SQLite::OPEN_READWRITE);
    // Undoes one migration per step, from the file's version down to `version`. For example, going
    // from 6 to 3 runs cases 6, 5 and 4, in that order. Each step commits on its own, so a version
    // with no case throws after the earlier steps are already in the file and before user_version
    // is set.
    for (int v = db.execAndGet("PRAGMA user_version").getInt(); v > version; --v) {
        switch (v) {
            case 6:
                db.exec("DROP INDEX users_by_name_skeleton");
                db.exec("ALTER TABLE users DROP COLUMN name_skeleton");
                break;
            case 5: {
                // Attachments stored in pieces get their bytes back in one blob.
                SQLite::Statement rows(db, "SELECT id FROM attachments WHERE piece_size IS NOT NULL");
                while (rows.executeStep()) {
                    const std::int64_t row = rows.getColumn(0).getInt64();
                    std::string bytes;
                    SQLite::Statement pieces(db, "SELECT data FROM attachment_pieces WHERE attachment = ? ORDER BY seq");
                    pieces.bind(1, row);
                    while (pieces.executeStep()) {
                        const auto& data = pieces.getColumn(0);
                        bytes.append(static_cast<const char*>(data.getBlob()), static_cast<std::size_t>(data.getBytes()));
                    }
                    SQLite::Statement set(db, "UPDATE attachments SET content = ? WHERE id = ?");
                    set.bind(1, bytes.data(), static_cast<int>(bytes.size()));
                    set.bind(2, row);
                    set.exec();
                }
                // Pieces are dropped only after every pieced attachment got its bytes back in
                // content; going on to 3, case 4 then moves them into data.
                db.exec("DROP TABLE attachment_pieces");
                db.exec("ALTER TABLE attachments DROP COLUMN piece_size");
                db.exec("ALTER TABLE attachments DROP COLUMN pending");
                break;
            }
            case 4:
                db.exec("UPDATE attachments SET data = content WHERE content IS NOT NULL");
                db.exec("ALTER TABLE attachments DROP COLUMN content");
                break;
            case 3:
                db.exec("DROP INDEX users_by_name_key");
                db.exec("ALTER TABLE users DROP COLUMN name_key");
                break;
            default:
                throw std::runtime_error("no way back from schema " + std::to_string(v));
        }
    }
    db.exec("PRAGMA user_version = " + std::to_string(version));
}

Harness::Harness(ServerOptions options, std::string database)
    : options_(std::move(options)), database_(std::move(database)) {
    start();
}

Harness::~Harness() { stop(); }

void Harness::start() {
    auto store = open_sqlite_store(database_);
    // Failures to open or start throw with their error text, so a broken setup fails the
    // constructing test at once.
    if (!store) throw std::runtime_error(store.error());
    auto server = MessageServer::start(std::move(*store), options_);
    if (!server) throw std::runtime_error(server.error());
    server_ = std::move(*server);
    // The client is created after the server, since it needs the port the server was given.
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
    // Paths are encoded by the tests themselves, as the messenger encodes them.
    client_->set_url_encode(false);
    client_->set_read_timeout(30);
}

void Harness::stop() {
    // The client goes first, then the server. The check on server_ lets stop() run again, as in
    // restart() or in the destructor after an explicit stop().
    client_.reset();
    if (server_) server_->stop();
    server_.reset();
}

void Harness::restart() {
    stop();
    start();
}

Reply Harness::send(const std::string& method, const std::string& path, const std::string& body,
                    const std::string& token, const std::string& content_type) {
    httplib::Headers headers;
    if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
    // Any method other than GET, POST or PUT is sent as DELETE.
    auto r = method == "GET"    ? client_->Get(path.c_str(), headers)
             : method == "POST" ? client_->Post(path.c_str(), headers, body, content_type.c_str())
             : method == "PUT"  ? client_->Put(path.c_str(), headers, body, content_type.c_str())
                                : client_->Delete(path.c_str(), headers, body, content_type.c_str());
    Reply out;
    // With no reply at all, the Reply keeps status 0 and an empty body.
    if (!r) return out;
    out.status = r->status;
    out.body = r->body;
    out.headers = r->headers;
    // Parsing without exceptions marks a body that is not JSON (an empty one too) as discarded,
    // and that is replaced by null.
    out.json = Json::parse(r->body, nullptr, false);
    if (out.json.is_discarded()) out.json = nullptr;
    return out;
}

std::string Harness::invite(int uses) {
    // Made in the server's store directly, not over HTTP. On failure the test is failed and an
    // empty code is returned.
    auto code = create_invitation(server_->store(), uses, 0);
    EXPECT_TRUE(code.has_value());
    return code.value_or("");
}

}  // namespace nimbra::server::testing
