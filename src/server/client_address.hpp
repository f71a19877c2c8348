// The key under which a client's address is counted (sign-in limits, connection caps).
//
// One IPv6 client is usually given a whole /64 and can pick any address in it, so counting per
// IPv6 address would let it open as many buckets and connection slots as it likes. IPv6
// addresses are therefore counted by their /64 prefix; IPv4 addresses (also when they arrive
// IPv4-mapped on an IPv6 socket) by the whole address.
#pragma once

#include <string>
#include <string_view>

namespace nimbra::server {

// "2001:db8:1:2::/64" for any address in that prefix, "192.0.2.7" for an IPv4 address (also
// as "::ffff:192.0.2.7"). Text that is no address comes back as it is.
[[nodiscard]] std::string client_key(std::string_view address);

}  // namespace nimbra::server
