// The nimbra-server program itself: serving on a data folder, the invite subcommand printing its
// code last, a clean exit on SIGTERM and SIGINT, and usage errors.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "raw_client.hpp"
#include "resident_memory.hpp"
#include "server/cli.hpp"
#include "server_harness.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nimbra::server::testing::head;
using nimbra::server::testing::Raw;
using nimbra::server::testing::resident_bytes;

struct Child {
    pid_t pid = -1;
    int out = -1;  // read end of the child's standard output
    int err = -1;  // read end of the child's standard error
};

// The program with `args`; with `open_files`, under that limit of open descriptors.
Child start(const std::vector<std::string>& args, std::optional<rlimit> open_files = std::nullopt) {
    int out[2], err[2];
    EXPECT_EQ(pipe(out), 0);
    EXPECT_EQ(pipe(err), 0);
    std::vector<char*> argv{const_cast<char*>(NIMBRA_SERVER_BINARY)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    Child r;
    if (open_files) {
        // Between fork and exec only calls that are safe in a copy of a threaded process.
        r.pid = fork();
        if (r.pid == 0) {
            if (setrlimit(RLIMIT_NOFILE, &*open_files) != 0) _exit(127);
            dup2(out[1], 1);
            dup2(err[1], 2);
            close(out[0]);
            close(err[0]);
            execve(NIMBRA_SERVER_BINARY, argv.data(), environ);
            _exit(127);
        }
        EXPECT_GT(r.pid, 0);
    } else {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_adddup2(&fa, err[1], 2);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        posix_spawn_file_actions_addclose(&fa, err[0]);
        EXPECT_EQ(posix_spawn(&r.pid, NIMBRA_SERVER_BINARY, &fa, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
    }
    close(out[1]);
    close(err[1]);
    r.out = out[0];
    r.err = err[0];
    return r;
}

// Reads `fd` until `done` says the text is complete or the stream ends.
std::string read_until(int fd, const std::function<bool(const std::string&)>& done) {
    std::string text;
    char buf[256];
    while (!done(text)) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
}

int finish(Child& r) {
    int status = 0;
    waitpid(r.pid, &status, 0);
    close(r.out);
    close(r.err);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string run_to_end(const std::vector<std::string>& args, int& status) {
    Child r = start(args);
    std::string out = read_until(r.out, [](const std::string&) { return false; });
    status = finish(r);
    return out;
}

class Program : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "nimbra-proc-XXXXXX").string();
        dir_ = mkdtemp(pattern.data());
        data_ = (dir_ / "data").string();
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // Starts a server on an ephemeral port and returns the port it reports.
    // `text`, when given, gets what the program wrote up to then.
    int serve(Child& r, std::vector<std::string> options = {}, std::optional<rlimit> open_files = std::nullopt,
              std::string* text_out = nullptr) {
        std::vector<std::string> args = {"--data", data_, "--listen", "127.0.0.1:0", "--register-limit", "off"};
        args.insert(args.end(), options.begin(), options.end());
        r = start(args, open_files);
        const std::regex serving(R"(serving on http://127\.0\.0\.1:(\d+))");
        std::smatch m;
        std::string text = read_until(r.err, [&](const std::string& t) {
            return std::regex_search(t, m, serving) && t.find("invite") != std::string::npos;
        });
        EXPECT_TRUE(std::regex_search(text, m, serving)) << text;
        if (text_out) *text_out = text;
        return m.empty() ? 0 : std::stoi(m[1]);
    }
    fs::path dir_;
    std::string data_;
};

TEST_F(Program, ServesInvitesWhileRunningAndStopsCleanlyOnSignals) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
        Child server;
        const int port = serve(server);
        ASSERT_GT(port, 0);

        int status = -1;
        const std::string out = run_to_end({"invite", "--data", data_}, status);
        ASSERT_EQ(status, 0) << out;
        std::string code = out.substr(0, out.size() - 1);
        code = code.substr(code.rfind('\n') + 1);
        EXPECT_TRUE(std::regex_match(code, std::regex("[A-Z2-7]{5}(-[A-Z2-7]{5}){3}"))) << out;

        // Each account costs a full Argon2id hash here (the program has no cheap setting), so
        // only the first round makes one.
        if (sig == SIGTERM) {
            httplib::Client c("127.0.0.1", port);
            nlohmann::json body{{"invite", code}, {"password", "long enough"}, {"username", "kept"}};
            auto reg = c.Post("/v1/register", body.dump(), "application/json");
            ASSERT_TRUE(reg);
            EXPECT_EQ(reg->status, 200) << reg->body;
        }

        kill(server.pid, sig);
        EXPECT_EQ(finish(server), 0);
    }
    // The account was kept on disk through both stops.
    Child again;
    const int port = serve(again);
    httplib::Client c("127.0.0.1", port);
    nlohmann::json body{{"password", "long enough"}, {"username", "kept"}};
    auto login = c.Post("/v1/login", body.dump(), "application/json");
    ASSERT_TRUE(login);
    EXPECT_EQ(login->status, 200);
    kill(again.pid, SIGTERM);
    EXPECT_EQ(finish(again), 0);
}

// True when a connection to `port` is refused: nothing listens there any more.
bool refused(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    const bool no = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno == ECONNREFUSED;
    close(fd);
    return no;
}

// Posts waiting for their commit when SIGTERM comes: the program stops taking connections, and
// once the commit is made every post is answered 2xx before the program ends; after a restart
// each envelope is queued once. Another connection holds the database's write lock meanwhile.
TEST_F(Program, SigtermAnswersThePostsItCommits) {
    constexpr int kPosts = 10;
    fs::create_directories(data_);
    nimbra::server::testing::TestDevice alice;
    {
        // Enrolled with cheap password hashing; the program takes the device's token as it is.
        nimbra::server::testing::Harness h(nimbra::server::testing::test_options(),
                                           nimbra::server::database_path(data_));
        alice = h.enroll("alice");
    }
    Child server;
    const int port = serve(server);
    ASSERT_GT(port, 0);
    const std::string auth = "Authorization: Bearer " + alice.token;
    {
        // The first request may sweep old attachments, a write of its own: done before the lock.
        Raw first(port);
        ASSERT_TRUE(first.send_all(head("GET", "/v1/devices", {auth})));
        ASSERT_EQ(first.read_reply(), 200);
    }
    SQLite::Database blocker(nimbra::server::database_path(data_), SQLite::OPEN_READWRITE);
    blocker.exec("BEGIN IMMEDIATE");
    const std::string body =
        nlohmann::json{{"envelopes", {{{"blob", "aGVsbG8="}, {"recipient_device_id", alice.device_id}}}}}.dump();
    std::vector<std::unique_ptr<Raw>> posts;
    for (int i = 0; i < kPosts; ++i) {
        const std::string source = "127.0.0." + std::to_string(2 + i % 4);
        posts.push_back(std::make_unique<Raw>(port, source.c_str()));
        ASSERT_TRUE(posts.back()->send_all(
            head("POST", "/v1/messages",
                 {auth, "Content-Type: application/json", "Content-Length: " + std::to_string(body.size())}) +
            body));
    }
    {
        // Connections are taken in the order they came: once this one is answered, the posts'
        // are taken too.
        Raw later(port);
        ASSERT_TRUE(later.send_all(head("GET", "/v1/health")));
        ASSERT_EQ(later.read_reply(), 200);
    }
    for (const auto& p : posts) EXPECT_FALSE(p->readable()) << "answered before its commit";
    kill(server.pid, SIGTERM);
    // Well within the lock's wait of 5 s, so that the commit can still be made.
    bool stopped_accepting = false;
    for (int wait = 0; wait < 300 && !(stopped_accepting = refused(port)); ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(stopped_accepting);
    blocker.exec("ROLLBACK");
    std::set<std::string> ids;
    for (const auto& p : posts) {
        std::string text;
        EXPECT_EQ(p->read_reply(&text), 200) << text;
        auto reply = nlohmann::json::parse(text.substr(std::min(text.size(), text.find("\r\n\r\n") + 4)),
                                           nullptr, false);
        if (reply.is_object() && reply.contains("message_ids")) ids.insert(reply["message_ids"][0].get<std::string>());
    }
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(kPosts));
    EXPECT_EQ(finish(server), 0);

    Child again;
    const int second = serve(again);
    httplib::Client c("127.0.0.1", second);
    auto queued = c.Get("/v1/messages", {{"Authorization", "Bearer " + alice.token}});
    ASSERT_TRUE(queued);
    ASSERT_EQ(queued->status, 200);
    std::multiset<std::string> delivered;
    const auto page = nlohmann::json::parse(queued->body);
    for (const auto& e : page["envelopes"]) delivered.insert(e["message_id"].get<std::string>());
    EXPECT_EQ(delivered, std::multiset<std::string>(ids.begin(), ids.end())) << queued->body;
    kill(again.pid, SIGTERM);
    EXPECT_EQ(finish(again), 0);
}

// The soft limit of open files in /proc/`pid`/limits.
std::string soft_open_files(pid_t pid) {
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    for (std::string line; std::getline(limits, line);) {
        std::smatch m;
        if (std::regex_search(line, m, std::regex(R"(^Max open files\s+(\S+))"))) return m[1];
    }
    return {};
}

// Under a low limit of open files, as a service may get, the soft limit is raised to the hard
// one and the connection cap fitted to it: half-sent heads from several addresses, each under
// the per-address cap, take every connection there is, and a new client is still told so at
// once instead of waiting until they time out.
TEST_F(Program, TheConnectionCapFitsTheLimitOfOpenFiles) {
    Child server;
    std::string said;
    const int port = serve(server, {}, rlimit{128, 256}, &said);
    ASSERT_GT(port, 0);
    EXPECT_EQ(soft_open_files(server.pid), "256");
    EXPECT_NE(said.find("open connections limited to"), std::string::npos) << said;
    std::vector<std::unique_ptr<Raw>> slow;
    for (int i = 0; i < 400; ++i) {
        const std::string source = "127.0.0." + std::to_string(2 + i % 4);
        slow.push_back(std::make_unique<Raw>(port, source.c_str()));
        ASSERT_TRUE(slow.back()->connected());
        (void)slow.back()->send_all("GET /v1/health HTTP/1.1\r\nHo");
    }
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        Raw probe(port);
        // The heads time out after 10 s; the answer must come long before.
        probe.set_receive_timeout(3000);
        ASSERT_TRUE(probe.send_all(head("GET", "/v1/health")));
        const int status = probe.read_reply();
        EXPECT_TRUE(status == 503 || status == 200) << status;
    }
    kill(server.pid, SIGTERM);
    EXPECT_EQ(finish(server), 0);
}

// Clients that send their request head a byte at a time do not keep the program from ending.
TEST_F(Program, SigtermEndsTheServerWhileClientsTrickle) {
    Child server;
    const int port = serve(server);
    ASSERT_GT(port, 0);
    std::vector<int> slow;
    for (int i = 0; i < 64; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(port));
        inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        ASSERT_EQ(send(fd, "GET /v1/health HTTP/1.1\r\nHo", 27, MSG_NOSIGNAL), 27);
        slow.push_back(fd);
    }
    httplib::Client c("127.0.0.1", port);
    auto health = c.Get("/v1/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    kill(server.pid, SIGTERM);
    EXPECT_EQ(finish(server), 0);
    for (int fd : slow) close(fd);
}

// Sign-ins that announce 1 MiB bodies (holding long user names), many at once: they are refused
// from the head, and the program, with its own allocator settings, keeps nothing of them. A
// client sends its body only when no reply has come within a second, as a client that does not
// wait for one would.
TEST_F(Program, SignInsAnnouncingLargeBodiesLeaveTheProgramsMemoryAsItWas) {
    SKIP_UNLESS_RESIDENT_MEMORY_MEANINGFUL();
    Child server;
    const int port = serve(server, {"--login-limit", "off", "--login-address-limit", "off"});
    ASSERT_GT(port, 0);
    const std::size_t before = resident_bytes(std::to_string(server.pid));
    constexpr int kThreads = 30;
    constexpr int kEach = 10;
    std::atomic<int> refused{0};
    std::atomic<int> other{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                const std::string name = std::string(1024 * 1024 - 64, 'a') + std::to_string(t * kEach + i);
                const std::string body = nlohmann::json{{"password", "whatever1"}, {"username", name}}.dump();
                Raw raw(port);
                int status = 0;
                if (raw.send_all(head("POST", "/v1/login",
                                      {"Content-Type: application/json",
                                       "Content-Length: " + std::to_string(body.size())}))) {
                    if (!raw.readable(1000)) raw.send_all(body);
                    status = raw.read_reply();
                }
                (status == 413 ? refused : other).fetch_add(1);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(refused.load(), kThreads * kEach);
    EXPECT_EQ(other.load(), 0);
    const std::size_t after = resident_bytes(std::to_string(server.pid));
    EXPECT_LT(after - std::min(after, before), std::size_t{64} << 20)
        << "from " << (before >> 20) << " MiB to " << (after >> 20) << " MiB";
    kill(server.pid, SIGTERM);
    EXPECT_EQ(finish(server), 0);
}

TEST_F(Program, HelpAndUsageErrors) {
    int status = -1;
    const std::string help = run_to_end({"--help"}, status);
    EXPECT_NE(help.find("nimbra-server invite --data DIR"), std::string::npos);
    // The hashes at once that the server computes by default.
    EXPECT_NE(help.find(std::to_string(nimbra::server::ServerOptions{}.hashing_slots) + " password hash at once"),
              std::string::npos)
        << help;
    EXPECT_EQ(status, 0);
    run_to_end({"--listen", "nowhere"}, status);
    EXPECT_EQ(status, 2);
    run_to_end({"revoke", "--data", data_}, status);
    EXPECT_EQ(status, 2);
    Child busy;
    const int port = serve(busy);
    Child second = start({"--data", (dir_ / "other").string(), "--listen",
                        "127.0.0.1:" + std::to_string(port)});
    EXPECT_EQ(finish(second), 1) << "the port is taken";
    kill(busy.pid, SIGTERM);
    EXPECT_EQ(finish(busy), 0);
}

}  // namespace
