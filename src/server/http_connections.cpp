/*
 * Serves HTTP connections for httplib with one poller thread and worker threads reached through
 * run_on_worker. adopt admits an accepted socket under a total and a per-address cap, then parks
 * it. The poller watches parked connections with epoll, finishes the TLS handshake and buffers
 * bytes until a whole request head is in, then hands the connection to a worker. The worker's
 * serve loop answers requests over a GuardedStream and parks the connection again, either to wait
 * for more or to drain. Dropping the last shared_ptr closes the socket and frees its slot. stop
 * sets a flag that every wait checks.
 */
#include "server/http_connections.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include "server/client_address.hpp"

namespace nimbra::server {
namespace {

using Clock = std::chrono::steady_clock;
// Waits are cut into slices this long so that a stopping server is noticed promptly.
constexpr auto kSlice = std::chrono::milliseconds(100);
// After a reply on a connection that is closed, what the client still sends is read and thrown
// away for a while (closing with unread input would reset the connection and could destroy the
// reply before the client reads it).
constexpr auto kLinger = std::chrono::milliseconds(2000);
// Drain mode ends, and the connection is closed, once more than this many bytes have been thrown
// away, even before kLinger runs out.
constexpr std::size_t kLingerBytes = 1024 * 1024;
// Size of the stack buffer that on_ready reads into. A read in Head mode may ask for less.
constexpr std::size_t kReadChunk = 16 * 1024;

// Set by serve only while serve_request runs on this worker thread. current_connection therefore
// gives handlers that request's state, and null everywhere else.
thread_local ConnectionState* t_current = nullptr;

// Gives the numeric host and port. On failure the host is empty and the port 0; client_key then
// returns the empty text, so all such peers share one per-address count.
std::pair<std::string, int> address_of(const sockaddr_storage& sa, socklen_t len) {
    char host[NI_MAXHOST] = {};
    char serv[NI_MAXSERV] = {};
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&sa), len, host, sizeof host, serv,
                    sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return {"", 0};
    return {host, std::atoi(serv)};
}

// Head collects the next request head. Drain discards input after the reply on a connection that
// is being closed.
enum class Mode : std::uint8_t { Head, Drain };
enum class HeadState : std::uint8_t { Partial, Complete, TooLarge };

// Only the part up to and including the first blank line is judged, so body bytes after it never
// count. With max_header_lines 100, a head with 100 fields has 102 newlines and passes, while 101
// fields give 103 and are TooLarge. A partial head that already exceeds either bound is TooLarge
// without waiting for the rest.
HeadState check_head(std::string_view buffered, const ConnectionLimits& limits) {
    const auto end = buffered.find("\r\n\r\n");
    const std::string_view head =
        end == std::string_view::npos ? buffered : buffered.substr(0, end + 4);
    if (head.size() > limits.max_head_bytes) return HeadState::TooLarge;
    // The request line, the fields and the blank line that ends them.
    const auto lines = static_cast<std::size_t>(std::count(head.begin(), head.end(), '\n'));
    if (lines > limits.max_header_lines + 2) return HeadState::TooLarge;
    return end == std::string_view::npos ? HeadState::Partial : HeadState::Complete;
}

// Both replies carry Connection: close, since the connection is closed right after them.
constexpr std::string_view kHeadTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: application/json\r\n"
    "Content-Length: 32\r\nConnection: close\r\n\r\n{\"error\":\"request head too large\"}";
// Sent by adopt only on plaintext listeners, because before a TLS handshake the client could not
// read it.
constexpr std::string_view kBusy =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
    "Content-Length: 29\r\nConnection: close\r\nRetry-After: 5\r\n\r\n"
    "{\"error\":\"too many connections\"}";

}  // namespace

ConnectionState* current_connection() { return t_current; }

// One client connection. Owned by the poller while it waits, by a serving thread while a
// request runs.
struct Connection {
    ConnectionHub::Impl& hub;
    socket_t fd;
    SSL* ssl = nullptr;
    // Until this is set, on_ready keeps driving SSL_accept, and begin_linger sends no TLS close
    // alert.
    bool handshaken = false;
    std::string address;
    std::string slot_key;  // what the per-address cap counts (see client_key)
    int port = 0;
    std::string local_address;
    int local_port = 0;
    std::string buffered;  // received and not yet consumed
    // Counts requests answered so far. serve ends keep-alive once this reaches
    // requests_per_connection.
    std::size_t served = 0;
    Mode mode = Mode::Head;
    // The poller's sweep closes the connection if it is still waiting at this time. Depending on
    // the mode, this is the idle, head or linger time-out.
    Clock::time_point deadline;
    // Bytes discarded in Drain mode, checked against kLingerBytes.
    std::size_t drained = 0;

    Connection(ConnectionHub::Impl& h, socket_t s) : hub(h), fd(s) {}
    ~Connection();

    // Reads what is there without waiting: >0 bytes, 0 at the end of the stream, -1 with
    // `blocked` set when nothing is there yet, -1 otherwise on failure.
    ssize_t read_now(char* out, std::size_t size, bool& blocked, bool& wants_write) {
        blocked = wants_write = false;
        if (ssl) {
            // SSL_read takes an int length, so larger sizes are clamped.
            const int n = SSL_read(ssl, out, static_cast<int>(std::min<std::size_t>(size, INT32_MAX)));
            if (n > 0) return n;
            const int e = SSL_get_error(ssl, n);
            // During record handling TLS may need the opposite direction, so the direction it
            // wants is reported for the caller to wait on.
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
                blocked = true;
                wants_write = e == SSL_ERROR_WANT_WRITE;
                return -1;
            }
            // A clean TLS close from the peer is reported like a socket's end of stream.
            return e == SSL_ERROR_ZERO_RETURN ? 0 : -1;
        }
        for (;;) {
            const ssize_t n = ::recv(fd, out, size, MSG_DONTWAIT);
            if (n >= 0) return n;
            // A read interrupted by a signal is retried. Any errno other than EAGAIN or
            // EWOULDBLOCK is a failure, with blocked left false.
            if (errno == EINTR) continue;
            blocked = errno == EAGAIN || errno == EWOULDBLOCK;
            return -1;
        }
    }

    ssize_t write_now(const char* data, std::size_t size, bool& blocked, bool& wants_read) {
        blocked = wants_read = false;
        if (ssl) {
            const int n = SSL_write(ssl, data, static_cast<int>(std::min<std::size_t>(size, INT32_MAX)));
            if (n > 0) return n;
            const int e = SSL_get_error(ssl, n);
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
                blocked = true;
                wants_read = e == SSL_ERROR_WANT_READ;
            }
            return -1;
        }
        for (;;) {
            // MSG_NOSIGNAL stops a write to a peer that has gone from raising SIGPIPE; the failure
            // comes back as -1 instead.
            const ssize_t n = ::send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n >= 0) return n;
            if (errno == EINTR) continue;
            blocked = errno == EAGAIN || errno == EWOULDBLOCK;
            return -1;
        }
    }

    // A short reply sent without waiting (431, 503); the connection is closed after it anyway.
    void send_refusal(std::string_view reply) {
        // Makes one non-blocking attempt. Whatever the socket does not take at once is not
        // retried.
        bool blocked = false;
        bool other = false;
        (void)write_now(reply.data(), reply.size(), blocked, other);
    }

    // Stops sending; what the client still sends is drained by the poller.
    void begin_linger() {
        // A TLS close alert can only follow a finished handshake. SHUT_WR then sends the FIN, so
        // the client sees the reply end while its own input is still being read.
        if (ssl && handshaken) SSL_shutdown(ssl);
        ::shutdown(fd, SHUT_WR);
        // From here the poller only counts and discards input, until kLinger passes or
        // kLingerBytes is exceeded.
        mode = Mode::Drain;
        deadline = Clock::now() + kLinger;
    }
};

// State shared by the accepting thread, the poller and the workers. open and per_address are
// guarded by slots_mutex, and incoming by incoming_mutex.
struct ConnectionHub::Impl {
    ConnectionLimits limits;
    SSL_CTX* tls;
    ServeRequest serve_request;
    std::function<void(std::function<void()>)> run_on_worker;

    // Set once by stop. poll_loop, GuardedStream, serve, park and adopt check it.
    std::atomic<bool> stopping{false};
    std::mutex slots_mutex;
    // Connections holding a slot, counted from take_slot until the Connection destructor calls
    // release_slot.
    std::size_t open = 0;
    std::unordered_map<std::string, std::size_t> per_address;

    // Connections handed to the poller; it moves them into `waiting`.
    std::mutex incoming_mutex;
    std::vector<std::shared_ptr<Connection>> incoming;
    // Holding a shared_ptr here keeps a parked connection alive. Erasing it in forget closes the
    // connection unless a worker or a local copy still holds it.
    std::unordered_map<Connection*, std::shared_ptr<Connection>> waiting;  // poller thread only
    int epoll_fd = -1;
    // An eventfd registered with a null data pointer. wake writes to it so that epoll_wait returns
    // to take new arrivals or notice stopping.
    int wake_fd = -1;
    std::thread poller;

    bool take_slot(const std::string& address) {
        std::lock_guard lock(slots_mutex);
        // operator[] creates a zero entry for a new key. A refusal erases that entry again, so
        // refused addresses leave nothing behind in the map.
        auto& mine = per_address[address];
        // Both caps apply. With max_connections_per_address 4, a fifth connection from one /64 is
        // refused even while the total is below max_connections.
        if (open >= limits.max_connections || mine >= limits.max_connections_per_address) {
            if (mine == 0) per_address.erase(address);
            return false;
        }
        ++open;
        ++mine;
        return true;
    }
    void release_slot(const std::string& address) {
        std::lock_guard lock(slots_mutex);
        // A count that reaches zero removes its key, so the map holds only keys with open
        // connections.
        --open;
        if (auto it = per_address.find(address); it != per_address.end() && --it->second == 0)
            per_address.erase(it);
    }

    void wake() {
        const std::uint64_t one = 1;
        (void)!::write(wake_fd, &one, sizeof one);
    }

    // Hands a connection to the poller to wait for its next request (or to drain).
    void park(std::shared_ptr<Connection> c) {
        // While stopping, the poller no longer takes arrivals, so the connection is dropped here
        // instead.
        if (stopping.load()) return;  // dropping the last reference closes it
        {
            std::lock_guard lock(incoming_mutex);
            incoming.push_back(std::move(c));
        }
        wake();
    }

    void poll_loop();
    void on_ready(const std::shared_ptr<Connection>& c, std::uint32_t events);
    void watch(Connection& c, bool for_write) {
        epoll_event ev{};
        // Level-triggered, and for one direction at a time. EPOLLRDHUP also reports the peer
        // closing its side.
        ev.events = (for_write ? EPOLLOUT : EPOLLIN) | EPOLLRDHUP;
        ev.data.ptr = &c;
        // MOD fails for a descriptor not yet in the set, so the first watch of a connection falls
        // back to ADD.
        if (epoll_ctl(epoll_fd, EPOLL_CTL_MOD, c.fd, &ev) != 0)
            epoll_ctl(epoll_fd, EPOLL_CTL_ADD, c.fd, &ev);
    }
    void forget(Connection& c) {
        // Stops watching and drops the poller's reference. Callers that go on using the connection
        // keep their own shared_ptr copy.
        epoll_ctl(epoll_fd, EPOLL_CTL_DEL, c.fd, nullptr);
        waiting.erase(&c);
    }
    void serve(std::shared_ptr<Connection> c);
};

// Closing the socket and releasing the slot happen only here, so the slot is held for as long as
// any shared_ptr to the connection lives.
Connection::~Connection() {
    if (ssl) SSL_free(ssl);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    hub.release_slot(slot_key);
}

namespace {

// The stream httplib reads a request from and writes its reply to: first what the poller
// collected, then the socket, with deadlines instead of httplib's per-read time-outs (which a
// client that sends a byte now and then never reaches).
class GuardedStream final : public httplib::Stream {
public:
    // Made once per connection in serve and reused for each request on it. pos_ marks how much of
    // c_.buffered httplib has consumed.
    GuardedStream(ConnectionHub::Impl& hub, Connection& c) : hub_(hub), c_(c) {}

    void start_request() {
        // The whole head must arrive within head_timeout, counted from here rather than from each
        // read.
        read_deadline_ = Clock::now() + hub_.limits.head_timeout;
    }
    void expect_body(std::size_t length) {
        // The deadline grows with the body length at min_body_rate bytes per second. Whole seconds
        // and the remainder are computed apart, so the length is never multiplied by 1000 first.
        // With rate 3 and length 10, that is 3·1000 + 1·1000/3 = 3333 ms, plus body_grace. A rate
        // of 0 counts as 1.
        const auto rate = std::max<std::size_t>(1, hub_.limits.min_body_rate);
        read_deadline_ = Clock::now() + hub_.limits.body_grace +
                         std::chrono::milliseconds(length / rate * 1000 + length % rate * 1000 / rate);
    }
    // Drops what httplib has consumed; the rest belongs to the next request.
    void compact() {
        // Runs only once a request is done, so a pipelined request that was already read stays at
        // the front of buffered.
        c_.buffered.erase(0, pos_);
        pos_ = 0;
    }

    bool is_readable() const override {
        // SSL_pending counts decrypted bytes that polling the socket cannot show.
        return pos_ < c_.buffered.size() || (c_.ssl && SSL_pending(c_.ssl) > 0);
    }
    // Refusing writes while stopping makes httplib abandon the reply.
    bool is_writable() const override { return !hub_.stopping.load(); }

    ssize_t read(char* ptr, std::size_t size) override {
        if (pos_ < c_.buffered.size()) {
            const std::size_t n = std::min(size, c_.buffered.size() - pos_);
            std::memcpy(ptr, c_.buffered.data() + pos_, n);
            pos_ += n;
            return static_cast<ssize_t>(n);
        }
        for (;;) {
            bool blocked = false;
            bool wants_write = false;
            const ssize_t n = c_.read_now(ptr, size, blocked, wants_write);
            if (n >= 0) return n;
            // Anything but a would-block ends the read. A would-block waits for the direction TLS
            // asks for, but no later than the request's read deadline.
            if (!blocked || !wait(wants_write ? POLLOUT : POLLIN, read_deadline_)) return -1;
        }
    }

    ssize_t write(const char* ptr, std::size_t size) override {
        // Each write call gets its own write_stall budget. A long reply may take longer in total,
        // as long as no single chunk stalls past the budget.
        const auto deadline = Clock::now() + hub_.limits.write_stall;
        for (;;) {
            bool blocked = false;
            bool wants_read = false;
            const ssize_t n = c_.write_now(ptr, size, blocked, wants_read);
            if (n >= 0) return n;
            if (!blocked || !wait(wants_read ? POLLIN : POLLOUT, deadline)) return -1;
        }
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip = c_.address;
        port = c_.port;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        ip = c_.local_address;
        port = c_.local_port;
    }
    socket_t socket() const override { return c_.fd; }

private:
    // True when the socket is ready for `events` before `deadline` and the server is not
    // stopping.
    bool wait(short events, Clock::time_point deadline) const {
        for (;;) {
            if (hub_.stopping.load()) return false;
            const auto now = Clock::now();
            if (now >= deadline) return false;
            // Slicing the wait means a stop is noticed within kSlice.
            const auto slice = std::min<Clock::duration>(deadline - now, kSlice);
            pollfd p{c_.fd, events, 0};
            // Rounding up keeps a sub-millisecond remainder from becoming a 0 ms poll, which would
            // return at once and spin.
            const int ms = static_cast<int>(
                std::chrono::ceil<std::chrono::milliseconds>(slice).count());
            const int r = ::poll(&p, 1, ms);
            if (r > 0) return true;  // also on an error or hang-up: the next call reports it
            if (r < 0 && errno != EINTR) return false;
        }
    }

    ConnectionHub::Impl& hub_;
    Connection& c_;
    std::size_t pos_ = 0;
    Clock::time_point read_deadline_{};
};

}  // namespace

// Runs on a worker thread and holds c until it parks it or returns; returning without parking
// releases this reference.
void ConnectionHub::Impl::serve(std::shared_ptr<Connection> c) {
    GuardedStream stream(*this, *c);
    for (;;) {
        ConnectionState state;
        state.expect_body = [&stream](std::size_t length) { stream.expect_body(length); };
        stream.start_request();
        // With requests_per_connection 100, served is 99 on the hundredth request. That request is
        // marked last, and the connection closes after it.
        const bool last = c->served + 1 >= limits.requests_per_connection;
        bool closed = false;
        t_current = &state;
        // closed and state.reusable are set during this call and decide below whether the
        // connection may carry another request.
        const bool ok = serve_request(stream, last, closed);
        t_current = nullptr;
        ++c->served;
        stream.compact();
        if (!ok || stopping.load()) return;  // closed as the last reference goes
        if (closed || last || !state.reusable) {
            // Lingering lets the client read the whole reply before the socket closes, while the
            // poller drains input until the deadline.
            c->begin_linger();
            park(std::move(c));
            return;
        }
        // Bytes left over after the reply are the start of the next request.
        switch (check_head(c->buffered, limits)) {
            case HeadState::Complete: continue;  // a pipelined request is here already
            case HeadState::TooLarge:
                c->send_refusal(kHeadTooLarge);
                c->begin_linger();
                park(std::move(c));
                return;
            case HeadState::Partial:
                c->mode = Mode::Head;
                c->deadline = Clock::now() +
                              (c->buffered.empty() ? limits.idle_timeout : limits.head_timeout);
                park(std::move(c));
                return;
        }
    }
}

void ConnectionHub::Impl::on_ready(const std::shared_ptr<Connection>& c, std::uint32_t events) {
    Connection& conn = *c;
    // The handshake runs on the poller before any request bytes are read, and it may take several
    // readiness events.
    if (conn.ssl && !conn.handshaken) {
        const int r = SSL_accept(conn.ssl);
        if (r != 1) {
            const int e = SSL_get_error(conn.ssl, r);
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
                watch(conn, e == SSL_ERROR_WANT_WRITE);
                return;
            }
            // A failed handshake just drops the connection.
            forget(conn);
            return;
        }
        conn.handshaken = true;
        // After a handshake that waited for write readiness, watching goes back to input.
        watch(conn, false);
    }
    char buf[kReadChunk];
    for (;;) {
        std::size_t room = sizeof buf;
        if (conn.mode == Mode::Head) {
            // Room for the largest head allowed and one byte more, which tells a head too large.
            const std::size_t cap = limits.max_head_bytes + 1;
            // With max_head_bytes 8192 the cap is 8193. With 8000 bytes buffered, room is 193;
            // with 8193 buffered, room is 0.
            room = conn.buffered.size() >= cap ? 0 : std::min(room, cap - conn.buffered.size());
        }
        bool blocked = false;
        bool wants_write = false;
        // A full head buffer skips the read. n stays -1 with blocked false, which the room == 0
        // branch below handles.
        ssize_t n = room == 0 ? -1 : conn.read_now(buf, room, blocked, wants_write);
        if (n > 0 && conn.mode == Mode::Drain) {
            conn.drained += static_cast<std::size_t>(n);
            // Exceeding the drain limit leaves the loop, and the connection is closed.
            if (conn.drained > kLingerBytes) break;
            continue;
        }
        if (n > 0) {
            // The first byte of a new head switches the deadline from idle_timeout to
            // head_timeout.
            if (conn.buffered.empty()) conn.deadline = Clock::now() + limits.head_timeout;
            conn.buffered.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && blocked) {
            // A level-triggered EPOLLOUT would fire again and again. So once TLS no longer needs
            // to write, a connection watched for write goes back to input.
            if (wants_write) watch(conn, true);
            else if (events & EPOLLOUT) watch(conn, false);
            // In Drain mode the connection just keeps waiting, for more input or for its deadline.
            if (conn.mode == Mode::Drain) return;
            switch (check_head(conn.buffered, limits)) {
                case HeadState::Partial: return;
                case HeadState::TooLarge: conn.send_refusal(kHeadTooLarge); break;
                case HeadState::Complete: {
                    // forget drops the map's reference, so this copy keeps the connection alive
                    // for the worker. Leaving the epoll set first means the poller never reads
                    // while a worker owns the socket.
                    auto keep = c;
                    forget(conn);
                    run_on_worker([this, keep]() mutable { serve(std::move(keep)); });
                    return;
                }
            }
            break;
        }
        // The buffer holds max_head_bytes + 1 bytes. A complete head within them is still served;
        // otherwise the head is too large.
        if (n < 0 && room == 0) {
            if (check_head(conn.buffered, limits) == HeadState::Complete) {
                auto keep = c;
                forget(conn);
                run_on_worker([this, keep]() mutable { serve(std::move(keep)); });
                return;
            }
            conn.send_refusal(kHeadTooLarge);
        }
        break;  // end of stream, failure or refusal
    }
    // Erasing it from waiting closes the connection once poll_loop's copy is dropped.
    forget(conn);
}

void ConnectionHub::Impl::poll_loop() {
    std::vector<epoll_event> events(256);
    auto next_sweep = Clock::now();
    while (!stopping.load()) {
        // The 250 ms time-out lets the loop notice stopping and run the deadline sweep even when
        // no events arrive.
        const int n = epoll_wait(epoll_fd, events.data(), static_cast<int>(events.size()), 250);
        for (int i = 0; i < n; ++i) {
            // The eventfd carries a null pointer. Reading it resets its counter, so it stops
            // reporting ready.
            if (events[static_cast<std::size_t>(i)].data.ptr == nullptr) {
                std::uint64_t count = 0;
                (void)!::read(wake_fd, &count, sizeof count);
                continue;
            }
            auto* raw = static_cast<Connection*>(events[static_cast<std::size_t>(i)].data.ptr);
            auto it = waiting.find(raw);
            // The pointer is looked up rather than used directly, because a connection forgotten
            // earlier in this batch may already be gone.
            if (it == waiting.end()) continue;
            // This is a copy, not a reference into waiting: on_ready may erase the entry, and the
            // copy keeps the connection valid until on_ready returns.
            auto c = it->second;
            on_ready(c, events[static_cast<std::size_t>(i)].events);
        }
        std::vector<std::shared_ptr<Connection>> arrived;
        {
            std::lock_guard lock(incoming_mutex);
            // Swapping under the lock keeps park's critical section short.
            arrived.swap(incoming);
        }
        for (auto& c : arrived) {
            Connection& conn = *c;
            waiting.emplace(&conn, c);
            watch(conn, false);
            // Bytes may already be waiting (they arrived while the thread wrote the reply, or
            // were decrypted ahead): look at once rather than wait for the next edge.
            if (conn.mode == Mode::Head && check_head(conn.buffered, limits) == HeadState::Complete) {
                forget(conn);
                run_on_worker([this, c]() mutable { serve(std::move(c)); });
            } else if (conn.ssl && SSL_pending(conn.ssl) > 0) {
                on_ready(c, EPOLLIN);
            }
        }
        const auto now = Clock::now();
        if (now >= next_sweep) {
            next_sweep = now + std::chrono::milliseconds(250);
            std::vector<Connection*> expired;
            for (auto& [raw, c] : waiting)
                if (c->deadline <= now) expired.push_back(raw);
            // Expired connections are collected first because forget erases from waiting, the map
            // the loop above walks.
            for (auto* raw : expired) forget(*raw);
        }
    }
    // Connections still parked close as the map clears. Those on workers close when serve returns.
    for (auto& [raw, c] : waiting) epoll_ctl(epoll_fd, EPOLL_CTL_DEL, c->fd, nullptr);
    waiting.clear();
    std::lock_guard lock(incoming_mutex);
    incoming.clear();
}

ConnectionHub::ConnectionHub(ConnectionLimits limits, SSL_CTX* tls, ServeRequest serve,
                             std::function<void(std::function<void()>)> run_on_worker)
    : impl_(std::make_unique<Impl>()) {
    impl_->limits = limits;
    impl_->tls = tls;
    impl_->serve_request = std::move(serve);
    impl_->run_on_worker = std::move(run_on_worker);
    impl_->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    impl_->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // Running out of descriptors here leaves no way to serve at all.
    if (impl_->epoll_fd < 0 || impl_->wake_fd < 0) std::abort();
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    epoll_ctl(impl_->epoll_fd, EPOLL_CTL_ADD, impl_->wake_fd, &ev);
    // The poller gets the raw Impl pointer, and the destructor's stop joins it before impl_ and
    // the descriptors go.
    impl_->poller = std::thread([impl = impl_.get()] { impl->poll_loop(); });
}

ConnectionHub::~ConnectionHub() {
    stop();
    ::close(impl_->epoll_fd);
    ::close(impl_->wake_fd);
}

void ConnectionHub::stop() {
    // exchange makes only the first call wake and join. Later calls, including the destructor's,
    // return at once.
    if (impl_->stopping.exchange(true)) return;
    impl_->wake();
    if (impl_->poller.joinable()) impl_->poller.join();
}

bool ConnectionHub::stopping() const { return impl_->stopping.load(); }

std::size_t ConnectionHub::open_connections() const {
    std::lock_guard lock(impl_->slots_mutex);
    return impl_->open;
}

void ConnectionHub::adopt(socket_t sock) {
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    if (getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 ||
        impl_->stopping.load()) {
        ::close(sock);
        return;
    }
    auto [address, port] = address_of(peer, peer_len);
    ::fcntl(sock, F_SETFL, ::fcntl(sock, F_GETFL) | O_NONBLOCK);
    std::string slot_key = client_key(address);
    if (!impl_->take_slot(slot_key)) {
        if (!impl_->tls) {
            const ssize_t sent = ::send(sock, kBusy.data(), kBusy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            (void)sent;
        }
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
        return;
    }
    auto c = std::make_shared<Connection>(*impl_, sock);
    c->address = std::move(address);
    c->slot_key = std::move(slot_key);
    c->port = port;
    sockaddr_storage local{};
    socklen_t local_len = sizeof local;
    if (getsockname(sock, reinterpret_cast<sockaddr*>(&local), &local_len) == 0)
        std::tie(c->local_address, c->local_port) = address_of(local, local_len);
    int yes = 1;
    // Disables Nagle's algorithm so short replies go out without waiting for an acknowledgement.
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    if (impl_->tls) {
        c->ssl = SSL_new(impl_->tls);
        // Returning drops c, whose destructor closes the socket and gives the slot back.
        if (!c->ssl) return;
        SSL_set_fd(c->ssl, sock);
        SSL_set_accept_state(c->ssl);
        // Partial writes let SSL_write report how much went out, as write_now returns it. The
        // moving-buffer mode lets a retry after WANT_WRITE pass a different buffer address.
        SSL_set_mode(c->ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    }
    // The first request head must arrive within head_timeout of acceptance, and the TLS handshake
    // time counts toward it.
    c->deadline = Clock::now() + impl_->limits.head_timeout;
    impl_->park(std::move(c));
}

}  // namespace nimbra::server
