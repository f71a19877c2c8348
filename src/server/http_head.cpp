#include "server/http_head.hpp"

#include <algorithm>

namespace nimbra::server {
namespace {

// RFC 9110's tchar: what a field name is made of. Whitespace before the colon is not among them.
bool is_tchar(char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        return lower(x) == lower(y);
    });
}

std::string_view trim_ows(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
}

}  // namespace

HeadScan scan_head(std::string_view buffered, const ConnectionLimits& limits) {
    const auto end = buffered.find("\r\n\r\n");
    const std::string_view head =
        end == std::string_view::npos ? buffered : buffered.substr(0, end + 4);
    if (head.size() > limits.max_head_bytes) return {HeadScan::State::TooLarge, 0};
    // The request line, the fields and the blank line that ends them.
    const auto lines = static_cast<std::size_t>(std::count(head.begin(), head.end(), '\n'));
    if (lines > limits.max_header_lines + 2) return {HeadScan::State::TooLarge, 0};
    if (end == std::string_view::npos) return {HeadScan::State::Partial, 0};
    return {HeadScan::State::Complete, head.size()};
}

Framing check_framing(std::string_view head) {
    const auto first_end = head.find("\r\n");
    if (first_end == std::string_view::npos) return Framing::Ambiguous;
    std::string_view rest = head.substr(first_end + 2);
    int lengths = 0;
    bool transfer_encoding = false;
    for (;;) {
        const auto eol = rest.find("\r\n");
        if (eol == std::string_view::npos) return Framing::Ambiguous;
        const std::string_view line = rest.substr(0, eol);
        rest.remove_prefix(eol + 2);
        if (line.empty()) break;  // the blank line that ends the head
        // A line that starts with whitespace continues the previous field (obs-fold): one
        // reader would join it, another take it for a field of its own.
        if (line.front() == ' ' || line.front() == '\t') return Framing::Ambiguous;
        // Bare CR or LF inside a line split it differently for different readers.
        if (line.find_first_of("\r\n") != std::string_view::npos) return Framing::Ambiguous;
        const auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return Framing::Ambiguous;
        const std::string_view name = line.substr(0, colon);
        if (!std::all_of(name.begin(), name.end(), is_tchar)) return Framing::Ambiguous;
        if (iequals(name, "Content-Length")) {
            const std::string_view value = trim_ows(line.substr(colon + 1));
            // One field of digits only: a list, even of equal values, or a second field is
            // refused rather than reconciled.
            if (++lengths > 1 || value.empty() || value.size() > 19 ||
                !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
                return Framing::Ambiguous;
        } else if (iequals(name, "Transfer-Encoding")) {
            transfer_encoding = true;
        }
    }
    return transfer_encoding ? Framing::Chunked : Framing::Ok;
}

}  // namespace nimbra::server
