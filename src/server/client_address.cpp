/*
 * Turns a numeric address into its counting key. The scope suffix is set aside. An IPv4-mapped
 * IPv6 address becomes plain IPv4, and other IPv6 is cut to its /64. Anything inet_pton rejects as
 * IPv6, plain IPv4 text included, comes back unchanged.
 */
#include "server/client_address.hpp"

#include <array>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace nimbra::server {

std::string client_key(std::string_view address) {
    std::string text(address);
    // A scoped address ("fe80::1%eth0") names its prefix on that link only.
    std::string scope;
    if (const auto pct = text.find('%'); pct != std::string::npos) {
        scope = text.substr(pct);
        text.resize(pct);
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return std::string(address);
    std::array<char, INET6_ADDRSTRLEN> out{};
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        in_addr v4{};
        std::memcpy(&v4, v6.s6_addr + 12, sizeof v4);
        if (!inet_ntop(AF_INET, &v4, out.data(), out.size())) return std::string(address);
        return out.data();
    }
    // Zeroing the low 8 bytes keeps the 64-bit prefix, so 2001:db8:1:2:a:b:c:d prints as
    // 2001:db8:1:2:: before "/64" is added.
    std::memset(v6.s6_addr + 8, 0, 8);
    if (!inet_ntop(AF_INET6, &v6, out.data(), out.size())) return std::string(address);
    return std::string(out.data()) + "/64" + scope;
}

}  // namespace nimbra::server
