#include "platform/open_url.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/opener.hpp"

namespace nimbra {
namespace {

TEST(OpenUrl, OnlyWebAndMailLinksPass) {
    struct Case {
        const char* url;
        bool openable;
    };
    const Case cases[] = {
        {"https://example.com/a", true},
        {"http://example.com", true},
        {"HTTPS://EXAMPLE.COM", true},
        {"mailto:someone@example.com", true},
        {"https://example.com/\xE2\x80\xA6", true},  // a cut link keeps its ellipsis
        {"https://", false},
        {"mailto:", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"-https://example.com", false},
        {"ftp://example.com", false},
        {"https://example.com/a b", false},
        {"https://example.com/\ta", false},
        {"https://example.com/\n", false},
        {"https://example.com/\x7F", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_openable_url(c.url), c.openable) << c.url;
    }
}

// The link reaches the opener program as its one argument, untouched. The program writes it
// into a FIFO; reading the FIFO blocks until it did, so no timing is involved.
TEST(OpenUrl, HandsTheLinkToTheOpenerProgram) {
    const auto folder = std::filesystem::temp_directory_path() /
                        ("nimbra-open-url-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    std::filesystem::create_directories(folder);
    const auto fifo = folder / "seen";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto script = folder / "opener.sh";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > '" << fifo.string() << "'\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    ASSERT_EQ(::setenv(opener_env_variable, script.c_str(), 1), 0);

    const std::string url = "https://example.com/a?b=1&c=$(id)";
    EXPECT_FALSE(open_url("file:///etc/passwd"));  // refused before anything starts
    ASSERT_TRUE(open_url(url));
    std::string seen;
    std::getline(std::ifstream(fifo), seen);
    EXPECT_EQ(seen, "1|" + url);

    ::unsetenv(opener_env_variable);
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace nimbra
