// Store: everything the message server keeps, behind one narrow interface so that the HTTP
// handlers never see the database. The SQLite backend lives in sqlite_store.*; another backend
// (PostgreSQL) implements the same calls.
//
// Contracts every backend keeps:
// - each call is atomic: it happens whole or not at all, also when several threads (or, for a
//   shared database, several processes) call at once;
// - a call that returns success has made its change durable (acknowledge excepted, see there);
// - secrets arrive already hashed (invitation codes, account and device tokens): the store never
//   sees a clear token and never has to compare secrets itself except through `authenticate`.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "crypto/uuid.hpp"

namespace nimbra::server {

// BLAKE2b-256 of a token or code text (see tokens.hpp).
using TokenHash = std::array<std::uint8_t, 32>;

enum class StoreErrorKind : std::uint8_t {
    NotFound,  // the user, device, key or blob does not exist
    Conflict,  // a unique name or key id is taken
    Gone,      // the device exists but is revoked
    Refused,   // an invitation or account token is unknown, used up or expired
    Failed,    // the database itself failed (I/O, corruption, busy beyond the time-out)
    Full,      // a quota would be passed (a device's queue, an account's attachments)
};

struct StoreError {
    StoreErrorKind kind;
    std::string detail;  // a short text for the reply or the log; never holds a secret
};

template <typename T>
using StoreResult = tl::expected<T, StoreError>;

inline tl::unexpected<StoreError> store_fail(StoreErrorKind kind, std::string detail = {}) {
    return tl::unexpected(StoreError{kind, std::move(detail)});
}

// The calling device as its bearer token names it.
struct DeviceAuth {
    Uuid device_id;
    Uuid user_id;
    std::string username;
    std::string ed25519;
    std::string curve25519;
    // What the request holds of the server while it runs (an upload's share of its account's
    // quota, from its head on): let go with the last copy, when the request is done with.
    std::shared_ptr<const void> holds;
};

struct UserLogin {
    Uuid user_id;
    std::string password_hash;  // Argon2id string form
};

struct UserSummary {
    Uuid user_id;
    std::string username;
};

struct NewDevice {
    std::string name;
    std::string ed25519;
    std::string curve25519;
    std::string fallback_key;
    std::string fallback_sig;
    TokenHash token_hash{};
};

struct DeviceInfo {
    Uuid device_id;
    std::string name;
    std::string ed25519;
    std::string curve25519;
    bool revoked = false;
    std::int64_t created_at = 0;  // Unix milliseconds
};

struct UserDevices {
    Uuid user_id;
    std::string username;
    std::vector<DeviceInfo> devices;  // active devices only, in enrolment order
};

// A signed one-time key exactly as uploaded.
struct OneTimeKey {
    std::string key_id;
    std::string key;
    std::string signature;
};

// One device's entry of a bundle claim: a one-time key, or the fallback key when none is left.
struct ClaimedKey {
    Uuid device_id;
    std::string ed25519;
    std::string curve25519;
    std::string one_time_key;
    std::string key_id;  // empty for the fallback key
    bool used_fallback = false;
    std::string signature;
};

struct OutgoingItem {
    Uuid recipient;
    std::string message_id;  // issued by the caller, unique
    std::string blob;        // canonical padded Base64, kept as text
};

struct QueuedItem {
    std::int64_t queue_id = 0;
    std::string message_id;
    Uuid sender_device_id;
    std::string sender_curve25519;
    std::string sender_username;
    std::string blob;
    std::int64_t queued_at = 0;  // Unix milliseconds
};

// Fills `piece` whole with the bytes of a body from `offset` on; false when they cannot be read.
using PieceSource = std::function<bool(std::size_t offset, std::span<std::uint8_t> piece)>;

enum class RevokeOutcome : std::uint8_t { Revoked, AlreadyRevoked };

class Store {
public:
    virtual ~Store() = default;

    // Invitations. `uses` >= 1.
    [[nodiscard]] virtual StoreResult<void> add_invite(const TokenHash& code, int uses,
                                                       std::int64_t now) = 0;
    // True when the code exists with a use left (a cheap check before hashing a password).
    [[nodiscard]] virtual StoreResult<bool> invite_usable(const TokenHash& code) = 0;

    // Creates the user and spends one use of the invitation together. Refused for an unknown or
    // used-up code, Conflict when the name is taken: names compare by their Unicode key
    // (NFC and case folding, see names.hpp).
    [[nodiscard]] virtual StoreResult<Uuid> create_user(const TokenHash& invite,
                                                        std::string_view username,
                                                        std::string_view password_hash,
                                                        std::int64_t now) = 0;
    // Exact (case-sensitive) name; NotFound when there is none.
    [[nodiscard]] virtual StoreResult<UserLogin> find_login(std::string_view username) = 0;

    [[nodiscard]] virtual StoreResult<void> add_account_token(const TokenHash& token,
                                                              const Uuid& user, std::int64_t now,
                                                              std::int64_t expires_at) = 0;
    // Spends the account token (single use) and enrolls the device in one step. Refused when the
    // token is unknown, spent or expired at `now`; then nothing changes.
    [[nodiscard]] virtual StoreResult<Uuid> enroll_device(const TokenHash& account_token,
                                                          const NewDevice& device,
                                                          std::int64_t now) = 0;

    // The device whose token hash matches, compared in constant time. NotFound for no match,
    // Gone for a revoked device.
    [[nodiscard]] virtual StoreResult<DeviceAuth> authenticate(const TokenHash& device_token) = 0;
    // Every device of the user, revoked ones included, in enrolment order.
    [[nodiscard]] virtual StoreResult<std::vector<DeviceInfo>> devices_of(const Uuid& user) = 0;
    // Revocation also drops the device's queue and its unclaimed one-time keys.
    [[nodiscard]] virtual StoreResult<RevokeOutcome> revoke_device(const Uuid& device,
                                                                   std::int64_t now) = 0;

    // All users, by name in byte order.
    [[nodiscard]] virtual StoreResult<std::vector<UserSummary>> list_users() = 0;
    // Exact name; NotFound when there is none.
    [[nodiscard]] virtual StoreResult<UserDevices> find_user(std::string_view username) = 0;

    // Adds all keys or none: Conflict when a key id is already held by the device, Full when
    // the device would hold more than `max_held` unclaimed keys.
    // Returns how many unclaimed keys the device holds afterwards.
    [[nodiscard]] virtual StoreResult<std::size_t> add_one_time_keys(
        const Uuid& device, std::span<const OneTimeKey> keys, std::size_t max_held = SIZE_MAX) = 0;
    // One entry per active device of the user: its oldest unclaimed one-time key, removed as it
    // is handed out, or its fallback key. NotFound for an unknown user.
    [[nodiscard]] virtual StoreResult<std::vector<ClaimedKey>> claim_keys(const Uuid& user) = 0;

    // Queues the items for every recipient whose queue has room for all of this call's items
    // to it, and returns the recipients that had none (their items are dropped), in the order
    // of their first item: one device that never fetches must not make its user's other
    // devices unreachable. Full (detail: the first such device id) only when no recipient had
    // room, and then nothing is queued; Refused when the sender is revoked by then. A queue has room while it holds at most `max_envelopes`
    // entries and `max_bytes` of blob text with the items added. NotFound (detail: the device
    // id) for a recipient that does not exist and Gone for a revoked one fail the whole call.
    [[nodiscard]] virtual StoreResult<std::vector<Uuid>> enqueue(
        const Uuid& sender, std::span<const OutgoingItem> items, std::int64_t now,
        std::size_t max_envelopes = SIZE_MAX, std::size_t max_bytes = SIZE_MAX) = 0;
    // The same as `enqueue`, completed later: `done` gets the result once the call is committed
    // (or has failed), so that no thread waits for the commit meanwhile. It runs on the store's
    // completion executor (see below), or on the thread that calls when the backend has none.
    virtual void enqueue_then(const Uuid& sender, std::vector<OutgoingItem> items,
                              std::int64_t now, std::size_t max_envelopes, std::size_t max_bytes,
                              std::function<void(StoreResult<std::vector<Uuid>>)> done) {
        done(enqueue(sender, items, now, max_envelopes, max_bytes));
    }
    // Where completions run: `run` is handed each group of them, to run on some other thread,
    // so that the backend's own threads never do; without one (the default) they run where
    // they are finished.
    using CompletionExecutor = std::function<void(std::function<void()>)>;
    virtual void set_completion_executor(CompletionExecutor run) { (void)run; }
    // Returns once every call made before has been finished and its completion handed on.
    virtual void settle() {}

    // The device's queue, oldest first, at most `limit` items and, past the first item, at most
    // `max_bytes` of blob text; `cut_by_bytes`, when given, tells whether that cut the list.
    [[nodiscard]] virtual StoreResult<std::vector<QueuedItem>> queued_for(
        const Uuid& device, std::size_t limit, std::size_t max_bytes = SIZE_MAX,
        bool* cut_by_bytes = nullptr) = 0;
    // Removes those of the device's own entries whose message ids are listed; returns how many,
    // once the removal is committed, or Failed when it could not be (the entries stay queued).
    // They leave the device's queue at once; the removal need not survive a crash of the
    // machine (the entries would then come again, which a client recognizes by their ids).
    [[nodiscard]] virtual StoreResult<std::size_t> acknowledge(
        const Uuid& device, std::span<const std::string> message_ids) = 0;
    // The same, completed later like `enqueue_then`.
    virtual void acknowledge_then(const Uuid& device, std::vector<std::string> message_ids,
                                  std::function<void(StoreResult<std::size_t>)> done) {
        done(acknowledge(device, message_ids));
    }

    // Stores the `size` bytes that `read_piece` gives, asked for in order, a piece of at most
    // 256 KiB at a time, so that a large body is never held whole; each piece is read and
    // written on its own, so that other calls are not held up for more than a piece. The
    // attachment shows once it is stored whole. Full when the uploader's account would hold
    // more than `account_quota` attachment bytes, those being stored included (checked before
    // any piece is read), Failed when a piece cannot be read; either way nothing is stored.
    [[nodiscard]] virtual StoreResult<void> put_attachment(
        std::string_view id, const Uuid& uploader, std::size_t size, const PieceSource& read_piece,
        std::int64_t now, std::size_t account_quota = SIZE_MAX) = 0;
    // The same with the bytes in memory.
    [[nodiscard]] StoreResult<void> put_attachment(std::string_view id, const Uuid& uploader,
                                                   std::span<const std::uint8_t> bytes,
                                                   std::int64_t now,
                                                   std::size_t account_quota = SIZE_MAX) {
        const PieceSource from_memory = [bytes](std::size_t offset, std::span<std::uint8_t> piece) {
            if (offset > bytes.size() || piece.size() > bytes.size() - offset) return false;
            std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), piece.size(), piece.begin());
            return true;
        };
        return put_attachment(id, uploader, bytes.size(), from_memory, now, account_quota);
    }
    // The attachment bytes stored by the account of `device`, not counting uploads still being
    // stored (which their announcer counts until they are done).
    [[nodiscard]] virtual StoreResult<std::size_t> attachment_bytes(const Uuid& device) = 0;
    [[nodiscard]] virtual StoreResult<std::string> get_attachment(std::string_view id) = 0;
    // The stored size, for a reply that is then read in pieces with read_attachment.
    [[nodiscard]] virtual StoreResult<std::size_t> attachment_size(std::string_view id) = 0;
    // At most `length` bytes from `offset` (fewer only at the end). NotFound once deleted.
    [[nodiscard]] virtual StoreResult<std::string> read_attachment(std::string_view id,
                                                                   std::size_t offset,
                                                                   std::size_t length) = 0;
    // Deletes the attachments stored before `cutoff` that no queued envelope can still refer
    // to: none is queued by a device of the uploader's account since the upload. Returns how
    // many went.
    [[nodiscard]] virtual StoreResult<std::size_t> delete_expired_attachments(
        std::int64_t cutoff) = 0;
    // Deletes what uploads left half stored when the server that stored them stopped. For a
    // server that starts, before it takes requests.
    [[nodiscard]] virtual StoreResult<void> drop_unfinished_attachments() { return {}; }

    // Acknowledgements the store holds in memory until their deletion is seen by every read
    // (0 for a backend that keeps none); bounded by the backend. For monitoring and tests.
    [[nodiscard]] virtual std::size_t acknowledgement_marks() { return 0; }
};

}  // namespace nimbra::server
