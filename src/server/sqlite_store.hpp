// The SQLite backend of Store: one database file in WAL mode with synchronous=FULL (a 2xx reply
// promises durability), foreign keys on, and a schema version in PRAGMA user_version that
// open_sqlite_store migrates forward. The only file of the server that includes SQLite.
#pragma once

#include <memory>
#include <string>

#include <tl/expected.hpp>

#include "server/store.hpp"

namespace nimbra::server {

// The schema version this build writes.
inline constexpr int kSchemaVersion = 6;

// Opens (creating when missing) the database at `path`, or a private in-memory one for ":memory:",
// and brings its schema up to kSchemaVersion. Fails with a text when the file cannot be opened,
// is not a database, or carries a newer schema than this build knows.
[[nodiscard]] tl::expected<std::unique_ptr<Store>, std::string> open_sqlite_store(
    const std::string& path);

}  // namespace nimbra::server
