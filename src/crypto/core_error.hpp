// CoreError: the one error type of the cipher and envelope library.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace nimbra {

// The variant number is the enumerator's value; only NoSession carries data (the device id text).
class CoreError {
public:
    enum class Kind : std::uint8_t {
        AuthenticationFailed = 0,
        InvalidEnvelope = 1,
        UnsupportedVersion = 2,
        NoSession = 3,
        InvalidBundle = 4,
        Pickle = 5,
        Rng = 6,
    };

    CoreError(Kind kind) : kind_(kind) {}  // NOLINT: implicit so `return CoreError::Kind::Rng;` reads well
    static CoreError no_session(std::string device_id_text) {
        CoreError e(Kind::NoSession);
        e.device_ = std::move(device_id_text);
        return e;
    }

    [[nodiscard]] Kind kind() const { return kind_; }
    // The device id text of a NoSession; empty for every other kind.
    [[nodiscard]] const std::string& device() const { return device_; }

    friend bool operator==(const CoreError& a, const CoreError& b) {
        return a.kind_ == b.kind_ && a.device_ == b.device_;
    }
    friend bool operator==(const CoreError& a, Kind k) { return a.kind_ == k; }

private:
    Kind kind_;
    std::string device_;
};

template <typename T>
using CoreResult = tl::expected<T, CoreError>;

// The user-facing text, e.g. "no session with device 1234…".
[[nodiscard]] std::string core_error_display(const CoreError& e);

enum class DebugForm : std::uint8_t { Plain, Pretty };
// The variant name; NoSession adds its device text as a quoted string in parentheses.
[[nodiscard]] std::string core_error_debug(const CoreError& e, DebugForm form = DebugForm::Plain);

inline tl::unexpected<CoreError> core_fail(CoreError::Kind k) { return tl::unexpected(CoreError(k)); }

}  // namespace nimbra
