// The HTTP side of the message server: Boost.Beast over Boost.Asio in front of Api.
//
// A few I/O threads run every connection; each connection is one object that owns its socket
// (plain or TLS), its buffer and the request in progress, and every read and write on it is
// asynchronous with a deadline of its own. A slow client therefore costs a few KiB and no
// thread, whether it trickles its head, its body, or reads its reply slowly.
//
// Per request: the head is collected whole within its limits, its framing checked on the raw
// bytes (http_head.*), then parsed by Beast. The route, the body's framing and announced size
// are decided on the I/O thread from the head; the token (and what else Api decides from the
// head) on a worker, before any body byte is read. The body is then read asynchronously (an
// upload's into a file without a name, a piece at a time, so that its size costs no memory), and
// only a complete request runs Api::handle on a worker: one of the `--threads` pool when its
// handler may wait for password hashing or a commit, else one of a few quick workers. Its reply
// is posted back to the connection's strand and written in pieces; a streamed reply (an
// attachment) fetches each next piece on a worker.
#include "server/http_server.hpp"

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <array>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>

#include "server/api.hpp"
#include "server/client_address.hpp"
#include "server/http_head.hpp"
#include "server/json_input.hpp"
#include "server/spool_file.hpp"

namespace nimbra::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// After a reply on a connection that is closed, what the client still sends is read and thrown
// away for a while (closing with unread input would reset the connection and could destroy the
// reply before the client reads it).
constexpr auto kLinger = std::chrono::milliseconds(2000);
constexpr std::size_t kLingerBytes = 1024 * 1024;
constexpr std::size_t kReadChunk = 16 * 1024;
// A head's buffer starts this large and grows with what arrived, so that an idle keep-alive
// connection or a client trickling its head holds about a KiB, not a whole read chunk: with
// thousands of them attached that is the difference of tens of MiB.
constexpr std::size_t kFirstHeadRead = 512;
// The most of a reply held per connection at once: a long reply goes out in pieces this size.
constexpr std::size_t kReplyPiece = 256 * 1024;
// A streamed reply (an attachment) is read from the database in pieces this size. A slow reader
// holds its piece until the last byte of it is taken, so this times the slow readers attached is
// what they hold; it is still large enough that a fast reader costs a worker trip per 64 KiB.
constexpr std::size_t kStreamPiece = 64 * 1024;
// A body's buffer starts this large (or at its announced length, if less) and doubles as bytes
// arrive, so a slow sender holds memory for what it sent, not for what it announced.
constexpr std::size_t kFirstBodyBuffer = 64 * 1024;
// A body up to this size that is still on its way is read before the token is checked: the
// request then takes one trip to a worker instead of two, and a client sends such a body anyway.
// As large as the bodies open routes take unchecked, so it holds no more memory than they may.
constexpr std::size_t kReadBeforeToken = 8 * 1024;
// An upload's body is received in pieces this size and written to its spool file as each one
// arrives, so that an upload holds this much however large it is.
constexpr std::size_t kSpoolPiece = 64 * 1024;

// Descriptors the server needs beside its connections: the listener, the event loop's own, the
// database's files (the writer's and each reader's database, log and shared-memory files), the
// standard streams and what the libraries open.
constexpr std::size_t kReservedDescriptors = 128;
// A connection takes its socket and, while it receives an upload, the upload's spool file.
constexpr std::size_t kDescriptorsPerConnection = 2;

// Raises the process's soft limit of open descriptors to its hard limit, and returns how many
// connections fit under it beside the reserve (at least one).
std::size_t connections_that_fit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return SIZE_MAX;
    if (limit.rlim_cur != limit.rlim_max) {
        rlimit raised{limit.rlim_max, limit.rlim_max};
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    if (limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
    const auto descriptors = static_cast<std::size_t>(limit.rlim_cur);
    if (descriptors <= kReservedDescriptors + kDescriptorsPerConnection) return 1;
    return (descriptors - kReservedDescriptors) / kDescriptorsPerConnection;
}

// Tells a plain-HTTP client that no connection is free, without waiting: the socket's buffer
// takes this much, or the client misses it.
void send_busy(int socket) {
    static constexpr std::string_view kBusy =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
        "Content-Length: 32\r\nConnection: close\r\nRetry-After: 5\r\n\r\n"
        "{\"error\":\"too many connections\"}";
    (void)!::send(socket, kBusy.data(), kBusy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

// Attachment ids grant access to a blob; they are left out of the log.
std::string loggable_path(std::string_view path) {
    constexpr std::string_view kBlobs = "/v1/attachments/";
    if (path.starts_with(kBlobs) && path.size() > kBlobs.size())
        return dump_json(std::string(kBlobs) + "…");
    return dump_json(std::string(path));
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The path and query of a request target; one in absolute form ("http://host:port/path?query",
// which a server must accept) names what its path would in origin form.
std::string_view origin_form(std::string_view target) {
    const std::size_t scheme = target.find("://");
    if (target.starts_with('/') || scheme == std::string_view::npos || scheme == 0 ||
        !std::all_of(target.begin(), target.begin() + static_cast<std::ptrdiff_t>(scheme),
                     [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }))
        return target;
    const std::string_view rest = target.substr(scheme + 3);
    const std::size_t path = rest.find_first_of("/?");
    if (path == std::string_view::npos || rest[path] != '/') return "/";
    return rest.substr(path);
}

// The request target's path, percent-decoded, without its query. A '%' not followed by two hex
// digits stays as it is.
std::string decoded_path(std::string_view target) {
    target = origin_form(target);
    target = target.substr(0, target.find('?'));
    std::string out;
    out.reserve(target.size());
    for (std::size_t i = 0; i < target.size(); ++i) {
        if (target[i] == '%' && i + 2 < target.size() && hex_digit(target[i + 1]) >= 0 &&
            hex_digit(target[i + 2]) >= 0) {
            out += static_cast<char>(hex_digit(target[i + 1]) * 16 + hex_digit(target[i + 2]));
            i += 2;
        } else {
            out += target[i];
        }
    }
    return out;
}

std::optional<std::size_t> parse_length(std::string_view v) {
    std::size_t n = 0;
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    if (v.empty() || v.size() > 19) return std::nullopt;
    for (char c : v) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    return n;
}

// A request body's memory, grown with realloc as bytes arrive: a large block is remapped rather
// than copied, so a body never needs its old and its new size at once.
class BodyBuffer {
public:
    BodyBuffer() = default;
    BodyBuffer(const BodyBuffer&) = delete;
    BodyBuffer& operator=(const BodyBuffer&) = delete;
    BodyBuffer(BodyBuffer&& o) noexcept : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
    BodyBuffer& operator=(BodyBuffer&& o) noexcept {
        std::swap(data_, o.data_);
        std::swap(size_, o.size_);
        return *this;
    }
    ~BodyBuffer() { std::free(data_); }

    // False when the memory is not there; the contents are kept either way.
    [[nodiscard]] bool resize(std::size_t size) {
        if (size == size_) return true;
        void* grown = std::realloc(data_, std::max<std::size_t>(size, 1));
        if (!grown) return false;
        data_ = static_cast<char*>(grown);
        size_ = size;
        return true;
    }
    [[nodiscard]] char* data() { return data_; }
    [[nodiscard]] std::size_t size() const { return size_; }
    [[nodiscard]] std::string_view view() const { return {data_ ? data_ : "", size_}; }

private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
};

// What a connection keeps of the request it serves; the views of the ApiRequest point here.
struct Request {
    std::string method;
    std::string path;
    std::string authorization;
    std::string remote_addr;
    std::optional<std::size_t> content_length;
    bool keep_alive = true;
    bool expects_continue = false;
    BodyBuffer body;
    std::optional<DeviceAuth> device;
    bool authorized = false;  // the token check from the head is made
    // An upload's body, unless it came whole with the head: a file, and the piece it is
    // received in.
    bool body_to_file = false;
    bool waits_long = false;  // its handler runs on the workers for long waits
    std::optional<SpoolFile> spool;
    BodyBuffer piece;

    [[nodiscard]] ApiRequest api() const {
        ApiRequest r{method, path, authorization, body.view(), remote_addr, content_length.value_or(0), {}};
        if (spool)
            r.read_body = [file = &*spool](std::size_t offset, std::span<std::uint8_t> out) {
                return file->read(offset, out);
            };
        return r;
    }
};

// What a shutdown needs of a connection, whatever its stream.
class Served {
public:
    virtual ~Served() = default;
    // The connection while it is still owned, else nothing (it is being destroyed).
    [[nodiscard]] virtual std::shared_ptr<Served> alive() = 0;
    // Ends the connection when it waits for a request head, or the rest of one, and nothing
    // more has arrived; one whose request head has come goes on with it. Callable from any
    // thread.
    virtual void end_unless_serving() = 0;
};

}  // namespace

struct MessageServer::Impl {
    std::unique_ptr<Store> store;
    std::unique_ptr<Api> api;
    ConnectionLimits limits;
    bool log_requests = false;
    std::optional<asio::ssl::context> tls;

    std::mutex slots_mutex;
    std::size_t open = 0;
    std::unordered_map<std::string, std::size_t> per_address;
    std::condition_variable all_closed;  // with slots_mutex: `open` fell to 0
    std::atomic<bool> stopping{false};
    std::mutex connections_mutex;
    std::unordered_set<Served*> connections;

    std::unique_ptr<asio::io_context> ioc = std::make_unique<asio::io_context>();
    // The I/O threads run until the shutdown stops them, also while no operation is pending
    // (the acceptor closed, the connections' replies waiting for a worker or a commit).
    asio::executor_work_guard<asio::io_context::executor_type> keep_running{ioc->get_executor()};
    std::optional<tcp::acceptor> acceptor;
    std::optional<asio::steady_timer> accept_retry;
    // Run Api's handlers, which may block on SQLite or password hashing; I/O threads never do.
    // Handlers that may wait long (for a hash or a commit) have the `--threads` workers; the
    // rest, the signed-in traffic among them, a few threads of their own, so that no storm of
    // sign-ins can hold them, and so that a few threads kept busy take the short work instead
    // of many that are each woken for it: a wake-up costs more than most of these handlers.
    std::unique_ptr<asio::thread_pool> workers;
    std::unique_ptr<asio::thread_pool> quick_workers;
    std::vector<std::thread> io_threads;

    std::string scheme;
    std::string host;
    int port = 0;
    bool stopped = false;

    ~Impl() { shutdown(); }

    void shutdown(std::chrono::milliseconds grace = {}) {
        if (stopped) return;
        if (grace.count() > 0 && !stopping.load()) finish_requests(grace);
        stopped = true;
        stopping.store(true);
        // Every connection's pending operation is dropped with the I/O threads, whatever the
        // client does; handlers already running on workers finish, queued ones never start.
        keep_running.reset();
        ioc->stop();
        for (auto& t : io_threads)
            if (t.joinable()) t.join();
        if (workers) {
            workers->stop();
            quick_workers->stop();
            workers->join();
            quick_workers->join();
            // What the handlers left with the store is finished; its completions, posted to
            // the stopped workers, go with them below, while the connections' I/O still exists.
            store->settle();
            store->set_completion_executor(nullptr);
        }
        // Closes every connection now rather than when the server object goes.
        workers.reset();
        quick_workers.reset();
        accept_retry.reset();
        acceptor.reset();
        ioc.reset();
        if (spare_descriptor >= 0) ::close(spare_descriptor);
        spare_descriptor = -1;
    }

    // Stops accepting, ends the connections that wait for a request head, and waits at most
    // `grace` for the others to finish their requests: their replies, those that waited for a
    // commit among them, go out, and each connection is closed after its reply.
    void finish_requests(std::chrono::milliseconds grace) {
        stopping.store(true);
        asio::post(acceptor->get_executor(), [this] {
            error_code ignored;
            acceptor->close(ignored);
            accept_retry->cancel();
        });
        std::vector<std::shared_ptr<Served>> alive;
        {
            std::lock_guard lock(connections_mutex);
            for (Served* c : connections)
                if (auto owned = c->alive()) alive.push_back(std::move(owned));
        }
        for (const auto& c : alive) c->end_unless_serving();
        alive.clear();  // outside the lock: the last owner destroys the connection
        std::unique_lock lock(slots_mutex);
        all_closed.wait_for(lock, grace, [this] { return open == 0; });
    }

    bool take_slot(const std::string& key) {
        std::lock_guard lock(slots_mutex);
        auto& mine = per_address[key];
        if (open >= limits.max_connections || mine >= limits.max_connections_per_address) {
            if (mine == 0) per_address.erase(key);
            return false;
        }
        ++open;
        ++mine;
        return true;
    }
    void release_slot(const std::string& key) {
        std::lock_guard lock(slots_mutex);
        if (--open == 0) all_closed.notify_all();
        if (auto it = per_address.find(key); it != per_address.end() && --it->second == 0)
            per_address.erase(it);
    }

    void accept();
    void on_accept(tcp::socket socket);

    // Kept open to be given up when no descriptor is left, so that a waiting client can be
    // accepted and told to come back instead of waiting in the backlog.
    int spare_descriptor = -1;
    void shed_one() {
        if (spare_descriptor < 0) return;
        ::close(spare_descriptor);
        // The listener does not block: with nobody waiting this returns at once.
        const int fd = ::accept4(acceptor->native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            if (!tls) send_busy(fd);
            ::close(fd);
        }
        spare_descriptor = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
};

namespace {

using Impl = MessageServer::Impl;

// One client connection over `Stream` (beast::tcp_stream, or an SSL stream over one).
template <typename Stream>
class Connection final : public Served, public std::enable_shared_from_this<Connection<Stream>> {
public:
    Connection(Impl& server, Stream stream, std::string address, std::string slot_key)
        : s_(server), stream_(std::move(stream)), address_(std::move(address)),
          slot_key_(std::move(slot_key)) {
        std::lock_guard lock(s_.connections_mutex);
        s_.connections.insert(this);
    }
    ~Connection() override {
        {
            std::lock_guard lock(s_.connections_mutex);
            s_.connections.erase(this);
        }
        s_.release_slot(slot_key_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void start() {
        tcp().expires_after(s_.limits.head_timeout);
        if constexpr (kTls) {
            stream_.async_handshake(asio::ssl::stream_base::server,
                                    [self = this->shared_from_this()](const error_code& ec) {
                                        if (!ec) self->read_head();
                                    });
        } else {
            read_head();
        }
    }

    std::shared_ptr<Served> alive() override { return this->weak_from_this().lock(); }

    void end_unless_serving() override {
        on_strand([](Connection& c) {
            // Bytes that have arrived may complete a head: that request is served.
            error_code ec;
            if (c.reading_head_ && c.tcp().socket().available(ec) == 0 && !ec) c.tcp().cancel();
        });
    }

private:
    static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

    beast::tcp_stream& tcp() { return beast::get_lowest_layer(stream_); }
    Api& api() { return *s_.api; }
    auto self() { return this->shared_from_this(); }

    // Runs `job` on a worker of the request's kind, keeping this connection alive until it is done.
    template <typename F>
    void on_worker(F job) {
        asio::post(request_.waits_long ? *s_.workers : *s_.quick_workers,
                   [self = self(), job = std::move(job)]() mutable { job(*self); });
    }
    // Runs `job` on this connection's strand (from a worker).
    template <typename F>
    void on_strand(F job) {
        asio::post(stream_.get_executor(), [self = self(), job = std::move(job)]() mutable { job(*self); });
    }

    // --- the head ---------------------------------------------------------------------------

    void read_head() {
        if (s_.stopping.load()) return;
        if (buffer_.size() == 0) {
            // Between requests a connection holds no buffer at all.
            buffer_.shrink_to_fit();
            tcp().expires_after(served_ == 0 ? s_.limits.head_timeout : s_.limits.idle_timeout);
        } else if (served_ > 0) {
            // Part of the next head came with the last request: its time starts now.
            tcp().expires_after(s_.limits.head_timeout);
        }
        continue_head();
    }

    void continue_head() {
        const auto bytes = buffer_.data();
        const std::string_view buffered(static_cast<const char*>(bytes.data()), bytes.size());
        const HeadScan scan = scan_head(buffered, s_.limits);
        if (scan.state == HeadScan::State::TooLarge)
            return refuse(Api::error(431, "request head too large"));
        if (scan.state == HeadScan::State::Complete) return on_head(buffered.substr(0, scan.length));
        // Room for the largest head allowed and one byte more, which tells a head too large.
        const std::size_t cap = s_.limits.max_head_bytes + 1;
        const std::size_t room = std::min({kReadChunk, std::max(kFirstHeadRead, buffer_.size()),
                                           cap - std::min(cap, buffer_.size())});
        if (room == 0) return refuse(Api::error(431, "request head too large"));
        reading_head_ = true;
        stream_.async_read_some(buffer_.prepare(room), [self = self()](const error_code& ec, std::size_t n) {
            self->reading_head_ = false;
            if (ec) return;  // closed, failed or timed out: the connection goes with its last owner
            const bool first = self->buffer_.size() == 0;
            self->buffer_.commit(n);
            if (first && self->served_ > 0) self->tcp().expires_after(self->s_.limits.head_timeout);
            self->continue_head();
        });
    }

    void on_head(std::string_view head) {
        switch (check_framing(head)) {
            case Framing::Ambiguous: return refuse(Api::error(400, "ambiguous request framing"));
            // A body without a length (chunked or otherwise encoded) is refused before any of it
            // is read, so that every body's size is known first.
            case Framing::Chunked: return refuse(Api::error(411, "a body needs a Content-Length"));
            case Framing::Ok: break;
        }
        http::request_parser<http::empty_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(head.size() + 1));
        parser.body_limit(boost::none);
        parser.eager(false);
        error_code ec;
        parser.put(asio::buffer(head.data(), head.size()), ec);
        if (ec || !parser.is_header_done()) return refuse(Api::error(400, "bad request"));
        buffer_.consume(head.size());
        const auto& msg = parser.get();
        request_ = Request{};
        request_.method = std::string(msg.method_string());
        request_.path = decoded_path(msg.target());
        request_.authorization = std::string(msg[http::field::authorization]);
        request_.remote_addr = address_;
        request_.keep_alive = msg.keep_alive();
        if (auto it = msg.find(http::field::content_length); it != msg.end())
            request_.content_length = parse_length(it->value());
        request_.expects_continue = beast::iequals(msg[http::field::expect], "100-continue");
        unread_ = request_.content_length.value_or(0);
        // A POST or PUT without a length is refused, and what the client sends after its head
        // (a body, surely) must not be taken for the next request.
        if (!request_.content_length && (request_.method == "POST" || request_.method == "PUT"))
            request_.keep_alive = false;
        const std::string encoding(msg[http::field::content_encoding]);
        decide_from_head(encoding);
    }

    // The checks a request passes on its head alone: the route, the body's framing and announced
    // size here, the token and what else Api decides from the head on a worker.
    void decide_from_head(const std::string& encoding) {
        const RouteLookup route = api().lookup(request_.method, request_.path);
        if (route.status != 200) return reply(api().handle(request_.api()));
        // The body would be inflated past its announced size.
        if (!encoding.empty() && !beast::iequals(encoding, "identity"))
            return reply(Api::error(415, "compressed bodies are not accepted"));
        const bool get = request_.method == "GET";
        if (!request_.content_length && !get) return reply(Api::error(411, "a body needs a Content-Length"));
        if (request_.content_length && *request_.content_length > route.body_limit)
            return reply(Api::error(413, "request body too large"));
        bool body_to_read = !get && unread_ > 0;
        request_.body_to_file = route.body_to_file;
        request_.waits_long = route.waits_long;
        // A small body usually comes in the same segment as its head: taken now, the request
        // needs one trip to a worker instead of two (its token is still checked first there).
        if (body_to_read && !request_.expects_continue && buffer_.size() >= unread_) {
            if (!take_body_from_buffer()) return reply(Api::error(503, "out of memory"));
            body_to_read = false;
        }
        // Head and body often come in separate segments. A request without a token of the
        // right form is refused from its head all the same.
        if (body_to_read && !request_.expects_continue && !request_.body_to_file &&
            unread_ <= kReadBeforeToken &&
            (!route.needs_token || Api::bearer_token(request_.authorization)))
            return begin_body();
        on_worker([body_to_read](Connection& c) { c.authorize_then(body_to_read); });
    }

    // On a worker: the token check from the head, then the handler, or the body's reading when
    // it is still to come.
    void authorize_then(bool body_to_read) {
        auto auth = guarded([this] { return api().authorize(request_.api()); });
        if (!auth) return on_strand([r = std::move(auth.error())](Connection& c) mutable { c.reply(std::move(r)); });
        request_.device = std::move(*auth);
        request_.authorized = true;
        if (!body_to_read) return run_handler();
        on_strand([](Connection& c) { c.start_body(); });
    }

    // Runs `f` (returning tl::expected<T, ApiResponse>) and turns an exception into a 500.
    template <typename F>
    auto guarded(F f) -> decltype(f()) {
        try {
            return f();
        } catch (...) {
            api().log("internal error while handling a request");
            return tl::unexpected(Api::error(500, "internal error"));
        }
    }

    // Its reply comes back to the strand when it is ready: for a message post, once the post is
    // committed, while the worker is already serving others.
    void run_handler() {
        auto replied = std::make_shared<std::atomic<bool>>(false);
        auto done = [self = self(), replied](ApiResponse r) {
            if (replied->exchange(true)) return;
            self->on_strand([r = std::move(r)](Connection& c) mutable { c.reply(std::move(r)); });
        };
        auto failed = guarded([&]() -> tl::expected<void, ApiResponse> {
            // The body is empty unless it was read whole.
            api().handle(request_.api(), std::move(request_.device), done);
            return {};
        });
        if (!failed) done(std::move(failed.error()));
    }

    // --- the body ---------------------------------------------------------------------------

    void start_body() {
        if (request_.body_to_file) {
            auto spool = SpoolFile::create(api().options().spool_folder);
            if (!spool) return spool_failed(spool.error());
            request_.spool.emplace(std::move(*spool));
        }
        if (request_.expects_continue) {
            // The client waits for this before it sends its body.
            out_head_ = "HTTP/1.1 100 Continue\r\n\r\n";
            out_body_.clear();
            out_at_ = 0;
            return write_out([](Connection& c) { c.begin_body(); });
        }
        begin_body();
    }

    void begin_body() {
        const std::size_t length = unread_;
        const auto rate = std::max<std::size_t>(1, s_.limits.min_body_rate);
        tcp().expires_after(s_.limits.body_grace +
                            std::chrono::milliseconds(length / rate * 1000 + length % rate * 1000 / rate));
        if (request_.spool) {
            const auto early = buffer_.data();
            const std::size_t n = std::min(early.size(), length);
            filled_ = 0;
            if (!spool(std::span(static_cast<const std::uint8_t*>(early.data()), n))) return;
            buffer_.consume(n);
            return continue_spool();
        }
        if (!take_body_from_buffer()) return reply(Api::error(503, "out of memory"));
        continue_body();
    }

    // Receives an upload's body into its spool file, a piece at a time, then hands the request
    // to its handler.
    void continue_spool() {
        const std::size_t length = *request_.content_length;
        if (filled_ == length) {
            request_.piece = BodyBuffer();
            return continue_body();
        }
        if (request_.piece.size() == 0 && !request_.piece.resize(std::min(kSpoolPiece, length - filled_)))
            return reply(Api::error(503, "out of memory"));
        stream_.async_read_some(
            asio::buffer(request_.piece.data(), std::min(request_.piece.size(), length - filled_)),
            [self = self()](const error_code& ec, std::size_t n) {
                if (ec) return;  // too slow, or gone: the file goes with the connection
                if (!self->spool(std::span(reinterpret_cast<const std::uint8_t*>(self->request_.piece.data()), n)))
                    return;
                self->continue_spool();
            });
    }

    // Appends what arrived of an upload to its file; false, with the reply under way, when the
    // file takes no more.
    bool spool(std::span<const std::uint8_t> bytes) {
        if (auto written = request_.spool->append(bytes); !written) {
            spool_failed(written.error());
            return false;
        }
        filled_ += bytes.size();
        return true;
    }

    // The disk, not the client, is at fault: the client may try again later.
    void spool_failed(const std::string& why) {
        api().log(why);
        reply(Api::error(503, "cannot take the upload now"));
    }

    // Moves what came of the body with the head into the body's buffer; false when its memory
    // is not there.
    bool take_body_from_buffer() {
        const std::size_t length = unread_;
        const std::size_t early = std::min(buffer_.size(), length);
        if (!request_.body.resize(std::min(length, std::max(early, kFirstBodyBuffer)))) return false;
        asio::buffer_copy(asio::buffer(request_.body.data(), early), buffer_.data());
        buffer_.consume(early);
        filled_ = early;
        if (filled_ == length) unread_ = 0;
        return true;
    }

    void continue_body() {
        const std::size_t length = *request_.content_length;
        if (filled_ == length) {
            unread_ = 0;
            return on_worker([](Connection& c) {
                if (!c.request_.authorized) return c.authorize_then(false);
                c.run_handler();
            });
        }
        if (filled_ == request_.body.size() &&
            !request_.body.resize(std::min(length, std::max(kFirstBodyBuffer, request_.body.size() * 2))))
            return reply(Api::error(503, "out of memory"));
        stream_.async_read_some(
            asio::buffer(request_.body.data() + filled_, request_.body.size() - filled_),
            [self = self()](const error_code& ec, std::size_t n) {
                if (ec) return;  // too slow, or gone: nothing to answer
                self->filled_ += n;
                self->continue_body();
            });
    }

    // --- the reply --------------------------------------------------------------------------

    void refuse(ApiResponse r) {
        request_ = Request{};
        request_.keep_alive = false;
        reply(std::move(r), false);
    }

    void reply(ApiResponse r, bool log = true) {
        // A reply to HEAD announces the length of its body and leaves the body out.
        const bool head_only = request_.method == "HEAD";
        if (!r.stream && !head_only) {
            // A long reply is held whole until its reader has taken it: past the bytes all
            // connections may hold, it is refused rather than built up for readers who do not read.
            auto share = api().replies().hold(r.body.size());
            if (!share) {
                r = Api::replies_waiting();
                share = api().replies().hold(r.body.size());  // short enough to be held always
            }
            held_ = std::move(*share);
        }
        ++served_;
        // A body left unread would be taken for the next request.
        const bool close = !request_.keep_alive || unread_ > 0 || s_.stopping.load() ||
                           served_ >= s_.limits.requests_per_connection;
        if (log && s_.log_requests)
            api().log_each(fmt::format("{} {} {}", request_.method, loggable_path(request_.path), r.status));
        const bool streamed = static_cast<bool>(r.stream);
        const std::size_t length = streamed ? r.stream_length : r.body.size();
        std::string head = fmt::format("HTTP/1.1 {} {}\r\n", r.status,
                                       std::string_view(http::obsolete_reason(http::int_to_status(
                                           static_cast<unsigned>(r.status)))));
        for (const auto& [k, v] : r.headers) head += fmt::format("{}: {}\r\n", k, v);
        head += fmt::format("Content-Type: {}\r\nContent-Length: {}\r\n", r.content_type, length);
        head += close ? "Connection: close\r\n"
                      : fmt::format("Connection: keep-alive\r\nKeep-Alive: timeout={}, max={}\r\n",
                                    std::chrono::duration_cast<std::chrono::seconds>(s_.limits.idle_timeout).count(),
                                    s_.limits.requests_per_connection - served_);
        head += "\r\n";
        out_head_ = std::move(head);
        out_at_ = 0;
        request_.body = BodyBuffer();
        request_.spool.reset();
        request_.piece = BodyBuffer();
        if (!streamed || head_only) {
            out_body_ = head_only ? std::string() : std::move(r.body);
            return write_out([close](Connection& c) { c.after_reply(close); });
        }
        out_body_.clear();
        pieces_ = std::move(r.stream);
        stream_length_ = length;
        stream_offset_ = 0;
        write_out([close](Connection& c) { c.next_piece(close); });
    }

    // The next piece of a streamed reply, read on a worker (it comes from the database).
    void next_piece(bool close) {
        if (stream_offset_ >= stream_length_) {
            pieces_ = nullptr;
            return after_reply(close);
        }
        on_worker([close](Connection& c) {
            const std::size_t want = std::min(kStreamPiece, c.stream_length_ - c.stream_offset_);
            StoreResult<std::string> piece = std::string();
            try {
                piece = c.pieces_(c.stream_offset_, want);
            } catch (...) {
                piece = std::string();
            }
            c.on_strand([close, piece = std::move(piece)](Connection& c) mutable {
                // A reply that cannot go on ends with the connection: its length was promised.
                if (!piece || piece->empty() || piece->size() > c.stream_length_ - c.stream_offset_) return;
                c.stream_offset_ += piece->size();
                c.out_head_.clear();
                c.out_body_ = std::move(*piece);
                c.out_at_ = 0;
                c.write_out([close](Connection& c) { c.next_piece(close); });
            });
        });
    }

    // Writes out_head_ and out_body_ from out_at_, then runs `done`. A write that makes no
    // progress for the write-stall limit drops the connection.
    template <typename F>
    void write_out(F done) {
        const std::size_t total = out_head_.size() + out_body_.size();
        if (out_at_ >= total) {
            // Bounded per connection: what went out is not kept.
            out_body_ = {};
            held_ = {};
            return done(*this);
        }
        std::array<asio::const_buffer, 2> bufs{};
        if (out_at_ < out_head_.size()) {
            bufs[0] = asio::buffer(out_head_.data() + out_at_, out_head_.size() - out_at_);
            bufs[1] = asio::buffer(out_body_.data(), std::min(out_body_.size(), kReplyPiece));
        } else {
            const std::size_t at = out_at_ - out_head_.size();
            bufs[0] = asio::buffer(out_body_.data() + at, std::min(out_body_.size() - at, kReplyPiece));
        }
        tcp().expires_after(s_.limits.write_stall);
        stream_.async_write_some(bufs, [self = self(), done = std::move(done)](const error_code& ec,
                                                                               std::size_t n) mutable {
            if (ec) return;
            self->out_at_ += n;
            self->write_out(std::move(done));
        });
    }

    void after_reply(bool close) {
        if (close) return linger();
        read_head();  // a pipelined request may be buffered already
    }

    // Stops sending and reads what the client still sends for a moment, then closes.
    void linger() {
        tcp().expires_after(kLinger);
        if constexpr (kTls) {
            stream_.async_shutdown([self = self()](const error_code&) {});
        } else {
            error_code ignored;
            tcp().socket().shutdown(tcp::socket::shutdown_send, ignored);
            drain();
        }
    }

    void drain() {
        buffer_.consume(buffer_.size());
        if (drained_ > kLingerBytes) return;
        stream_.async_read_some(buffer_.prepare(kReadChunk), [self = self()](const error_code& ec, std::size_t n) {
            if (ec) return;
            self->drained_ += n;
            self->drain();
        });
    }

    Impl& s_;
    Stream stream_;
    std::string address_;
    std::string slot_key_;
    beast::flat_buffer buffer_;  // received and not yet consumed
    Request request_;
    std::size_t unread_ = 0;     // announced body bytes not read
    std::size_t filled_ = 0;     // body bytes read so far
    std::size_t served_ = 0;
    std::string out_head_;
    std::string out_body_;
    ReplyBudget::Share held_;  // out_body_'s share of what replies hold
    std::size_t out_at_ = 0;
    std::function<StoreResult<std::string>(std::size_t, std::size_t)> pieces_;
    std::size_t stream_length_ = 0;
    std::size_t stream_offset_ = 0;
    std::size_t drained_ = 0;
    bool reading_head_ = true;  // waiting for (the rest of) a request head
};

}  // namespace

void MessageServer::Impl::accept() {
    acceptor->async_accept(asio::make_strand(*ioc), [this](const error_code& ec, tcp::socket socket) {
        if (stopping.load() || !acceptor->is_open()) return;
        if (ec) {
            // Out of descriptors, most likely: the client that waited longest is turned away
            // with the descriptor kept for that, and accepting resumes shortly instead of
            // spinning meanwhile.
            if (ec == asio::error::no_descriptors ||
                ec == boost::system::errc::too_many_files_open_in_system)
                shed_one();
            accept_retry->expires_after(std::chrono::milliseconds(50));
            accept_retry->async_wait([this](const error_code& e) {
                if (!e) accept();
            });
            return;
        }
        on_accept(std::move(socket));
        accept();
    });
}

void MessageServer::Impl::on_accept(tcp::socket socket) {
    error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    if (ec) return;
    std::string address = peer.address().to_string(ec);
    std::string key = client_key(address);
    if (!take_slot(key)) {
        if (!tls) send_busy(socket.native_handle());
        socket.shutdown(tcp::socket::shutdown_both, ec);
        return;
    }
    // Replies are small and written in pieces; without this, delayed ACKs add ~40 ms to each.
    socket.set_option(tcp::no_delay(true), ec);
    beast::tcp_stream plain(std::move(socket));
    if (tls) {
        using TlsStream = beast::ssl_stream<beast::tcp_stream>;
        std::make_shared<Connection<TlsStream>>(*this, TlsStream(std::move(plain), *tls), std::move(address),
                                                std::move(key))
            ->start();
    } else {
        std::make_shared<Connection<beast::tcp_stream>>(*this, std::move(plain), std::move(address), std::move(key))
            ->start();
    }
}

MessageServer::MessageServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MessageServer::~MessageServer() { stop(); }

tl::expected<std::unique_ptr<MessageServer>, std::string> MessageServer::start(
    std::unique_ptr<Store> store, ServerOptions options) {
    auto s = std::make_unique<Impl>();
    const bool tls = !options.tls_cert.empty() || !options.tls_key.empty();
    if (tls && (options.tls_cert.empty() || options.tls_key.empty()))
        return tl::unexpected(std::string("--tls-cert and --tls-key go together"));
    if (tls) {
        s->tls.emplace(asio::ssl::context::tls_server);
        error_code ec;
        s->tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                                asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                                asio::ssl::context::no_tlsv1_1,
                            ec);
        s->tls->use_certificate_chain_file(options.tls_cert, ec);
        if (!ec) s->tls->use_private_key_file(options.tls_key, asio::ssl::context::pem, ec);
        if (!ec && SSL_CTX_check_private_key(s->tls->native_handle()) != 1)
            ec = asio::error::invalid_argument;
        if (ec) return tl::unexpected(std::string("cannot load the TLS certificate or key"));
    }
    s->scheme = tls ? "https" : "http";
    s->host = options.host;
    s->limits = options.connections;
    s->log_requests = options.log_requests;

    const std::string host = options.host;
    const int wanted = options.port;
    const auto threads = static_cast<std::size_t>(std::max(1, options.threads));

    error_code ec;
    tcp::endpoint endpoint;
    {
        tcp::resolver resolver(*s->ioc);
        auto found = resolver.resolve(host, std::to_string(wanted),
                                      tcp::resolver::passive | tcp::resolver::numeric_service, ec);
        if (ec || found.empty()) return tl::unexpected(fmt::format("cannot listen on {}", host));
        endpoint = found.begin()->endpoint();
    }
    // On a strand of its own, so that a shutdown can close it from another thread.
    s->acceptor.emplace(asio::make_strand(*s->ioc));
    s->accept_retry.emplace(s->acceptor->get_executor());
    auto& acceptor = *s->acceptor;
    acceptor.open(endpoint.protocol(), ec);
    // SO_REUSEADDR alone allows a quick restart over TIME_WAIT; SO_REUSEPORT is never set, so a
    // second server cannot bind the same port and take half of the connections.
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (ec) {
        return tl::unexpected(wanted == 0 ? fmt::format("cannot listen on {}", host)
                                          : fmt::format("cannot listen on {}:{}", host, wanted));
    }
    // Long enough for a burst of clients reconnecting after a restart.
    acceptor.listen(512, ec);
    if (!ec) acceptor.non_blocking(true, ec);
    if (ec) return tl::unexpected(fmt::format("cannot serve on {}:{}", host, wanted));
    s->spare_descriptor = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    s->port = acceptor.local_endpoint().port();

    s->store = std::move(store);
    s->api = std::make_unique<Api>(*s->store, std::move(options));
    // Past the descriptor limit, accepting fails and a new client waits in the backlog until a
    // connection ends; within the cap it gets its 503 at once.
    if (const std::size_t fit = connections_that_fit(); s->limits.max_connections > fit) {
        s->api->log(fmt::format("open connections limited to {} instead of {} by the limit of open files",
                                fit, s->limits.max_connections));
        s->limits.max_connections = fit;
    }
    s->workers = std::make_unique<asio::thread_pool>(threads);
    s->quick_workers = std::make_unique<asio::thread_pool>(
        std::clamp(std::thread::hardware_concurrency(), 2u, 8u));
    // Replies that waited for a commit are finished on the quick workers, a batch's at a time.
    s->store->set_completion_executor(
        [&pool = *s->quick_workers](std::function<void()> run) { asio::post(pool, std::move(run)); });
    s->accept();
    const unsigned io_threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    for (unsigned i = 0; i < io_threads; ++i)
        s->io_threads.emplace_back([ioc = s->ioc.get(), api = s->api.get()] {
            // A handler that throws (out of memory) loses its connection, not the thread.
            for (;;) {
                try {
                    ioc->run();
                    return;
                } catch (...) {
                    api->log("internal error on a connection");
                }
            }
        });
    return std::unique_ptr<MessageServer>(new MessageServer(std::move(s)));
}

int MessageServer::port() const { return impl_->port; }

std::string MessageServer::base_url() const {
    const bool v6 = impl_->host.find(':') != std::string::npos;
    return fmt::format("{}://{}{}{}:{}", impl_->scheme, v6 ? "[" : "", impl_->host, v6 ? "]" : "",
                       impl_->port);
}

Store& MessageServer::store() { return *impl_->store; }

void MessageServer::stop(std::chrono::milliseconds grace) {
    if (!impl_) return;
    impl_->shutdown(grace);
}

}  // namespace nimbra::server
