// The network worker end to end: driven only through its two channels against the real message
// server on a loopback port (in-memory SQLite), with real libolm accounts on both sides, real
// state files under the test's sealing key, and the desktop opener replaced by a small script
// that records what it was asked to open.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/frame_update.hpp"
#include "app/history.hpp"
#include "app/local_files.hpp"
#include "app/messenger_app.hpp"
#include "app/net_worker.hpp"
#include "client/api_client.hpp"
#include "platform/downloads.hpp"
#include "platform/files.hpp"
#include "platform/opener.hpp"
#include "platform/sealing.hpp"
#include "platform/support/temp_dir.hpp"
#include "platform/user_secrets.hpp"
#include "server_harness.hpp"
#include "support/sanitizers.hpp"
#include "support/scripted_server.hpp"

namespace nimbra {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr std::string_view password = "correct horse battery";

// ---- the opener double and the temporary folder ------------------------------------------------

// Set once, before any worker thread runs: the temporary folder (so the downloads folder is this
// run's own) and the opener double, which appends its argument count and arguments to a record
// file and then writes one byte into a FIFO the test waits on.
class WorkerProcessEnv : public ::testing::Environment {
  public:
    void SetUp() override {
        root_ = std::make_unique<testing::TempDir>();
        fs::create_directories(root_->path() / "tmp");
        const auto script = root_->path() / "opener.sh";
        std::ofstream(script) << "#!/bin/sh\n"
                                 "printf '%s\\n' \"$#\" \"$@\" >> \"$NIMBRA_TEST_OPEN_RECORD\"\n"
                                 "exec 3<>\"$NIMBRA_TEST_OPEN_SIGNAL\"\n"
                                 "printf x >&3\n";
        fs::permissions(script, fs::perms::owner_all);
        ::setenv("TMPDIR", (root_->path() / "tmp").c_str(), 1);
        ::setenv(opener_env_variable, script.c_str(), 1);
        ::setenv("NIMBRA_TEST_OPEN_RECORD", (root_->path() / "opened.txt").c_str(), 1);
        ::setenv("NIMBRA_TEST_OPEN_SIGNAL", (root_->path() / "opened.fifo").c_str(), 1);
    }
    void TearDown() override { root_.reset(); }

  private:
    std::unique_ptr<testing::TempDir> root_;
};

[[maybe_unused]] const auto* const worker_env = ::testing::AddGlobalTestEnvironment(new WorkerProcessEnv);

// One call of the opener double: its arguments.
using OpenCall = std::vector<std::string>;

class OpenerRecord {
  public:
    OpenerRecord() : record_(std::getenv("NIMBRA_TEST_OPEN_RECORD")), signal_(std::getenv("NIMBRA_TEST_OPEN_SIGNAL")) {
        fs::remove(record_);
        fs::remove(signal_);
        if (::mkfifo(signal_.c_str(), 0600) != 0) std::abort();
        // Read and write: neither this end nor the double's ever waits for the other to open.
        fd_ = ::open(signal_.c_str(), O_RDWR | O_CLOEXEC);
        if (fd_ < 0) std::abort();
    }
    OpenerRecord(const OpenerRecord&) = delete;
    OpenerRecord& operator=(const OpenerRecord&) = delete;
    ~OpenerRecord() { ::close(fd_); }

    // Waits until the double has run `n` more times, then returns every call recorded so far.
    std::vector<OpenCall> wait_for(std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            char byte = 0;
            if (::read(fd_, &byte, 1) != 1) ADD_FAILURE() << "opener signal broken";
        }
        return calls();
    }

    std::vector<OpenCall> calls() const {
        std::vector<OpenCall> out;
        std::ifstream in(record_);
        std::string line;
        while (std::getline(in, line)) {
            OpenCall call;
            for (int k = std::stoi(line); k > 0 && std::getline(in, line); --k) call.push_back(line);
            out.push_back(std::move(call));
        }
        return out;
    }

  private:
    fs::path record_;
    fs::path signal_;
    int fd_ = -1;
};

// ---- the worker under test -----------------------------------------------------------------

std::string describe(const WorkerEvent& e) {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (requires { v.text; }) return std::string(typeid(T).name()) + " \"" + v.text + "\"";
            else return typeid(T).name();
        },
        e);
}

class Worker {
  public:
    Worker(const std::string& url, const fs::path& state_file, std::uint8_t profile = 1)
        : link_(spawn_net_worker(url, profile, state_file.string())) {}
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
    // Closes the command channel and waits until the worker has let go of its event channel, so
    // nothing of it outlives the test's server.
    ~Worker() { (void)finish(); }

    void send(WorkerCommand c) { send_command(link_, std::move(c)); }

    // The next event, waited for at most 60 s: a worker stuck in a command fails the test
    // instead of holding it.
    WorkerEvent next() {
        for (int i = 0; i < 6000; ++i) {
            auto e = link_.events.try_recv();
            if (auto* event = std::get_if<WorkerEvent>(&e)) return std::move(*event);
            if (std::get<RecvStatus>(e) == RecvStatus::Closed) {
                ADD_FAILURE() << "the worker ended";
                return ev::StatusText{"<ended>"};
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "no event within 60 s";
        return ev::StatusText{"<no event>"};
    }

    template <typename T>
    T expect() {
        auto e = next();
        if (auto* v = std::get_if<T>(&e)) return std::move(*v);
        ADD_FAILURE() << "expected " << typeid(T).name() << ", got " << describe(e);
        return T{};
    }

    // The text of the next StatusText or ErrorText.
    std::string next_text() {
        auto e = next();
        if (auto* s = std::get_if<ev::StatusText>(&e)) return s->text;
        if (auto* s = std::get_if<ev::ErrorText>(&e)) return s->text;
        ADD_FAILURE() << "expected a text, got " << describe(e);
        return {};
    }

    // The text of the one event `command` answers with.
    std::string next_text_after(WorkerCommand command) {
        send(std::move(command));
        return next_text();
    }

    // A command that always answers with one event: whatever the commands before it sent has
    // arrived once its answer has.
    void fence() {
        send(cmd::Resume{});
        auto e = next();
        EXPECT_TRUE(std::holds_alternative<ev::StatusText>(e) || std::holds_alternative<ev::LoggedIn>(e))
            << describe(e);
    }

    // Closes the command channel; the events the worker still sent, then its end.
    std::vector<WorkerEvent> finish() {
        link_.commands = Sender<WorkerCommand>{};
        std::vector<WorkerEvent> rest;
        while (auto e = link_.events.recv()) rest.push_back(std::move(*e));
        return rest;
    }

    WorkerLink& link() { return link_; }

  private:
    WorkerLink link_;
};

std::vector<std::uint8_t> bytes_of(const fs::path& p) { return read_whole_file(p).value_or(std::vector<std::uint8_t>{}); }

std::string text_of(const fs::path& p) {
    const auto b = bytes_of(p);
    return {b.begin(), b.end()};
}

constexpr std::uint64_t kMiB = 1024 * 1024;

// A file of `length` bytes that takes no room on disk.
void make_sparse_file(const fs::path& p, std::uint64_t length) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(length)), 0);
    ::close(fd);
}

// The process's address space now (VmSize), in bytes.
std::uint64_t address_space_bytes() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        std::uint64_t kib = 0;
        if (key == "VmSize:" && status >> kib) return kib * 1024;
    }
    return 0;
}

// Ends a child process of a death test with `code` and a line saying why.
[[noreturn]] void child_exit(int code, const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    std::fflush(nullptr);
    std::_Exit(code);
}

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

class NetWorkerTest : public ::testing::Test {
  protected:
    server::testing::Harness harness;
    std::string url = "http://127.0.0.1:" + std::to_string(harness.port());
    testing::TempDir dir;
    fs::path alice_file = dir / "state-alice.json";

    void SetUp() override { fs::remove_all(downloads_folder()); }
    void TearDown() override { fs::remove_all(downloads_folder()); }

    // A peer that is not under test: a bare client with its own libolm account.
    ApiClient peer(const std::string& user, const std::string& device, bool register_first) {
        auto c = new_client(url, 0);
        if (!c) std::abort();
        if (register_first) {
            auto r = c->register_account(harness.invite(), user, password);
            EXPECT_TRUE(r) << r.error();
        }
        auto e = c->login_and_enroll(user, password, device);
        EXPECT_TRUE(e) << e.error();
        return std::move(*c);
    }

    // Registers `user` through the worker; returns the device id it reported.
    std::string register_through(Worker& w, const std::string& user) {
        w.send(cmd::Register{harness.invite(), user, std::string(password), "WINDOWS-PC"});
        EXPECT_EQ(w.next_text(), "registering " + user + "…");
        auto in = w.expect<ev::LoggedIn>();
        EXPECT_EQ(in.username, user);
        EXPECT_EQ(in.device_id.size(), 36u);
        return in.device_id;
    }

    fs::path write_file(const std::string& name, const std::string& content) {
        const auto p = dir / name;
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }

    // bob sends alice a file; alice's worker polls it in; the attachment it carries.
    Json file_for_alice(Worker& w, ApiClient& bob, const std::string& name, const std::string& content) {
        auto sent = bob.send_file("alice", write_file(name, content));
        EXPECT_TRUE(sent) << sent.error();
        w.send(cmd::Poll{});
        auto in = w.expect<ev::Incoming>();
        EXPECT_EQ(in.text, "📎 " + name + " (" + std::to_string(content.size()) + " B)");
        EXPECT_FALSE(in.sync);
        return in.attachment.value_or(Json());
    }
};

// ---- start-up, registration, sign-in and resume ------------------------------------------------

TEST_F(NetWorkerTest, ResumeWithoutStateFileReportsNoSessionAndWritesNothing) {
    {
        Worker w(url, alice_file);
        w.send(cmd::Resume{});
        EXPECT_EQ(w.next_text(), "wznowienie: brak zapisanej sesji");
    }
    EXPECT_FALSE(fs::exists(alice_file));
}

TEST_F(NetWorkerTest, RegisterSavesSealedStateAndAWorkerStartedLaterResumesIt) {
    std::string device;
    {
        Worker w(url, alice_file);
        device = register_through(w, "alice");
    }
    const auto sealed = bytes_of(alice_file);
    ASSERT_FALSE(sealed.empty());
    EXPECT_FALSE(parse_persisted_state(std::span<const std::uint8_t>(sealed)).has_value()) << "written in the clear";
    EXPECT_EQ(mode_of(alice_file), 0600u);
    const auto state = read_state_file(alice_file);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->username, "alice");
    ASSERT_TRUE(state->device_id);
    EXPECT_EQ(state->device_id->to_string(), device);
    EXPECT_TRUE(state->account_pickle);

    Worker again(url, alice_file);
    again.send(cmd::Resume{});
    EXPECT_EQ(again.expect<ev::LoggedIn>(), (ev::LoggedIn{"alice", device}));
    // Neither Resume nor ListUsers saves.
    again.send(cmd::ListUsers{});
    (void)again.expect<ev::Users>();
    (void)again.finish();
    EXPECT_EQ(bytes_of(alice_file), sealed);
}

TEST_F(NetWorkerTest, LoginEnrollsAnExistingAccountAndSaves) {
    ApiClient bob = peer("bob", "B1", true);
    const auto bob_file = dir / "state-bob.json";
    Worker w(url, bob_file);
    w.send(cmd::Login{"bob", std::string(password), "WINDOWS-PC"});
    EXPECT_EQ(w.next_text(), "enrolling bob…");
    auto in = w.expect<ev::LoggedIn>();
    EXPECT_EQ(in.username, "bob");
    (void)w.finish();
    const auto state = read_state_file(bob_file);
    ASSERT_TRUE(state);
    ASSERT_TRUE(state->device_id);
    EXPECT_EQ(state->device_id->to_string(), in.device_id);
    EXPECT_NE(in.device_id, bob.state().device_id->to_string());
}

TEST_F(NetWorkerTest, FailedRegistrationAndSignInReportTheirStepAndSaveNothing) {
    Worker w(url, alice_file);
    w.send(cmd::Register{"not-an-invitation", "alice", std::string(password), "PC"});
    EXPECT_EQ(w.next_text(), "registering alice…");
    const auto reg = w.next_text();
    EXPECT_TRUE(reg.starts_with("register: ")) << reg;
    // No login was attempted: the next answer is the one of the next command.
    w.send(cmd::Login{"alice", std::string(password), "PC"});
    EXPECT_EQ(w.next_text(), "enrolling alice…");
    const auto login = w.next_text();
    EXPECT_TRUE(login.starts_with("enroll: ")) << login;
    (void)w.finish();
    EXPECT_FALSE(fs::exists(alice_file));
}

TEST_F(NetWorkerTest, RefusedTokenInAPlainStateFileReportsTheSessionCheck) {
    // A plain (unsealed) state file, such as a copied older one, with a token the server never
    // issued.
    auto client = new_client(url, 0);
    ASSERT_TRUE(client);
    client->state().username = "alice";
    client->state().device_token = "forged-token";
    const auto key = installation_pickle_key();
    ASSERT_TRUE(key);
    const auto state = client->export_state(key->span().first<32>());
    ASSERT_TRUE(replace_file(alice_file, write_persisted_state_pretty(state, "  ")));
    const auto before = bytes_of(alice_file);

    Worker w(url, alice_file);
    w.send(cmd::Resume{});
    const auto text = w.next_text();
    EXPECT_TRUE(text.starts_with("wznowienie: sesja nieważna (401")) << text;
    (void)w.finish();
    EXPECT_EQ(bytes_of(alice_file), before);
}

TEST_F(NetWorkerTest, StateWithoutAccountPickleGivesAFreshClient) {
    auto state = default_persisted_state();
    state.username = "alice";
    state.device_token = "a-token-that-must-not-be-used";
    state.session_pickles["00000000-0000-4000-8000-000000000000"] = "pickle";
    ASSERT_TRUE(write_state_file(alice_file, state));
    const auto before = bytes_of(alice_file);

    Worker w(url, alice_file);
    w.send(cmd::Resume{});
    EXPECT_EQ(w.next_text(), "wznowienie: brak zapisanej sesji");
    (void)w.finish();
    EXPECT_EQ(bytes_of(alice_file), before);
}

// A state file sealed under a key that is not here (another keyring's, one that does not answer
// this session) is neither taken nor replaced: the sign-in enrols no device in its place.
TEST_F(NetWorkerTest, StateFileThatDoesNotOpenIsKeptAndNoSignInReplacesIt) {
    ApiClient bob = peer("bob", "B1", true);
    const auto bob_file = dir / "state-bob.json";
    std::vector<std::uint8_t> other_key(32, 0x42);
    const std::string json = write_persisted_state_pretty(default_persisted_state(), "  ");
    ASSERT_TRUE(replace_file(bob_file, *seal_with_key(other_key, std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()))));
    const auto before = bytes_of(bob_file);
    const std::string refused =
        "zapisany stan konta (state-bob.json) nie otwiera się tym kluczem; plik zostaje nietknięty";

    Worker w(url, bob_file);
    w.send(cmd::Resume{});
    EXPECT_EQ(w.expect<ev::ErrorText>().text, refused);
    w.send(cmd::Login{"bob", std::string(password), "WINDOWS-PC"});
    EXPECT_EQ(w.expect<ev::ErrorText>().text, refused);
    w.send(cmd::SendText{"bob", "x"});
    EXPECT_EQ(w.expect<ev::ErrorText>().text, refused);
    EXPECT_TRUE(w.finish().empty());
    EXPECT_EQ(bytes_of(bob_file), before);
    // bob's only device is still the one he enrolled himself.
    auto contact = bob.fetch_contact("bob");
    ASSERT_TRUE(contact) << contact.error();
    EXPECT_EQ(contact->devices.size(), 1u);
}

// Two programs for one user: the second worker for the same state file is refused, touches no
// file and makes no request; once the first is gone, the next one resumes as usual.
TEST_F(NetWorkerTest, ASecondWorkerForTheSameStateFileIsRefusedWhileTheFirstRuns) {
    const std::string refused = "to konto jest już otwarte w innym działającym programie (state-alice.json)";
    auto first = std::make_unique<Worker>(url, alice_file);
    const std::string device = register_through(*first, "alice");
    const auto state = bytes_of(alice_file);
    {
        Worker second(url, alice_file);
        for (WorkerCommand c : std::vector<WorkerCommand>{
                 cmd::Resume{}, cmd::Login{"alice", std::string(password), "PC"}, cmd::SendText{"alice", "x"}, cmd::Poll{}})
            second.send(std::move(c));
        for (int i = 0; i < 4; ++i) EXPECT_EQ(second.expect<ev::ErrorText>().text, refused) << i;
        EXPECT_TRUE(second.finish().empty());
    }
    EXPECT_EQ(bytes_of(alice_file), state);
    first->send(cmd::Resume{});
    EXPECT_EQ(first->expect<ev::LoggedIn>().username, "alice");
    first.reset();

    Worker next(url, alice_file);
    next.send(cmd::Resume{});
    EXPECT_EQ(next.expect<ev::LoggedIn>(), (ev::LoggedIn{"alice", device}));
}

TEST_F(NetWorkerTest, ClosedCommandChannelEndsTheWorker) {
    Worker w(url, alice_file);
    w.send(cmd::Resume{});
    w.send(cmd::Resume{});
    // Both queued commands are still served, then the worker lets go of its event channel.
    const auto rest = w.finish();
    EXPECT_EQ(rest.size(), 2u);
}

TEST_F(NetWorkerTest, SignInAsAnotherUserNeverOverwritesTheFirstUsersState) {
    ApiClient bob = peer("bob", "B1", true);
    Worker w(url, alice_file);
    register_through(w, "alice");
    const auto alice_state = bytes_of(alice_file);
    ASSERT_FALSE(alice_state.empty());

    w.send(cmd::Login{"bob", std::string(password), "PC"});
    EXPECT_EQ(w.next_text(), "enrolling bob…");
    EXPECT_EQ(w.expect<ev::LoggedIn>().username, "bob");
    w.send(cmd::SendText{"bob", "to myself"});
    (void)w.expect<ev::Sent>();
    (void)w.finish();
    EXPECT_EQ(bytes_of(alice_file), alice_state);
    EXPECT_EQ(read_state_file(alice_file)->username, "alice");

    // A worker whose file has no state yet does not take a different user's either.
    const auto carol_file = dir / "state-carol.json";
    Worker fresh(url, carol_file);
    fresh.send(cmd::Login{"bob", std::string(password), "PC"});
    EXPECT_EQ(fresh.next_text(), "enrolling bob…");
    (void)fresh.expect<ev::LoggedIn>();
    (void)fresh.finish();
    EXPECT_FALSE(fs::exists(carol_file));
}

// A save that fails (here the data folder was replaced by a file, as good as a full disk: the
// new file cannot be written beside the old one) is reported after the command's own answer, in
// the system's words; the older file stays whole.
TEST_F(NetWorkerTest, AFailedStateSaveIsReportedAfterTheAnswerAndLeavesTheOldFile) {
    ApiClient bob = peer("bob", "B1", true);
    const auto data = dir / "data";
    fs::create_directories(data);
    Worker w(url, data / "state-alice.json");
    register_through(w, "alice");
    const auto saved = bytes_of(data / "state-alice.json");
    ASSERT_FALSE(saved.empty());
    fs::rename(data, dir / "moved");
    std::ofstream(data) << "not a folder";

    w.send(cmd::SendText{"bob", "cześć"});
    (void)w.expect<ev::Sent>();
    EXPECT_EQ(w.expect<ev::ErrorText>().text, "nie zapisano stanu konta: Not a directory");
    EXPECT_TRUE(w.finish().empty());
    EXPECT_EQ(bytes_of(dir / "moved" / "state-alice.json"), saved);
}

// ---- sending -------------------------------------------------------------------------------

TEST_F(NetWorkerTest, SendTextAnswersSentWithThePreviewOfTheDeliveredEnvelope) {
    ApiClient bob = peer("bob", "B1", true);
    Worker w(url, alice_file);
    register_through(w, "alice");

    // A failed send first: its client events stay queued and must not leak into the next one.
    w.send(cmd::SendText{"nobody-of-that-name", "lost"});
    EXPECT_FALSE(w.expect<ev::SendFailed>().text.empty());

    const auto before = bytes_of(alice_file);
    const std::string text = "cześć, bob";
    w.send(cmd::SendText{"bob", text});
    auto sent = w.expect<ev::Sent>();
    EXPECT_EQ(sent.to, "bob");
    EXPECT_EQ(sent.preview.size, text.size());
    EXPECT_EQ(sent.preview.ciphertext.size(), 16u * 3 - 1);
    EXPECT_FALSE(sent.preview.tifinagh.empty());
    w.fence();
    EXPECT_NE(bytes_of(alice_file), before) << "no save after the send";

    auto got = bob.fetch_inbox();
    ASSERT_TRUE(got) << got.error();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].message_id, sent.preview.message_id);
    EXPECT_EQ((*got)[0].content["body"], text);
}

TEST_F(NetWorkerTest, SendFileReportsNameMimeAndSizeOfTheFile) {
    ApiClient bob = peer("bob", "B1", true);
    Worker w(url, alice_file);
    register_through(w, "alice");
    struct Case {
        std::string name, mime;
    };
    const Case cases[] = {
        {"holiday.JPG", "image/jpeg"},           {"backup.tar.GZ", "application/octet-stream"},
        {"png", "image/png"},                    {"notes.", "application/octet-stream"},
        {"clip.mp4", "video/mp4"},               {"report.PDF", "application/pdf"},
    };
    for (const auto& c : cases) {
        const std::string content(100 + c.name.size(), 'x');
        const auto path = write_file(c.name, content);
        w.send(cmd::SendFile{"bob", path.string()});
        auto sent = w.expect<ev::FileSent>();
        EXPECT_EQ(sent.to, "bob") << c.name;
        EXPECT_EQ(sent.name, c.name);
        EXPECT_EQ(sent.mime, c.mime) << c.name;
        EXPECT_EQ(sent.path, path.string());
        EXPECT_EQ(sent.size, content.size()) << c.name;
        EXPECT_EQ(sent.preview.size, content.size()) << c.name;
    }
    w.send(cmd::SendFile{"bob", (dir / "missing.png").string()});
    const auto failed = w.expect<ev::SendFailed>().text;
    EXPECT_TRUE(failed.starts_with("nie mogę odczytać pliku: ")) << failed;

    auto got = bob.fetch_inbox();
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->size(), std::size(cases));
}

// ---- files that cannot be sent -----------------------------------------------------------------

TEST_F(NetWorkerTest, FilesThatCannotBeHeldOrReadEndInSendFailedAndTheWorkerGoesOn) {
    ApiClient bob = peer("bob", "B1", true);
    Worker w(url, alice_file);
    register_through(w, "alice");
    const auto huge = dir / "huge.bin";
    make_sparse_file(huge, 1ull << 40);
    const auto fifo = dir / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto small = write_file("small.txt", "small");
    struct Case {
        const char* what;
        fs::path path;
        std::string error;
    };
    const Case cases[] = {
        {"a 1 TiB sparse file", huge, "File too large"},
        {"a device that never ends", "/dev/zero", "Invalid argument"},
        {"a FIFO without a writer", fifo, "Invalid argument"},
        {"a folder", dir.path(), "Is a directory"},
    };
    for (const auto& c : cases) {
        w.send(cmd::SendFile{"bob", c.path.string()});
        EXPECT_EQ(w.expect<ev::SendFailed>().text, "nie mogę odczytać pliku: " + c.error) << c.what;
        w.send(cmd::SendFile{"bob", small.string()});
        EXPECT_EQ(w.expect<ev::FileSent>().size, 5u) << "after " << c.what;
    }
}

TEST_F(NetWorkerTest, CommandThatRunsOutOfMemoryEndsInItsFailureAndTheWorkerGoesOn) {
    if (test_support::under_address_sanitizer) GTEST_SKIP() << "AddressSanitizer owns the address space";
    // The child runs this test afresh in a process of its own, where the limit cannot reach
    // any other test.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto big = dir / "big.bin";
    constexpr std::uint64_t big_size = 384 * kMiB;
    make_sparse_file(big, big_size);
    const auto small = write_file("small.txt", "small");
    const auto child = [&] {
        ApiClient bob = peer("bob", "B1", true);
        Worker w(url, alice_file);
        register_through(w, "alice");
        // Room to read the file, none to seal a copy of it.
        rlimit limit{};
        ::getrlimit(RLIMIT_AS, &limit);
        const rlimit lowered{address_space_bytes() + big_size + 160 * kMiB, limit.rlim_max};
        if (::setrlimit(RLIMIT_AS, &lowered) != 0) child_exit(10, "setrlimit failed");
        w.send(cmd::SendFile{"bob", big.string()});
        auto failed = w.next();
        ::setrlimit(RLIMIT_AS, &limit);
        const auto* text = std::get_if<ev::SendFailed>(&failed);
        if (text == nullptr || text->text != "Cannot allocate memory")
            child_exit(11, "got " + describe(failed));
        w.send(cmd::SendFile{"bob", small.string()});
        auto sent = w.next();
        if (!std::holds_alternative<ev::FileSent>(sent))
            child_exit(12, "then got " + describe(sent));
        child_exit(0, "went on");
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "went on");
}

// ---- polling -------------------------------------------------------------------------------

TEST_F(NetWorkerTest, PollTurnsEachMessageIntoIncomingInOrderAndSavesOnlyWhenSomethingCame) {
    ApiClient bob = peer("bob", "B1", true);
    Worker w(url, alice_file);
    register_through(w, "alice");

    w.send(cmd::Poll{});
    w.fence();  // an empty inbox answers nothing
    const auto before = bytes_of(alice_file);

    for (const char* t : {"one", "two", "three"}) ASSERT_TRUE(bob.send_text("alice", t));
    w.send(cmd::Poll{});
    for (const char* t : {"one", "two", "three"}) {
        auto in = w.expect<ev::Incoming>();
        EXPECT_EQ(in.from, "bob");
        EXPECT_EQ(in.text, t);
        EXPECT_FALSE(in.attachment);
        EXPECT_FALSE(in.sync);
        EXPECT_FALSE(in.tifinagh.empty());
        EXPECT_EQ(in.ciphertext.size(), 12u * 3 - 1);
    }
    w.fence();
    const auto after = bytes_of(alice_file);
    EXPECT_NE(after, before) << "no save after messages came";
    const auto state = read_state_file(alice_file);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->seen_message_ids.size(), 3u);

    w.send(cmd::Poll{});
    w.fence();
    EXPECT_EQ(bytes_of(alice_file), after) << "an empty poll saved";
}

TEST_F(NetWorkerTest, CopyFromTheUsersOtherDeviceIsMarkedSync) {
    ApiClient bob = peer("bob", "B1", true);
    Worker w(url, alice_file);
    register_through(w, "alice");
    ApiClient alice2 = peer("alice", "A2", false);
    ASSERT_TRUE(alice2.send_text("bob", "sent from the laptop"));
    w.send(cmd::Poll{});
    auto in = w.expect<ev::Incoming>();
    EXPECT_EQ(in.from, "alice");
    EXPECT_EQ(in.text, "sent from the laptop");
    EXPECT_TRUE(in.sync);
}

TEST_F(NetWorkerTest, FileMessagesWithoutUsableNameOrSizeShowPlikAndZero) {
    ApiClient bob = peer("bob", "B1", true);
    Worker w(url, alice_file);
    register_through(w, "alice");
    struct Case {
        Json payload;
        std::string text;
    };
    const Case cases[] = {
        {{{"t", "file"}}, "📎 plik (0 B)"},
        {{{"t", "file"}, {"name", "a.bin"}, {"size", 2.5}}, "📎 a.bin (0 B)"},
        {{{"t", "file"}, {"name", 7}, {"size", -1}}, "📎 plik (0 B)"},
        {{{"t", "file"}, {"name", "big.iso"}, {"size", 123456789012}}, "📎 big.iso (123456789012 B)"},
    };
    for (const auto& c : cases)
        ASSERT_TRUE(bob.send_payload("alice", EnvelopeKind::File, c.payload.dump(), 0));
    w.send(cmd::Poll{});
    for (const auto& c : cases) {
        auto in = w.expect<ev::Incoming>();
        EXPECT_EQ(in.text, c.text);
        EXPECT_EQ(in.attachment, c.payload);
    }
}

// ---- users and attachments ------------------------------------------------------------------

TEST_F(NetWorkerTest, ListUsersAndFailuresOfAClientWithoutASession) {
    {
        ApiClient bob = peer("bob", "B1", true);
        Worker w(url, alice_file);
        register_through(w, "alice");
        w.send(cmd::ListUsers{});
        EXPECT_EQ(w.expect<ev::Users>().users, std::vector<std::string>{"bob"});
    }
    Worker none(url, dir / "state-nobody.json");
    none.send(cmd::Poll{});
    EXPECT_TRUE(none.next_text().starts_with("poll: HTTP status client error (401"));
    none.send(cmd::ListUsers{});
    EXPECT_TRUE(none.next_text().starts_with("users: HTTP status client error (401"));
    none.send(cmd::OpenAttachment{Json::object()});
    EXPECT_EQ(none.next_text(), "pobieranie: brak blob_id");
    none.send(cmd::FetchImage{Json::object()});
    none.fence();  // a failed image fetch without a blob id shows nothing
    // With one, it answers with no bytes: the bubble stops waiting and shows the file row.
    none.send(cmd::FetchImage{Json{{"blob_id", "gone"}, {"mime", "image/png"}}});
    const auto failed = none.expect<ev::ImageData>();
    EXPECT_EQ(failed.blob_id, "gone");
    EXPECT_TRUE(failed.bytes.empty());
}

TEST_F(NetWorkerTest, FetchImageAndOpenAttachmentStoreTheFileAndOpenIt) {
    ApiClient bob = peer("bob", "B1", true);
    Worker w(url, alice_file);
    register_through(w, "alice");
    const std::string content = "\x89PNG not really, but sealed and opened all the same";
    const Json attachment = file_for_alice(w, bob, "photo.png", content);
    const auto before = bytes_of(alice_file);

    w.send(cmd::FetchImage{attachment});
    auto image = w.expect<ev::ImageData>();
    EXPECT_EQ(image.blob_id, attachment["blob_id"].get<std::string>());
    EXPECT_EQ(image.bytes, std::vector<std::uint8_t>(content.begin(), content.end()));

    OpenerRecord opener;
    w.send(cmd::OpenAttachment{attachment});
    EXPECT_EQ(w.next_text(), "otwarto photo.png");
    const auto stored = downloads_folder() / "photo.png";
    EXPECT_EQ(text_of(stored), content);
    EXPECT_EQ(mode_of(stored), 0600u);
    EXPECT_EQ(mode_of(downloads_folder()), 0700u);
    EXPECT_EQ(opener.wait_for(1), std::vector<OpenCall>{{fs::absolute(stored).string()}});

    w.fence();
    EXPECT_EQ(bytes_of(alice_file), before) << "an attachment command saved the state";
}

TEST_F(NetWorkerTest, DownloadNamesAreReducedToAFinalNameInsideTheFolder) {
    ApiClient bob = peer("bob", "B1", true);
    Worker w(url, alice_file);
    register_through(w, "alice");
    const std::string content = "payload";
    Json attachment = file_for_alice(w, bob, "a.txt", content);
    OpenerRecord opener;
    const auto repeat = [](std::string_view unit, std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += unit;
        return out;
    };
    struct Case {
        Json name;
        std::string stored;
    };
    const Case cases[] = {
        {"../../escape.txt", "escape.txt"},     {"..\\..\\Windows\\win.pdf", "win.pdf"},
        {"C:report.png", "report.png"},         {"a/b\\c:d.gif", "d.gif"},
        {"", "plik"},                           {"...", "plik"},
        {"dir/..", "plik"},                     {nullptr, "plik"},
        // Longer than a file name may be: shortened to fit, the extension kept, no character cut.
        {std::string(300, 'a') + ".pdf", std::string(251, 'a') + ".pdf"},
        {"x/" + repeat("ż", 201) + ".txt", repeat("ż", 125) + ".txt"},
        {"x." + std::string(300, 'e'), "x." + std::string(253, 'e')},
    };
    std::size_t opened = 0;
    for (const auto& c : cases) {
        Json a = attachment;
        if (c.name.is_null()) a.erase("name");
        else a["name"] = c.name;
        w.send(cmd::OpenAttachment{a});
        const auto text = w.next_text();
        EXPECT_EQ(text_of(downloads_folder() / c.stored), content) << c.name;
        if (opens_without_executing(c.stored)) {
            EXPECT_EQ(text, "otwarto " + c.stored);
            ++opened;
        } else {
            EXPECT_EQ(text, "zapisano " + (downloads_folder() / c.stored).string() +
                                " — ten typ pliku nie jest otwierany");
        }
        fs::remove(downloads_folder() / c.stored);
    }
    EXPECT_EQ(opener.wait_for(opened).size(), opened);
    // Nothing was written outside the folder.
    EXPECT_FALSE(fs::exists(downloads_folder().parent_path().parent_path() / "escape.txt"));
}

TEST_F(NetWorkerTest, FilesOfTypesThatRunAreStoredButNotOpened) {
    ApiClient bob = peer("bob", "B1", true);
    Worker w(url, alice_file);
    register_through(w, "alice");
    Json attachment = file_for_alice(w, bob, "setup.exe", "MZ");
    OpenerRecord opener;
    for (const char* name : {"setup.exe", "run.desktop", "tool.sh", "x.BAT", "evil.exe.", "evil.exe ", "a.lnk",
                             "script.js", "noext"}) {
        attachment["name"] = name;
        w.send(cmd::OpenAttachment{attachment});
        EXPECT_EQ(w.next_text(),
                  "zapisano " + (downloads_folder() / name).string() + " — ten typ pliku nie jest otwierany");
        EXPECT_EQ(mode_of(downloads_folder() / name), 0600u) << name << ": stored executable";
    }
    // Then one that opens: it is the only call the opener ever saw.
    attachment["name"] = "fine.jpg";
    w.send(cmd::OpenAttachment{attachment});
    EXPECT_EQ(w.next_text(), "otwarto fine.jpg");
    const auto calls = opener.wait_for(1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], OpenCall{fs::absolute(downloads_folder() / "fine.jpg").string()});
}

// ---- a temporary folder shared with other accounts -----------------------------------------------

class HostileDownloads : public NetWorkerTest {
  protected:
    void SetUp() override {
        NetWorkerTest::SetUp();
        bob_.emplace(peer("bob", "B1", true));
        worker_ = std::make_unique<Worker>(url, alice_file);
        register_through(*worker_, "alice");
        attachment_ = file_for_alice(*worker_, *bob_, "doc.pdf", "secret content");
    }
    void TearDown() override {
        worker_.reset();
        NetWorkerTest::TearDown();
    }

    // Opens the attachment; the worker must stay silent (the write failed) and open nothing.
    void expect_refused(const OpenerRecord& opener) {
        worker_->send(cmd::OpenAttachment{attachment_});
        worker_->fence();
        EXPECT_TRUE(opener.calls().empty());
    }

    std::optional<ApiClient> bob_;
    std::unique_ptr<Worker> worker_;
    Json attachment_;
};

TEST_F(HostileDownloads, FolderThatIsALinkIsNotFollowed) {
    const auto elsewhere = dir / "elsewhere";
    fs::create_directory(elsewhere);
    fs::create_directory_symlink(elsewhere, downloads_folder());
    OpenerRecord opener;
    expect_refused(opener);
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(HostileDownloads, FolderOfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "making a folder for another user needs root";
    fs::create_directory(downloads_folder());
    ASSERT_EQ(::chown(downloads_folder().c_str(), 65534, 65534), 0);
    fs::permissions(downloads_folder(), fs::perms::all);
    OpenerRecord opener;
    expect_refused(opener);
    EXPECT_TRUE(fs::is_empty(downloads_folder()));
}

TEST_F(HostileDownloads, LinkPlantedAtTheFileNameIsNotWrittenThrough) {
    fs::create_directory(downloads_folder());
    fs::permissions(downloads_folder(), fs::perms::owner_all);
    const auto target = write_file("target.txt", "keep");
    fs::create_symlink(target, downloads_folder() / "doc.pdf");
    OpenerRecord opener;
    expect_refused(opener);
    EXPECT_EQ(text_of(target), "keep");
}

TEST_F(HostileDownloads, WhatIsPlantedAtTheFileNameIsRefusedUntouched) {
    fs::create_directory(downloads_folder());
    fs::permissions(downloads_folder(), fs::perms::owner_all);
    const auto at_name = downloads_folder() / "doc.pdf";
    // Beside the folder, so that a hard link to it can be made.
    const auto elsewhere = downloads_folder().parent_path() / "victim.txt";
    struct Case {
        const char* what;
        bool needs_root;
        std::function<void()> plant;
        std::function<void()> check;
    };
    const Case cases[] = {
        {"a hard link to a file elsewhere", false,
         [&] {
             std::ofstream(elsewhere) << "keep";
             fs::create_hard_link(elsewhere, at_name);
         },
         [&] { EXPECT_EQ(text_of(elsewhere), "keep"); }},
        {"a FIFO", false, [&] { ASSERT_EQ(::mkfifo(at_name.c_str(), 0600), 0); },
         [&] { EXPECT_TRUE(fs::is_fifo(at_name)); }},
        {"a file of another user", true,
         [&] {
             std::ofstream(at_name) << "theirs";
             ASSERT_EQ(::chown(at_name.c_str(), 65534, 65534), 0);
         },
         [&] { EXPECT_EQ(text_of(at_name), "theirs"); }},
    };
    for (const auto& c : cases) {
        if (c.needs_root && ::geteuid() != 0) continue;  // making a file for another user needs root
        SCOPED_TRACE(c.what);
        fs::remove(at_name);
        fs::remove(elsewhere);
        c.plant();
        OpenerRecord opener;
        expect_refused(opener);
        c.check();
    }
    fs::remove(elsewhere);
}

TEST_F(HostileDownloads, OwnFolderOpenToOthersIsNarrowedBeforeUse) {
    fs::create_directory(downloads_folder());
    fs::permissions(downloads_folder(), fs::perms::all);
    OpenerRecord opener;
    worker_->send(cmd::OpenAttachment{attachment_});
    EXPECT_EQ(worker_->next_text(), "otwarto doc.pdf");
    EXPECT_EQ(mode_of(downloads_folder()), 0700u);
    EXPECT_EQ(text_of(downloads_folder() / "doc.pdf"), "secret content");
    EXPECT_EQ(opener.wait_for(1).size(), 1u);
}

// ---- a broken or hostile server -----------------------------------------------------------------

using test_support::Delivery;
using test_support::ScriptedReply;
using test_support::ScriptedServer;

// A file message whose blob the scripted server serves; "size" as given, left out when negative.
Json file_message(const std::string& blob_id, std::int64_t size) {
    Json file = {{"blob_id", blob_id}, {"key", std::string(43, 'A') + "="}, {"mime", "image/png"},
                 {"name", "x.png"},    {"nonce", std::string(32, 'A')},     {"t", "file"}};
    if (size >= 0) file["size"] = size;
    return file;
}

TEST(NetWorkerHostileServer, OversizedRepliesFailWithTheDecodeTextAndTheWorkerGoesOn) {
    ScriptedServer server;
    const ScriptedReply flood = ScriptedReply::json(200, "").with_delivery(Delivery::Flood);
    server.on("GET", "/v1/users", flood);
    server.on("GET", "/v1/messages", flood);
    server.on("GET", "/v1/attachments/*", flood);
    // A whole body one byte longer than a 100-byte file and its tag.
    server.on("GET", "/v1/attachments/long", ScriptedReply::text(200, std::string(100 + 16 + 1, 'x')));
    testing::TempDir dir;
    Worker w(server.base_url(), dir / "state-alice.json");
    struct Case {
        const char* what;
        WorkerCommand command;
        std::optional<std::string> text;  // none: the command reports no text
        bool no_image = false;            // it answers with an image of no bytes
    };
    const Case cases[] = {
        {"user list", cmd::ListUsers{}, "users: error decoding response body", false},
        {"inbox", cmd::Poll{}, "poll: error decoding response body", false},
        {"attachment", cmd::OpenAttachment{file_message("b1", 100)}, "pobieranie: error decoding response body", false},
        {"attachment longer than declared", cmd::OpenAttachment{file_message("long", 100)},
         "pobieranie: error decoding response body", false},
        {"image", cmd::FetchImage{file_message("b2", 5000)}, std::nullopt, true},
    };
    for (const auto& c : cases) {
        const std::uint64_t flooded = server.flood_bytes_sent();
        w.send(c.command);
        if (c.text) {
            EXPECT_EQ(w.next_text(), *c.text) << c.what;
        }
        if (c.no_image) {
            const auto image = w.expect<ev::ImageData>();
            EXPECT_EQ(image.blob_id, "b2") << c.what;
            EXPECT_TRUE(image.bytes.empty()) << c.what;
        }
        // The worker goes on, and the flood stopped soon after the reply's bound (socket buffers
        // hold a few MiB more).
        EXPECT_EQ(w.next_text_after(cmd::Resume{}), "wznowienie: brak zapisanej sesji") << c.what;
        EXPECT_LT(server.flood_bytes_sent() - flooded, 64 * kMiB) << c.what;
    }
}

// ---- exit ------------------------------------------------------------------------------------

// The application object as the window runs it, with its worker on the test's server and its
// per-user files in the test's folder.
class AppWithWorker : public NetWorkerTest {
  protected:
    testing::ScopedEnv appdata{"APPDATA", dir.path().c_str()};
    MessengerApp app = *make_messenger_app(std::nullopt);

    // Frames until `done` holds, at most 60 s.
    void frames_until(const std::function<bool()>& done) {
        for (int i = 0; i < 6000 && !done(); ++i) {
            (void)advance_frame(app, 0.01f);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(done()) << app.status_text;
    }

    void sign_in_through_the_app(const std::string& user) {
        app.form_username = user;
        app.worker_link = spawn_net_worker(url, 1, (dir / ("state-" + user + ".json")).string());
        send_command(*app.worker_link, cmd::Register{harness.invite(), user, std::string(password), "WINDOWS-PC"});
        frames_until([&] { return app.logged_in; });
    }
};

TEST_F(AppWithWorker, ExitTakesInTheMessagesOfAPollQueuedInTheClosingFrame) {
    sign_in_through_the_app("alice");
    ApiClient bob = peer("bob", "B1", true);
    ASSERT_TRUE(bob.send_text("alice", "tuż przed zamknięciem"));

    // The closing frame is the one whose timer queues the poll.
    app.poll_timer = kPollInterval;
    (void)advance_frame(app, 0.01f);
    on_exit(app);

    const auto history = load_history("alice");
    ASSERT_TRUE(history);
    ASSERT_TRUE(history->conversations.contains("bob"));
    ASSERT_EQ(history->conversations.at("bob").size(), 1u);
    EXPECT_EQ(history->conversations.at("bob")[0].text, "tuż przed zamknięciem");
    EXPECT_EQ(history->unread.at("bob"), 1u);
    // The worker served that poll and nothing after it.
    EXPECT_EQ(std::get<RecvStatus>(app.worker_link->events.try_recv()), RecvStatus::Closed);
}

// ---- another server than the login card's default -----------------------------------------------

TEST_F(AppWithWorker, AfterAFailedResumeAtTheDefaultAddressASignInReachesTheCardsServer) {
    {
        Worker first_run(url, state_file_path("alice"));
        register_through(first_run, "alice");
    }
    ASSERT_NE(url, app.form_server) << "the test's server must not be at the default address";

    // The start after a restart: the resume goes to the card's default address.
    app = *make_messenger_app("alice");
    frames_until([&] { return app.status_text.starts_with("wznowienie: "); });
    EXPECT_FALSE(app.logged_in);

    app.form_server = url;
    app.form_password = std::string(password);
    send_command(app.worker_for_sign_in(), cmd::Login{"alice", std::string(password), "WINDOWS-PC"});
    frames_until([&] { return app.logged_in; });
    EXPECT_TRUE(app.status_text.starts_with("połączono jako alice · ")) << app.status_text;
    EXPECT_EQ(app.worker_server, url);
    EXPECT_TRUE(app.retiring_workers.empty()) << "the first worker has ended and its events are taken";

    // The same address again keeps the worker.
    WorkerLink* running = &*app.worker_link;
    EXPECT_EQ(&app.worker_for_sign_in(), running);
    on_exit(app);
}

TEST(NetWorkerExit, StoppingWaitsForAnIdleWorkerButNotPastTheBoundForABusyOne) {
    auto stalling = std::make_unique<ScriptedServer>();
    ScriptedServer& server = *stalling;
    server.on("GET", "/v1/users", ScriptedReply::empty(200).with_delivery(Delivery::StallBeforeHead));
    testing::TempDir dir;
    {
        WorkerLink idle = spawn_net_worker(server.base_url(), 1, (dir / "state-a.json").string());
        EXPECT_TRUE(stop_net_worker(idle, std::chrono::seconds(20)));
        EXPECT_EQ(std::get<RecvStatus>(idle.events.try_recv()), RecvStatus::Closed);
    }
    WorkerLink busy = spawn_net_worker(server.base_url(), 1, (dir / "state-b.json").string());
    send_command(busy, cmd::ListUsers{});
    for (int i = 0; i < 2000 && server.request_count() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(server.request_count(), 1u);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(stop_net_worker(busy, std::chrono::milliseconds(300)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // The stalled request ends with the server; then so does the worker.
    stalling.reset();
    EXPECT_EQ(busy.ended.wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

TEST(NetWorkerExit, ProgramExitWithTheWorkerInsideASlowRequestEndsAtOnceWithStatusZero) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto start = std::chrono::steady_clock::now();
    const auto child = [] {
        ScriptedServer server;
        server.on("GET", "/v1/users",
                  ScriptedReply::empty(200).with_delivery(Delivery::StallBeforeHead));
        testing::TempDir dir;
        auto app = make_messenger_app(std::nullopt);
        if (!app) child_exit(10, "no application object");
        app->worker_link = spawn_net_worker(server.base_url(), 1, (dir / "state-a.json").string());
        send_command(*app->worker_link, cmd::ListUsers{});
        for (int i = 0; i < 2000 && server.request_count() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (server.request_count() == 0) child_exit(11, "the request never came");
        on_exit(*app);
        child_exit(12, "returned while the worker was inside its request");
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
    // Well before the request's own 15 s time-out would have let the worker go.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(12));
}

}  // namespace
}  // namespace nimbra
