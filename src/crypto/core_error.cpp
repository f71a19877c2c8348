/*
 * Turns a CoreError into text in two forms: a user-facing sentence from core_error_display, and a
 * variant-style string from core_error_debug. The debug form starts from kind_name and, only for
 * NoSession, adds the device text escaped by quoted, either on one line or spread over lines with
 * a trailing comma.
 */
#include "crypto/core_error.hpp"

namespace nimbra {
namespace {

std::string_view kind_name(CoreError::Kind k) {
    switch (k) {
        case CoreError::Kind::AuthenticationFailed: return "AuthenticationFailed";
        case CoreError::Kind::InvalidEnvelope: return "InvalidEnvelope";
        case CoreError::Kind::UnsupportedVersion: return "UnsupportedVersion";
        case CoreError::Kind::NoSession: return "NoSession";
        case CoreError::Kind::InvalidBundle: return "InvalidBundle";
        case CoreError::Kind::Pickle: return "Pickle";
        case CoreError::Kind::Rng: return "Rng";
    }
    // Reached only for a value outside the listed enumerators, such as one cast from a stray byte.
    return "?";
}

// Escapes only the double quote and the backslash; every other character is copied as is. For
// example, a"b becomes "a\"b".
std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

}  // namespace

std::string core_error_display(const CoreError& e) {
    switch (e.kind()) {
        case CoreError::Kind::AuthenticationFailed: return "AUTHENTICATION_FAILED";
        case CoreError::Kind::InvalidEnvelope: return "invalid envelope format";
        case CoreError::Kind::UnsupportedVersion: return "unsupported envelope version";
        case CoreError::Kind::NoSession: return "no session with device " + e.device();
        case CoreError::Kind::InvalidBundle: return "invalid key or signature in bundle";
        case CoreError::Kind::Pickle: return "pickle (secure storage) error";
        case CoreError::Kind::Rng: return "csprng unavailable";
    }
    return {};
}

std::string core_error_debug(const CoreError& e, DebugForm form) {
    std::string out(kind_name(e.kind()));
    if (e.kind() != CoreError::Kind::NoSession) return out;
    if (form == DebugForm::Plain) return out + "(" + quoted(e.device()) + ")";
    // The Pretty form for device d gives NoSession(, a newline, four spaces, "d", a comma, a
    // newline and ).
    return out + "(\n    " + quoted(e.device()) + ",\n)";
}

}  // namespace nimbra
