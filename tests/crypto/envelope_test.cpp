// The envelope: round trips under every profile, the order of the opening checks and the error
// each gives, and tampering with every part.
#include "crypto/envelope.hpp"

#include <gtest/gtest.h>

#include "crypto/profile.hpp"
#include "olm_pair.hpp"

namespace nimbra {
namespace {

using test_support::bytes_of;
using test_support::connect;
using test_support::Device;
using test_support::make_device;
using test_support::pickle_key;
using test_support::text_of;
using Bytes = std::vector<std::uint8_t>;

// Reads the 4-byte little-endian Olm text length at offset 88, the last header field before the
// Olm text begins at 92.
std::uint64_t olm_length(const Bytes& e) {
    return wire::get_le(e.data() + 88, 4);
}
std::size_t body_offset(const Bytes& e) {
    // The body follows the 92-byte header, the Olm text, a 24-byte nonce and the 8-byte ciphertext
    // length; with a 150-byte Olm text it starts at 124 + 150 = 274.
    return 124 + olm_length(e);
}

constexpr ConversationId conversation = {0xC0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0xCF};

// Every seal uses the one conversation id with counter 7 and timestamp 1700000000123, which the
// round-trip test reads back.
CoreResult<SealedEnvelope> seal(Device& from, const Device& to, std::uint8_t profile_index,
                                std::string_view text, EnvelopeKind kind = EnvelopeKind::Text) {
    return seal_envelope(from.sessions, profile_index, kind, conversation, from.id, to.id, 7,
                         1700000000123, bytes_of(text));
}

// Opens as the device `at`, with its account and sessions, passing the sender's Curve25519 key.
CoreResult<OpenedEnvelope> open(Device& at, const Device& from, const Bytes& envelope) {
    return open_envelope(at.account, at.sessions, from.curve25519(), envelope);
}

// The receiving side's whole state, so each row of a tamper table starts from the same point.
struct Snapshot {
    std::string account;
    SessionPickles sessions;
    // Both parts are pickled under the shared test key; restore rebuilds them and replaces the
    // device's state, so a key spent by one tamper row is available again to the next.
    explicit Snapshot(const Device& d)
        : account(d.account.pickle(pickle_key)),
          sessions(pickle_sessions(d.sessions, pickle_key)) {}
    void restore(Device& d) const {
        auto a = account_from_pickle(account, pickle_key);
        auto s = unpickle_sessions(sessions, pickle_key);
        // ASSERT inside a void function only returns from restore; the test that called it goes on
        // but is marked failed.
        ASSERT_TRUE(a && s);
        d.account = std::move(*a);
        d.sessions.swap(*s);
    }
};

struct Envelopes : ::testing::Test {
    Device alice = make_device();
    Device bob = make_device();
    // Every test body starts from connected devices; if connecting fails, the body does not run.
    void SetUp() override { ASSERT_TRUE(connect(alice, bob)); }

    // Both directions used once, so the next envelopes carry normal Olm messages.
    void converse() {
        auto first = seal(alice, bob, 0, "hello");
        ASSERT_TRUE(first);
        ASSERT_TRUE(open(bob, alice, first->bytes));
        auto reply = seal(bob, alice, 0, "hi");
        ASSERT_TRUE(reply);
        ASSERT_TRUE(open(alice, bob, reply->bytes));
    }
};

TEST_F(Envelopes, TravelBothWaysUnderEveryProfile) {
    // Profile indexes 0 to 2 are written to header byte 6 as 1 to 3, and each gets two rounds so
    // the later seals follow a reply.
    for (std::uint8_t profile_index = 0; profile_index < 3; ++profile_index) {
        SCOPED_TRACE(int{profile_index});
        for (int round = 0; round < 2; ++round) {
            const std::string text = "from alice " + std::to_string(round);
            auto sealed = seal(alice, bob, profile_index, text, EnvelopeKind::OwnCopy);
            ASSERT_TRUE(sealed);
            // The returned message id is the 16 bytes at offset 8 of the envelope.
            EXPECT_TRUE(std::equal(sealed->message_id.begin(), sealed->message_id.end(),
                                   sealed->bytes.begin() + 8));
            auto opened = open(bob, alice, sealed->bytes);
            ASSERT_TRUE(opened) << core_error_debug(opened.error());
            EXPECT_EQ(text_of(opened->plaintext), text);
            EXPECT_EQ(opened->message_id, sealed->message_id);
            EXPECT_EQ(opened->conversation_id, conversation);
            EXPECT_EQ(opened->sender_device_id, alice.id);
            EXPECT_EQ(opened->recipient_device_id, bob.id);
            EXPECT_EQ(opened->counter, 7u);
            EXPECT_EQ(opened->timestamp_ms, 1700000000123u);
            EXPECT_EQ(opened->kind, EnvelopeKind::OwnCopy);
            EXPECT_EQ(opened->profile_index, profile_index);

            auto reply = seal(bob, alice, profile_index, "from bob");
            ASSERT_TRUE(reply);
            auto back = open(alice, bob, reply->bytes);
            ASSERT_TRUE(back) << core_error_debug(back.error());
            EXPECT_EQ(text_of(back->plaintext), "from bob");
            // Bob had already received from alice before replying, so his reply is a normal Olm
            // message.
            EXPECT_FALSE(back->prekey);
        }
    }
}

TEST_F(Envelopes, PreKeyFirstThenNormalAfterTheReply) {
    auto first = seal(alice, bob, 1, "1");
    // Byte 7 is the Olm message type: 1 for pre-key, 0 for normal.
    EXPECT_EQ(first->bytes[7], 1);
    EXPECT_TRUE(open(bob, alice, first->bytes)->prekey);
    auto second = seal(alice, bob, 1, "2");
    EXPECT_EQ(second->bytes[7], 1);  // no reply seen yet
    EXPECT_TRUE(open(bob, alice, second->bytes)->prekey);

    auto reply = seal(bob, alice, 1, "r");
    // Bob, having received, sends normal messages; alice keeps sending pre-key messages until she
    // has opened one of his.
    EXPECT_EQ(reply->bytes[7], 0);
    ASSERT_TRUE(open(alice, bob, reply->bytes));
    auto third = seal(alice, bob, 1, "3");
    EXPECT_EQ(third->bytes[7], 0);
    auto opened = open(bob, alice, third->bytes);
    ASSERT_TRUE(opened);
    EXPECT_FALSE(opened->prekey);
}

TEST_F(Envelopes, SizesAndCiphertextLength) {
    for (std::uint8_t profile_index = 0; profile_index < 3; ++profile_index) {
        // Profile index 0 adds a 16-byte tag, indexes 1 and 2 a 32-byte one.
        const std::size_t tag = profile_index == 0 ? 16 : 32;
        for (const std::string_view text :
             {std::string_view(""), std::string_view("exactly 100 bytes? no, 27")}) {
            auto sealed = seal(alice, bob, profile_index, text);
            ASSERT_TRUE(sealed);
            const Bytes& e = sealed->bytes;
            EXPECT_EQ(std::string(e.begin(), e.begin() + 4), "NMSG");
            EXPECT_EQ(e[4], 1);
            EXPECT_EQ(e[6], profile_index + 1);
            // The size is the 124 fixed bytes plus Olm text, plaintext and tag: empty text under
            // profile index 0 gives 124 + Olm length + 0 + 16.
            EXPECT_EQ(e.size(), 124 + olm_length(e) + text.size() + tag);
            // The 8-byte field just before the body holds the plaintext length, so the ciphertext
            // is exactly as long as the text.
            EXPECT_EQ(wire::get_le(e.data() + 116 + olm_length(e), 8), text.size());
        }
    }
}

TEST_F(Envelopes, SameArgumentsGiveDifferentEnvelopes) {
    auto a = seal(alice, bob, 0, "same");
    auto b = seal(alice, bob, 0, "same");
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->message_id, b->message_id);
    // Bytes 92 up to 92 + Olm length are the Olm text, which differs between two seals of the same
    // text.
    const auto olm_a = Bytes(a->bytes.begin() + 92,
                             a->bytes.begin() + 92 + static_cast<long>(olm_length(a->bytes)));
    const auto olm_b = Bytes(b->bytes.begin() + 92,
                             b->bytes.begin() + 92 + static_cast<long>(olm_length(b->bytes)));
    EXPECT_NE(olm_a, olm_b);
    // The 24-byte nonce follows directly after the Olm text.
    const auto nonce = [](const Bytes& e) {
        const long at = 92 + static_cast<long>(olm_length(e));
        return Bytes(e.begin() + at, e.begin() + at + 24);
    };
    EXPECT_NE(nonce(a->bytes), nonce(b->bytes));
    // The last 20 bytes lie inside the tag under every profile, so this compares tag bytes.
    EXPECT_NE(Bytes(a->bytes.end() - 20, a->bytes.end()),
              Bytes(b->bytes.end() - 20, b->bytes.end()));
}

TEST_F(Envelopes, SealWithoutSessionNamesTheRecipient) {
    Device carol = make_device();
    auto r = seal(alice, carol, 0, "x");
    ASSERT_FALSE(r);
    // The error carries carol's id text, so it equals NoSession only for that exact id.
    EXPECT_EQ(r.error(), CoreError::no_session(carol.id_text()));
}

TEST_F(Envelopes, KindsThreeAndFiveOpenUnchanged) {
    // Each kind from 1 to 5 round trips with its value and plaintext unchanged.
    for (std::uint8_t kind : {1, 2, 3, 4, 5}) {
        auto sealed = seal(alice, bob, 0, "k", static_cast<EnvelopeKind>(kind));
        auto opened = open(bob, alice, sealed->bytes);
        ASSERT_TRUE(opened) << int{kind};
        EXPECT_EQ(static_cast<std::uint8_t>(opened->kind), kind);
        EXPECT_EQ(text_of(opened->plaintext), "k");
    }
}

TEST_F(Envelopes, HeaderChecksInOrder) {
    converse();
    auto sealed = seal(alice, bob, 1, "header");
    ASSERT_TRUE(sealed);
    const Bytes valid = sealed->bytes;
    // Taken before any of the tampered envelopes are tried, so restore puts bob back to where
    // valid has not been opened.
    const Snapshot snapshot(bob);

    auto with = [&](std::size_t offset, std::uint8_t value) {
        Bytes e = valid;
        e[offset] = value;
        return e;
    };
    // 92 bytes with an Olm length of 0: the header is whole but no nonce, length field or body
    // follows.
    auto short_92 = [&] {
        Bytes e(valid.begin(), valid.begin() + 92);
        wire::put_le(e.data() + 88, 0, 4);
        return e;
    }();
    Bytes kind0_v2 = with(4, 2);
    // A bad version together with a bad kind must report the version, so the version is checked
    // before the kind.
    kind0_v2[5] = 0;
    Bytes olm_too_long = valid;
    // One more than the bytes after the fixed 124, so the body offset lands one byte past the end.
    wire::put_le(olm_too_long.data() + 88, valid.size() - 124 + 1, 4);
    Bytes olm_huge = valid;
    // The largest value the 4-byte field holds, which must still give InvalidEnvelope.
    wire::put_le(olm_huge.data() + 88, 0xFFFFFFFF, 4);

    using K = CoreError::Kind;
    struct Case {
        const char* name;
        Bytes envelope;
        K error;
    };
    // Rows run from the outermost check inward: total length, magic, version, kind, profile, Olm
    // type, Olm length; version errors are UnsupportedVersion, every other row InvalidEnvelope.
    const Case cases[] = {
        {"empty", {}, K::InvalidEnvelope},
        {"91 bytes", Bytes(valid.begin(), valid.begin() + 91), K::InvalidEnvelope},
        {"92 bytes, olm length 0", short_92, K::InvalidEnvelope},
        {"magic", with(0, 'X'), K::InvalidEnvelope},
        {"magic, last byte", with(3, 'g'), K::InvalidEnvelope},
        {"version 0", with(4, 0), K::UnsupportedVersion},
        {"version 2", with(4, 2), K::UnsupportedVersion},
        {"version 2 with kind 0", kind0_v2, K::UnsupportedVersion},
        {"kind 0", with(5, 0), K::InvalidEnvelope},
        {"kind 6", with(5, 6), K::InvalidEnvelope},
        {"profile 0", with(6, 0), K::InvalidEnvelope},
        {"profile 4", with(6, 4), K::InvalidEnvelope},
        {"olm type 2", with(7, 2), K::InvalidEnvelope},
        {"olm length past the end", olm_too_long, K::InvalidEnvelope},
        {"olm length 2^32 - 1", olm_huge, K::InvalidEnvelope},
    };
    for (const auto& c : cases) {
        auto r = open(bob, alice, c.envelope);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
    }
    // None of them reached the Olm step: the envelope still opens.
    EXPECT_TRUE(open(bob, alice, valid));
    snapshot.restore(bob);
}

TEST_F(Envelopes, BodyLengthChecksComeBeforeTheOlmStep) {
    converse();
    auto p1 = seal(alice, bob, 0, "profile one");
    auto p2 = seal(alice, bob, 1, "profile two");
    ASSERT_TRUE(p1 && p2);
    const Snapshot snapshot(bob);

    Bytes body15 = p1->bytes;
    // Profile index 0 needs a 16-byte tag, so a 15-byte body cannot hold one.
    body15.resize(body_offset(body15) + 15);
    Bytes body15_len_ok = body15;  // even a matching-looking length field does not help
    // With a length of 0, the 15 body bytes are still one byte short of the 16-byte tag.
    wire::put_le(body15_len_ok.data() + 116 + olm_length(body15), 0, 8);
    Bytes appended = p1->bytes;
    appended.push_back(0);
    Bytes length_plus = p1->bytes;
    // Flipping the low bit changes the length by one, so it no longer matches the body size.
    length_plus[116 + olm_length(length_plus)] ^= 1;
    Bytes profile_2_to_1 = p2->bytes;
    // The body holds length + 32 bytes, but header profile 1 expects length + 16, so the sizes
    // disagree.
    profile_2_to_1[6] = 1;

    struct Case {
        const char* name;
        Bytes envelope;
    };
    const Case cases[] = {
        {"profile 1 body of 15", body15},        {"profile 1 body of 15, length 0", body15_len_ok},
        {"one byte appended", appended},         {"ciphertext_len changed", length_plus},
        {"profile 2 read as 1", profile_2_to_1},
    };
    for (const auto& c : cases) {
        auto r = open(bob, alice, c.envelope);
        ASSERT_FALSE(r) << c.name;
        // Every row gives AuthenticationFailed, the same error as a wrong tag, and none reaches
        // Olm decryption.
        EXPECT_EQ(r.error(), CoreError::Kind::AuthenticationFailed) << c.name;
    }
    // The Olm step never ran, so both originals still open, in order.
    EXPECT_TRUE(open(bob, alice, p1->bytes));
    EXPECT_TRUE(open(bob, alice, p2->bytes));
    snapshot.restore(bob);
}

TEST_F(Envelopes, ProfileTwoReadAsThreeFailsAfterTheOlmStep) {
    converse();
    auto p2 = seal(alice, bob, 1, "two");
    ASSERT_TRUE(p2);
    Bytes as3 = p2->bytes;
    as3[6] = 3;  // the same 32-byte tag length, so the body check passes
    auto r = open(bob, alice, as3);
    ASSERT_FALSE(r);
    // This failure comes after Olm decryption, because header profile 3 disagrees with the profile
    // 2 the envelope was sealed under.
    EXPECT_EQ(r.error(), CoreError::Kind::AuthenticationFailed);
    // The Olm message was decrypted (and its key used up), so the original no longer opens.
    EXPECT_EQ(open(bob, alice, p2->bytes).error(), CoreError::Kind::AuthenticationFailed);
    // The session itself goes on.
    auto next = seal(alice, bob, 1, "next");
    EXPECT_EQ(text_of(open(bob, alice, next->bytes)->plaintext), "next");
}

TEST_F(Envelopes, OlmTextMustBeUtf8) {
    converse();
    auto sealed = seal(alice, bob, 0, "x");
    Bytes e = sealed->bytes;
    // Offset 92 is the first Olm text byte; 0xFF never occurs in UTF-8, and the rejection spends
    // no key, since the original still opens afterwards.
    e[92] = 0xFF;
    EXPECT_EQ(open(bob, alice, e).error(), CoreError::Kind::AuthenticationFailed);
    EXPECT_TRUE(open(bob, alice, sealed->bytes));
}

TEST_F(Envelopes, NormalMessageFromAnUnknownSenderIsNoSession) {
    converse();
    auto sealed = seal(alice, bob, 0, "for bob");
    // A normal message, so it cannot start a new session at carol.
    ASSERT_EQ(sealed->bytes[7], 0);
    Device carol = make_device();
    auto r = open(carol, alice, sealed->bytes);
    ASSERT_FALSE(r);
    // NoSession names the sender by alice's id text.
    EXPECT_EQ(r.error(), CoreError::no_session(alice.id_text()));
    EXPECT_EQ(core_error_display(r.error()), "no session with device " + alice.id_text());
}

TEST_F(Envelopes, PreKeySessionStaysWhenTheBodyFails) {
    auto sealed = seal(alice, bob, 0, "first");
    Bytes e = sealed->bytes;
    e.back() ^= 0x01;  // the tag
    EXPECT_EQ(open(bob, alice, e).error(), CoreError::Kind::AuthenticationFailed);
    // The inbound session created from the pre-key message is kept even though the body failed.
    EXPECT_TRUE(has_session(bob.sessions, alice.id_text()));
    // That Olm message's key is spent, and its one-time key with it.
    EXPECT_EQ(open(bob, alice, sealed->bytes).error(), CoreError::Kind::AuthenticationFailed);
    // Alice's next pre-key message is tried against the stored session and opens.
    auto next = seal(alice, bob, 0, "second");
    ASSERT_TRUE(next);
    // Still a pre-key message, because alice has received no reply yet.
    EXPECT_EQ(next->bytes[7], 1);
    auto opened = open(bob, alice, next->bytes);
    ASSERT_TRUE(opened);
    EXPECT_EQ(text_of(opened->plaintext), "second");
}

TEST_F(Envelopes, EveryByteIsCovered) {
    converse();
    for (std::uint8_t profile_index = 0; profile_index < 3; ++profile_index) {
        SCOPED_TRACE(int{profile_index});
        auto sealed = seal(alice, bob, profile_index, "tamper me");
        ASSERT_TRUE(sealed);
        const Bytes& valid = sealed->bytes;
        const Snapshot snapshot(bob);
        for (std::size_t i = 0; i < valid.size(); ++i) {
            Bytes e = valid;
            e[i] ^= 0x04;
            auto r = open(bob, alice, e);
            EXPECT_FALSE(r) << "byte " << i;
            snapshot.restore(bob);
        }
        EXPECT_TRUE(open(bob, alice, valid));
    }
}

// Envelopes written field by field here, not by seal_envelope, so that the checks after the Olm
// step can be reached with a packet that disagrees with the header.
struct Forged : Envelopes {
    // Builds an envelope from alice to bob by hand: the header with the given profile and id,
    // counter 9 and timestamp 10, the Olm encryption of the packet, a nonce of 0x5A bytes, then a
    // body sealed under the given key, with the bytes written so far also passed to profile_seal.
    Bytes forge(std::uint8_t header_profile, const Bytes& packet, const MessageId& id,
                std::span<const std::uint8_t> key) {
        auto olm = olm_encrypt_for_device(alice.sessions, bob.id_text(), packet);
        EXPECT_TRUE(olm);
        Bytes e = {'N', 'M', 'S', 'G', 1, 1, header_profile, static_cast<std::uint8_t>(olm->type)};
        e.insert(e.end(), id.begin(), id.end());
        e.insert(e.end(), conversation.begin(), conversation.end());
        e.insert(e.end(), alice.id.bytes.begin(), alice.id.bytes.end());
        e.insert(e.end(), bob.id.bytes.begin(), bob.id.bytes.end());
        // Zero-filled room for the counter, timestamp and Olm length brings the header to 92 bytes
        // before those fields are written.
        e.resize(e.size() + 20);
        wire::put_le(e.data() + 72, 9, 8);
        wire::put_le(e.data() + 80, 10, 8);
        wire::put_le(e.data() + 88, olm->text.size(), 4);
        e.insert(e.end(), olm->text.begin(), olm->text.end());
        Nonce nonce{};
        nonce.fill(0x5A);
        e.insert(e.end(), nonce.begin(), nonce.end());
        const std::uint8_t index = header_profile - 1;
        auto body = profile_seal(index, key, nonce, e, bytes_of("forged"));
        // With a key the profile refuses, any body of the right shape reaches the packet checks.
        Bytes sealed_body = body ? *body : Bytes(6 + (index == 0 ? 16 : 32), 0);
        e.resize(e.size() + 8);
        // The ciphertext length is the body size less the profile's tag, so it matches the size
        // check that opening makes first.
        wire::put_le(e.data() + e.size() - 8, sealed_body.size() - (index == 0 ? 16 : 32), 8);
        e.insert(e.end(), sealed_body.begin(), sealed_body.end());
        return e;
    }

    // Encodes a key packet holding key_length bytes of 0x33, the given profile number and the
    // message id.
    static Bytes packet(std::size_t key_length, std::uint8_t profile, const MessageId& id) {
        const KeyPacket p(SecretBytes(Bytes(key_length, 0x33)), profile, id);
        auto encoded = encode_key_packet(p);
        return Bytes(encoded->span().begin(), encoded->span().end());
    }
};

TEST_F(Forged, PacketMustAgreeWithTheHeader) {
    converse();
    const MessageId id = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
    MessageId other_id = id;
    other_id[15] = 0;
    const Bytes key32(32, 0x33), key64(64, 0x33);
    Bytes truncated = packet(32, 1, id);
    // Cut to 56 bytes, so the packet is too short to decode.
    truncated.resize(56);

    struct Case {
        const char* name;
        std::uint8_t header_profile;
        Bytes packet;
        Bytes key;
        MessageId header_id;
        bool ok;
    };
    // Only rows where packet profile, header profile, message id and key length all agree open;
    // the key is 32 bytes for profiles 1 and 2 and 64 bytes for profile 3.
    const Case cases[] = {
        {"profile 1, well formed", 1, packet(32, 1, id), key32, id, true},
        {"profile 2, well formed", 2, packet(32, 2, id), key32, id, true},
        {"profile 3, well formed", 3, packet(64, 3, id), key64, id, true},
        {"packet cut short", 1, truncated, key32, id, false},
        {"packet message id differs", 1, packet(32, 1, other_id), key32, id, false},
        {"packet profile 2 under header 1", 1, packet(32, 2, id), key32, id, false},
        {"packet profile 1 under header 2", 2, packet(32, 1, id), key32, id, false},
        {"packet profile 2 under header 3", 3, packet(32, 2, id), key32, id, false},
        {"profile 3 with a 32-byte key", 3, packet(32, 3, id), key32, id, false},
        {"profile 1 with a 64-byte key", 1, packet(64, 1, id), key64, id, false},
        {"profile 2 with a 64-byte key", 2, packet(64, 2, id), key64, id, false},
    };
    for (const auto& c : cases) {
        const Bytes e = forge(c.header_profile, c.packet, c.header_id, c.key);
        auto r = open(bob, alice, e);
        // When a row fails unexpectedly, the error's debug text is added to the message.
        ASSERT_EQ(r.has_value(), c.ok) << c.name << (r ? "" : " " + core_error_debug(r.error()));
        if (r) {
            EXPECT_EQ(text_of(r->plaintext), "forged") << c.name;
            // Counter and timestamp come from the fields that forge wrote at offsets 72 and 80.
            EXPECT_EQ(r->counter, 9u);
            EXPECT_EQ(r->timestamp_ms, 10u);
        } else {
            EXPECT_EQ(r.error(), CoreError::Kind::AuthenticationFailed) << c.name;
        }
    }
}

}  // namespace
}  // namespace nimbra
