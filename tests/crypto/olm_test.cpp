// The libolm wrapper on its own: accounts, keys, pickles, sessions and message texts.
#include "crypto/olm_account.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "crypto/base64.hpp"
#include "olm_pair.hpp"

namespace nimbra {
namespace {

using test_support::bytes_of;
using test_support::other_pickle_key;
using test_support::pickle_key;
using test_support::text_of;

// Each identity key must be 43 characters, which is 32 bytes as unpadded base64: 256 bits divided
// by 6 rounds up to 43, and padding would add one '=' to make 44. Decoding each text back to 32
// bytes shows it is real base64 of a key, not just a string of the right length.
TEST(OlmAccount, FreshAccountsHaveDistinctUnpaddedIdentityKeys) {
    auto a = OlmAccount::create();
    auto b = OlmAccount::create();
    ASSERT_TRUE(a && b);
    for (const auto& keys : {a->identity_keys(), b->identity_keys()}) {
        for (const auto& text : {keys.curve25519, keys.ed25519}) {
            EXPECT_EQ(text.size(), 43u);
            const auto decoded = base64_decode(text);
            ASSERT_TRUE(decoded);
            EXPECT_EQ(decoded->size(), 32u);
        }
    }
    EXPECT_NE(a->identity_keys().curve25519, b->identity_keys().curve25519);
    EXPECT_NE(a->identity_keys().ed25519, b->identity_keys().ed25519);
}

// Three one-time keys are made before pickling, so the round trip shows that unpublished keys come
// back from the pickle along with the identity keys.
TEST(OlmAccount, PickleRestoresUnderTheSameKeyOnly) {
    auto a = OlmAccount::create();
    ASSERT_TRUE(a);
    ASSERT_TRUE(a->generate_one_time_keys(3));
    const std::string pickle = a->pickle(pickle_key);

    auto restored = OlmAccount::from_pickle(pickle, pickle_key);
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->identity_keys().curve25519, a->identity_keys().curve25519);
    EXPECT_EQ(restored->identity_keys().ed25519, a->identity_keys().ed25519);
    EXPECT_EQ(restored->unpublished_one_time_keys().size(), 3u);

    struct Case {
        const char* name;
        std::string text;
        std::span<const std::uint8_t, 32> key;
    };
    // Every case must be refused with the Pickle kind, not some other error. The changed case puts
    // 'A' in front of the rest, or 'B' when the first character already is 'A', so the text always
    // differs from the pickle.
    const Case cases[] = {
        {"other key", pickle, other_pickle_key},
        {"truncated", pickle.substr(0, pickle.size() / 2), pickle_key},
        {"empty", "", pickle_key},
        {"not base64", "!!!!" + pickle, pickle_key},
        {"flipped character", std::string(1, pickle[0] == 'A' ? 'B' : 'A') + pickle.substr(1),
         pickle_key},
    };
    for (const auto& c : cases) {
        auto bad = OlmAccount::from_pickle(c.text, c.key);
        ASSERT_FALSE(bad) << c.name;
        EXPECT_EQ(bad.error(), CoreError::Kind::Pickle) << c.name;
    }
}

// A signature is 64 bytes; 512 bits divided by 6 rounds up to 86 characters, so a length of 86
// shows that no '=' padding is written.
TEST(OlmAccount, SignaturesAreUnpaddedAndDiffer) {
    auto a = OlmAccount::create();
    ASSERT_TRUE(a);
    const std::string s1 = a->sign("otk:x");
    EXPECT_EQ(s1.size(), 86u);
    EXPECT_NE(s1, a->sign("otk:y"));
    EXPECT_EQ(s1, a->sign("otk:x"));  // Ed25519 is deterministic
}

// Keys stay in the unpublished lists after generation and leave them only on
// mark_keys_as_published. The fallback key must not reuse either one-time key id.
TEST(OlmAccount, KeysStayUnpublishedUntilMarked) {
    auto a = OlmAccount::create();
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->unpublished_one_time_keys().empty());
    EXPECT_FALSE(a->unpublished_fallback_key());

    ASSERT_TRUE(a->generate_one_time_keys(2));
    ASSERT_TRUE(a->generate_fallback_key());
    const auto keys = a->unpublished_one_time_keys();
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_NE(keys[0].id, keys[1].id);
    EXPECT_NE(keys[0].key, keys[1].key);
    const auto fallback = a->unpublished_fallback_key();
    ASSERT_TRUE(fallback);
    EXPECT_NE(fallback->id, keys[0].id);
    EXPECT_NE(fallback->id, keys[1].id);

    a->mark_keys_as_published();
    EXPECT_TRUE(a->unpublished_one_time_keys().empty());
    EXPECT_FALSE(a->unpublished_fallback_key());
}

TEST(OlmAccount, OutboundSessionRefusesSmallOrderKeys) {
    auto a = OlmAccount::create();
    auto b = OlmAccount::create();
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(b->generate_one_time_keys(1));
    const Curve25519Key good_otk = b->unpublished_one_time_keys().front().key;
    // identity_keys gives the Curve25519 key as base64 text, while create_outbound_session takes a
    // Curve25519Key, so the text is decoded and copied into it.
    Curve25519Key good_identity{};
    const auto id = base64_decode(b->identity_keys().curve25519);
    std::copy(id->begin(), id->end(), good_identity.begin());

    Curve25519Key zero{};
    Curve25519Key one{};
    one[0] = 1;  // the point of order 4 (u = 1)
    // Each bad key is tried once as the identity key and once as the one-time key, with the other
    // argument good, so each refusal comes from the bad key alone. The last call, with both keys
    // good, shows that the refusals were not a general failure.
    for (const auto& bad : {zero, one}) {
        EXPECT_EQ(a->create_outbound_session(bad, good_otk).error(),
                  CoreError::Kind::InvalidBundle);
        EXPECT_EQ(a->create_outbound_session(good_identity, bad).error(),
                  CoreError::Kind::InvalidBundle);
    }
    EXPECT_TRUE(a->create_outbound_session(good_identity, good_otk));
}

// Alice opens a session to Bob; Bob answers; both sides then hold the same session id.
struct Pair : ::testing::Test {
    OlmAccount alice = std::move(*OlmAccount::create());
    OlmAccount bob = std::move(*OlmAccount::create());
    // Set by outbound(); a test may read it only after calling outbound().
    Curve25519Key alice_identity{};

    // Decodes a base64 key text into the Curve25519Key form that the session calls take.
    static Curve25519Key key_of(const std::string& text) {
        Curve25519Key k{};
        const auto b = base64_decode(text);
        std::copy(b->begin(), b->end(), k.begin());
        return k;
    }

    // Plays the server's part for one session. Bob makes one one-time key, which Alice takes as
    // claimed, and Bob marks it published. Alice's identity key is recorded for Bob's inbound
    // checks. Then Alice opens an outbound session to Bob's identity key and that one-time key.
    OlmSession outbound() {
        EXPECT_TRUE(bob.generate_one_time_keys(1));
        const auto otk = bob.unpublished_one_time_keys().front().key;
        bob.mark_keys_as_published();
        alice_identity = key_of(alice.identity_keys().curve25519);
        return std::move(
            *alice.create_outbound_session(key_of(bob.identity_keys().curve25519), otk));
    }
};

// Alice keeps sending PreKey messages until she has decrypted a reply from Bob; only after that do
// her messages turn Normal, as m1, m2 and m3 show in turn.
TEST_F(Pair, PreKeyUntilTheFirstReplyThenNormal) {
    OlmSession a = outbound();
    auto m1 = a.encrypt(bytes_of("one"));
    ASSERT_TRUE(m1);
    EXPECT_EQ(m1->type, OlmMessageType::PreKey);
    // No '=' anywhere means message texts are written unpadded.
    EXPECT_EQ(m1->text.find('='), std::string::npos);

    auto inbound = bob.create_inbound_session(alice_identity, *m1);
    ASSERT_TRUE(inbound);
    EXPECT_EQ(text_of(inbound->plaintext), "one");
    EXPECT_EQ(inbound->session.session_id(), a.session_id());

    auto m2 = a.encrypt(bytes_of("two"));  // still no reply seen
    EXPECT_EQ(m2->type, OlmMessageType::PreKey);

    auto reply = inbound->session.encrypt(bytes_of("back"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->type, OlmMessageType::Normal);
    auto back = a.decrypt(*reply);
    ASSERT_TRUE(back);
    EXPECT_EQ(text_of(*back), "back");
    // Decrypting Bob's reply is what marks Alice's session as having received a message, and from
    // that point m3 goes out as Normal.
    EXPECT_TRUE(a.has_received_message());

    auto m3 = a.encrypt(bytes_of("three"));
    EXPECT_EQ(m3->type, OlmMessageType::Normal);
    EXPECT_EQ(text_of(*inbound->session.decrypt(*m3)), "three");
}

TEST_F(Pair, FailedInboundLeavesTheOneTimeKey) {
    OlmSession a = outbound();
    auto m1 = a.encrypt(bytes_of("hello"));
    ASSERT_TRUE(m1);
    // A pre-key message claiming another sender is refused and consumes nothing.
    auto stranger = OlmAccount::create();
    // The identity key of an unrelated account is given as the expected sender, so the message's
    // own sender key does not match it.
    const auto wrong = key_of(stranger->identity_keys().curve25519);
    EXPECT_EQ(bob.create_inbound_session(wrong, *m1).error(),
              CoreError::Kind::AuthenticationFailed);
    // A normal message is not a pre-key message.
    EXPECT_EQ(
        bob.create_inbound_session(alice_identity, OlmMessage{OlmMessageType::Normal, m1->text})
            .error(),
        CoreError::Kind::AuthenticationFailed);

    // Only now, after both refusals, is the one-time key used, which shows that the refusals left
    // it in place.
    auto ok = bob.create_inbound_session(alice_identity, *m1);
    ASSERT_TRUE(ok);
    // Now the one-time key is gone: the same message cannot make a second session.
    EXPECT_EQ(bob.create_inbound_session(alice_identity, *m1).error(),
              CoreError::Kind::AuthenticationFailed);
}

// libolm 3.2 crashes when a pre-key message without its identity key field is checked against an
// expected sender key; such a message must simply be refused.
TEST_F(Pair, PreKeyWithoutIdentityKeyFieldIsRefused) {
    OlmSession a = outbound();
    auto m1 = a.encrypt(bytes_of("no identity"));
    ASSERT_TRUE(m1);
    auto raw = *base64_decode(m1->text);
    // The field is tag 0x1A, length 32, then the sender's identity key.
    std::vector<std::uint8_t> field = {0x1A, 0x20};
    field.insert(field.end(), alice_identity.begin(), alice_identity.end());
    // The field is found by its tag, its length and Alice's key bytes together, so if the layout
    // differs the test fails rather than cutting the wrong bytes.
    const auto at = std::search(raw.begin(), raw.end(), field.begin(), field.end());
    ASSERT_NE(at, raw.end());
    // Erasing removes 34 bytes: the two header bytes and the 32 key bytes.
    raw.erase(at, at + static_cast<long>(field.size()));
    // The text is written back unpadded, the same form that encrypt produces.
    const OlmMessage stripped{OlmMessageType::PreKey, base64_encode(raw, Padding::Unpadded)};

    EXPECT_EQ(bob.create_inbound_session(alice_identity, stripped).error(),
              CoreError::Kind::AuthenticationFailed);
    // Nothing was consumed: the untouched message still makes the session.
    EXPECT_TRUE(bob.create_inbound_session(alice_identity, *m1));
}

TEST_F(Pair, SessionPickleKeepsTheRatchet) {
    OlmSession a = outbound();
    auto m1 = a.encrypt(bytes_of("x"));
    auto inbound = bob.create_inbound_session(alice_identity, *m1);
    ASSERT_TRUE(inbound);

    // Only Alice's session is pickled and restored. Bob's live session must decrypt what the
    // restored copy encrypts, which shows that the ratchet state carried over.
    const std::string pickle = a.pickle(pickle_key);
    auto restored = OlmSession::from_pickle(pickle, pickle_key);
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->session_id(), a.session_id());
    auto m2 = restored->encrypt(bytes_of("after restore"));
    EXPECT_EQ(text_of(*inbound->session.decrypt(*m2)), "after restore");

    EXPECT_EQ(OlmSession::from_pickle(pickle, other_pickle_key).error(), CoreError::Kind::Pickle);
    // An account pickle under the right key is still not a session pickle, and it is refused with
    // the same Pickle kind.
    EXPECT_EQ(OlmSession::from_pickle(alice.pickle(pickle_key), pickle_key).error(),
              CoreError::Kind::Pickle);
}

TEST_F(Pair, DecryptFailureLeavesTheSessionUsable) {
    OlmSession a = outbound();
    auto m1 = a.encrypt(bytes_of("x"));
    auto inbound = bob.create_inbound_session(alice_identity, *m1);
    ASSERT_TRUE(inbound);
    auto reply = inbound->session.encrypt(bytes_of("r"));
    // Alice decrypts a reply first, so m2 is a Normal message, and the test exercises Bob's
    // established session rather than pre-key handling.
    ASSERT_TRUE(a.decrypt(*reply));

    auto m2 = a.encrypt(bytes_of("good"));
    OlmMessage tampered = *m2;
    // The second-to-last character always maps wholly onto decoded bytes, while the last may hold
    // leftover bits that must be zero. Swapping 'A' (0) and 'B' (1) there therefore changes
    // message bytes but still decodes, so the failure comes from authentication.
    tampered.text[tampered.text.size() - 2] =
        tampered.text[tampered.text.size() - 2] == 'A' ? 'B' : 'A';
    EXPECT_EQ(inbound->session.decrypt(tampered).error(), CoreError::Kind::AuthenticationFailed);
    // A short text is refused the same way, with AuthenticationFailed rather than a separate parse
    // error.
    EXPECT_EQ(inbound->session.decrypt(OlmMessage{OlmMessageType::Normal, "AAAA"}).error(),
              CoreError::Kind::AuthenticationFailed);
    // After both refusals the untouched m2 still decrypts, so the failed attempts did not advance
    // or spoil Bob's ratchet.
    EXPECT_EQ(text_of(*inbound->session.decrypt(*m2)), "good");
    // A message is decrypted once; its key is gone afterwards.
    EXPECT_FALSE(inbound->session.decrypt(*m2));
}

TEST_F(Pair, MessageTextsAreReadWithOrWithoutPadding) {
    OlmSession a = outbound();
    auto m1 = a.encrypt(bytes_of("padded"));
    ASSERT_TRUE(m1);
    std::string padded = m1->text;
    while (padded.size() % 4 != 0) padded += '=';

    // canonical_olm_message accepts the padded text and gives back the unpadded text that encrypt
    // wrote.
    const auto canonical = canonical_olm_message(OlmMessageType::PreKey, padded);
    ASSERT_TRUE(canonical);
    EXPECT_EQ(canonical->text, m1->text);
    EXPECT_TRUE(olm_message_well_formed(*canonical));

    struct Case {
        const char* name;
        std::string text;
    };
    // 'AB' is 12 bits, of which 8 make a byte, and the last 4 must be zero, but 'B' is 1, leaving
    // 0001. 'AAB' has 18 bits, 16 of data, and 'B' leaves 01 in the 2 spare bits. A length of 4n +
    // 1 leaves one 6-bit character that cannot complete a byte.
    const Case refused[] = {
        {"empty", ""},
        {"foreign character", m1->text + "*"},
        {"non-zero trailing bits", "AB"},  // "AB" carries a 1 in the bits that pad the byte
        {"non-zero trailing bits, two bytes", "AAB"},
        {"length 4n + 1", "AAAAA"},
        {"padding in the middle", "AA==AAAA"},
    };
    for (const auto& c : refused)
        EXPECT_FALSE(canonical_olm_message(OlmMessageType::Normal, c.text)) << c.name;
    // 'E' is 4, 000100, so the two spare bits in 'AAE' are zero. 'Q' is 16, 010000, so the four
    // spare bits in 'AQ' are zero. Each is accepted padded or not, and it comes back cut at the
    // first '='.
    for (const std::string ok : {"AAE", "AAE=", "AQ", "AQ=="})
        EXPECT_EQ(canonical_olm_message(OlmMessageType::Normal, ok)->text,
                  ok.substr(0, ok.find('=')));

    // Both texts are base64 with zero spare bits, 3 and 4 bytes long, yet neither counts as
    // well-formed, so olm_message_well_formed checks more than the base64 form.
    EXPECT_FALSE(olm_message_well_formed(OlmMessage{OlmMessageType::Normal, "AAAA"}));
    EXPECT_FALSE(olm_message_well_formed(OlmMessage{OlmMessageType::PreKey, "AwAAAA"}));
}

}  // namespace
}  // namespace nimbra
