// Signed keys, claimed bundles, session pickles and the Olm step of every envelope.
#include "crypto/identity.hpp"

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "crypto/base64.hpp"
#include "olm_pair.hpp"

namespace nimbra {
namespace {

using test_support::bytes_of;
using test_support::claim_fallback_key;
using test_support::claim_one_time_key;
using test_support::connect;
using test_support::deliver;
using test_support::Device;
using test_support::make_device;
using test_support::other_pickle_key;
using test_support::pickle_key;
using test_support::text_of;

// signed_one_time_keys(account, n) returns each unpublished key sorted by key_id and signed, all
// as unpadded base64: an 8-byte id gives 11 characters, a 32-byte key 43, and a 64-byte signature
// 86.
TEST(SignedKeys, OneTimeKeysAreSortedSignedAndPublished) {
    Device d = make_device();
    auto first = signed_one_time_keys(d.account, 4);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->size(), 4u);
    EXPECT_TRUE(std::is_sorted(first->begin(), first->end(),
                               [](const auto& a, const auto& b) { return a.key_id < b.key_id; }));
    const auto ed25519 = d.account.identity_keys().ed25519;
    for (const auto& k : *first) {
        EXPECT_EQ(k.key_id.size(), 11u);
        EXPECT_EQ(k.key.size(), 43u);
        EXPECT_EQ(k.signature.size(), 86u);
        // The prefixed form adds up as 4 for "otk:", 11 for the id, 1 for ':' and 43 for the key,
        // giving 59.
        EXPECT_EQ(("otk:" + k.key_id + ":" + k.key).size(), 59u);
        for (const auto* t : {&k.key_id, &k.key, &k.signature})
            EXPECT_EQ(t->find('='), std::string::npos);
        const auto id = base64_decode(k.key_id);
        ASSERT_TRUE(id);
        ASSERT_EQ(id->size(), 8u);
        // The first four of the eight id bytes are zero, so the numeric id has no bits above the
        // low 32.
        EXPECT_TRUE(std::all_of(id->begin(), id->begin() + 4, [](auto b) { return b == 0; }));
        EXPECT_TRUE(
            verify_signed_key(ed25519, k.key_id, k.key, SignedKeyKind::OneTime, k.signature));
    }

    // The set catches any id repeated across the two batches, because insert returns false for a
    // duplicate; a second call must return only keys the first did not.
    auto second = signed_one_time_keys(d.account, 4);
    ASSERT_TRUE(second);
    ASSERT_EQ(second->size(), 4u);
    std::set<std::string> ids;
    for (const auto& k : *first) ids.insert(k.key_id);
    for (const auto& k : *second)
        EXPECT_TRUE(ids.insert(k.key_id).second) << "republished " << k.key_id;
}

// With n = 0, signed_one_time_keys still returns a key that was generated earlier but not yet
// published.
TEST(SignedKeys, KeyIdTextIsTheIdAsEightBigEndianBytes) {
    Device d = make_device();
    ASSERT_TRUE(d.account.generate_one_time_keys(1));
    const auto raw = d.account.unpublished_one_time_keys();
    ASSERT_EQ(raw.size(), 1u);
    auto signed_keys = signed_one_time_keys(d.account, 0);
    ASSERT_TRUE(signed_keys);
    ASSERT_EQ(signed_keys->size(), 1u);
    std::array<std::uint8_t, 8> be{};
    // Writes the 64-bit id most significant byte first: i = 0 shifts by 56 and i = 7 by 0. For
    // example, id 5 gives seven zero bytes then 0x05, which encodes to 11 unpadded characters.
    for (int i = 0; i < 8; ++i)
        be[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(raw[0].id >> (56 - 8 * i));
    EXPECT_EQ(signed_keys->front().key_id, base64_encode(be, Padding::Unpadded));
    EXPECT_EQ(signed_keys->front().key, base64_encode(raw[0].key, Padding::Unpadded));
}

// After three one-time keys are generated, signing the fallback key also clears them: the next
// signed_one_time_keys(…, 0) returns none, and no fallback key stays unpublished.
TEST(SignedKeys, FallbackKeyPublishesEverything) {
    Device d = make_device();
    ASSERT_TRUE(d.account.generate_one_time_keys(3));
    auto fallback = signed_fallback_key(d.account);
    ASSERT_TRUE(fallback);
    EXPECT_EQ(fallback->key.size(), 43u);
    EXPECT_EQ(fallback->signature.size(), 86u);
    // "fbk:" plus 43 key characters gives 47. A fallback key carries no id, so verification is
    // given an empty key_id.
    EXPECT_EQ(("fbk:" + fallback->key).size(), 47u);
    EXPECT_TRUE(verify_signed_key(d.account.identity_keys().ed25519, "", fallback->key,
                                  SignedKeyKind::Fallback, fallback->signature));

    auto none = signed_one_time_keys(d.account, 0);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_FALSE(d.account.unpublished_fallback_key());

    // Each call makes a fresh fallback key rather than returning the last one again.
    auto next = signed_fallback_key(d.account);
    ASSERT_TRUE(next);
    EXPECT_NE(next->key, fallback->key);
}

TEST(SignedKeys, VerificationRefusesEveryBadPart) {
    Device d = make_device();
    const auto keys = *signed_one_time_keys(d.account, 1);
    const auto& k = keys.front();
    const auto ed = d.account.identity_keys().ed25519;
    const auto sig = *base64_decode(k.signature);

    // Re-encodes the decoded 64-byte signature, cut or zero-padded to len bytes, so only its
    // length differs from the valid one.
    auto sig_with = [&](std::size_t len) {
        std::vector<std::uint8_t> s = sig;
        s.resize(len, 0);
        return base64_encode(s, Padding::Unpadded);
    };
    // S + L: the same signature with a non-canonical scalar, which a lax verifier accepts.
    auto non_canonical = [&] {
        static constexpr std::uint8_t order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58,
                                                   0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                                                   0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                   0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
        // Adds the table to bytes 32 to 63 of the signature as little-endian numbers, carrying
        // from the low byte to the high one; any carry out of byte 63 is dropped.
        std::vector<std::uint8_t> s = sig;
        unsigned carry = 0;
        for (std::size_t i = 0; i < 32; ++i) {
            const unsigned v = s[32 + i] + order[i] + carry;
            s[32 + i] = static_cast<std::uint8_t>(v);
            carry = v >> 8;
        }
        return base64_encode(s, Padding::Unpadded);
    }();
    std::array<std::uint8_t, 32> identity_point{};
    identity_point[0] = 1;  // the neutral element: a small-order key that "verifies" anything
    const auto other_key = make_device().account.identity_keys().ed25519;

    // Each case changes one input of the valid call; ok says whether verification must pass.
    struct Case {
        const char* name;
        std::string ed25519, key_id, key;
        SignedKeyKind kind;
        std::string signature;
        bool ok;
    };
    // Padding is accepted on the ed25519 key and the signature, but the key text is checked
    // exactly as given, so a padded one-time key fails.
    const Case cases[] = {
        {"valid", ed, k.key_id, k.key, SignedKeyKind::OneTime, k.signature, true},
        {"valid, padded signature and key", ed + "=", k.key_id, k.key, SignedKeyKind::OneTime,
         k.signature + "==", true},
        {"63-byte signature", ed, k.key_id, k.key, SignedKeyKind::OneTime, sig_with(63), false},
        {"65-byte signature", ed, k.key_id, k.key, SignedKeyKind::OneTime, sig_with(65), false},
        {"otk signature under the fallback flag", ed, k.key_id, k.key, SignedKeyKind::Fallback,
         k.signature, false},
        {"another key id", ed, "AAAAAAAAAAA", k.key, SignedKeyKind::OneTime, k.signature, false},
        {"padded key text is signed as given", ed, k.key_id, k.key + "=", SignedKeyKind::OneTime,
         k.signature, false},
        {"another device's key", other_key, k.key_id, k.key, SignedKeyKind::OneTime, k.signature,
         false},
        {"ed25519 key not base64", "#" + ed.substr(1), k.key_id, k.key, SignedKeyKind::OneTime,
         k.signature, false},
        {"ed25519 key of 31 bytes", ed.substr(0, 41), k.key_id, k.key, SignedKeyKind::OneTime,
         k.signature, false},
        {"small-order ed25519 key", base64_encode(identity_point, Padding::Unpadded), k.key_id,
         k.key, SignedKeyKind::OneTime, k.signature, false},
        {"non-canonical signature", ed, k.key_id, k.key, SignedKeyKind::OneTime, non_canonical,
         false},
    };
    // Whatever part is wrong, the error must be InvalidBundle.
    for (const auto& c : cases) {
        const auto r = verify_signed_key(c.ed25519, c.key_id, c.key, c.kind, c.signature);
        EXPECT_EQ(r.has_value(), c.ok) << c.name;
        if (!r) {
            EXPECT_EQ(r.error(), CoreError::Kind::InvalidBundle) << c.name;
        }
    }
}

// Each bad bundle must fail with InvalidBundle and leave Alice's map as it was. before and after
// hold the id of Alice's session for Bob, or the empty string when she has none.
TEST(Bundles, CurveKeyLengthsAndFailuresLeaveTheMapUnchanged) {
    Device alice = make_device();
    Device bob = make_device();
    const ClaimedKeys good = claim_one_time_key(bob);

    // Copies the valid bundle with one field replaced, so each case differs from good in exactly
    // one way.
    auto with_curve = [&](std::string curve) {
        ClaimedKeys b = good;
        b.curve25519 = std::move(curve);
        return b;
    };
    auto with_otk = [&](std::string otk) {
        ClaimedKeys b = good;
        b.one_time_key = std::move(otk);
        return b;
    };
    ClaimedKeys bad_signature = good;
    // The signature comes from a second, separate claim, so it does not belong to good's one-time
    // key.
    bad_signature.signature = claim_one_time_key(bob).signature;
    ClaimedKeys claimed_as_fallback = good;
    claimed_as_fallback.used_fallback = true;
    // 43 'A' characters decode to 32 zero bytes, used here as the small-order identity key.
    ClaimedKeys small_order = with_curve(std::string(43, 'A'));

    struct Case {
        const char* name;
        ClaimedKeys bundle;
        bool ok;
    };
    // For the curve key, 43 unpadded characters or 44 with one '=' pass; 42 characters, 45
    // characters, and two '=' fail.
    const Case cases[] = {
        {"curve25519 with one padding character (44)", with_curve(good.curve25519 + "="), true},
        {"curve25519 of 42", with_curve(good.curve25519.substr(0, 42)), false},
        {"curve25519 of 45", with_curve(good.curve25519 + "=A"), false},
        {"curve25519 of 45 padding", with_curve(good.curve25519 + "=="), false},
        {"curve25519 not base64", with_curve("*" + good.curve25519.substr(1)), false},
        {"small-order identity key", small_order, false},
        {"one-time key of 42", with_otk(good.one_time_key.substr(0, 42)), false},
        {"signature by another key", bad_signature, false},
        {"one-time key claimed as fallback", claimed_as_fallback, false},
        {"valid", good, true},
    };
    // All cases share alice.sessions. The valid padded case comes first and creates a session, so
    // later failures are compared against that held session id rather than against an empty one.
    for (const auto& c : cases) {
        const std::string before = has_session(alice.sessions, bob.id_text())
                                       ? alice.sessions.at(bob.id_text()).session_id()
                                       : "";
        const auto r = session_from_bundle(alice.sessions, alice.account, c.bundle);
        EXPECT_EQ(r.has_value(), c.ok) << c.name;
        if (!r) {
            EXPECT_EQ(r.error(), CoreError::Kind::InvalidBundle) << c.name;
            const std::string after = has_session(alice.sessions, bob.id_text())
                                          ? alice.sessions.at(bob.id_text()).session_id()
                                          : "";
            EXPECT_EQ(after, before) << c.name;
        }
    }
}

// A second bundle from the same device overwrites the entry keyed by Bob's id text instead of
// adding one. Lookups are per device id, so Alice holds no session for herself.
TEST(Bundles, SecondBundleReplacesTheSession) {
    Device alice = make_device();
    Device bob = make_device();
    ASSERT_TRUE(session_from_bundle(alice.sessions, alice.account, claim_one_time_key(bob)));
    const std::string first = alice.sessions.at(bob.id_text()).session_id();
    ASSERT_TRUE(session_from_bundle(alice.sessions, alice.account, claim_one_time_key(bob)));
    EXPECT_EQ(alice.sessions.size(), 1u);
    EXPECT_NE(alice.sessions.at(bob.id_text()).session_id(), first);
    EXPECT_TRUE(has_session(alice.sessions, bob.id_text()));
    EXPECT_FALSE(has_session(alice.sessions, alice.id_text()));
}

// A session started from Bob's fallback key, not a one-time key, must still carry a message end to
// end.
TEST(Bundles, FallbackBundleCarriesMessages) {
    Device alice = make_device();
    Device bob = make_device();
    ASSERT_TRUE(session_from_bundle(alice.sessions, alice.account, claim_fallback_key(bob)));
    auto p = deliver(alice, bob, "via fallback");
    ASSERT_TRUE(p);
    EXPECT_EQ(text_of(*p), "via fallback");
}

TEST(Sessions, PicklesRoundTripAndFailAsAWhole) {
    // An empty map pickles to an empty collection.
    EXPECT_TRUE(pickle_sessions(SessionMap{}, pickle_key).empty());

    Device alice = make_device();
    Device bob = make_device();
    Device carol = make_device();
    ASSERT_TRUE(connect(alice, bob));
    ASSERT_TRUE(connect(alice, carol));
    // There is one pickle per peer device, keyed by that device's id text.
    const auto pickles = pickle_sessions(alice.sessions, pickle_key);
    ASSERT_EQ(pickles.size(), 2u);

    auto restored = unpickle_sessions(pickles, pickle_key);
    ASSERT_TRUE(restored);
    ASSERT_EQ(restored->size(), 2u);
    for (const auto& [device, session] : alice.sessions)
        EXPECT_EQ(restored->at(device).session_id(), session.session_id());

    // The originals stay in use after pickling.
    EXPECT_TRUE(olm_encrypt_for_device(alice.sessions, bob.id_text(), bytes_of("x")));

    // One entry pickled under another key makes the whole unpickle fail with Pickle; the valid
    // entry for Bob is not returned on its own.
    auto mixed = pickles;
    mixed[carol.id_text()] = pickle_sessions(alice.sessions, other_pickle_key).at(carol.id_text());
    auto bad = unpickle_sessions(mixed, pickle_key);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), CoreError::Kind::Pickle);

    // Text that is not a pickle at all fails in the same way.
    mixed[carol.id_text()] = "not a pickle";
    EXPECT_EQ(unpickle_sessions(mixed, pickle_key).error(), CoreError::Kind::Pickle);
}

// Restoring under another key gives a Pickle error, not an account.
TEST(Sessions, AccountPickleRestoresUnderItsKeyOnly) {
    Device d = make_device();
    const std::string pickle = d.account.pickle(pickle_key);
    auto restored = account_from_pickle(pickle, pickle_key);
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->identity_keys().curve25519, d.curve25519());
    EXPECT_EQ(account_from_pickle(pickle, other_pickle_key).error(), CoreError::Kind::Pickle);
}

// Until Bob replies, every message from Alice is PreKey. Bob's second PreKey message decrypts
// under the session built from the first, so he ends up holding one session.
TEST(OlmStep, FirstMessagesArePreKeyUntilTheReply) {
    Device alice = make_device();
    Device bob = make_device();
    ASSERT_TRUE(connect(alice, bob));

    for (const char* text : {"one", "two"}) {
        auto m = olm_encrypt_for_device(alice.sessions, bob.id_text(), bytes_of(text));
        ASSERT_TRUE(m);
        EXPECT_EQ(m->type, OlmMessageType::PreKey);
        auto p = olm_decrypt_from_device(bob.sessions, bob.account, alice.id_text(),
                                         alice.curve25519(), m->type, m->text);
        ASSERT_TRUE(p) << text;
        EXPECT_EQ(text_of(*p), text);
    }
    ASSERT_EQ(bob.sessions.size(), 1u);

    // Bob's reply is Normal because he already holds the session built from Alice's pre-key
    // message.
    auto reply = olm_encrypt_for_device(bob.sessions, alice.id_text(), bytes_of("reply"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->type, OlmMessageType::Normal);
    auto r = olm_decrypt_from_device(alice.sessions, alice.account, bob.id_text(), bob.curve25519(),
                                     reply->type, reply->text);
    ASSERT_TRUE(r);
    EXPECT_EQ(text_of(*r), "reply");

    // Once Alice has decrypted a reply, her messages become Normal.
    auto m3 = olm_encrypt_for_device(alice.sessions, bob.id_text(), bytes_of("three"));
    EXPECT_EQ(m3->type, OlmMessageType::Normal);
    // The empty sender key still succeeds, so this Normal path decrypts with the held session and
    // does not need the key.
    EXPECT_EQ(text_of(*olm_decrypt_from_device(bob.sessions, bob.account, alice.id_text(), "",
                                               m3->type, m3->text)),
              "three");
}

// With no session, encryption fails with no_session carrying the target's id text.
TEST(OlmStep, NoSessionNamesTheDevice) {
    Device alice = make_device();
    Device bob = make_device();
    auto e = olm_encrypt_for_device(alice.sessions, bob.id_text(), bytes_of("x"));
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), CoreError::no_session(bob.id_text()));
}

TEST(OlmStep, NormalMessageWithoutSession) {
    Device alice = make_device();
    Device bob = make_device();
    Device carol = make_device();
    ASSERT_TRUE(connect(alice, bob));
    ASSERT_TRUE(deliver(alice, bob, "1"));
    auto normal = olm_encrypt_for_device(bob.sessions, alice.id_text(), bytes_of("2"));
    ASSERT_EQ(normal->type, OlmMessageType::Normal);

    // Carol holds no session for Bob.
    auto r = olm_decrypt_from_device(carol.sessions, carol.account, bob.id_text(), bob.curve25519(),
                                     OlmMessageType::Normal, normal->text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), CoreError::no_session(bob.id_text()));

    // With the same missing session, texts that are empty, too short or not base64 report
    // AuthenticationFailed rather than no_session.
    for (const std::string junk : {"", "AAAA", "not base64!", "AB"}) {
        auto j = olm_decrypt_from_device(carol.sessions, carol.account, bob.id_text(),
                                         bob.curve25519(), OlmMessageType::Normal, junk);
        ASSERT_FALSE(j);
        EXPECT_EQ(j.error(), CoreError::Kind::AuthenticationFailed) << junk;
    }
    // No failed Normal message leaves a session behind.
    EXPECT_TRUE(carol.sessions.empty());
}

TEST(OlmStep, PreKeyReplacesAHeldSessionOnlyOnSuccess) {
    Device alice = make_device();
    Device bob = make_device();
    // Bob already holds an unrelated session for Alice (his own outbound one).
    ASSERT_TRUE(connect(bob, alice));
    const std::string held = bob.sessions.at(alice.id_text()).session_id();

    ASSERT_TRUE(connect(alice, bob));
    auto m = olm_encrypt_for_device(alice.sessions, bob.id_text(), bytes_of("hi"));
    ASSERT_EQ(m->type, OlmMessageType::PreKey);

    struct Failing {
        const char* name;
        std::string sender_key;
        std::string text;
    };
    // Each case spoils one part: a sender key of the wrong length, Bob's own key, a message cut by
    // four characters, or a trailing '%'.
    const Failing failing[] = {
        {"sender key of 42", alice.curve25519().substr(0, 42), m->text},
        {"sender key of 45", alice.curve25519() + "=A", m->text},
        {"another sender's key", bob.curve25519(), m->text},
        {"damaged message", alice.curve25519(), m->text.substr(0, m->text.size() - 4)},
        {"not base64", alice.curve25519(), m->text + "%"},
    };
    // After each failure, Bob must still hold his earlier session unchanged.
    for (const auto& f : failing) {
        auto r = olm_decrypt_from_device(bob.sessions, bob.account, alice.id_text(), f.sender_key,
                                         OlmMessageType::PreKey, f.text);
        ASSERT_FALSE(r) << f.name;
        EXPECT_EQ(r.error(), CoreError::Kind::AuthenticationFailed) << f.name;
        EXPECT_EQ(bob.sessions.at(alice.id_text()).session_id(), held) << f.name;
    }

    // A 44-character padded sender key is read like the unpadded one.
    auto ok = olm_decrypt_from_device(bob.sessions, bob.account, alice.id_text(),
                                      alice.curve25519() + "=", OlmMessageType::PreKey, m->text);
    ASSERT_TRUE(ok);
    EXPECT_EQ(text_of(*ok), "hi");
    // On success, Bob's held session is replaced by the inbound one, whose id equals Alice's
    // session id.
    EXPECT_EQ(bob.sessions.at(alice.id_text()).session_id(),
              alice.sessions.at(bob.id_text()).session_id());

    // The one-time key is consumed: once Bob loses the session, the same message cannot rebuild it.
    bob.sessions.clear();
    auto again = olm_decrypt_from_device(bob.sessions, bob.account, alice.id_text(),
                                         alice.curve25519(), OlmMessageType::PreKey, m->text);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), CoreError::Kind::AuthenticationFailed);
    EXPECT_TRUE(bob.sessions.empty());
}

// Bob's account and sessions are rebuilt from pickles and used directly. Since Bob has not
// replied, Alice's second message is still PreKey and must decrypt against the restored state.
TEST(OlmStep, AccountAndSessionsSurviveARestart) {
    Device alice = make_device();
    Device bob = make_device();
    ASSERT_TRUE(connect(alice, bob));
    ASSERT_TRUE(deliver(alice, bob, "before"));

    // Bob restarts from his saved state.
    auto account = account_from_pickle(bob.account.pickle(pickle_key), pickle_key);
    auto sessions = unpickle_sessions(pickle_sessions(bob.sessions, pickle_key), pickle_key);
    ASSERT_TRUE(account && sessions);
    auto m2 = olm_encrypt_for_device(alice.sessions, bob.id_text(), bytes_of("after"));
    auto p = olm_decrypt_from_device(*sessions, *account, alice.id_text(), alice.curve25519(),
                                     m2->type, m2->text);
    ASSERT_TRUE(p);
    EXPECT_EQ(text_of(*p), "after");
}

}  // namespace
}  // namespace nimbra
