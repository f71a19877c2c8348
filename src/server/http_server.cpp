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
#include "server/json_input.hpp"

namespace nimbra::server {

struct MessageServer::Impl {
    std::unique_ptr<Store> store;
    std::unique_ptr<Api> api;
    std::unique_ptr<httplib::Server> http;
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
    // set_content copies its argument; an attachment reply can be tens of megabytes.
    res.body = std::move(reply.body);
    res.headers.erase("Content-Type");
    res.set_header("Content-Type", reply.content_type);
}

ApiRequest api_request(const httplib::Request& req, std::string_view body) {
    return ApiRequest{req.method, req.path, req.get_header_value("Authorization"), body,
                      req.remote_addr};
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

void install_routes(MessageServer::Impl& s) {
    Api& api = *s.api;
    httplib::Server& http = *s.http;

    http.set_pre_routing_handler([&api](const httplib::Request& req, httplib::Response& res) {
        const RouteLookup route = api.lookup(req.method, req.path);
        if (route.status != 200) {
            write_reply(res, api.handle(api_request(req, {})));
            return httplib::Server::HandlerResponse::Handled;
        }
        // A chunked body announces no length; refusing it keeps every body's size known before
        // any of it is read.
        if (req.has_header("Transfer-Encoding")) {
            write_reply(res, Api::error(411, "a body needs a Content-Length"));
            res.set_header("Connection", "close");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (auto n = content_length(req); n && *n > route.body_limit) {
            write_reply(res, Api::error(413, "request body too large"));
            // The unread body would be taken for the next request.
            res.set_header("Connection", "close");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (req.method == "GET") {
            write_reply(res, api.handle(api_request(req, {})));
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });

    http.set_expect_100_continue_handler([&api](const httplib::Request& req, httplib::Response& res) {
        const RouteLookup route = api.lookup(req.method, req.path);
        if (auto n = content_length(req); route.status == 200 && n && *n > route.body_limit) {
            write_reply(res, Api::error(413, "request body too large"));
            return 413;
        }
        return 100;
    });

    // The body is read here rather than by httplib, which grows its buffer by doubling: an
    // attachment of tens of megabytes would be copied several times over. Its length was
    // checked against the route's limit before any of it was read.
    const auto with_body = [&api](const httplib::Request& req, httplib::Response& res,
                                  const httplib::ContentReader& reader) {
        std::string body;
        if (auto n = content_length(req)) body.reserve(*n);
        reader([&body](const char* data, std::size_t length) {
            body.append(data, length);
            return true;
        });
        write_reply(res, api.handle(api_request(req, body)));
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
    if (tls) {
        s->http = std::make_unique<httplib::SSLServer>(options.tls_cert.c_str(),
                                                       options.tls_key.c_str());
        if (!s->http->is_valid())
            return tl::unexpected(std::string("cannot load the TLS certificate or key"));
    } else {
        s->http = std::make_unique<httplib::Server>();
    }
    s->scheme = tls ? "https" : "http";
    s->host = options.host;

    const std::size_t threads = static_cast<std::size_t>(std::max(1, options.threads));
    s->http->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    s->http->set_payload_max_length(std::max(options.json_limit, options.attachment_limit));
    s->http->set_keep_alive_max_count(1000);
    // Replies are small and written in pieces; without this, delayed ACKs add ~40 ms to each.
    s->http->set_tcp_nodelay(true);
    s->http->set_socket_options(listen_socket_options);
    s->http->set_read_timeout(15);
    s->http->set_write_timeout(15);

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
    impl_->http->stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace nimbra::server
