// Arbitrary bytes as a request head into the raw head checks and then Beast's parser, as the
// server does. A head the checks let through must read one way only: Beast finds it complete
// (or refuses it), sees no Transfer-Encoding, and frames the body by the one Content-Length the
// checks read. Nothing may crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <boost/beast/http.hpp>

#include "server/http_head.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace http = boost::beast::http;
    using namespace nimbra::server;
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    const ConnectionLimits limits;
    const HeadScan scan = scan_head(in, limits);
    if (scan.state != HeadScan::State::Complete) return 0;
    if (scan.length > in.size() || scan.length > limits.max_head_bytes) std::abort();
    const std::string_view head = in.substr(0, scan.length);
    if (check_framing(head) != Framing::Ok) return 0;

    http::request_parser<http::empty_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(head.size() + 1));
    parser.body_limit(boost::none);
    parser.eager(false);
    boost::system::error_code ec;
    parser.put(boost::asio::buffer(head.data(), head.size()), ec);
    if (ec) return 0;
    if (!parser.is_header_done() || parser.chunked()) std::abort();
    const auto& msg = parser.get();
    if (msg.count(http::field::transfer_encoding) != 0 || msg.count(http::field::content_length) > 1)
        std::abort();
    const auto it = msg.find(http::field::content_length);
    if ((it == msg.end()) != !parser.content_length()) std::abort();
    if (it != msg.end()) {
        std::uint64_t n = 0;
        for (char c : it->value()) {
            if (c == ' ' || c == '\t') continue;
            if (c < '0' || c > '9') std::abort();
            n = n * 10 + static_cast<std::uint64_t>(c - '0');
        }
        if (n != *parser.content_length()) std::abort();
    }
    return 0;
}
