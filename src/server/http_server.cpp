// The HTTP side of the message server: cpp-httplib in front of Api.
//
// Every request is routed by Api before its body is read (the pre-routing hook): unknown paths,
// wrong methods and bodies whose announced length is over the route's limit are answered
// without reading the body, and GET requests are answered there outright. Only POST and PUT on
// known routes reach httplib's body reading and then the catch-all handlers below.
#include "server/http_server.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <sys/socket.h>

#include <fmt/format.h>
#include <httplib.h>

#include "server/api.hpp"
#include "server/http_connections.hpp"
#include "server/json_input.hpp"

namespace nimbra::server {
namespace {
// httplib's server with its connections handed to the connection layer: httplib accepts them
// and processes each request, ConnectionHub owns them in between.
template <typename Base>
class HubServer final : public Base {
public:
    using Base::Base;
    ConnectionHub* hub = nullptr;
    bool serve_one(httplib::Stream& stream, bool last, bool& closed) {
        return this->process_request(stream, last, closed, nullptr);
    }

private:
    bool process_and_close_socket(socket_t sock) override {
        hub->adopt(sock);
        return true;
    }
};

}  // namespace

struct MessageServer::Impl {
    std::unique_ptr<Store> store;
    std::unique_ptr<Api> api;
    std::unique_ptr<httplib::Server> http;
    // Runs requests whose head is complete; connections between requests take no thread.
    std::unique_ptr<httplib::ThreadPool> workers;
    std::unique_ptr<ConnectionHub> hub;
    bool workers_joined = false;
    ~Impl() {
        if (hub) hub->stop();
        if (workers && !workers_joined) workers->shutdown();
    }
    std::thread thread;
    std::string scheme;
    std::string host;
    int port = 0;
    bool stopped = false;
};

namespace {

void write_reply(httplib::Response& res, ApiResponse reply) {
    res.status = reply.status;
    for (auto& [k, v] : reply.headers) res.set_header(k, v);
    res.headers.erase("Content-Type");
    if (reply.stream) {
        // Written piece by piece as the socket takes it: a reply of an attachment is never
        // held whole.
        res.set_content_provider(
            reply.stream_length, reply.content_type,
            [read = std::move(reply.stream)](std::size_t offset, std::size_t length,
                                             httplib::DataSink& sink) {
                auto piece = read(offset, length);
                if (!piece || piece->empty()) return false;
                return sink.write(piece->data(), piece->size());
            });
        return;
    }
    // set_content copies its argument; a queue page can be megabytes.
    res.body = std::move(reply.body);
    res.set_header("Content-Type", reply.content_type);
}

// The announced body length, when the request carries a valid one.
std::optional<std::size_t> content_length(const httplib::Request& req) {
    if (!req.has_header("Content-Length")) return std::nullopt;
    const std::string v = req.get_header_value("Content-Length");
    std::size_t n = 0;
    if (v.empty() || v.size() > 19) return SIZE_MAX;
    for (char c : v) {
        if (c < '0' || c > '9') return SIZE_MAX;
        n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    return n;
}

ApiRequest api_request(const httplib::Request& req, std::string_view body) {
    const auto n = content_length(req);
    return ApiRequest{req.method, req.path, req.get_header_value("Authorization"), body,
                      req.remote_addr, n && *n != SIZE_MAX ? *n : 0};
}

// Attachment ids grant access to a blob; they are left out of the log.
std::string loggable_path(std::string_view path) {
    constexpr std::string_view kBlobs = "/v1/attachments/";
    if (path.starts_with(kBlobs) && path.size() > kBlobs.size())
        return dump_json(std::string(kBlobs) + "…");
    return dump_json(std::string(path));
}

// httplib keeps its listening socket to itself and listens with a backlog of 5, too short for a
// burst of clients reconnecting after a restart; this reaches the socket to widen it.
struct ListenSocket : httplib::Server {
    static socket_t of(httplib::Server& server) { return (server.*(&ListenSocket::svr_sock_)).load(); }
};

// httplib's default sets SO_REUSEPORT, which lets a second server bind the same port and take
// half of the connections. SO_REUSEADDR alone still allows a quick restart over TIME_WAIT.
void listen_socket_options(socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

// The device a POST or PUT was authorized as from its head, for the handler that reads its
// body next on the same thread.
thread_local std::optional<DeviceAuth> t_device;

void refuse_and_close(httplib::Response& res, ApiResponse reply) {
    write_reply(res, std::move(reply));
    // The body, unread, would be taken for the next request.
    res.set_header("Connection", "close");
}

// The checks a request passes on its head alone, before any of its body is read: the route,
// the body's framing and announced size, and the token. The refusal when one fails.
std::optional<ApiResponse> check_head(Api& api, const httplib::Request& req,
                                      const RouteLookup& route) {
    t_device.reset();
    if (route.status != 200) return api.handle(api_request(req, {}));
    // A chunked body announces no length; refusing it keeps every body's size known before
    // any of it is read.
    if (req.has_header("Transfer-Encoding"))
        return Api::error(411, "a body needs a Content-Length");
    // httplib would inflate a compressed body before the size check could see it.
    if (req.has_header("Content-Encoding") && req.get_header_value("Content-Encoding") != "identity")
        return Api::error(415, "compressed bodies are not accepted");
    const auto n = content_length(req);
    if (!n && req.method != "GET") return Api::error(411, "a body needs a Content-Length");
    if (n && *n == SIZE_MAX) return Api::error(400, "invalid Content-Length");
    if (n && *n > route.body_limit) return Api::error(413, "request body too large");
    auto auth = api.authorize(api_request(req, {}));
    if (!auth) return std::move(auth.error());
    t_device = std::move(*auth);
    return std::nullopt;
}

void install_routes(MessageServer::Impl& s) {
    Api& api = *s.api;
    httplib::Server& http = *s.http;

    http.set_pre_routing_handler([&api](const httplib::Request& req, httplib::Response& res) {
        const auto n = content_length(req);
        const bool bodiless = !req.has_header("Transfer-Encoding") && (!n || *n == 0) &&
                              req.method != "POST" && req.method != "PUT";
        ConnectionState* conn = current_connection();
        if (conn && bodiless) conn->reusable = true;
        const RouteLookup route = api.lookup(req.method, req.path);
        if (auto refusal = check_head(api, req, route)) {
            if (bodiless) write_reply(res, std::move(*refusal));
            else refuse_and_close(res, std::move(*refusal));
            return httplib::Server::HandlerResponse::Handled;
        }
        if (req.method == "GET") {
            auto device = std::move(t_device);
            t_device.reset();
            if (bodiless) write_reply(res, api.handle(api_request(req, {}), std::move(device)));
            else refuse_and_close(res, api.handle(api_request(req, {}), std::move(device)));
            return httplib::Server::HandlerResponse::Handled;
        }
        if (conn && n) conn->expect_body(*n);
        return httplib::Server::HandlerResponse::Unhandled;
    });

    // A client that waits for "100 Continue" is refused here, before it sends its body.
    http.set_expect_100_continue_handler([&api](const httplib::Request& req, httplib::Response& res) {
        const RouteLookup route = api.lookup(req.method, req.path);
        if (auto refusal = check_head(api, req, route)) {
            t_device.reset();
            const int status = refusal->status;
            // httplib writes this reply without a length of its own.
            const std::string length = std::to_string(refusal->body.size());
            refuse_and_close(res, std::move(*refusal));
            res.set_header("Content-Length", length);
            return status;
        }
        return 100;
    });

    // The body is read here rather than by httplib, which grows its buffer by doubling: an
    // attachment of tens of megabytes would be copied several times over. Its length was
    // checked against the route's limit before any of it was read.
    const auto with_body = [&api](const httplib::Request& req, httplib::Response& res,
                                  const httplib::ContentReader& reader) {
        auto device = std::move(t_device);
        t_device.reset();
        const std::size_t limit = api.lookup(req.method, req.path).body_limit;
        const std::size_t announced = content_length(req).value_or(0);
        std::string body;
        body.reserve(announced);
        const bool whole = reader([&body, limit](const char* data, std::size_t length) {
            if (length > limit - body.size()) return false;
            body.append(data, length);
            return true;
        });
        if (!whole || body.size() != announced) {
            refuse_and_close(res, Api::error(400, "incomplete request body"));
            return;
        }
        if (ConnectionState* conn = current_connection()) conn->reusable = true;
        write_reply(res, api.handle(api_request(req, body), std::move(device)));
    };
    http.Post(".*", with_body);
    http.Put(".*", with_body);

    // Replies that httplib makes itself (a malformed request line, a body over the payload
    // limit) get the same JSON form as ours.
    http.set_error_handler(httplib::Server::HandlerWithResponse(
        [](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        const char* reason = res.status == 400   ? "bad request"
                             : res.status == 413 ? "request body too large"
                             : res.status == 414 ? "request target too long"
                                                 : "request refused";
        write_reply(res, Api::error(res.status, reason));
        return httplib::Server::HandlerResponse::Handled;
    }));
    http.set_exception_handler(
        [&api](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
            api.log("internal error while handling a request");
            write_reply(res, Api::error(500, "internal error"));
        });
    if (api.options().log_requests) {
        http.set_logger([&api](const httplib::Request& req, const httplib::Response& res) {
            api.log(fmt::format("{} {} {}", req.method, loggable_path(req.path), res.status));
        });
    }
}

}  // namespace

MessageServer::MessageServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MessageServer::~MessageServer() { stop(); }

tl::expected<std::unique_ptr<MessageServer>, std::string> MessageServer::start(
    std::unique_ptr<Store> store, ServerOptions options) {
    auto s = std::make_unique<Impl>();
    const bool tls = !options.tls_cert.empty() || !options.tls_key.empty();
    if (tls && (options.tls_cert.empty() || options.tls_key.empty()))
        return tl::unexpected(std::string("--tls-cert and --tls-key go together"));
    SSL_CTX* tls_context = nullptr;
    std::function<bool(httplib::Stream&, bool, bool&)> serve_one;
    if (tls) {
        auto server = std::make_unique<HubServer<httplib::SSLServer>>(options.tls_cert.c_str(),
                                                                      options.tls_key.c_str());
        if (!server->is_valid())
            return tl::unexpected(std::string("cannot load the TLS certificate or key"));
        tls_context = server->ssl_context();
        auto* raw = server.get();
        serve_one = [raw](httplib::Stream& st, bool last, bool& closed) {
            return raw->serve_one(st, last, closed);
        };
        s->http = std::move(server);
    } else {
        auto server = std::make_unique<HubServer<httplib::Server>>();
        auto* raw = server.get();
        serve_one = [raw](httplib::Stream& st, bool last, bool& closed) {
            return raw->serve_one(st, last, closed);
        };
        s->http = std::move(server);
    }
    s->scheme = tls ? "https" : "http";
    s->host = options.host;

    const std::size_t threads = static_cast<std::size_t>(std::max(1, options.threads));
    s->workers = std::make_unique<httplib::ThreadPool>(threads);
    s->hub = std::make_unique<ConnectionHub>(
        options.connections, tls_context, std::move(serve_one),
        [workers = s->workers.get()](std::function<void()> job) { workers->enqueue(std::move(job)); });
    if (tls) static_cast<HubServer<httplib::SSLServer>&>(*s->http).hub = s->hub.get();
    else static_cast<HubServer<httplib::Server>&>(*s->http).hub = s->hub.get();
    // httplib's own threads only hand accepted sockets over.
    s->http->new_task_queue = [] { return new httplib::ThreadPool(2); };
    s->http->set_payload_max_length(std::max(options.json_limit, options.attachment_limit));
    // Only for the Keep-Alive header httplib writes; ConnectionHub applies them.
    s->http->set_keep_alive_max_count(options.connections.requests_per_connection);
    s->http->set_keep_alive_timeout(std::max<time_t>(
        1, std::chrono::duration_cast<std::chrono::seconds>(options.connections.idle_timeout).count()));
    // Replies are small and written in pieces; without this, delayed ACKs add ~40 ms to each.
    s->http->set_tcp_nodelay(true);
    s->http->set_socket_options(listen_socket_options);

    const std::string host = options.host;
    const int wanted = options.port;
    s->store = std::move(store);
    s->api = std::make_unique<Api>(*s->store, std::move(options));
    install_routes(*s);

    if (wanted == 0) {
        s->port = s->http->bind_to_any_port(host);
        if (s->port <= 0) return tl::unexpected(fmt::format("cannot listen on {}", host));
    } else {
        if (!s->http->bind_to_port(host, wanted))
            return tl::unexpected(fmt::format("cannot listen on {}:{}", host, wanted));
        s->port = wanted;
    }
    ::listen(ListenSocket::of(*s->http), 512);
    httplib::Server* http = s->http.get();
    auto finished = std::make_shared<std::atomic<bool>>(false);
    s->thread = std::thread([http, finished] {
        http->listen_after_bind();
        finished->store(true);
    });
    // listen_after_bind marks the server running only once its thread gets there; wait for
    // that so that a stop() right after start() cannot be missed.
    while (!http->is_running() && !finished->load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (finished->load()) {
        s->thread.join();
        return tl::unexpected(fmt::format("cannot serve on {}:{}", host, s->port));
    }
    return std::unique_ptr<MessageServer>(new MessageServer(std::move(s)));
}

int MessageServer::port() const { return impl_->port; }

std::string MessageServer::base_url() const {
    const bool v6 = impl_->host.find(':') != std::string::npos;
    return fmt::format("{}://{}{}{}:{}", impl_->scheme, v6 ? "[" : "", impl_->host, v6 ? "]" : "",
                       impl_->port);
}

Store& MessageServer::store() { return *impl_->store; }

void MessageServer::stop() {
    if (!impl_ || impl_->stopped) return;
    impl_->stopped = true;
    // Waiting connections close and serving threads give up their waits on slow clients, so
    // that what follows ends within a moment whatever the clients do.
    impl_->hub->stop();
    impl_->http->stop();
    if (impl_->thread.joinable()) impl_->thread.join();
    impl_->workers->shutdown();
    impl_->workers_joined = true;
}

}  // namespace nimbra::server
