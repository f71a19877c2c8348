// Seal and open of a 100-byte text envelope per profile, against the Olm step alone: libolm's
// encrypt and decrypt of a key packet of the same size on the same kind of session. The
// envelope's own share is the ratio of the two minus one.
//
//   bench_envelope --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "crypto/envelope.hpp"
#include "crypto/identity.hpp"
#include "crypto/key_packet.hpp"
#include "olm_pair.hpp"

namespace nimbra {
namespace {

using test_support::Device;
using test_support::make_device;

// Two devices that have each sent and received once, so every further message is a normal Olm
// message on a running chain, as in a conversation.
struct Conversation {
    Device alice = make_device();
    Device bob = make_device();

    Conversation() {
        if (!test_support::connect(alice, bob)) std::abort();
        send(alice, bob);
        send(bob, alice);
    }

    void send(Device& from, Device& to) {
        const std::vector<std::uint8_t> text(100, 'a');
        auto sealed =
            seal_envelope(from.sessions, 0, EnvelopeKind::Text, {}, from.id, to.id, 1, 2, text);
        if (!sealed) std::abort();
        auto opened = open_envelope(to.account, to.sessions, from.curve25519(), sealed->bytes);
        if (!opened) std::abort();
    }
};

void BM_EnvelopeSealOpen(benchmark::State& state) {
    const auto profile_index = static_cast<std::uint8_t>(state.range(0));
    Conversation c;
    const std::string curve = c.alice.curve25519();
    const std::vector<std::uint8_t> text(100, 'a');
    const ConversationId conversation{};
    for (auto _ : state) {
        auto sealed = seal_envelope(c.alice.sessions, profile_index, EnvelopeKind::Text,
                                    conversation, c.alice.id, c.bob.id, 1, 1700000000000, text);
        auto opened = open_envelope(c.bob.account, c.bob.sessions, curve, sealed->bytes);
        if (!opened) state.SkipWithError("open failed");
        benchmark::DoNotOptimize(opened->plaintext.data());
    }
}

void BM_OlmStepOnly(benchmark::State& state) {
    const auto profile_index = static_cast<std::uint8_t>(state.range(0));
    Conversation c;
    OlmSession& out = c.alice.sessions.at(c.bob.id.to_string());
    OlmSession& in = c.bob.sessions.at(c.alice.id.to_string());
    const KeyPacket packet(SecretBytes(std::size_t{profile_index == 2 ? 64u : 32u}),
                           static_cast<std::uint8_t>(profile_index + 1), MessageId{});
    const auto encoded = encode_key_packet(packet);
    for (auto _ : state) {
        auto message = out.encrypt(encoded->span());
        auto plaintext = in.decrypt(*message);
        if (!plaintext) state.SkipWithError("decrypt failed");
        benchmark::DoNotOptimize(plaintext->data());
    }
}

BENCHMARK(BM_EnvelopeSealOpen)->ArgName("profile_index")->DenseRange(0, 2);
BENCHMARK(BM_OlmStepOnly)->ArgName("profile_index")->DenseRange(0, 2);

}  // namespace
}  // namespace nimbra

BENCHMARK_MAIN();
