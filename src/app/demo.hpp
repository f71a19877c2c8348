// The demo loopback mode: every text sent while the setting is "DEMO" is sealed by the first
// local Olm account for the second, shown in "LOOPBACK (demo)", and 0.9 s of `clock` later
// opened by the second account and shown there as incoming. Real envelopes, real sessions;
// nothing of it is saved.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "app/messenger_app.hpp"

namespace nimbra {

inline constexpr float kDemoDeliveryDelay = 0.9f;    // from the send to the delivery
inline constexpr float kDemoConfirmLead = 0.5f;      // the sent mark comes this long before it
inline constexpr std::size_t kDemoOneTimeKeys = 4;   // made once; the first one is claimed
inline constexpr std::size_t kSentPreviewBytes = 16;      // envelope tail shown on the sent copy
inline constexpr std::size_t kReceivedPreviewBytes = 12;  // and on the received one

// demo_send: seals `text` with the demo sender's session (made on the first call from four fresh
// one-time keys of the demo receiver), under the profile `cipher_mode` names now, adds the own
// message to "LOOPBACK (demo)", queues its delivery for `clock` + 0.9 and opens that
// conversation, whichever was open. When the session or the envelope cannot be made (only a
// failing random source can do that) nothing is added and the status line says why.
void demo_send(MessengerApp& app, std::string text);

// run_demo_deliveries: one frame of the pending deliveries, in send order, at most one action per
// entry: the sent mark 0.5 s before the due time, then at the due time the delivered mark and
// the opening by the demo receiver, whose message is added as incoming (stage 7 when the
// envelope does not open or holds no text).
void run_demo_deliveries(MessengerApp& app);

// prune_flagged: drops the entries whose `delivered` is set, keeping the order of the rest.
void prune_flagged(std::vector<LoopbackDelivery>& deliveries);

// hex_bytes_upper: each byte as two upper-case hexadecimal digits, in order.
[[nodiscard]] std::vector<std::string> hex_bytes_upper(std::span<const std::uint8_t> bytes);
// hex_bytes_upper_n: the same for the last `n` bytes (all of them when there are fewer).
[[nodiscard]] std::vector<std::string> hex_bytes_upper_n(std::span<const std::uint8_t> bytes,
                                                         std::size_t n);

}  // namespace nimbra
