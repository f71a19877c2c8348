// The checks a request head passes on its raw bytes, before an HTTP parser sees it.
//
// A head is collected whole (within a size and field-count limit) before anything is parsed, and
// its framing is decided here strictly: a message whose length could be read two ways, by this
// server and by a proxy in front of it, is refused rather than guessed at. Beast's parser takes
// some of these forms (equal duplicate Content-Length fields, obs-fold), so the bytes are looked
// at first.
#pragma once

#include <cstddef>
#include <string_view>

#include "server/options.hpp"

namespace nimbra::server {

struct HeadScan {
    enum class State : std::uint8_t { Partial, Complete, TooLarge } state = State::Partial;
    std::size_t length = 0;  // of the complete head, its final blank line included
};

// Where the head stands in what has arrived: still partial, complete (and how long), or over the
// byte or field-count limit.
[[nodiscard]] HeadScan scan_head(std::string_view buffered, const ConnectionLimits& limits);

enum class Framing : std::uint8_t {
    Ok,
    Ambiguous,  // 400: repeated or invalid Content-Length, a malformed or folded field line
    Chunked,    // 411: a Transfer-Encoding, so no length known before the body
};

// The framing of a complete head (request line, fields and the blank line).
[[nodiscard]] Framing check_framing(std::string_view head);

}  // namespace nimbra::server
