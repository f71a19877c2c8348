// ClientEvent: one value per pipeline stage of a sent or received message, handed by value to
// the client's event sink on the caller's thread. SealPreview: what the window shows of a sealed
// envelope.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "crypto/key_packet.hpp"

namespace nimbra {

struct SealPreview {
    std::string ciphertext;  // the last envelope bytes as upper-case hex pairs joined by blanks
    std::string tifinagh;    // the first 48 symbols of the envelope's Tifinagh text
    MessageId message_id{};
    std::uint64_t size = 0;  // byte length of the user's content

    friend bool operator==(const SealPreview&, const SealPreview&) = default;
};

struct ClientEvent {
    // Send side.
    struct Encrypting {
        friend bool operator==(const Encrypting&, const Encrypting&) = default;
    };
    struct CiphertextReady {
        SealPreview preview;
        friend bool operator==(const CiphertextReady&, const CiphertextReady&) = default;
    };
    struct TifinaghReady {
        SealPreview preview;
        friend bool operator==(const TifinaghReady&, const TifinaghReady&) = default;
    };
    struct Transmitting {
        MessageId message_id{};
        friend bool operator==(const Transmitting&, const Transmitting&) = default;
    };
    struct Accepted {
        MessageId message_id{};
        friend bool operator==(const Accepted&, const Accepted&) = default;
    };
    struct NotSent {
        MessageId message_id{};
        std::string error;
        friend bool operator==(const NotSent&, const NotSent&) = default;
    };
    // Receive side.
    struct Arrived {
        std::uint64_t envelope_length = 0;
        std::string tifinagh;
        std::string ciphertext;
        friend bool operator==(const Arrived&, const Arrived&) = default;
    };
    struct Verifying {
        friend bool operator==(const Verifying&, const Verifying&) = default;
    };
    struct Authenticated {
        MessageId message_id{};
        friend bool operator==(const Authenticated&, const Authenticated&) = default;
    };
    struct Rejected {
        friend bool operator==(const Rejected&, const Rejected&) = default;
    };
    struct Revealed {
        MessageId message_id{};
        friend bool operator==(const Revealed&, const Revealed&) = default;
    };

    // In declaration order: the index of a variant is its number (Encrypting 0 … Revealed 10).
    using Value = std::variant<Encrypting, CiphertextReady, TifinaghReady, Transmitting, Accepted, NotSent,
                               Arrived, Verifying, Authenticated, Rejected, Revealed>;
    Value value;

    template <typename Stage>
        requires std::is_constructible_v<Value, Stage&&>
    ClientEvent(Stage&& stage) : value(std::forward<Stage>(stage)) {}  // NOLINT: implicit on purpose

    [[nodiscard]] std::size_t index() const { return value.index(); }
    template <typename Stage>
    [[nodiscard]] bool is() const {
        return std::holds_alternative<Stage>(value);
    }
    template <typename Stage>
    [[nodiscard]] const Stage* get_if() const {
        return std::get_if<Stage>(&value);
    }
    // The variant's name ("Encrypting", "NotSent", …), for logs and test messages.
    [[nodiscard]] std::string_view name() const {
        static constexpr std::string_view names[] = {
            "Encrypting", "CiphertextReady", "TifinaghReady", "Transmitting", "Accepted", "NotSent",
            "Arrived",    "Verifying",       "Authenticated", "Rejected",     "Revealed"};
        static_assert(std::size(names) == std::variant_size_v<Value>);
        return names[value.index()];
    }

    friend bool operator==(const ClientEvent&, const ClientEvent&) = default;
};

// The optional callback that receives every event; the client calls it synchronously.
using ClientEventSink = std::function<void(ClientEvent)>;

}  // namespace nimbra
