// open_envelope against a fixed receiver: one account and session map, restored from the same
// pickles before every input so that inputs do not change each other's outcome.
//
// Input: a first byte below 0x80 means the rest is the envelope as is. Otherwise it picks one of
// a few valid envelopes (pre-key and normal, every profile) and the rest is a list of edits
// (two offset bytes and one XOR byte each; a trailing one or two bytes cut or extend the end), so
// the fuzzer reaches the checks behind the Olm step. An edited envelope may open only when every
// edit was a no-op.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "crypto/envelope.hpp"
#include "crypto/identity.hpp"
#include "olm_pair.hpp"

namespace {

using namespace nimbra;
using Bytes = std::vector<std::uint8_t>;

using test_support::connect;
using test_support::Device;
using test_support::make_device;
using test_support::pickle_key;

Bytes seal(Device& from, const Device& to, std::uint8_t profile_index) {
    auto sealed = seal_envelope(from.sessions, profile_index, EnvelopeKind::Text, {}, from.id,
                                to.id, 1, 2, test_support::bytes_of("fuzz payload"));
    if (!sealed) std::abort();
    return sealed->bytes;
}

struct Template {
    Bytes envelope;
    std::string sender_curve25519;
};

struct World {
    std::string receiver_account;
    SessionPickles receiver_sessions;
    std::vector<Template> templates;

    World() {
        Device alice = make_device();
        Device bob = make_device();
        Device carol = make_device();
        if (!connect(alice, bob) || !connect(carol, bob)) std::abort();
        const std::string alice_key = alice.curve25519();
        const std::string carol_key = carol.curve25519();
        // Alice and Bob have talked; Carol's first message is still unopened.
        auto first = seal(alice, bob, 0);
        if (!open_envelope(bob.account, bob.sessions, alice_key, first)) std::abort();
        auto reply = seal(bob, alice, 0);
        if (!open_envelope(alice.account, alice.sessions, bob.curve25519(), reply)) std::abort();
        for (std::uint8_t p = 0; p < 3; ++p) templates.push_back({seal(alice, bob, p), alice_key});
        for (std::uint8_t p = 0; p < 3; ++p) templates.push_back({seal(carol, bob, p), carol_key});
        receiver_account = bob.account.pickle(pickle_key);
        receiver_sessions = pickle_sessions(bob.sessions, pickle_key);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const World world;
    auto account = account_from_pickle(world.receiver_account, pickle_key);
    auto sessions = unpickle_sessions(world.receiver_sessions, pickle_key);
    if (!account || !sessions) std::abort();

    if (size == 0 || data[0] < 0x80) {
        const auto input =
            size == 0 ? std::span<const std::uint8_t>() : std::span(data + 1, size - 1);
        (void)open_envelope(*account, *sessions, world.templates[0].sender_curve25519, input);
        return 0;
    }

    const Template& t = world.templates[data[0] % world.templates.size()];
    Bytes envelope = t.envelope;
    std::size_t i = 1;
    for (; i + 3 <= size; i += 3) {
        const std::size_t offset = (std::size_t{data[i]} << 8 | data[i + 1]) % envelope.size();
        envelope[offset] ^= data[i + 2];
    }
    if (size - i == 1)
        envelope.resize(envelope.size() - std::min<std::size_t>(data[i], envelope.size()));
    if (size - i == 2) envelope.resize(envelope.size() + data[i + 1], data[i]);

    auto opened = open_envelope(*account, *sessions, t.sender_curve25519, envelope);
    if (opened && envelope != t.envelope) __builtin_trap();
    return 0;
}
