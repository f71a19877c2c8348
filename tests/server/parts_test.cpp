// The server's small parts on their own: the rate limiter, strict JSON bodies, tokens and codes,
// and the command line.
#include <set>

#include <gtest/gtest.h>

#include "server/cli.hpp"
#include "server/json_input.hpp"
#include "server/rate_limiter.hpp"
#include "server/tokens.hpp"

namespace nimbra::server {
namespace {

TEST(RateLimiter, BurstThenOneAttemptPerRefill) {
    std::int64_t now = 0;
    // The clock is a lambda reading `now` by reference, so the test moves time by assigning to it;
    // times are in milliseconds, as the 4000 below shows.
    RateLimiter limiter(RatePolicy{3, 0.25}, [&] { return now; });
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter.try_acquire("k").allowed);
    auto refused = limiter.try_acquire("k");
    EXPECT_FALSE(refused.allowed);
    // A refill of 0.25 per second is one attempt every 4 s, so an empty bucket at time 0 reports a
    // wait of 4000 ms.
    EXPECT_EQ(refused.retry_after_ms, 4000);
    now = 3999;
    EXPECT_FALSE(limiter.try_acquire("k").allowed);
    // At 8000 ms, two attempts have refilled since time 0, so this one is allowed.
    now = 8000;  // refused attempts cost nothing: the bucket kept filling
    EXPECT_TRUE(limiter.try_acquire("k").allowed);
    EXPECT_TRUE(limiter.try_acquire("other").allowed);
    // 1,000,000 ms would refill 250,000 attempts, but the bucket holds at most the burst of 3.
    now = 1'000'000;  // never more than the burst
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter.try_acquire("k").allowed);
    EXPECT_FALSE(limiter.try_acquire("k").allowed);
}

TEST(RateLimiter, OffMeansUnlimitedAndManyKeysStayBounded) {
    // A burst of 0 with a refill of 0 turns the limiter off, so every attempt passes.
    RateLimiter off(RatePolicy{0, 0}, [] { return 0; });
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(off.try_acquire("k").allowed);

    std::int64_t now = 0;
    RateLimiter limiter(RatePolicy{1, 1}, [&] { return now; });
    // 10000 distinct keys each spend their single attempt, which gives the limiter many buckets to
    // hold at once.
    for (int i = 0; i < 10000; ++i) ASSERT_TRUE(limiter.try_acquire(std::to_string(i)).allowed);
    EXPECT_FALSE(limiter.try_acquire("9999").allowed);
    // After 500 ms at one attempt per second, key 42 has only half an attempt back, so a refusal
    // shows its spent bucket was kept; a forgotten one would start full again.
    now = 500;
    EXPECT_FALSE(limiter.try_acquire("42").allowed) << "pruning must not forget spent buckets";
}

TEST(JsonBody, StrictReading) {
    struct Case {
        const char* body;
        bool ok;
        const char* error;
    };
    // Duplicates are found within one object only: the same name `b` in two sibling objects
    // passes.
    const std::vector<Case> cases = {
        {R"({"a":"x"})", true, ""},
        {" \t\r\n{\"a\":\"x\"}\n ", true, ""},
        {R"({"a":"x","a":"y"})", false, "duplicate field `a`"},
        {R"({"a":{"b":1,"b":2}})", false, "duplicate field `b`"},
        {R"({"a":{"b":1},"c":{"b":2}})", true, ""},
        {R"([{"a":1}])", false, "expected a JSON object"},
        {"null", false, "expected a JSON object"},
        {R"({"a":1} {})", false, "invalid JSON"},
        {R"({"a":1}x)", false, "invalid JSON"},
        {"{\"a\":\"\xc3\"}", false, "invalid JSON"},
        {"", false, "invalid JSON"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // With no fields asked for, `string_fields` only applies the reading rules: one object, no
        // duplicates, and nothing after it.
        auto v = string_fields(c.body, {});
        EXPECT_EQ(v.has_value(), c.ok);
        if (!v) {
            EXPECT_EQ(v.error(), c.error);
        }
    }
    // Counting the outer object, `at_limit` nests kMaxJsonDepth-1 levels and `over` nests
    // kMaxJsonDepth; the messages below call these 127 and 128.
    std::string at_limit = "{\"a\":", over = "{\"a\":";
    for (int i = 0; i < kMaxJsonDepth - 2; ++i) at_limit += "[";
    for (int i = 0; i < kMaxJsonDepth - 2; ++i) at_limit += "]";
    for (int i = 0; i < kMaxJsonDepth - 1; ++i) over += "[";
    for (int i = 0; i < kMaxJsonDepth - 1; ++i) over += "]";
    EXPECT_TRUE(string_fields(at_limit + "}", {}).has_value()) << "127 levels";
    EXPECT_EQ(string_fields(over + "}", {}).error(), "JSON nested too deeply") << "128 levels";
}

TEST(JsonBody, MembersOfTheExactType) {
    const std::string obj = R"({"s":"text","n":1,"a":[],"z":null})";
    EXPECT_EQ(*string_fields(obj, {"s"}), std::vector<std::string>{"text"});
    // Only an exact string passes: a number and null are both refused with the field's name.
    EXPECT_EQ(string_fields(obj, {"n"}).error(), "invalid type for `n`: expected a string");
    EXPECT_EQ(string_fields(obj, {"z"}).error(), "invalid type for `z`: expected a string");
    EXPECT_EQ(string_fields(obj, {"q"}).error(), "missing field `q`");
    // Here `q` is missing and `n` has the wrong type; the error names `q` because fields are
    // checked in the order asked.
    EXPECT_EQ(string_fields(obj, {"s", "q", "n"}).error(), "missing field `q`") << "in the order asked";
    // The callback gets the reader and the entry's index, and must consume exactly one entry.
    const auto skip = [](BodyReader& r, std::size_t) { r.skip(); };
    EXPECT_TRUE(read_list_body(obj, "a", 10, skip).has_value());
    EXPECT_EQ(read_list_body(obj, "s", 10, skip).error(), "invalid type for `s`: expected an array");
    EXPECT_EQ(read_list_body(obj, "q", 10, skip).error(), "missing field `q`");
}

// Entries are counted as they are read: reading stops at the first one past the limit, before
// anything after it (here, invalid JSON) is looked at.
TEST(JsonBody, ListsStopAtTheirLimit) {
    std::size_t read = 0;
    const auto count = [&](BodyReader& r, std::size_t) {
        ++read;
        r.skip();
    };
    EXPECT_TRUE(read_list_body(R"({"k":[1,2,3]})", "k", 3, count).has_value());
    EXPECT_EQ(read, 3u);
    read = 0;
    // With a limit of 3, the fourth entry stops the read after three callbacks, before the
    // malformed text after it is parsed.
    EXPECT_EQ(read_list_body(R"({"k":[1,2,3,4,5 x)", "k", 3, count).error(), "at most 3 entries in `k`");
    EXPECT_EQ(read, 3u);
    // Even a list body is refused when its field appears twice.
    EXPECT_EQ(read_list_body(R"({"k":[],"k":[]})", "k", 3, count).error(), "duplicate field `k`");
}

TEST(JsonBody, ObjectsHaveAFewMembersAtMost) {
    std::string at_limit = "{", over;
    // This builds members "0" to "63", each an empty object; `over` is taken from it before the
    // closing brace and adds a 65th member.
    for (std::size_t i = 0; i < kMaxObjectMembers; ++i)
        at_limit += (i ? ",\"" : "\"") + std::to_string(i) + "\":{}";
    over = at_limit + ",\"x\":1}";
    at_limit += "}";
    EXPECT_TRUE(string_fields(at_limit, {}).has_value());
    EXPECT_EQ(string_fields(over, {}).error(), "at most 64 fields in an object");
    // The member cap also holds for an object nested inside an array.
    EXPECT_EQ(string_fields(R"({"a":[)" + over + "]}", {}).error(), "at most 64 fields in an object")
        << "nested too";
}

TEST(Tokens, FormsAndHashes) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        auto t = random_token();
        // Each of 100 tokens must be well formed and unique, as the set insertion checks.
        ASSERT_TRUE(t && is_token_text(*t));
        EXPECT_TRUE(seen.insert(*t).second);
    }
    EXPECT_FALSE(is_token_text(std::string(63, 'a')));
    // A 63-character token fails on length, and a 64-character run of 'A' also fails, so length
    // alone is not enough.
    EXPECT_FALSE(is_token_text(std::string(64, 'A')));
    EXPECT_NE(token_hash("a"), token_hash("b"));

    auto code = new_invite_code();
    ASSERT_TRUE(code);
    ASSERT_EQ(code->size(), 23u);
    for (std::size_t i = 0; i < code->size(); ++i) {
        const char c = (*code)[i];
        // The 23 characters are four groups of five joined by dashes at indexes 5, 11 and 17,
        // which is where i % 6 == 5.
        if (i % 6 == 5) {
            EXPECT_EQ(c, '-');
            continue;
        }
        EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7')) << *code;
    }
    // For this pair, the hash ignores case and treats a space like a dash, while one changed
    // letter changes the hash.
    EXPECT_EQ(invite_hash("ABCDE-FGHIJ"), invite_hash("abcde fghij"));
    EXPECT_NE(invite_hash("ABCDE-FGHIJ"), invite_hash("ABCDE-FGHIK"));
}

TEST(CommandLine, ServeOptions) {
    std::vector<std::string_view> args = {"--listen", "0.0.0.0:9000", "--data", "/srv/n",
                                          "--tls-cert", "c.pem", "--tls-key", "k.pem",
                                          "--attachment-limit", "5M", "--threads", "8",
                                          "--login-limit", "5/10", "--register-limit", "off",
                                          "--log-requests"};
    // The spool folder follows --data, "5M" means 5 MiB, "5/10" means a burst of 5 refilling 5 per
    // 10 s (0.1 per second), and "off" gives a burst of 0.
    auto cmd = parse_cli(args);
    ASSERT_TRUE(cmd) << cmd.error();
    EXPECT_EQ(cmd->kind, CliCommand::Kind::Serve);
    EXPECT_EQ(cmd->options.host, "0.0.0.0");
    EXPECT_EQ(cmd->options.port, 9000);
    EXPECT_EQ(cmd->data_dir, "/srv/n");
    EXPECT_EQ(cmd->options.spool_folder, "/srv/n");
    EXPECT_EQ(cmd->options.tls_cert, "c.pem");
    EXPECT_EQ(cmd->options.attachment_limit, 5 * kMiB);
    EXPECT_EQ(cmd->options.threads, 8);
    EXPECT_DOUBLE_EQ(cmd->options.login_limit.burst, 5);
    EXPECT_DOUBLE_EQ(cmd->options.login_limit.refill_per_second, 0.1);
    EXPECT_DOUBLE_EQ(cmd->options.register_limit.burst, 0);
    EXPECT_TRUE(cmd->options.log_requests);

    // A bracketed IPv6 host loses its brackets, and port 0 is accepted.
    std::vector<std::string_view> v6 = {"--listen", "[::1]:0"};
    auto six = parse_cli(v6);
    ASSERT_TRUE(six);
    EXPECT_EQ(six->options.host, "::1");
    EXPECT_EQ(six->options.port, 0);

    auto defaults = parse_cli({});
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->options.host, "127.0.0.1");
    EXPECT_EQ(defaults->options.port, 8080);
    EXPECT_EQ(defaults->options.attachment_limit, 100 * kMiB);
    EXPECT_EQ(defaults->options.password_cost, PasswordCost::Interactive);
}

TEST(CommandLine, SubcommandsAndMistakes) {
    std::vector<std::string_view> invite = {"invite", "--data", "d", "--uses", "3"};
    auto i = parse_cli(invite);
    ASSERT_TRUE(i);
    EXPECT_EQ(i->kind, CliCommand::Kind::Invite);
    EXPECT_EQ(i->uses, 3);
    // revoke takes the device id as its one positional argument.
    std::vector<std::string_view> revoke = {"revoke", "--data", "d", "abc"};
    auto r = parse_cli(revoke);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->device_id, "abc");
    std::vector<std::string_view> help = {"--help"};
    EXPECT_EQ(parse_cli(help)->kind, CliCommand::Kind::Help);

    // Each case must fail to parse: a listen address with no port, a port above 65535, a flag
    // missing its value, a certificate with no key, zero threads, "1G", a limit with no slash or a
    // burst of 0, --uses outside invite, and more.
    const std::vector<std::vector<std::string_view>> wrong = {
        {"--listen", "localhost"},      {"--listen", "h:70000"},
        {"--listen"},                   {"--tls-cert", "c.pem"},
        {"--threads", "0"},             {"--attachment-limit", "1G"},
        {"--login-limit", "3"},         {"--login-limit", "0/5"},
        {"--uses", "2"},                {"invite", "--uses", "0"},
        {"invite", "--listen", "h:1"},  {"revoke", "--data", "d"},
        {"revoke", "a", "b"},           {"--frobnicate"},
    };
    for (const auto& args : wrong) {
        std::string joined;
        // The joined arguments are used only to label a failure.
        for (auto a : args) joined += std::string(a) + " ";
        EXPECT_FALSE(parse_cli(args).has_value()) << joined;
    }
}

}  // namespace
}  // namespace nimbra::server
