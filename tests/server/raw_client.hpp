// A client on a plain socket for the hostile and transport tests: requests httplib's client would
// not send, chosen source addresses in 127.0.0.0/8, slow readers; and the resident size of this
// process (the server runs in it) read from /proc/self/statm.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "resident_memory.hpp"

namespace nimbra::server::testing {

// A client on a plain socket, for requests httplib's client would not send. Every receive
// gives up after 20 s, so a server that never answers fails the test instead of hanging it.
class Raw {
public:
    // `receive_buffer`, when set, is the socket's SO_RCVBUF (a slow reader's small window).
    explicit Raw(int port, const char* source = "127.0.0.1", int receive_buffer = 0) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        if (receive_buffer > 0)
            setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        inet_pton(AF_INET, source, &from.sin_addr);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
        timeval tv{20, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(port));
        inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    }
    ~Raw() { close(fd_); }
    Raw(const Raw&) = delete;
    Raw& operator=(const Raw&) = delete;

    bool connected() const { return connected_; }
    bool send_all(std::string_view data) {
        while (!data.empty()) {
            const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    // True when something (a reply, or the end of the stream) can be read now, or within
    // `wait_ms`.
    bool readable(int wait_ms = 0) const {
        if (!pending_.empty()) return true;
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, wait_ms) > 0;
    }
    // One reply: its status (0 when none came) and, through `text`, the head and body.
    int read_reply(std::string* text = nullptr) {
        // Bytes past the previous reply (pipelined replies can arrive in one read) come first.
        std::string got = std::move(pending_);
        pending_.clear();
        std::size_t body_at = std::string::npos;
        std::size_t length = 0;
        char buf[16384];
        for (;;) {
            if (body_at == std::string::npos) {
                if (auto end = got.find("\r\n\r\n"); end != std::string::npos) {
                    body_at = end + 4;
                    auto cl = got.find("Content-Length: ");
                    if (cl != std::string::npos && cl < end) length = std::stoul(got.substr(cl + 16));
                }
            }
            if (body_at != std::string::npos && got.size() >= body_at + length) break;
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        if (body_at != std::string::npos && got.size() > body_at + length) {
            pending_ = got.substr(body_at + length);
            got.resize(body_at + length);
        }
        if (text) *text = got;
        if (got.size() < 12 || got.compare(0, 9, "HTTP/1.1 ") != 0) return 0;
        return std::stoi(got.substr(9, 3));
    }
    // True when the server has closed the connection (and sent nothing more).
    bool closed_by_server() {
        char c = 0;
        return pending_.empty() && ::recv(fd_, &c, 1, 0) <= 0;
    }
    int fd() const { return fd_; }
    // Bytes sent that the server's end has not acknowledged yet: 0 once all of them are in its
    // socket's buffer or taken by the server.
    std::size_t unacknowledged() const {
        int n = 0;
        return ::ioctl(fd_, SIOCOUTQ, &n) == 0 ? static_cast<std::size_t>(n) : SIZE_MAX;
    }
    // Receives give up after `ms` instead of 20 s.
    void set_receive_timeout(int ms) {
        timeval tv{ms / 1000, (ms % 1000) * 1000};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }

private:
    int fd_ = -1;
    bool connected_ = false;
    std::string pending_;
};

inline std::string head(std::string_view method, std::string_view path,
                 const std::vector<std::string>& fields = {}) {
    std::string h = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& f : fields) h += f + "\r\n";
    return h + "\r\n";
}

}  // namespace nimbra::server::testing
