// The few socket calls of the tests' loopback servers, over POSIX sockets or Winsock: TCP on
// 127.0.0.1 only, handles not inherited by child processes, no SIGPIPE, and a wake pair that a
// poll can watch beside the sockets (a pipe on POSIX, a connected loopback pair on Windows,
// where only sockets can be polled).
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>

#ifdef _WIN32
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace nimbra::test_support::sock {

#ifdef _WIN32
using Handle = SOCKET;
inline constexpr Handle invalid = INVALID_SOCKET;
#else
using Handle = int;
inline constexpr Handle invalid = -1;
#endif

inline Handle open_stream() {
#ifdef _WIN32
    // Winsock is started once per process and left running until it exits.
    static const bool started = [] {
        WSADATA data{};
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!started) return invalid;
    return ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
#else
    return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#endif
}

inline void close(Handle h) {
#ifdef _WIN32
    ::closesocket(h);
#else
    ::close(h);
#endif
}

// Stops both directions, which wakes a thread blocked in accept or recv on `h`.
inline void shutdown_both(Handle h) {
#ifdef _WIN32
    ::shutdown(h, SD_BOTH);
#else
    ::shutdown(h, SHUT_RDWR);
#endif
}

// Binds `h` to 127.0.0.1 on a free port and, for backlog > 0, listens; the port or 0.
inline std::uint16_t bind_loopback(Handle h, int backlog) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(h, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 0;
    if (backlog > 0 && ::listen(h, backlog) != 0) return 0;
    if (::getsockname(h, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    return ntohs(addr.sin_port);
}

inline Handle accept_one(Handle listener) {
#ifdef _WIN32
    return ::accept(listener, nullptr, nullptr);  // accepted sockets keep the no-inherit flag
#else
    return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
#endif
}

// One send or recv call: the count, or -1 (errno is EINTR when it is worth trying again).
inline long send_some(Handle h, const void* data, std::size_t size) {
#ifdef _WIN32
    const int n = ::send(h, static_cast<const char*>(data), static_cast<int>(size > 1U << 30 ? 1U << 30 : size), 0);
    if (n < 0) errno = EIO;
    return n;
#else
    return ::send(h, data, size, MSG_NOSIGNAL);
#endif
}

inline long recv_some(Handle h, void* into, std::size_t room) {
#ifdef _WIN32
    const int n = ::recv(h, static_cast<char*>(into), static_cast<int>(room > 1U << 30 ? 1U << 30 : room), 0);
    if (n < 0) errno = EIO;
    return n;
#else
    return ::recv(h, into, room, 0);
#endif
}

// Waits until `a` or `b` has an event (readable, hung up, failed) or `timeout_ms` passes
// (-1: no limit). As poll: the number of handles with events, 0 on a lapse, -1 on failure.
inline int poll_two(Handle a, Handle b, int timeout_ms, bool& a_ready, bool& b_ready) {
#ifdef _WIN32
    WSAPOLLFD fds[2] = {{a, POLLRDNORM, 0}, {b, POLLRDNORM, 0}};
    const int n = ::WSAPoll(fds, 2, timeout_ms);
#else
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    const int n = ::poll(fds, 2, timeout_ms);
#endif
    a_ready = n > 0 && fds[0].revents != 0;
    b_ready = n > 0 && fds[1].revents != 0;
    return n;
}

// A pair whose read end becomes readable once `wake` writes to the other end.
struct WakePair {
    Handle read = invalid;
    Handle write = invalid;
};

inline bool make_wake_pair(WakePair& pair) {
#ifdef _WIN32
    const Handle listener = open_stream();
    if (listener == invalid) return false;
    const std::uint16_t port = bind_loopback(listener, 1);
    pair.write = port == 0 ? invalid : open_stream();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool connected =
        pair.write != invalid &&
        ::connect(pair.write, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    pair.read = connected ? accept_one(listener) : invalid;
    close(listener);
    return pair.read != invalid;
#else
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    pair.read = fds[0];
    pair.write = fds[1];
    return true;
#endif
}

inline void wake(const WakePair& pair) {
    const char byte = 1;
#ifdef _WIN32
    ::send(pair.write, &byte, 1, 0);
#else
    (void)!::write(pair.write, &byte, 1);
#endif
}

inline void close(const WakePair& pair) {
    close(pair.read);
    close(pair.write);
}

}  // namespace nimbra::test_support::sock
