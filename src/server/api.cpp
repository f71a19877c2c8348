// The message server's requests.
//
// Sections: request table and dispatch; input checks; accounts (register, login, enrolment);
// devices and directory; keys; messages; attachments.
#include "server/api.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <fmt/format.h>

#include "crypto/base64.hpp"
#include "crypto/primitives.hpp"
#include "crypto/secret_bytes.hpp"
#include "json/writer.hpp"
#include "server/client_address.hpp"
#include "server/json_input.hpp"
#include "server/names.hpp"
#include "server/spool_file.hpp"
#include "server/tokens.hpp"

namespace nimbra::server {

// ---- request table and dispatch -----------------------------------------------------------
// What a route's body may be, which decides its limit (see ServerOptions): none (a few bytes
// are let through unread), a few short texts, lists of up to a thousand entries, raw bytes.
enum class Body : std::uint8_t { None, Small, Lists, Raw };
enum class Auth : std::uint8_t { Open, Device };
// How long a handler may hold its thread: Briefly when it only reads or hands its write to the
// writer without waiting for it; Long when it may wait for password hashing or for a commit.
enum class Waits : std::uint8_t { Briefly, Long };

struct Api::Route {
    std::string_view method;
    std::string_view path;  // a route that takes a parameter ends in "/" and needs a non-empty tail
    Body body;
    Auth auth;
    Waits waits;
    ApiResponse (Api::*handler)(const Call&);
    // A check on the head alone, once the caller is known (the body is not read yet).
    std::optional<ApiResponse> (Api::*head_check)(const ApiRequest&, DeviceAuth&) = nullptr;
    // In place of `handler`, for a route whose reply comes after a commit.
    void (Api::*handler_then)(const Call&, Reply) = nullptr;
};

const std::vector<Api::Route>& Api::routes() {
    static const std::vector<Route> table = {
        {"GET", "/v1/health", Body::None, Auth::Open, Waits::Briefly, &Api::health},
        {"POST", "/v1/register", Body::Small, Auth::Open, Waits::Long, &Api::register_account},
        {"POST", "/v1/login", Body::Small, Auth::Open, Waits::Long, &Api::login},
        {"POST", "/v1/devices", Body::Small, Auth::Open, Waits::Long, &Api::enroll_device},
        {"GET", "/v1/devices", Body::None, Auth::Device, Waits::Briefly, &Api::list_devices},
        {"PUT", "/v1/keys/otk", Body::Lists, Auth::Device, Waits::Long, &Api::upload_one_time_keys},
        {"GET", "/v1/users", Body::None, Auth::Device, Waits::Briefly, &Api::list_users},
        {"GET", "/v1/users/", Body::None, Auth::Device, Waits::Briefly, &Api::get_user},
        {"GET", "/v1/keys/bundle/", Body::None, Auth::Device, Waits::Long, &Api::claim_bundle},
        {"POST", "/v1/messages", Body::Lists, Auth::Device, Waits::Briefly, nullptr, nullptr,
         &Api::post_messages},
        {"GET", "/v1/messages", Body::None, Auth::Device, Waits::Briefly, &Api::get_messages},
        {"POST", "/v1/messages/ack", Body::Lists, Auth::Device, Waits::Briefly, nullptr, nullptr,
         &Api::ack_messages},
        {"POST", "/v1/attachments", Body::Raw, Auth::Device, Waits::Long, &Api::post_attachment,
         &Api::attachment_fits},
        {"GET", "/v1/attachments/", Body::None, Auth::Device, Waits::Briefly, &Api::get_attachment},
    };
    return table;
}

namespace {

std::int64_t system_now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void log_to_stderr(std::string_view line) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
}

// The path's tail for a parameter route, or nullopt when `path` is not this route's.
std::optional<std::string_view> path_match(std::string_view pattern, std::string_view path) {
    if (pattern.ends_with('/')) {
        if (path.size() > pattern.size() && path.starts_with(pattern))
            return path.substr(pattern.size());
        return std::nullopt;
    }
    if (path == pattern) return std::string_view{};
    return std::nullopt;
}

ApiResponse json_reply(const Json& value, int status = 200) {
    ApiResponse r;
    r.status = status;
    r.body = dump_json(value);
    return r;
}

// A reply written out directly (keys in the order a JSON document would have them).
ApiResponse text_reply(json::Writer& out) {
    ApiResponse r;
    r.body = out.take();
    return r;
}

ServerOptions with_defaults(ServerOptions o) {
    if (!o.now_ms) o.now_ms = system_now_ms;
    if (!o.log) o.log = log_to_stderr;
    // Hashing and its waiting line hold at most half of the threads.
    const std::size_t half = std::max<std::size_t>(1, static_cast<std::size_t>(std::max(1, o.threads)) / 2);
    o.hashing_slots = std::clamp<std::size_t>(o.hashing_slots, 1, half);
    o.hashing_waiters = std::min(o.hashing_waiters, half - o.hashing_slots);
    return o;
}

std::size_t body_limit(Body body, const ServerOptions& o) {
    switch (body) {
        case Body::None:
        case Body::Small: return o.small_body_limit;
        case Body::Lists: return o.json_limit;
        case Body::Raw: return o.attachment_limit;
    }
    return 0;
}

// A large body's entries and reply are many small blocks, which glibc keeps in its arenas once
// freed, where a burst of such requests would leave its peak held. When the last large body of
// a burst is done, free pages go back to the system: one walk of the arenas per burst.
class LargeBody {
public:
    static constexpr std::size_t kSize = 256 * 1024;
    LargeBody() { in_flight_.fetch_add(1); }
    ~LargeBody() {
        if (in_flight_.fetch_sub(1) != 1) return;
#ifdef __GLIBC__
        malloc_trim(0);
#endif
    }
    LargeBody(const LargeBody&) = delete;
    LargeBody& operator=(const LargeBody&) = delete;

private:
    static inline std::atomic<int> in_flight_{0};
};

}  // namespace

Api::Api(Store& store, ServerOptions options)
    : store_(store),
      options_(with_defaults(std::move(options))),
      log_(options_.log, options_.now_ms),
      replies_(options_.connections.max_reply_bytes_held),
      login_limiter_(options_.login_limit, options_.now_ms),
      login_address_limiter_(options_.login_address_limit, options_.now_ms),
      register_limiter_(options_.register_limit, options_.now_ms),
      recent_failures_(RatePolicy{1, 1.0 / 300}, options_.now_ms),
      hashing_(options_.hashing_slots, options_.hashing_waiters, options_.hashing_wait) {
    if (auto dropped = store_.drop_unfinished_attachments(); !dropped)
        log(fmt::format("unfinished uploads: {}", dropped.error().detail));
}

ApiResponse Api::error(int status, std::string_view text) {
    return json_reply(Json{{"error", text}}, status);
}

ApiResponse Api::replies_waiting() {
    ApiResponse r = error(503, "too many replies waiting for their readers");
    r.headers.emplace_back("Retry-After", "1");
    return r;
}

Api::Match Api::match(std::string_view method, std::string_view path) const {
    Match m;
    std::string allow;
    for (const auto& r : routes()) {
        auto tail = path_match(r.path, path);
        if (!tail) continue;
        if (r.method == method) {
            m.route = &r;
            m.param = *tail;
            m.lookup.body_limit = body_limit(r.body, options_);
            m.lookup.body_to_file = r.body == Body::Raw;
            m.lookup.needs_token = r.auth == Auth::Device;
            m.lookup.waits_long = r.waits == Waits::Long;
            return m;
        }
        if (allow.find(r.method) == std::string::npos)
            allow += allow.empty() ? std::string(r.method) : fmt::format(", {}", r.method);
    }
    m.lookup.status = allow.empty() ? 404 : 405;
    m.lookup.allow = std::move(allow);
    return m;
}

RouteLookup Api::lookup(std::string_view method, std::string_view path) const {
    return match(method, path).lookup;
}

ApiResponse Api::handle(const ApiRequest& request) {
    auto device = authorize(request);
    if (!device) return std::move(device.error());
    return handle(request, std::move(*device));
}

ApiResponse Api::handle(const ApiRequest& request, std::optional<DeviceAuth> device) {
    // Shared with the completion, which may still be returning from it when the reply is here.
    auto reply = std::make_shared<std::promise<ApiResponse>>();
    auto later = reply->get_future();
    handle(request, std::move(device), [reply](ApiResponse r) { reply->set_value(std::move(r)); });
    return later.get();
}

void Api::handle(const ApiRequest& request, std::optional<DeviceAuth> device, Reply done) {
    const Match m = match(request.method, request.path);
    if (!m.route) {
        if (m.lookup.status == 405) {
            auto r = error(405, "method not allowed");
            r.headers.emplace_back("Allow", m.lookup.allow);
            return done(std::move(r));
        }
        return done(error(404, "not found"));
    }
    if (request.body.size() > m.lookup.body_limit) return done(error(413, "request body too large"));
    if (m.route->auth == Auth::Device && !device) return done(error(401, "missing bearer token"));
    sweep_attachments();
    if (request.body.size() >= LargeBody::kSize) {
        // Held until the reply is handed on and the handler's entries are gone.
        done = [done = std::move(done), large = std::make_shared<LargeBody>()](ApiResponse r) {
            done(std::move(r));
        };
    }
    const Call call{request, m.param, device ? &*device : nullptr};
    if (m.route->handler_then) return (this->*(m.route->handler_then))(call, std::move(done));
    done((this->*(m.route->handler))(call));
}

namespace {

constexpr std::string_view kBearer = "bearer ";  // compared without case

bool bearer_scheme(std::string_view header) {
    if (header.size() < kBearer.size()) return false;
    for (std::size_t i = 0; i < kBearer.size(); ++i) {
        const char ch = header[i];
        if ((ch >= 'A' && ch <= 'Z' ? ch + 32 : ch) != kBearer[i]) return false;
    }
    return true;
}

// The header's text after the scheme, without surrounding spaces; empty without the scheme.
std::string_view bearer_text(std::string_view header) {
    if (!bearer_scheme(header)) return {};
    std::string_view token = header.substr(kBearer.size());
    while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
    while (!token.empty() && token.back() == ' ') token.remove_suffix(1);
    return token;
}

// A request whose token does not, or no longer, name an active device.
ApiResponse unauthorized(std::string_view text) {
    auto r = Api::error(401, text);
    r.headers.emplace_back("WWW-Authenticate", "Bearer");
    return r;
}

}  // namespace

std::optional<std::string_view> Api::bearer_token(std::string_view header) {
    const std::string_view token = bearer_text(header);
    if (token.empty() || !is_token_text(token)) return std::nullopt;
    return token;
}

tl::expected<std::optional<DeviceAuth>, ApiResponse> Api::authorize(const ApiRequest& request) {
    const Match m = match(request.method, request.path);
    if (!m.route || m.route->auth != Auth::Device) return std::optional<DeviceAuth>{};
    auto refuse = [](std::string_view text) { return tl::unexpected(unauthorized(text)); };
    const std::string_view header = request.authorization;
    const auto token = bearer_token(header);
    if (!token) {
        // A token of the wrong form is called invalid, a missing one missing.
        return refuse(bearer_text(header).empty() ? "missing bearer token" : "invalid token");
    }
    auto auth = store_.authenticate(token_hash(*token));
    if (!auth) {
        if (auth.error().kind == StoreErrorKind::Gone) return refuse("device revoked");
        if (auth.error().kind == StoreErrorKind::NotFound) return refuse("invalid token");
        return tl::unexpected(store_failure(auth.error()));
    }
    if (m.route->head_check) {
        if (auto refusal = (this->*(m.route->head_check))(request, *auth))
            return tl::unexpected(std::move(*refusal));
    }
    return std::optional<DeviceAuth>(std::move(*auth));
}

void Api::sweep_attachments() {
    const std::int64_t t = now();
    std::int64_t due = next_sweep_ms_.load();
    if (t < due || !next_sweep_ms_.compare_exchange_strong(due, t + options_.attachment_sweep_ms))
        return;
    auto gone = store_.delete_expired_attachments(t - options_.attachment_retention_ms);
    if (!gone) log(fmt::format("attachment retention: {}", gone.error().detail));
    else if (*gone > 0) log(fmt::format("attachment retention: {} deleted", *gone));
}

ApiResponse Api::store_failure(const StoreError& e) const {
    switch (e.kind) {
        case StoreErrorKind::NotFound: return error(404, e.detail);
        case StoreErrorKind::Conflict: return error(409, e.detail);
        case StoreErrorKind::Gone: return error(410, e.detail);
        case StoreErrorKind::Refused: return error(403, e.detail);
        case StoreErrorKind::Full: return error(507, e.detail);
        case StoreErrorKind::Failed: break;
    }
    log(fmt::format("store failure: {}", e.detail));
    return error(500, "storage failure");
}

template <typename F>
auto Api::with_hashing_slot(std::string_view address, F&& f) -> std::optional<decltype(f())> {
    const auto line = recent_failures_.available(address) ? HashingLine::Clean
                                                          : HashingLine::RecentlyFailing;
    auto slot = hashing_.acquire(line);
    if (!slot) {
        // Turned away before its password was judged, the address has still tried and not got
        // in: it waits in the second line next time. Otherwise addresses that are always turned
        // away would stay clean for ever and keep the first line full, shutting out the users
        // who go first.
        (void)recent_failures_.try_acquire(address);
        return std::nullopt;
    }
    return f();
}

// A login for an unknown name checks the password against this hash, so that the reply takes
// as long as for a known name and does not tell which names exist.
const std::string& Api::dummy_password_hash() {
    std::call_once(dummy_once_, [&] {
        dummy_hash_ = password_hash("nimbra-dummy-password", options_.password_cost).value_or("");
    });
    return dummy_hash_;
}

ApiResponse Api::health(const Call&) { return json_reply(Json{{"status", "ok"}}); }

// ---- input checks -------------------------------------------------------------------------
namespace {

constexpr std::size_t kMaxUsername = 64;
constexpr std::string_view kDemoConversation = "LOOPBACK (demo)";
constexpr std::size_t kMinPassword = 8;
constexpr std::size_t kMaxPassword = 1024;
constexpr std::size_t kMaxDeviceName = 128;
constexpr std::size_t kMaxKeyId = 64;
constexpr std::size_t kMaxAckIds = 10000;

std::optional<std::string> username_problem(std::string_view name) {
    if (name.empty() || name.size() > kMaxUsername)
        return fmt::format("username must be 1 to {} bytes long", kMaxUsername);
    switch (check_name_characters(name)) {
        case NameCheck::Fine: break;
        case NameCheck::IllFormed: return std::string("username must be UTF-8 text");
        case NameCheck::Invisible:
            return std::string("username must not hold control, format or separator characters");
    }
    if (name.front() == ' ' || name.back() == ' ')
        return std::string("username must not begin or end with a blank");
    // "." and ".." would turn into dot segments of the request path.
    if (name.find_first_not_of('.') == std::string_view::npos)
        return std::string("username must not consist of dots only");
    // The desktop program keys conversations by the peer's name, and its demo conversation is
    // this one: a user of this name, or of one that looks the same, would pass for the demo.
    static const auto demo = user_name_skeleton(kDemoConversation);
    if (user_name_skeleton(name) == demo)
        return fmt::format("username must not look like \"{}\", the demo conversation's name",
                           kDemoConversation);
    return std::nullopt;
}

// True when `text` is Base64 (padded or not, canonical) of exactly `bytes` bytes.
bool is_key_text(std::string_view text, std::size_t bytes) {
    auto decoded = base64_decode(text, Base64Read::AnyPadding);
    return decoded && decoded->size() == bytes;
}

// Checks an Ed25519 signature (Base64 text) by the key `ed25519` (Base64 text) over `signed_text`.
bool signature_valid(std::string_view ed25519, std::string_view signed_text,
                     std::string_view signature) {
    auto key = base64_decode(ed25519, Base64Read::AnyPadding);
    auto sig = base64_decode(signature, Base64Read::AnyPadding);
    if (!key || !sig || key->size() != 32 || sig->size() != 64) return false;
    return ed25519_verify(*key, std::span(reinterpret_cast<const std::uint8_t*>(signed_text.data()),
                                          signed_text.size()),
                          *sig);
}

// The signed one-time key that comes next in `r`: an array of three strings (key id, key,
// signature); nullopt, with the value read whole, for anything else.
std::optional<OneTimeKey> read_one_time_key(BodyReader& r) {
    if (r.peek() != json::Next::Array) {
        r.skip();
        return std::nullopt;
    }
    OneTimeKey k;
    std::string* const parts[] = {&k.key_id, &k.key, &k.signature};
    bool shaped = true;
    std::size_t count = 0;
    r.read_array([&](std::size_t index) {
        count = index + 1;
        if (index >= 3 || r.peek() != json::Next::String) {
            shaped = false;
            return (void)r.skip();
        }
        r.read_string(*parts[index]);
    });
    if (!shaped || count != 3) return std::nullopt;
    return k;
}

// What is wrong with a signed one-time key of the device whose key is `ed25519`, if anything.
std::optional<std::string> one_time_key_problem(const OneTimeKey& k, std::string_view ed25519) {
    if (k.key_id.empty() || k.key_id.size() > kMaxKeyId)
        return fmt::format("key id must be 1 to {} bytes", kMaxKeyId);
    if (!is_key_text(k.key, 32)) return std::string("key must be a 32-byte Base64 key");
    if (!signature_valid(ed25519, "otk:" + k.key_id + ":" + k.key, k.signature))
        return std::string("signature does not verify");
    return std::nullopt;
}

// The envelope that comes next in `r` (its message id not issued yet), or what is wrong with it.
tl::expected<OutgoingItem, std::string> read_envelope(BodyReader& r) {
    if (r.peek() != json::Next::Object) {
        r.skip();
        return tl::unexpected(std::string("expected an object"));
    }
    auto m = read_string_members(r, {"blob", "recipient_device_id"});
    if (!m.problem.empty()) return tl::unexpected(std::move(m.problem));
    auto recipient = Uuid::parse(m.values[1]);
    if (!recipient) return tl::unexpected(std::string("recipient_device_id is not a UUID"));
    if (!base64_decode(m.values[0], Base64Read::PaddedOnly))
        return tl::unexpected(std::string("blob must be padded standard Base64"));
    return OutgoingItem{*recipient, {}, std::move(m.values[0])};
}

ApiResponse retry_later(int status, std::string_view text, std::int64_t retry_after_ms) {
    auto r = Api::error(status, text);
    // Rounded up to whole seconds; a limiter that never refills says "never" with the largest
    // value, which must not overflow here.
    const std::int64_t ms = std::max<std::int64_t>(0, retry_after_ms);
    const std::int64_t seconds = std::max<std::int64_t>(1, ms / 1000 + (ms % 1000 != 0 ? 1 : 0));
    r.headers.emplace_back("Retry-After", std::to_string(seconds));
    return r;
}

ApiResponse too_many(std::string_view what, std::int64_t retry_after_ms) {
    return retry_later(429, fmt::format("too many {}, try again later", what), retry_after_ms);
}

// The hashing queue is full: nothing was judged, the client may try again at once.
ApiResponse hashing_busy() {
    return retry_later(503, "too many sign-ins at once, try again later", 1000);
}

Json device_json(const DeviceInfo& d, bool with_state) {
    Json j{{"device_id", d.device_id.to_string()},
           {"name", d.name},
           {"ed25519", d.ed25519},
           {"curve25519", d.curve25519}};
    if (with_state) {
        j["revoked"] = d.revoked;
        j["created_at"] = d.created_at;
    }
    return j;
}

}  // namespace

// ---- accounts -----------------------------------------------------------------------------
ApiResponse Api::register_account(const Call& c) {
    const std::string address = client_key(c.request.remote_addr);
    if (auto a = register_limiter_.try_acquire(address); !a.allowed)
        return too_many("registrations", a.retry_after_ms);
    auto f = string_fields(c.request.body, {"invite", "password", "username"});
    if (!f) return error(400, f.error());
    const std::string& invite = (*f)[0];
    const std::string& password = (*f)[1];
    const std::string& username = (*f)[2];
    if (auto p = username_problem(username)) return error(400, *p);
    if (password.size() < kMinPassword || password.size() > kMaxPassword)
        return error(400, fmt::format("password must be {} to {} bytes long", kMinPassword,
                                      kMaxPassword));
    const TokenHash code = invite_hash(invite);
    // The cheap checks first: an unusable invitation must not cost an Argon2id run.
    auto usable = store_.invite_usable(code);
    if (!usable) return store_failure(usable.error());
    if (!*usable) return error(403, "invalid invitation");
    auto hashed = with_hashing_slot(address, [&] {
        return password_hash(password, options_.password_cost);
    });
    secure_wipe((*f)[1].data(), (*f)[1].size());
    if (!hashed) return hashing_busy();
    if (!*hashed) return error(500, "password hashing failed");
    auto user = store_.create_user(code, username, **hashed, now());
    if (!user) return store_failure(user.error());
    log(fmt::format("account created: {}", dump_json(username)));
    return json_reply(Json{{"user_id", user->to_string()}, {"username", username}});
}

ApiResponse Api::login(const Call& c) {
    auto f = string_fields(c.request.body, {"password", "username"});
    if (!f) return error(400, f.error());
    const std::string& password = (*f)[0];
    const std::string& username = (*f)[1];
    // No account has a name this long: refused before any limiter keeps state for it.
    if (username.empty() || username.size() > kMaxUsername)
        return error(401, "invalid user name or password");
    // Per address first: one client trying many names is slowed down whatever the names. Then
    // per name and address together, so that guessing from elsewhere does not lock the user
    // out. Names are keyed as their uniqueness key: the forms of one name are one account's.
    const std::string address = client_key(c.request.remote_addr);
    if (auto a = login_address_limiter_.try_acquire(address); !a.allowed)
        return too_many("login attempts", a.retry_after_ms);
    const std::string key = user_name_key(username).value_or(username) + '\n' + address;
    if (auto a = login_limiter_.try_acquire(key); !a.allowed)
        return too_many("login attempts", a.retry_after_ms);
    if (password.size() > kMaxPassword) return error(401, "invalid user name or password");

    auto found = store_.find_login(username);
    if (!found && found.error().kind != StoreErrorKind::NotFound)
        return store_failure(found.error());
    const auto ok = with_hashing_slot(address, [&] {
        const bool match = password_verify(found ? found->password_hash : dummy_password_hash(),
                                           password);
        return found && match;
    });
    secure_wipe((*f)[0].data(), (*f)[0].size());
    if (!ok) return hashing_busy();
    if (!*ok) {
        (void)recent_failures_.try_acquire(address);
        return error(401, "invalid user name or password");
    }
    recent_failures_.forget(address);

    auto token = random_token();
    if (!token) return error(500, "random source unavailable");
    const std::int64_t t = now();
    auto stored = store_.add_account_token(token_hash(*token), found->user_id, t,
                                           t + options_.account_token_ttl_ms);
    if (!stored) return store_failure(stored.error());
    auto reply = json_reply(Json{{"account_token", *token},
                                 {"user_id", found->user_id.to_string()},
                                 {"expires_in", options_.account_token_ttl_ms / 1000}});
    secure_wipe(token->data(), token->size());
    return reply;
}

ApiResponse Api::enroll_device(const Call& c) {
    auto f = string_fields(c.request.body, {"account_token", "curve25519", "ed25519",
                                            "fallback_key", "fallback_sig", "name"});
    if (!f) return error(400, f.error());
    auto& v = *f;
    NewDevice d{v[5], v[2], v[1], v[3], v[4], {}};
    if (d.name.size() > kMaxDeviceName)
        return error(400, fmt::format("device name must be at most {} bytes", kMaxDeviceName));
    switch (check_name_characters(d.name)) {
        case NameCheck::Fine: break;
        case NameCheck::IllFormed: return error(400, "device name must be UTF-8 text");
        case NameCheck::Invisible:
            return error(400, "device name must not hold control, format or separator characters");
    }
    if (!is_key_text(d.ed25519, 32)) return error(400, "ed25519 must be a 32-byte Base64 key");
    if (!is_key_text(d.curve25519, 32))
        return error(400, "curve25519 must be a 32-byte Base64 key");
    if (!is_key_text(d.fallback_key, 32))
        return error(400, "fallback_key must be a 32-byte Base64 key");
    if (!signature_valid(d.ed25519, "fbk:" + d.fallback_key, d.fallback_sig))
        return error(400, "fallback_sig does not verify");
    if (!is_token_text(v[0])) return error(401, "invalid or expired account token");

    auto token = random_token();
    if (!token) return error(500, "random source unavailable");
    d.token_hash = token_hash(*token);
    auto id = store_.enroll_device(token_hash(v[0]), d, now());
    if (!id) {
        secure_wipe(token->data(), token->size());
        if (id.error().kind == StoreErrorKind::Refused) return error(401, id.error().detail);
        return store_failure(id.error());
    }
    log(fmt::format("device enrolled: {}", id->to_string()));
    auto reply = json_reply(Json{{"device_id", id->to_string()}, {"device_token", *token}});
    secure_wipe(token->data(), token->size());
    return reply;
}

// ---- devices and directory ----------------------------------------------------------------
ApiResponse Api::list_devices(const Call& c) {
    auto devices = store_.devices_of(c.device->user_id);
    if (!devices) return store_failure(devices.error());
    Json list = Json::array();
    for (const auto& d : *devices) list.push_back(device_json(d, true));
    return json_reply(Json{{"devices", std::move(list)}});
}

ApiResponse Api::list_users(const Call&) {
    auto users = store_.list_users();
    if (!users) return store_failure(users.error());
    // Long with many accounts: refused before it is built when it would not fit (see
    // get_messages), and written out directly.
    constexpr std::size_t kAroundUser = 64;
    std::size_t length = 16;
    for (const auto& u : *users) length += kAroundUser + u.username.size();
    const auto building = replies_.hold(length);
    if (!building) return replies_waiting();
    json::Writer out;
    out.begin_object();
    out.key("users");
    out.begin_array();
    for (const auto& u : *users) {
        out.begin_object();
        out.key("user_id");
        out.string(u.user_id.to_string());
        out.key("username");
        out.string(u.username);
        out.end_object();
    }
    out.end_array();
    out.end_object();
    return text_reply(out);
}

ApiResponse Api::get_user(const Call& c) {
    auto user = store_.find_user(c.param);
    if (!user) return store_failure(user.error());
    Json list = Json::array();
    for (const auto& d : user->devices) list.push_back(device_json(d, false));
    return json_reply(Json{{"user_id", user->user_id.to_string()},
                           {"username", user->username},
                           {"devices", std::move(list)}});
}

// ---- keys ---------------------------------------------------------------------------------
ApiResponse Api::upload_one_time_keys(const Call& c) {
    // Entries are judged in order as they are read; past the first bad one the rest are only
    // read, and the list's length and the body's form still come first.
    std::vector<OneTimeKey> keys;
    std::optional<std::string> problem;
    auto read = read_list_body(
        c.request.body, "keys", options_.max_keys_per_upload, [&](BodyReader& r, std::size_t index) {
            if (problem) return (void)r.skip();
            auto k = read_one_time_key(r);
            auto why = k ? one_time_key_problem(*k, c.device->ed25519)
                         : std::optional<std::string>(
                               "expected an array of three strings: key id, key, signature");
            if (why) problem = fmt::format("keys[{}]: {}", index, *why);
            else keys.push_back(std::move(*k));
        });
    if (!read) return error(400, read.error());
    if (problem) return error(400, *problem);
    auto held = store_.add_one_time_keys(c.device->device_id, keys, options_.max_one_time_keys);
    if (!held) return store_failure(held.error());
    return json_reply(Json{{"stored", keys.size()}, {"one_time_keys", *held}});
}

ApiResponse Api::claim_bundle(const Call& c) {
    auto user = Uuid::parse(c.param);
    if (!user) return error(400, "invalid user id");
    auto claims = store_.claim_keys(*user);
    if (!claims) return store_failure(claims.error());
    Json list = Json::array();
    for (const auto& k : *claims)
        list.push_back(Json{{"device_id", k.device_id.to_string()},
                            {"ed25519", k.ed25519},
                            {"curve25519", k.curve25519},
                            {"one_time_key", k.one_time_key},
                            {"key_id", k.key_id},
                            {"used_fallback", k.used_fallback},
                            {"signature", k.signature}});
    return json_reply(Json{{"devices", std::move(list)}});
}

// ---- messages -----------------------------------------------------------------------------
namespace {

// Gives `done` what `make` answers, or 500 should it throw: a completion always answers.
template <typename F>
void answer(const Api::Reply& done, F make) {
    ApiResponse r;
    try {
        r = make();
    } catch (...) {
        r = Api::error(500, "internal error");
    }
    done(std::move(r));
}

}  // namespace

ApiResponse Api::queued_reply(const StoreResult<std::vector<Uuid>>& queued,
                              const std::vector<OutgoingItem>& items) const {
    if (queued) {
        // The ids of the envelopes queued, in the post's order; those for a device whose queue
        // was full were dropped, and the device is named, so that the sender can tell.
        Json ids = Json::array();
        Json full = Json::array();
        for (const auto& device : *queued) full.push_back(device.to_string());
        for (const auto& item : items)
            if (std::find(queued->begin(), queued->end(), item.recipient) == queued->end())
                ids.push_back(item.message_id);
        return json_reply(Json{{"message_ids", std::move(ids)}, {"full_devices", std::move(full)}});
    }
    const auto& e = queued.error();
    if (e.kind == StoreErrorKind::Refused) return unauthorized(e.detail);
    if (e.kind == StoreErrorKind::Full)
        return error(507, fmt::format("the queue of device {} is full", e.detail));
    if (e.kind == StoreErrorKind::NotFound)
        return error(404, fmt::format("unknown recipient device {}", e.detail));
    if (e.kind == StoreErrorKind::Gone)
        return error(410, fmt::format("recipient device {} is revoked", e.detail));
    return store_failure(e);
}

void Api::post_messages(const Call& c, Reply done) {
    std::vector<OutgoingItem> items;
    std::optional<std::string> problem;
    auto read = read_list_body(c.request.body, "envelopes", options_.max_envelopes_per_post,
                               [&](BodyReader& r, std::size_t index) {
                                   if (problem) return (void)r.skip();
                                   auto item = read_envelope(r);
                                   if (!item) problem = fmt::format("envelopes[{}]: {}", index, item.error());
                                   else items.push_back(std::move(*item));
                               });
    if (!read) return done(error(400, read.error()));
    if (problem) return done(error(400, *problem));
    for (auto& item : items) {
        auto id = Uuid::new_v4();
        if (!id) return done(error(500, "random source unavailable"));
        item.message_id = id->to_string();
    }
    // The reply waits for the commit; no thread does. The items go to the store and the ids
    // and recipients, for the reply, stay here.
    std::vector<OutgoingItem> sent;
    sent.reserve(items.size());
    for (const auto& item : items) sent.push_back(OutgoingItem{item.recipient, item.message_id, {}});
    store_.enqueue_then(
        c.device->device_id, std::move(items), now(), options_.queue_envelopes,
        options_.queue_bytes,
        [this, sent = std::move(sent), done = std::move(done)](
            StoreResult<std::vector<Uuid>> queued) mutable {
            answer(done, [&] { return queued_reply(queued, sent); });
        });
}

ApiResponse Api::get_messages(const Call& c) {
    // The envelopes are read only up to the room left for replies held for their readers (one
    // at least), so that pages refused below are not read whole first; the page says "more".
    bool cut = false;
    auto reading = replies_.hold_up_to(options_.queue_page_bytes);
    auto queued = store_.queued_for(c.device->device_id, options_.queue_page,
                                    replies_.bytes(reading), &cut);
    if (!queued) return store_failure(queued.error());
    // A page cut by count or by bytes says that more may be waiting; the next poll takes them.
    const bool more = cut || queued->size() >= options_.queue_page;
    // A page is as long as its texts and the keys and numbers around them (escapes aside). When
    // the replies held for their readers leave no room for it, it is refused before it is built.
    constexpr std::size_t kAroundEnvelope = 256;
    std::size_t length = 32;
    for (const auto& q : *queued)
        length += kAroundEnvelope + q.message_id.size() + q.sender_curve25519.size() +
                  q.sender_username.size() + q.blob.size();
    reading = {};
    const auto building = replies_.hold(length);
    if (!building) return replies_waiting();
    // Written out directly, keys in order, each envelope's texts let go of as they are written,
    // so that the page is in memory about once.
    json::Writer out;
    out.begin_object();
    out.key("envelopes");
    out.begin_array();
    for (auto& q : *queued) {
        out.begin_object();
        out.key("blob");
        out.string(q.blob);
        std::string().swap(q.blob);
        out.key("message_id");
        out.string(q.message_id);
        out.key("queue_id");
        out.number(q.queue_id);
        out.key("queued_at");
        out.number(q.queued_at);
        out.key("sender_curve25519");
        out.string(q.sender_curve25519);
        out.key("sender_device_id");
        out.string(q.sender_device_id.to_string());
        out.key("sender_username");
        out.string(q.sender_username);
        out.end_object();
    }
    queued->clear();
    out.end_array();
    out.key("more");
    out.boolean(more);
    out.end_object();
    return text_reply(out);
}

void Api::ack_messages(const Call& c, Reply done) {
    std::vector<std::string> ids;
    bool all_strings = true;
    auto read = read_list_body(c.request.body, "message_ids", kMaxAckIds, [&](BodyReader& r, std::size_t) {
        if (!all_strings || r.peek() != json::Next::String) {
            all_strings = false;
            return (void)r.skip();
        }
        r.read_string(ids.emplace_back());
    });
    if (!read) return done(error(400, read.error()));
    if (!all_strings) return done(error(400, "invalid type for `message_ids`: expected strings"));
    // Answered once the removal is committed: a removal that failed is no removal.
    store_.acknowledge_then(c.device->device_id, std::move(ids),
                            [this, done = std::move(done)](StoreResult<std::size_t> removed) {
                                answer(done, [&] {
                                    return removed ? json_reply(Json{{"removed", *removed}})
                                                   : store_failure(removed.error());
                                });
                            });
}

// ---- attachments --------------------------------------------------------------------------
// An upload counts against its account's quota from its head on, with its announced length,
// until it is stored or dropped: otherwise many uploads at once, each checked only against
// what is stored, could together pass the quota by any multiple and fill the disk. The store
// checks the quota again with the body.
std::optional<ApiResponse> Api::attachment_fits(const ApiRequest& request, DeviceAuth& device) {
    const std::size_t length = request.content_length;
    if (length == 0) return std::nullopt;
    // Held across the stored total's read, so that an upload that is stored and let go of
    // meanwhile is not missed by both counts.
    auto& uploads = *uploads_;
    std::lock_guard lock(uploads.mutex);
    auto stored = store_.attachment_bytes(device.device_id);
    if (!stored) return store_failure(stored.error());
    const std::size_t quota = options_.attachment_quota;
    const auto mine = uploads.by_account.find(device.user_id);
    const std::size_t held = *stored + (mine == uploads.by_account.end() ? 0 : mine->second);
    if (held > quota || length > quota - held)
        return error(507, "attachment quota of the account reached");
    // Each upload in flight may take its length twice on the disk: its spool file and its copy
    // in the database. A folder whose free space cannot be told fails its spool file instead.
    const auto free = SpoolFile::free_space(options_.spool_folder);
    const std::size_t wanted = 2 * (uploads.total + length);
    if (free && (*free < options_.disk_reserve || *free - options_.disk_reserve < wanted))
        return error(507, "no room for attachments on the server");
    uploads.by_account[device.user_id] += length;
    uploads.total += length;
    // Let go of when the request is done with, whether it stored the upload or not.
    device.holds = std::shared_ptr<const void>(
        nullptr, [uploads = uploads_, user = device.user_id, length](const void*) {
            std::lock_guard lock(uploads->mutex);
            uploads->total -= length;
            if ((uploads->by_account[user] -= length) == 0) uploads->by_account.erase(user);
        });
    return std::nullopt;
}

ApiResponse Api::post_attachment(const Call& c) {
    auto id = random_token();
    if (!id) return error(500, "random source unavailable");
    const auto& body = c.request.body;
    // A body that came with its head is in memory; a longer one was written to a file.
    const std::size_t size = c.request.read_body ? c.request.content_length : body.size();
    auto stored = c.request.read_body
                      ? store_.put_attachment(*id, c.device->device_id, size, c.request.read_body,
                                              now(), options_.attachment_quota)
                      : store_.put_attachment(
                            *id, c.device->device_id,
                            std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()),
                            now(), options_.attachment_quota);
    if (!stored) return store_failure(stored.error());
    return json_reply(Json{{"attachment_id", *id}, {"size", size}});
}

ApiResponse Api::get_attachment(const Call& c) {
    // Ids are always random_token texts; anything else cannot name a blob.
    if (!is_token_text(c.param)) return error(404, "no such attachment");
    auto size = store_.attachment_size(c.param);
    if (!size) return store_failure(size.error());
    // Read from the database in pieces as the reply goes out, never held whole.
    static constexpr std::size_t kPiece = 256 * 1024;
    ApiResponse reply;
    reply.content_type = "application/octet-stream";
    reply.stream_length = *size;
    reply.stream = [&store = store_, id = std::string(c.param)](std::size_t offset,
                                                                 std::size_t length) {
        return store.read_attachment(id, offset, std::min(length, kPiece));
    };
    return reply;
}

}  // namespace nimbra::server
