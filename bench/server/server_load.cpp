// Load generator for the message server.
//
//   bench_server_load [--devices N,N,...] [--seconds S] [--folder DIR]
//       Starts a server in this process on a real database file in a temporary folder, enrolls
//       the largest N devices and measures, in one run, for each N (default 1,8,50,200): the
//       HTTP stack's ceiling (GET "/v1/health" from N connections) and sustained envelopes per
//       second when N devices loop POST (one envelope to a random other device; to itself when
//       alone), GET of its queue and an ack of what it got; with p50 and p99 latencies. Prints
//       one table, each row's envelopes/s as a share of the same row's ceiling.
//
//   bench_server_load --fault PATH_TO_NIMBRA_SERVER [--devices N] [--seconds S]
//       Runs nimbra-server as a child process, puts it under the same load (N default 200),
//       kills it with SIGKILL half way, starts it again on the same folder, finishes the load and
//       drains every queue. Counts envelopes the server answered 2xx for that were never
//       delivered (goal 0).
//
//   bench_server_load --hostile PATH_TO_NIMBRA_SERVER [--quiet-seconds S] [--seconds S]
//                     [--slow-bodies N] [--slow-readers N] [--storm N] [--slow-json N]
//                     [--quota-uploads N] [--json-bodies N]
//       Runs nimbra-server as a child process with its default limits and measures, in one run,
//       first undisturbed (--quiet-seconds, default 10) and then with hostile clients attached
//       (--seconds, default 30 here) from 127.0.0.2 .. 127.0.0.250: 1,000 that trickle a request
//       head, 1,000 idle keep-alive connections, N slow senders of small unauthenticated bodies
//       (login, registration, enrolment; default 600) and N/10 of a device's larger ones (key
//       upload, message post), N slow readers of one account's 32 MiB attachment (default 96),
//       a storm of N clients (default 400) sending wrong-password logins and registrations
//       with made-up invitations, N readers of JSON replies that read nothing (default 64: a
//       device whose queue holds more than a page asks for it, each page about 4 MiB), N uploads
//       at once of 100 MiB each, together past their account's 1 GiB quota (default 12), and N
//       key uploads at once of 1 MiB lists of empty objects or arrays (default 8). Closed or
//       answered connections come back. In each phase: a signed-in GET's p50 and p99, a correct
//       login's time (one a second), the server's peak resident memory growth and the data file
//       system's peak growth in use, printed side by side.
//
//   bench_server_load --uploads PATH_TO_NIMBRA_SERVER [--devices N] [--seconds S] [--uploaders N]
//       Runs nimbra-server as a child process (its attachment quota lifted, so that uploads never
//       stop at it) and measures, in one run, the messaging loop of N devices (default 50) for
//       --seconds, first alone and then with --uploaders clients (default 2) uploading 100 MiB
//       attachments in a loop beside it (at most 8 each): POST "/v1/messages" p50 and p99 in
//       both, and their ratio.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "crypto/base64.hpp"
#include "crypto/primitives.hpp"
#include "server/cli.hpp"
#include "server/http_server.hpp"
#include "server/sqlite_store.hpp"

namespace {

using nimbra::base64_encode;
using nimbra::Padding;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

struct Device {
    std::string device_id;
    std::string token;
};

struct Args {
    std::vector<int> device_counts = {1, 8, 50, 200};
    int devices = 200;  // fault run
    double seconds = 5;
    bool seconds_given = false;
    double quiet_seconds = 10;  // hostile run: the undisturbed phase
    int slow_bodies = -1;       // hostile run: -1 keeps the run's default
    int slow_readers = -1;
    int storm = -1;
    int slow_json = -1;
    int quota_uploads = -1;
    int json_bodies = -1;
    bool devices_given = false;
    int uploaders = 2;  // uploads run
    std::string fault_binary;
    std::string uploads_binary;
    std::string hostile_binary;
    std::string folder;  // where the temporary data folder goes (default: the system's temp)
};

std::optional<Args> parse_args(int argc, char** argv) {
    Args a;
    for (int i = 1; i < argc; ++i) {
        const std::string s = argv[i];
        if (i + 1 >= argc) return std::nullopt;
        if (s == "--devices") {
            a.device_counts.clear();
            std::string list = argv[++i];
            for (std::size_t at = 0; at <= list.size();) {
                const std::size_t comma = std::min(list.find(',', at), list.size());
                a.device_counts.push_back(std::clamp(std::atoi(list.substr(at, comma - at).c_str()), 1, 2000));
                at = comma + 1;
            }
            a.devices = std::max(2, a.device_counts.back());
            a.devices_given = true;
        }
        else if (s == "--hostile") a.hostile_binary = argv[++i];
        else if (s == "--seconds") {
            a.seconds = std::max(0.5, std::atof(argv[++i]));
            a.seconds_given = true;
        }
        else if (s == "--quiet-seconds") a.quiet_seconds = std::max(0.5, std::atof(argv[++i]));
        else if (s == "--slow-bodies") a.slow_bodies = std::clamp(std::atoi(argv[++i]), 0, 2000);
        else if (s == "--slow-readers") a.slow_readers = std::clamp(std::atoi(argv[++i]), 0, 1000);
        else if (s == "--storm") a.storm = std::clamp(std::atoi(argv[++i]), 0, 1000);
        else if (s == "--slow-json") a.slow_json = std::clamp(std::atoi(argv[++i]), 0, 1000);
        else if (s == "--quota-uploads") a.quota_uploads = std::clamp(std::atoi(argv[++i]), 0, 64);
        else if (s == "--json-bodies") a.json_bodies = std::clamp(std::atoi(argv[++i]), 0, 64);
        else if (s == "--uploads") a.uploads_binary = argv[++i];
        else if (s == "--uploaders") a.uploaders = std::clamp(std::atoi(argv[++i]), 1, 16);
        else if (s == "--fault") a.fault_binary = argv[++i];
        else if (s == "--folder") a.folder = argv[++i];
        else return std::nullopt;
    }
    return a;
}

std::string random_key() {
    std::array<std::uint8_t, 32> b{};
    if (!nimbra::fill_random(b)) std::abort();
    return base64_encode(b, Padding::Unpadded);
}

std::string signature(const nimbra::Ed25519KeyPair& kp, const std::string& text) {
    auto sig = nimbra::ed25519_sign(
        kp.secret_key, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    return base64_encode(*sig, Padding::Unpadded);
}

httplib::Headers bearer(const std::string& token) {
    return {{"Authorization", "Bearer " + token}};
}

// Registers user `name` with `invite`, logs in and enrolls one device.
std::optional<Device> enroll(httplib::Client& c, const std::string& invite, const std::string& name) {
    const std::string password = "load-password-" + name;
    auto reg = c.Post("/v1/register",
                      Json{{"invite", invite}, {"password", password}, {"username", name}}.dump(),
                      "application/json");
    if (!reg || reg->status != 200) return std::nullopt;
    auto login = c.Post("/v1/login", Json{{"password", password}, {"username", name}}.dump(),
                        "application/json");
    if (!login || login->status != 200) return std::nullopt;
    auto kp = nimbra::ed25519_keypair();
    const std::string fb = random_key();
    Json body{{"account_token", Json::parse(login->body)["account_token"]},
              {"curve25519", random_key()},
              {"ed25519", base64_encode(kp->public_key, Padding::Unpadded)},
              {"fallback_key", fb},
              {"fallback_sig", signature(*kp, "fbk:" + fb)},
              {"name", "load"}};
    auto dev = c.Post("/v1/devices", body.dump(), "application/json");
    if (!dev || dev->status != 200) return std::nullopt;
    auto j = Json::parse(dev->body);
    return Device{j["device_id"], j["device_token"]};
}

// Empty when any enrolment failed.
std::vector<Device> enroll_all(int port, const std::string& invite, int n) {
    std::vector<Device> out(static_cast<std::size_t>(n));
    std::vector<std::thread> threads;
    std::atomic<bool> ok{true};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            httplib::Client c("127.0.0.1", port);
            for (int i = t; i < n; i += 8) {
                auto d = enroll(c, invite, "load" + std::to_string(i));
                if (!d) ok = false;
                else out[static_cast<std::size_t>(i)] = *d;
            }
        });
    }
    for (auto& t : threads) t.join();
    if (!ok) return {};
    return out;
}

double percentile(std::vector<double>& v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
    return v[i];
}

struct Latencies {
    std::mutex mutex;
    std::map<std::string, std::vector<double>> by_kind;  // milliseconds
    void add(const std::string& kind, std::vector<double>&& v) {
        std::lock_guard lock(mutex);
        auto& all = by_kind[kind];
        all.insert(all.end(), v.begin(), v.end());
    }
};

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// GET "/v1/health" from every device's connection for `seconds`; returns requests per second.
double run_ceiling(int port, int connections, double seconds, Latencies& lat) {
    std::atomic<long> done{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < connections; ++i) {
        threads.emplace_back([&] {
            httplib::Client c("127.0.0.1", port);
            c.set_keep_alive(true);
            c.set_tcp_nodelay(true);
            std::vector<double> mine;
            while (!stop) {
                const auto t = Clock::now();
                auto r = c.Get("/v1/health");
                if (r && r->status == 200) {
                    mine.push_back(ms_since(t));
                    ++done;
                }
            }
            lat.add("health", std::move(mine));
        });
    }
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& t : threads) t.join();
    return static_cast<double>(done) / std::chrono::duration<double>(Clock::now() - start).count();
}

// What the messaging load saw: envelopes the server accepted (by content) and delivered. Only
// the fault run compares texts; the table's rows count deliveries alone, since decoding and
// filing every envelope under one lock for all device threads took CPU from the server they
// share the machine with.
struct Ledger {
    explicit Ledger(bool texts) : texts(texts) {}
    const bool texts;                 // whether `accepted` and `delivered` are kept
    std::mutex mutex;
    std::set<std::string> accepted;   // "recipient index:content" of every 2xx POST
    std::set<std::string> delivered;  // the same texts as fetched from the queues
    std::atomic<long> deliveries{0};  // envelopes fetched and acknowledged, repeats included
};

// Records the envelopes of one GET reply as delivered (the client has them once the reply is
// read) and acknowledges them; returns how many were acknowledged.
std::size_t take_delivered(httplib::Client& c, const httplib::Headers& auth, const std::string& reply,
                           Ledger& ledger) {
    auto envelopes = Json::parse(reply, nullptr, false)["envelopes"];
    if (!envelopes.is_array() || envelopes.empty()) return 0;
    Json ids = Json::array();
    for (const auto& e : envelopes) ids.push_back(e["message_id"]);
    if (ledger.texts) {
        std::lock_guard lock(ledger.mutex);
        for (const auto& e : envelopes) {
            auto bytes = nimbra::base64_decode(e["blob"].get<std::string>());
            std::string text(bytes->begin(), bytes->end());
            ledger.delivered.insert(text.substr(0, text.find('|')));
        }
    }
    auto a = c.Post("/v1/messages/ack", auth, Json{{"message_ids", ids}}.dump(), "application/json");
    if (!a || a->status != 200) return 0;
    ledger.deliveries += static_cast<long>(envelopes.size());
    return envelopes.size();
}

// One device's loop: POST one envelope to a random other device, GET its own queue, ack it.
void device_loop(int port, int self, const std::vector<Device>& devices, const std::atomic<bool>& stop,
                 Ledger& ledger, Latencies& lat, unsigned seed) {
    httplib::Client c("127.0.0.1", port);
    c.set_keep_alive(true);
    c.set_tcp_nodelay(true);
    c.set_connection_timeout(2);
    c.set_read_timeout(10);
    std::mt19937 rng(seed);
    const auto& me = devices[static_cast<std::size_t>(self)];
    const auto auth = bearer(me.token);
    std::vector<double> post_ms, post_failed_ms, get_ms, ack_ms;
    std::string padding(280, '\0');
    long sent = 0;
    while (!stop) {
        {
            int to = self;  // alone, a device writes to itself
            if (devices.size() > 1) {
                to = static_cast<int>(rng() % (devices.size() - 1));
                if (to >= self) ++to;
            }
            // The content names sender, recipient and sequence, so each envelope is unique.
            const std::string content = std::to_string(to) + ":" + std::to_string(self) + "/" +
                                        std::to_string(sent++);
            for (auto& b : padding) b = static_cast<char>(rng());
            Json body{{"envelopes",
                       {{{"blob", base64_encode(content + "|" + padding, Padding::Padded)},
                         {"recipient_device_id", devices[static_cast<std::size_t>(to)].device_id}}}}};
            const auto t = Clock::now();
            auto r = c.Post("/v1/messages", auth, body.dump(), "application/json");
            if (r && r->status >= 200 && r->status < 300) {
                post_ms.push_back(ms_since(t));
                if (ledger.texts) {
                    std::lock_guard lock(ledger.mutex);
                    ledger.accepted.insert(content);
                }
            } else {
                post_failed_ms.push_back(ms_since(t));
            }
        }
        const auto tg = Clock::now();
        auto q = c.Get("/v1/messages", auth);
        if (!q || q->status != 200) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        get_ms.push_back(ms_since(tg));
        const auto ta = Clock::now();
        if (take_delivered(c, auth, q->body, ledger) > 0) ack_ms.push_back(ms_since(ta));
    }
    lat.add("POST /v1/messages", std::move(post_ms));
    // Not in the posts' percentiles: a refusal or a time-out (10 s) instead of an answer.
    if (!post_failed_ms.empty()) lat.add("POST /v1/messages, failed", std::move(post_failed_ms));
    lat.add("GET /v1/messages", std::move(get_ms));
    lat.add("POST /v1/messages/ack", std::move(ack_ms));
}

// After the load: every queue fetched and acknowledged until it is empty.
void drain_all(int port, const std::vector<Device>& devices, Ledger& ledger) {
    httplib::Client c("127.0.0.1", port);
    for (const auto& d : devices) {
        const auto auth = bearer(d.token);
        for (;;) {
            auto q = c.Get("/v1/messages", auth);
            if (!q || q->status != 200 || take_delivered(c, auth, q->body, ledger) == 0) break;
        }
    }
}

void print_latencies(Latencies& lat) {
    for (auto& [kind, v] : lat.by_kind) {
        const auto n = v.size();
        const double p50 = percentile(v, 0.50), p99 = percentile(v, 0.99);
        std::printf("  %-24s n=%-8zu p50 %7.2f ms   p99 %7.2f ms\n", kind.c_str(), n, p50, p99);
    }
}

std::string temp_folder(const std::string& under) {
    const fs::path base = under.empty() ? fs::temp_directory_path() : fs::path(under);
    std::string pattern = (base / "nimbra-load-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    return pattern;
}

struct Row {
    int devices = 0;
    double ceiling = 0;
    double envelopes = 0;
    double post_p50 = 0, post_p99 = 0, get_p99 = 0, ack_p99 = 0, health_p99 = 0;
};

// Every device's loop for `seconds`, then what they left queued taken away untimed, so that
// what runs next starts empty; returns envelopes delivered per second.
double run_messaging(int port, const std::vector<Device>& devices, double seconds, Latencies& lat) {
    Ledger ledger(false);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (int i = 0; i < static_cast<int>(devices.size()); ++i)
        threads.emplace_back(device_loop, port, i, std::cref(devices), std::cref(stop),
                             std::ref(ledger), std::ref(lat), static_cast<unsigned>(i + 1));
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& t : threads) t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    Ledger rest(false);
    drain_all(port, devices, rest);
    return static_cast<double>(ledger.deliveries) / elapsed;
}

// One row of the table: the ceiling and the messaging load with the first `n` devices.
Row measure(int port, const std::vector<Device>& all, int n, double seconds) {
    const std::vector<Device> devices(all.begin(), all.begin() + n);
    Row row;
    row.devices = n;
    Latencies ceiling_lat;
    row.ceiling = run_ceiling(port, n, seconds, ceiling_lat);
    row.health_p99 = percentile(ceiling_lat.by_kind["health"], 0.99);

    Latencies lat;
    row.envelopes = run_messaging(port, devices, seconds, lat);
    row.post_p50 = percentile(lat.by_kind["POST /v1/messages"], 0.50);
    row.post_p99 = percentile(lat.by_kind["POST /v1/messages"], 0.99);
    row.get_p99 = percentile(lat.by_kind["GET /v1/messages"], 0.99);
    row.ack_p99 = percentile(lat.by_kind["POST /v1/messages/ack"], 0.99);
    return row;
}

double load_average() {
    double avg = -1;
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &avg) != 1) avg = -1;
        std::fclose(f);
    }
    return avg;
}

int run_in_process(const Args& args) {
    const std::string dir = temp_folder(args.folder);
    auto store = nimbra::server::open_data_folder(dir);
    if (!store) {
        std::fprintf(stderr, "%s\n", store.error().c_str());
        return 1;
    }
    nimbra::server::ServerOptions o;
    o.port = 0;
    o.login_limit = o.register_limit = o.login_address_limit = nimbra::server::RatePolicy{0, 0};
    // Setup only; hashing cost is not what this measures.
    o.password_cost = nimbra::PasswordCost::Minimal;
    o.log = [](std::string_view) {};
    auto server = nimbra::server::MessageServer::start(std::move(*store), o);
    if (!server) {
        std::fprintf(stderr, "%s\n", server.error().c_str());
        return 1;
    }
    const int port = (*server)->port();
    const int most = *std::max_element(args.device_counts.begin(), args.device_counts.end());
    auto invite = nimbra::server::create_invitation((*server)->store(), most, 0);
    auto devices = enroll_all(port, *invite, most);
    if (devices.empty()) {
        std::fprintf(stderr, "enrolment failed\n");
        return 1;
    }

    std::printf("message server load, %.1f s per phase, database %s (WAL, synchronous=FULL), "
                "%u hardware threads, load average %.1f at the start\n",
                args.seconds, nimbra::server::database_path(dir).c_str(),
                std::thread::hardware_concurrency(), load_average());
    std::vector<Row> rows;
    for (int n : args.device_counts) rows.push_back(measure(port, devices, n, args.seconds));
    std::printf("%8s %12s %11s %12s %9s %9s %9s %9s %9s\n", "devices", "ceiling/s", "health p99",
                "envelopes/s", "of ceil.", "POST p50", "POST p99", "GET p99", "ack p99");
    for (const auto& r : rows)
        std::printf("%8d %12.0f %8.2f ms %12.0f %8.1f %% %6.2f ms %6.2f ms %6.2f ms %6.2f ms\n",
                    r.devices, r.ceiling, r.health_p99, r.envelopes, 100.0 * r.envelopes / r.ceiling,
                    r.post_p50, r.post_p99, r.get_p99, r.ack_p99);
    std::printf("load average at the end %.1f; an envelope's three requests bound it at 33 %% of "
                "the ceiling\n", load_average());
    (*server)->stop();
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}

// ---- fault run ------------------------------------------------------------------------------
struct Child {
    pid_t pid = -1;
};

// Starts `binary` with `argv`; its standard error goes to `log`.
Child spawn(const std::string& binary, const std::vector<std::string>& argv, const std::string& log) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::vector<char*> cargv;
    cargv.push_back(const_cast<char*>(binary.c_str()));
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    Child c;
    if (posix_spawn(&c.pid, binary.c_str(), &fa, nullptr, cargv.data(), environ) != 0) c.pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return c;
}

bool wait_healthy(int port) {
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(0, 200000);
    for (int i = 0; i < 200; ++i) {
        auto r = c.Get("/v1/health");
        if (r && r->status == 200) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// A port that was free a moment ago; the child binds it right after.
int free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        std::abort();
    close(fd);
    return ntohs(a.sin_port);
}

// An invitation for `uses` accounts, through the admin subcommand as an operator would make it.
std::optional<std::string> invite_through_cli(const std::string& bin, const std::string& data, int uses) {
    const std::string cmd = "'" + bin + "' invite --data '" + data + "' --uses " + std::to_string(uses);
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[256];
    while (p && fgets(buf, sizeof buf, p)) out = buf;
    if (!p || pclose(p) != 0) {
        std::fprintf(stderr, "invite failed\n");
        return std::nullopt;
    }
    return out.substr(0, out.find('\n'));
}

// SIGTERM, and 10 s to stop; a server still working through what a load queued is killed then,
// so that the run ends in bounded time. Says how it ended.
std::string stop_within_bound(const Child& server) {
    const auto term = Clock::now();
    kill(server.pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 1000; ++i) {
        if (waitpid(server.pid, &status, WNOHANG) == server.pid)
            return fmt::format("{} in {:.0f} ms", WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "clean" : "not clean",
                               ms_since(term));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(server.pid, SIGKILL);
    waitpid(server.pid, &status, 0);
    return "none within 10 s (killed)";
}

// A run that cannot go on: says why, and stops the server it started.
int give_up(const Child& server, const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    if (server.pid > 0) (void)stop_within_bound(server);
    return 1;
}

int run_fault(const Args& args) {
    const std::string dir = temp_folder(args.folder);
    const std::string data = (fs::path(dir) / "data").string();
    const std::string log = (fs::path(dir) / "server.log").string();
    const std::string& bin = args.fault_binary;

    const auto invite = invite_through_cli(bin, data, args.devices);
    if (!invite) return 1;

    const int port = free_port();
    const std::vector<std::string> serve = {"--data", data, "--listen", "127.0.0.1:" + std::to_string(port),
                                            "--login-limit", "off", "--register-limit", "off",
                                            "--login-address-limit", "off"};
    Child server = spawn(bin, serve, log);
    if (server.pid < 0 || !wait_healthy(port)) return give_up(server, "server did not start (log: " + log + ")");
    auto devices = enroll_all(port, *invite, args.devices);
    if (devices.empty()) return give_up(server, "enrolment failed");
    std::printf("fault run: %d devices, SIGKILL after %.1f s of load, restart, %.1f s more, drain\n",
                args.devices, args.seconds / 2, args.seconds / 2);

    Ledger ledger(true);
    Latencies lat;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < args.devices; ++i)
        threads.emplace_back(device_loop, port, i, std::cref(devices), std::cref(stop),
                             std::ref(ledger), std::ref(lat), static_cast<unsigned>(i + 1));
    std::this_thread::sleep_for(std::chrono::duration<double>(args.seconds / 2));
    std::size_t accepted_before_kill = 0;
    {
        std::lock_guard lock(ledger.mutex);
        accepted_before_kill = ledger.accepted.size();
    }
    kill(server.pid, SIGKILL);
    waitpid(server.pid, nullptr, 0);
    std::printf("  killed with SIGKILL after %zu accepted envelopes\n", accepted_before_kill);
    server = spawn(bin, serve, log);
    if (server.pid < 0 || !wait_healthy(port)) {
        // The device threads are still running; they give up on their own once stopped.
        stop = true;
        for (auto& t : threads) t.join();
        return give_up(server, "server did not restart (log: " + log + ")");
    }
    std::printf("  restarted\n");
    std::this_thread::sleep_for(std::chrono::duration<double>(args.seconds / 2));
    stop = true;
    for (auto& t : threads) t.join();
    drain_all(port, devices, ledger);

    std::size_t lost = 0;
    for (const auto& a : ledger.accepted)
        if (!ledger.delivered.contains(a)) ++lost;
    std::printf("  accepted (2xx) %zu, delivered %zu distinct, %ld acknowledged\n",
                ledger.accepted.size(), ledger.delivered.size(), ledger.deliveries.load());
    std::printf("  accepted but never delivered: %zu (goal 0)\n", lost);
    print_latencies(lat);

    kill(server.pid, SIGTERM);
    int status = 0;
    waitpid(server.pid, &status, 0);
    std::printf("  clean shutdown on SIGTERM: %s\n",
                WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "yes" : "no");
    std::error_code ec;
    fs::remove_all(dir, ec);
    return lost == 0 ? 0 : 1;
}

// ---- hostile run ------------------------------------------------------------------------------
// The server's resident memory: current and peak, in KiB.
std::pair<long, long> memory_of(pid_t pid) {
    long rss = -1, hwm = -1;
    if (FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f)) {
            std::sscanf(line, "VmRSS: %ld", &rss);
            std::sscanf(line, "VmHWM: %ld", &hwm);
        }
        std::fclose(f);
    }
    return {rss, hwm};
}

// Starts the process's peak resident memory (VmHWM) again from its current size.
void reset_peak_memory(pid_t pid) {
    if (FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/clear_refs").c_str(), "w")) {
        std::fputs("5", f);
        std::fclose(f);
    }
}

// The hostile clients come from 127.0.0.2 .. 127.0.0.250, so that per-address caps and rate
// limits apply to each as to separate hosts; the real user's logins from 127.1.x.y, an address
// of their own each.
constexpr int kHostileSources = 249;
std::string hostile_source(int index) {
    return "127.0.0." + std::to_string(2 + index % kHostileSources);
}
std::string login_source(int index) {
    return "127.1." + std::to_string(index / 250 % 250) + "." + std::to_string(1 + index % 250);
}

bool bind_source(int fd, const std::string& source) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    if (inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1) return false;
    return bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0;
}

// A non-blocking connection to 127.0.0.1:port from `source` (another loopback address); a
// receive buffer of `receive_buffer` bytes when not 0 (set before the connect, so that the
// window the server sees is that small).
int connect_from(const std::string& source, int port, int receive_buffer = 0) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (receive_buffer > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!bind_source(fd, source) ||
        (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
        close(fd);
        return -1;
    }
    return fd;
}

// An HTTP client whose connections come from `source`.
std::unique_ptr<httplib::Client> client_from(const std::string& source, int port) {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", port);
    c->set_socket_options([source](socket_t fd) { bind_source(fd, source); });
    return c;
}

void sleep_unless(const std::atomic<bool>& stop, std::chrono::milliseconds total) {
    const auto until = Clock::now() + total;
    while (!stop && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// Counts of answers by status (0: no answer, or the connection closed without one; kWaiting:
// still awaited when the phase ended).
constexpr int kWaiting = -1;
struct StatusCounts {
    std::unique_ptr<std::mutex> mutex = std::make_unique<std::mutex>();  // movable with its figures
    std::map<int, long> by_status;
    void add(int status) {
        std::lock_guard lock(*mutex);
        ++by_status[status];
    }
    std::string text() {
        std::lock_guard lock(*mutex);
        std::string out;
        for (const auto& [status, n] : by_status)
            out += (out.empty() ? "" : ", ") +
                   (status == 0           ? std::string("none")
                    : status == kWaiting ? std::string("awaited at the end")
                                         : std::to_string(status)) +
                   " x" + std::to_string(n);
        return out.empty() ? "none sent" : out;
    }
};

// The status of a reply that starts with "HTTP/1.1 NNN", or 0.
int reply_status(std::string_view head) {
    if (head.size() < 12 || !head.starts_with("HTTP/1.")) return 0;
    return std::atoi(std::string(head.substr(9, 3)).c_str());
}

// What the hostile side attaches; each count may be 0.
struct HostileLoad {
    int slow_heads = 1000;
    int idle = 1000;
    int slow_bodies = 600;       // unauthenticated, spread over login, registration, enrolment
    int slow_signed_bodies = 60;  // a device's key uploads and message posts
    int slow_readers = 96;
    int storm = 400;
    std::size_t attachment_bytes = 32u << 20;
    int slow_json_readers = 64;  // a device whose queue holds more than a page asks, reads nothing
    // At once, each announcing 100 MiB: 1.2 GiB against the account's default quota of 1 GiB.
    int quota_uploads = 12;
    std::size_t quota_upload_bytes = 100u << 20;
    int json_bodies = 8;  // 1 MiB key uploads of lists of empty objects or arrays, at once
};

// Who the signed-in attackers are and what they use.
struct Attackers {
    std::string token;             // slow signed bodies, slow readers, hostile JSON bodies
    std::string attachment_id;     // the slow readers' attachment, of the same account
    std::string full_queue_token;  // a device whose queue holds more than a page
    std::string uploader_token;    // an account with nothing stored yet, for the quota uploads
};

constexpr std::size_t kSmallBody = 2 * 1024;
constexpr std::size_t kKeysBody = 32 * 1024;
constexpr std::size_t kMessagesBody = 256 * 1024;
constexpr double kReaderRate = 100 * 1024;  // bytes per second per slow reader
constexpr int kReaderBuffer = 16 * 1024;
constexpr int kStalledBuffer = 4 * 1024;
// The server gives up on a reply that makes no progress for 15 s; a reader of JSON replies that
// reads nothing is closed by this side after this long, should the server keep it.
constexpr auto kStalledFor = std::chrono::seconds(20);
constexpr std::size_t kJsonBody = 1u << 20;  // the server's limit for key uploads
// The server closes a body still unread 10 s (the grace) plus its length at 16 KiB/s after
// the head; a slow sender finishes at 90 % of that, so it stays just within the rule.
double trickle_seconds(std::size_t length) {
    return 0.9 * (10.0 + static_cast<double>(length) / (16.0 * 1024));
}

// A JSON object of exactly `length` bytes with fields `fields` (the text inside the braces)
// and padding the handlers ignore or refuse without any expensive work.
std::string padded_json(const std::string& fields, std::size_t length) {
    std::string s = "{" + fields + (fields.empty() ? "" : ",") + "\"pad\":\"";
    s.append(length > s.size() + 2 ? length - s.size() - 2 : 0, 'x');
    return s + "\"}";
}

// `{"keys":[<item>,<item>,...]}` of exactly `length` bytes (blanks before the closing brace).
std::string key_list_body(std::string_view item, std::size_t length) {
    std::string s = "{\"keys\":[";
    s += item;
    while (s.size() + 1 + item.size() + 2 <= length) {
        s += ',';
        s += item;
    }
    s += ']';
    s.append(length - s.size() - 1, ' ');
    return s + '}';
}

std::string post_head(const std::string& method, const std::string& path, std::size_t length,
                      const std::string& token, const std::string& type = "application/json") {
    std::string h = method + " " + path + " HTTP/1.1\r\nHost: localhost\r\nContent-Type: " + type +
                    "\r\nContent-Length: " + std::to_string(length) + "\r\n";
    if (!token.empty()) h += "Authorization: Bearer " + token + "\r\n";
    return h + "\r\n";
}

// The raw-socket side of the attack, driven from one thread: slow heads, idle keep-alive
// connections, request bodies sent slowly or at once, slow readers of an attachment and readers
// of JSON replies that read nothing. Each connection the server closes (or that has been
// answered, for the bodies and readers) is opened again.
class RawAttack {
public:
    enum class Kind { SlowHead, Idle, SlowBody, SlowReader, StalledReader };

    RawAttack(int port, const HostileLoad& load, const Attackers& who) : port_(port) {
        int source = 0;
        // A body is sent over `seconds` (0: as fast as the server takes it); `filler` bytes of it
        // follow `request`, made up as they are sent.
        const auto add = [&](Kind kind, std::string request, std::size_t head_length, double seconds,
                             std::string label, std::size_t filler = 0) {
            Conn c;
            c.kind = kind;
            c.request = std::move(request);
            c.filler = filler;
            c.head_length = head_length;
            c.trickle_seconds = seconds;
            c.source = hostile_source(source++);
            c.label = std::move(label);
            conns_.push_back(std::move(c));
        };
        const std::string& token = who.token;
        for (int i = 0; i < load.slow_heads; ++i)
            add(Kind::SlowHead, "GET /v1/health HTTP/1.1\r\nHost: localhost\r\nX-Slow: ", 0, 0, "slow head");
        for (int i = 0; i < load.idle; ++i)
            add(Kind::Idle, "GET /v1/health HTTP/1.1\r\nHost: localhost\r\n\r\n", 0, 0, "idle");
        const std::string small_paths[] = {"/v1/login", "/v1/register", "/v1/devices"};
        for (int i = 0; i < load.slow_bodies; ++i) {
            const std::string& path = small_paths[i % 3];
            const std::string head = post_head("POST", path, kSmallBody, "");
            add(Kind::SlowBody, head + padded_json("", kSmallBody), head.size(),
                trickle_seconds(kSmallBody), "POST " + path + " 2 KiB");
        }
        for (int i = 0; i < load.slow_signed_bodies; ++i) {
            const bool keys = i % 2 == 0;
            const std::size_t length = keys ? kKeysBody : kMessagesBody;
            const std::string head = keys ? post_head("PUT", "/v1/keys/otk", length, token)
                                          : post_head("POST", "/v1/messages", length, token);
            add(Kind::SlowBody,
                head + padded_json(keys ? "\"keys\":[]" : "\"envelopes\":[]", length), head.size(),
                trickle_seconds(length), keys ? "PUT /v1/keys/otk 32 KiB" : "POST /v1/messages 256 KiB");
        }
        for (int i = 0; i < load.slow_readers; ++i)
            add(Kind::SlowReader,
                "GET /v1/attachments/" + who.attachment_id + " HTTP/1.1\r\nHost: localhost\r\n"
                "Authorization: Bearer " + token + "\r\n\r\n",
                0, 0, "GET attachment, 100 KiB/s");
        for (int i = 0; i < load.slow_json_readers; ++i)
            add(Kind::StalledReader,
                "GET /v1/messages HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " +
                    who.full_queue_token + "\r\n\r\n",
                0, 0, "GET /v1/messages, never read");
        for (int i = 0; i < load.quota_uploads; ++i) {
            std::string head = post_head("POST", "/v1/attachments", load.quota_upload_bytes,
                                         who.uploader_token, "application/octet-stream");
            const std::size_t length = head.size();
            add(Kind::SlowBody, std::move(head), length, 0,
                fmt::format("POST /v1/attachments {} MiB", load.quota_upload_bytes >> 20),
                load.quota_upload_bytes);
        }
        const std::string lists[] = {key_list_body("{}", kJsonBody), key_list_body("[]", kJsonBody)};
        for (int i = 0; i < load.json_bodies; ++i) {
            const std::string head = post_head("PUT", "/v1/keys/otk", kJsonBody, token);
            add(Kind::SlowBody, head + lists[i % 2], head.size(), 0,
                i % 2 == 0 ? "PUT /v1/keys/otk 1 MiB [{},...]" : "PUT /v1/keys/otk 1 MiB [[],...]");
        }
    }
    RawAttack(const RawAttack&) = delete;
    RawAttack& operator=(const RawAttack&) = delete;
    ~RawAttack() { stop(); }

    void start() {
        for (auto& c : conns_) open(c);
        thread_ = std::thread([this] { run(); });
    }
    // Stops and closes every connection, so that none holds the server after the phase.
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        for (auto& c : conns_)
            if (c.fd >= 0) {
                // A body sent whole and never answered is what a server stuck on it shows.
                if (c.kind == Kind::SlowBody && !c.answered && c.sent == c.request.size() + c.filler)
                    answers_[c.label].add(kWaiting);
                close(c.fd);
                c.fd = -1;
            }
    }

    void print() {
        std::printf("  raw hostile connections: %ld opened again after a close or an answer, %ld "
                    "connects failed\n", reopened_, connect_failed_);
        for (auto& [label, counts] : answers_)
            std::printf("    %-32s answers: %s\n", label.c_str(), counts.text().c_str());
        // The server's own close of such a reader does not reach it while its reply is unsent.
        if (stalled_kept_ > 0)
            std::printf("    readers that read nothing, closed by this side after %lld s: %ld\n",
                        static_cast<long long>(kStalledFor.count()), stalled_kept_);
        if (readers_ > 0 && reader_seconds_ > 0)
            std::printf("    slow readers took %.1f MiB in %.1f s (%.0f KiB/s each on average)\n",
                        static_cast<double>(reader_bytes_) / (1 << 20), reader_seconds_,
                        static_cast<double>(reader_bytes_) / 1024 / reader_seconds_ /
                            static_cast<double>(std::max<long>(1, readers_)));
    }

private:
    struct Conn {
        Kind kind = Kind::Idle;
        std::string request;
        std::size_t filler = 0;       // made-up body bytes after `request`
        std::size_t head_length = 0;  // a slow body's head, sent at once
        double trickle_seconds = 0;
        std::string source;
        std::string label;
        int fd = -1;
        std::size_t sent = 0;
        std::size_t received = 0;
        bool answered = false;
        Clock::time_point opened;
        Clock::time_point reopen_at;
        Clock::time_point next_send;
    };

    void open(Conn& c) {
        const int buffer = c.kind == Kind::SlowReader      ? kReaderBuffer
                           : c.kind == Kind::StalledReader ? kStalledBuffer
                                                           : 0;
        c.fd = connect_from(c.source, port_, buffer);
        c.sent = c.received = 0;
        c.answered = false;
        c.opened = c.next_send = Clock::now();
        if (c.fd < 0) {
            ++connect_failed_;
            c.reopen_at = Clock::now() + std::chrono::milliseconds(200);
        }
    }
    void drop(Conn& c, bool answered) {
        if (!answered && !c.answered) answers_[c.label].add(0);
        close(c.fd);
        c.fd = -1;
        // A short pause, so that a server that refuses at once is not hammered in a loop.
        c.reopen_at = Clock::now() + std::chrono::milliseconds(100);
    }

    // Sends what `c` may send by now; false when the connection is gone.
    bool send_due(Conn& c, Clock::time_point now) {
        std::size_t due = 0;
        switch (c.kind) {
            case Kind::SlowHead:  // a byte a second, never the end of the head
                if (now < c.next_send) return true;
                c.next_send = now + std::chrono::seconds(1);
                due = c.sent + 1;
                break;
            case Kind::Idle:
            case Kind::SlowReader:
            case Kind::StalledReader: due = c.request.size(); break;
            case Kind::SlowBody: {
                const std::size_t total = c.request.size() + c.filler;
                if (c.trickle_seconds <= 0) {
                    due = total;
                    break;
                }
                if (now < c.next_send) return true;
                c.next_send = now + std::chrono::milliseconds(100);
                const double share = std::chrono::duration<double>(now - c.opened).count() / c.trickle_seconds;
                const auto body = static_cast<double>(total - c.head_length);
                due = c.head_length + static_cast<std::size_t>(std::min(1.0, share) * body);
                break;
            }
        }
        static const std::string filler(64 * 1024, 'x');
        // A slow head's filler never ends; a body's ends with its length.
        const std::size_t end = c.kind == Kind::SlowHead ? SIZE_MAX : c.request.size() + c.filler;
        while (c.sent < due && c.sent < end) {
            const bool beyond = c.sent >= c.request.size();
            const char* from = beyond ? filler.data() : c.request.data() + c.sent;
            const std::size_t n = beyond ? std::min({due, end, c.sent + filler.size()}) - c.sent
                                         : std::min(due, c.request.size()) - c.sent;
            const ssize_t w = send(c.fd, from, n, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (w > 0) {
                c.sent += static_cast<std::size_t>(w);
                continue;
            }
            if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOTCONN)) break;
            return false;
        }
        return true;
    }

    // Takes what the server sent (a slow reader only as much as its rate allows by now); false
    // when the connection is to be dropped.
    bool receive(Conn& c, Clock::time_point now) {
        if (c.kind == Kind::StalledReader) return peek_status(c);
        std::size_t room = 64 * 1024;
        if (c.kind == Kind::SlowReader) {
            const double allowed = kReaderRate * std::chrono::duration<double>(now - c.opened).count();
            room = allowed > static_cast<double>(c.received)
                       ? std::min(room, static_cast<std::size_t>(allowed) - c.received)
                       : 0;
            if (room == 0) return true;
        }
        char buf[64 * 1024];
        const ssize_t got = recv(c.fd, buf, room, MSG_DONTWAIT);
        if (got == 0) return false;
        if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOTCONN;
        if (c.received == 0) {
            answers_[c.label].add(reply_status(std::string_view(buf, static_cast<std::size_t>(got))));
            c.answered = true;
        }
        c.received += static_cast<std::size_t>(got);
        if (c.kind == Kind::SlowReader) reader_bytes_ += got;
        // A slow body has been answered: start the next one. A reader goes on until the end.
        return c.kind != Kind::SlowBody;
    }

    // A reader that reads nothing still counts its reply's status, from a look at its start.
    bool peek_status(Conn& c) {
        if (c.answered) return true;
        char head[16];
        const ssize_t got = recv(c.fd, head, sizeof head, MSG_DONTWAIT | MSG_PEEK);
        if (got == 0) return false;
        if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOTCONN;
        if (got < static_cast<ssize_t>(sizeof head)) return true;
        answers_[c.label].add(reply_status(std::string_view(head, sizeof head)));
        c.answered = true;
        return true;
    }

    void run() {
        std::vector<pollfd> fds;
        std::vector<Conn*> of;
        const auto started = Clock::now();
        for (const auto& c : conns_) readers_ += c.kind == Kind::SlowReader;
        while (!stop_) {
            const auto now = Clock::now();
            fds.clear();
            of.clear();
            for (auto& c : conns_) {
                if (c.fd < 0) {
                    if (now >= c.reopen_at) {
                        open(c);
                        ++reopened_;
                    }
                    continue;
                }
                if (c.kind == Kind::StalledReader && now - c.opened > kStalledFor) {
                    ++stalled_kept_;
                    drop(c, c.answered);
                    continue;
                }
                if (!send_due(c, now)) {
                    // Refused while it was still sending (an upload past its quota): the
                    // answer may be there.
                    if (!c.answered) (void)receive(c, now);
                    drop(c, c.answered);
                    continue;
                }
                fds.push_back(pollfd{c.fd, POLLIN, 0});
                of.push_back(&c);
            }
            if (poll(fds.data(), fds.size(), 0) > 0) {
                for (std::size_t i = 0; i < fds.size(); ++i) {
                    if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
                    Conn& c = *of[i];
                    const bool hung_up = (fds[i].revents & (POLLHUP | POLLERR)) != 0;
                    if (!receive(c, now) || (c.kind == Kind::StalledReader && hung_up)) drop(c, c.answered);
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        reader_seconds_ = std::chrono::duration<double>(Clock::now() - started).count();
    }

    int port_;
    std::vector<Conn> conns_;
    std::map<std::string, StatusCounts> answers_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    long reopened_ = 0, connect_failed_ = 0, readers_ = 0, stalled_kept_ = 0;
    long reader_bytes_ = 0;
    double reader_seconds_ = 0;
};

// Wrong-password logins (the real user's name among made-up ones) and registrations with
// made-up invitations, each client on its own thread and keep-alive connection; refusals by a
// rate limit or a full queue are counted, not retried sooner.
class LoginStorm {
public:
    LoginStorm(int port, int clients) : count_(clients) {
        for (int i = 0; i < clients; ++i) {
            auto c = client_from(hostile_source(i), port);
            c->set_keep_alive(true);
            c->set_connection_timeout(5);
            c->set_read_timeout(15);
            clients_.push_back(std::move(c));
        }
    }
    ~LoginStorm() { stop(); }
    void start() {
        for (std::size_t i = 0; i < clients_.size(); ++i) threads_.emplace_back([this, i] { run(i); });
    }
    void stop() {
        stop_ = true;
        // An answer awaited for seconds is cut short rather than waited for.
        for (auto& c : clients_) c->stop();
        for (auto& t : threads_) t.join();
        threads_.clear();
        clients_.clear();
    }
    void print() {
        std::printf("  login storm: %d clients; logins answered: %s\n", count_,
                    logins_.text().c_str());
        std::printf("               registrations answered: %s\n", registrations_.text().c_str());
    }

private:
    // Each address stays within the server's default limits for it: logins at most one per
    // 2 s, and one per 6 s per name (eight names in turn); registrations one per 6 s. Clients
    // that share an address share those rates.
    void run(std::size_t index) {
        auto& c = *clients_[index];
        const auto total = static_cast<int>(clients_.size());
        const int sharing = total / kHostileSources +
                            (static_cast<int>(index) % kHostileSources < total % kHostileSources ? 1 : 0);
        const auto login_every = std::chrono::milliseconds(2200 * sharing);
        const auto register_every = std::chrono::milliseconds(6600 * sharing);
        auto next_login = Clock::now();
        auto next_register = Clock::now() + register_every / 2;
        long logins = 0;
        for (long n = 0; !stop_ && n < 100000; ++n) {
            const auto now = Clock::now();
            if (now >= next_register) {
                next_register = now + register_every;
                std::array<std::uint8_t, 16> code{};
                if (!nimbra::fill_random(code)) std::abort();
                auto r = c.Post("/v1/register",
                                Json{{"invite", base64_encode(code, Padding::Unpadded)},
                                     {"password", "storm-password-" + std::to_string(n)},
                                     {"username", "storm" + std::to_string(index) + "x" + std::to_string(n)}}
                                    .dump(),
                                "application/json");
                if (!stop_) registrations_.add(r ? r->status : 0);
            } else if (now >= next_login) {
                next_login = now + login_every;
                const long k = logins++ % 8;
                const std::string name = k == 0 ? "normal" : "guess" + std::to_string(k);
                auto r = c.Post("/v1/login",
                                Json{{"password", "guess-" + std::to_string(index) + "-" + std::to_string(n)},
                                     {"username", name}}
                                    .dump(),
                                "application/json");
                if (!stop_) logins_.add(r ? r->status : 0);
            } else {
                sleep_unless(stop_, std::max(std::chrono::milliseconds(1),
                                             std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::min(next_login, next_register) - now)));
            }
        }
    }

    std::vector<std::unique_ptr<httplib::Client>> clients_;
    std::vector<std::thread> threads_;
    std::atomic<bool> stop_{false};
    int count_;
    StatusCounts logins_, registrations_;
};

// What one phase measured from the real user's side and of the server's memory.
struct PhaseFigures {
    std::vector<double> get_ms;
    long get_failed = 0;
    std::vector<double> login_ms;  // correct logins answered 200
    StatusCounts login_failures;   // the rest, by status
    long logins = 0;
    long rss_start = 0, rss_end = 0, hwm = 0, rss_sampled_peak = 0;  // KiB
    // Bytes free on the data folder's file system: at the start, and the least seen. Uploads'
    // spool files have no name, so only the file system's figure shows them.
    double disk_free_start = 0, disk_free_least = 0;
    double load_start = 0, load_end = 0;
    double seconds = 0;  // as long as it took, the last answers awaited included
    double peak_growth_mib() const {
        return static_cast<double>(std::max(hwm, rss_sampled_peak) - rss_start) / 1024.0;
    }
    double disk_growth_mib() const { return (disk_free_start - disk_free_least) / (1 << 20); }
};

double free_bytes(const std::string& folder) {
    struct statvfs fs {};
    if (statvfs(folder.c_str(), &fs) != 0) return 0;
    return static_cast<double>(fs.f_bavail) * static_cast<double>(fs.f_frsize);
}

constexpr double kLoginTimeout = 15;  // the client's own

// For `seconds`: a signed-in GET of the queue every 5 ms on one kept-alive connection, a correct
// login every second (each from an address of its own, on a new connection, not waiting for the
// one before), and the server's resident memory sampled every 100 ms. The peak is counted from
// `rss_start`, taken before `attach` runs; `attach` is given `ramp` to take hold before timing.
PhaseFigures measure_phase(int port, pid_t server, const std::string& data, const httplib::Headers& auth,
                           double seconds, const std::function<void()>& attach, double ramp, int& login_index) {
    PhaseFigures f;
    f.load_start = load_average();
    const auto began = Clock::now();
    reset_peak_memory(server);
    f.rss_start = memory_of(server).first;
    f.disk_free_start = f.disk_free_least = free_bytes(data);
    std::atomic<bool> stop{false};
    std::thread sampler([&] {
        while (!stop) {
            f.rss_sampled_peak = std::max(f.rss_sampled_peak, memory_of(server).first);
            f.disk_free_least = std::min(f.disk_free_least, free_bytes(data));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    if (attach) attach();
    std::this_thread::sleep_for(std::chrono::duration<double>(ramp));

    std::mutex login_mutex;
    std::vector<std::thread> logins;
    std::thread login_starter([&] {
        const auto until = Clock::now() + std::chrono::duration<double>(seconds);
        for (int i = 0; i < 1000 && Clock::now() < until; ++i) {
            ++f.logins;
            logins.emplace_back([&, source = login_source(login_index++)] {
                auto c = client_from(source, port);
                c->set_connection_timeout(static_cast<time_t>(kLoginTimeout));
                c->set_read_timeout(static_cast<time_t>(kLoginTimeout));
                c->set_write_timeout(static_cast<time_t>(kLoginTimeout));
                const auto t = Clock::now();
                auto r = c->Post("/v1/login",
                                 Json{{"password", "load-password-normal"}, {"username", "normal"}}.dump(),
                                 "application/json");
                const double ms = ms_since(t);
                if (r && r->status == 200 && ms <= kLoginTimeout * 1000) {
                    std::lock_guard lock(login_mutex);
                    f.login_ms.push_back(ms);
                } else {
                    f.login_failures.add(r ? r->status : 0);
                }
            });
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    });

    httplib::Client normal("127.0.0.1", port);
    normal.set_keep_alive(true);
    normal.set_tcp_nodelay(true);
    // An answer later than this counts as a failure (and bounds how far the phase overruns).
    normal.set_read_timeout(10);
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    auto next = Clock::now();
    for (int i = 0; i < 1000000 && Clock::now() < until; ++i) {
        std::this_thread::sleep_until(next);
        next += std::chrono::milliseconds(5);
        if (next < Clock::now()) next = Clock::now();
        const auto t = Clock::now();
        auto r = normal.Get("/v1/messages", auth);
        if (r && r->status == 200) f.get_ms.push_back(ms_since(t));
        else ++f.get_failed;
    }
    login_starter.join();
    for (auto& t : logins) t.join();
    std::tie(f.rss_end, f.hwm) = memory_of(server);
    stop = true;
    sampler.join();
    f.load_end = load_average();
    f.seconds = std::chrono::duration<double>(Clock::now() - began).count();
    return f;
}

void print_side_by_side(PhaseFigures& quiet, PhaseFigures& hostile) {
    const auto row = [](const char* what, const std::string& a, const std::string& b, const char* goal) {
        std::printf("  %-34s %-22s %-22s %s\n", what, a.c_str(), b.c_str(), goal);
    };
    const auto ms = [](std::vector<double>& v, double p) {
        return v.empty() ? std::string("-") : fmt::format("{:.2f} ms", percentile(v, p));
    };
    row("", "undisturbed", "hostile", "goal");
    row("signed-in GET /v1/messages: n", fmt::format("{} ({} failed)", quiet.get_ms.size(), quiet.get_failed),
        fmt::format("{} ({} failed)", hostile.get_ms.size(), hostile.get_failed), "");
    row("  p50", ms(quiet.get_ms, 0.5), ms(hostile.get_ms, 0.5), "");
    row("  p99", ms(quiet.get_ms, 0.99), ms(hostile.get_ms, 0.99), "< 50 ms");
    row("  max", ms(quiet.get_ms, 1.0), ms(hostile.get_ms, 1.0), "(10 s: failed)");
    row("correct login (one a second): ok",
        fmt::format("{} of {}", quiet.login_ms.size(), quiet.logins),
        fmt::format("{} of {}", hostile.login_ms.size(), hostile.logins), "all");
    row("  p50", ms(quiet.login_ms, 0.5), ms(hostile.login_ms, 0.5), "");
    row("  max", ms(quiet.login_ms, 1.0), ms(hostile.login_ms, 1.0), "< 2000 ms each");
    row("  failed (status x count)", quiet.logins > static_cast<long>(quiet.login_ms.size()) ? quiet.login_failures.text() : "-",
        hostile.logins > static_cast<long>(hostile.login_ms.size()) ? hostile.login_failures.text() : "-",
        "none (0: no answer within 15 s)");
    const auto kib = [](long v) { return fmt::format("{:.1f} MiB", static_cast<double>(v) / 1024.0); };
    row("server RSS at the phase's start", kib(quiet.rss_start), kib(hostile.rss_start), "");
    row("  peak (VmHWM; sampled VmRSS)", kib(quiet.hwm) + "; " + kib(quiet.rss_sampled_peak),
        kib(hostile.hwm) + "; " + kib(hostile.rss_sampled_peak), "");
    row("  peak growth", fmt::format("{:.1f} MiB", quiet.peak_growth_mib()),
        fmt::format("{:.1f} MiB", hostile.peak_growth_mib()), "< 128 MiB");
    row("  RSS at the phase's end", kib(quiet.rss_end), kib(hostile.rss_end), "");
    row("data file system: peak growth in use", fmt::format("{:.1f} MiB", quiet.disk_growth_mib()),
        fmt::format("{:.1f} MiB", hostile.disk_growth_mib()), "(others' files included)");
    row("phase's length, waits included", fmt::format("{:.1f} s", quiet.seconds),
        fmt::format("{:.1f} s", hostile.seconds), "");
    row("load average at start / end", fmt::format("{:.1f} / {:.1f}", quiet.load_start, quiet.load_end),
        fmt::format("{:.1f} / {:.1f}", hostile.load_start, hostile.load_end), "");
}

// Fills the device's own queue past a page (by bytes), so that each GET of it is a page of about
// 4 MiB: envelopes of 40,000 characters, 20 to a post, sent to itself.
bool fill_queue(httplib::Client& c, const Device& d) {
    std::string bytes(30000, '\0');
    std::mt19937 rng(11);
    for (int post = 0; post < 6; ++post) {
        Json envelopes = Json::array();
        for (int i = 0; i < 20; ++i) {
            for (auto& b : bytes) b = static_cast<char>(rng());
            envelopes.push_back({{"blob", base64_encode(bytes, Padding::Padded)}, {"recipient_device_id", d.device_id}});
        }
        auto r = c.Post("/v1/messages", bearer(d.token), Json{{"envelopes", envelopes}}.dump(), "application/json");
        if (!r || r->status != 200) return false;
    }
    return true;
}

int run_hostile(const Args& args) {
    const auto run_began = Clock::now();
    const std::string dir = temp_folder(args.folder);
    const std::string data = (fs::path(dir) / "data").string();
    const std::string log = (fs::path(dir) / "server.log").string();
    const std::string& bin = args.hostile_binary;
    const auto invite = invite_through_cli(bin, data, 4);
    if (!invite) return 1;
    const int port = free_port();
    Child server = spawn(bin, {"--data", data, "--listen", "127.0.0.1:" + std::to_string(port)}, log);
    if (server.pid < 0 || !wait_healthy(port)) return give_up(server, "server did not start (log: " + log + ")");
    httplib::Client setup("127.0.0.1", port);
    setup.set_read_timeout(60);
    setup.set_write_timeout(60);
    // The real user, and the account whose device the signed-in attackers use.
    auto me = enroll(setup, *invite, "normal");
    auto mallory = enroll(setup, *invite, "mallory");
    // From an address of their own: the registration limit allows three from one.
    auto more_setup = client_from("127.2.0.1", port);
    auto hoarder = enroll(*more_setup, *invite, "hoarder");
    auto uploader = enroll(*more_setup, *invite, "uploader");
    if (!me || !mallory || !hoarder || !uploader) return give_up(server, "enrolment failed");
    HostileLoad load;
    if (args.slow_bodies >= 0) {
        load.slow_bodies = args.slow_bodies;
        load.slow_signed_bodies = args.slow_bodies / 10;
    }
    if (args.slow_readers >= 0) load.slow_readers = args.slow_readers;
    if (args.storm >= 0) load.storm = args.storm;
    if (args.slow_json >= 0) load.slow_json_readers = args.slow_json;
    if (args.quota_uploads >= 0) load.quota_uploads = args.quota_uploads;
    if (args.json_bodies >= 0) load.json_bodies = args.json_bodies;
    if (load.slow_json_readers > 0 && !fill_queue(setup, *hoarder)) return give_up(server, "filling the queue failed");
    std::string attachment_id;
    if (load.slow_readers > 0) {
        std::string blob(load.attachment_bytes, '\0');
        std::mt19937 rng(7);
        for (auto& b : blob) b = static_cast<char>(rng());
        auto r = setup.Post("/v1/attachments", bearer(mallory->token), blob, "application/octet-stream");
        if (!r || r->status != 200)
            return give_up(server, fmt::format("attachment upload failed ({})", r ? r->status : -1));
        attachment_id = Json::parse(r->body)["attachment_id"].get<std::string>();
    }
    const auto auth = bearer(me->token);
    // Warm up, so that both phases start from what normal serving needs.
    for (int i = 0; i < 500; ++i) (void)setup.Get("/v1/messages", auth);

    const double quiet_seconds = args.quiet_seconds;
    const double hostile_seconds = args.seconds_given ? args.seconds : 30;
    constexpr double kRamp = 3;
    std::printf("hostile run against %s; undisturbed phase %.0f s, then hostile phase %.0f s "
                "(after %.0f s to attach), load average %.1f at the start\n",
                bin.c_str(), quiet_seconds, hostile_seconds, kRamp, load_average());
    std::printf("  attached from %d loopback addresses (127.0.0.2 .. 127.0.0.250), the server's "
                "default limits:\n", kHostileSources);
    std::printf("    %d slow heads (a header byte a second), %d idle keep-alive connections\n",
                load.slow_heads, load.idle);
    std::printf("    %d slow unauthenticated 2 KiB bodies (POST /v1/login, /v1/register, /v1/devices; "
                "each over %.1f s)\n", load.slow_bodies, trickle_seconds(kSmallBody));
    std::printf("    %d slow signed-in bodies (PUT /v1/keys/otk 32 KiB over %.1f s, POST /v1/messages "
                "256 KiB over %.1f s)\n", load.slow_signed_bodies, trickle_seconds(kKeysBody),
                trickle_seconds(kMessagesBody));
    std::printf("    %d slow readers of one account's %zu MiB attachment (%.0f KiB/s each, SO_RCVBUF "
                "%d KiB)\n", load.slow_readers, load.attachment_bytes >> 20, kReaderRate / 1024,
                kReaderBuffer / 1024);
    std::printf("    %d login-storm clients (wrong-password logins, 1 in 4 a registration with a "
                "made-up invitation; each address within its login and registration limits)\n", load.storm);
    std::printf("    %d readers of a device's queue page (about 4 MiB of JSON) that read nothing "
                "(SO_RCVBUF %d KiB)\n", load.slow_json_readers, kStalledBuffer / 1024);
    std::printf("    %d uploads at once of %zu MiB each, together past the account's 1 GiB quota, "
                "sent as fast as taken\n", load.quota_uploads, load.quota_upload_bytes >> 20);
    std::printf("    %d key uploads at once of 1 MiB lists of empty objects or arrays (PUT "
                "/v1/keys/otk), sent as fast as taken\n", load.json_bodies);
    std::printf("  measured: a signed-in GET every 5 ms from 127.0.0.1, a correct login every second "
                "(each from its own 127.1.x.y), the server's VmHWM and VmRSS\n");
    std::fflush(stdout);

    int login_index = 0;
    auto quiet = measure_phase(port, server.pid, data, auth, quiet_seconds, nullptr, 0, login_index);

    RawAttack raw(port, load, Attackers{mallory->token, attachment_id, hoarder->token, uploader->token});
    LoginStorm storm(port, load.storm);
    auto hostile = measure_phase(port, server.pid, data, auth, hostile_seconds, [&] {
        raw.start();
        storm.start();
    }, kRamp, login_index);
    storm.stop();
    raw.stop();

    print_side_by_side(quiet, hostile);
    raw.print();
    storm.print();
    std::printf("  exit on SIGTERM after the run: %s", stop_within_bound(server).c_str());
    std::printf("; the whole run took %.0f s\n",
                std::chrono::duration<double>(Clock::now() - run_began).count());
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}

// ---- uploads run ------------------------------------------------------------------------------
constexpr std::size_t kUploadBytes = 100u << 20;
constexpr int kUploadsEach = 8;

// Uploads of 100 MiB in a loop, each uploader on a connection of its own, until stopped or
// `kUploadsEach` are done; counts the answers and the bytes stored.
class Uploaders {
public:
    Uploaders(int port, const std::string& token, int count) {
        chunk_.resize(1 << 20);
        std::mt19937 rng(5);
        for (auto& b : chunk_) b = static_cast<char>(rng());
        for (int i = 0; i < count; ++i) {
            auto c = std::make_unique<httplib::Client>("127.0.0.1", port);
            c->set_read_timeout(120);
            c->set_write_timeout(120);
            clients_.push_back(std::move(c));
        }
        auth_ = bearer(token);
    }
    ~Uploaders() { stop(); }
    void start() {
        started_ = Clock::now();
        for (auto& c : clients_) threads_.emplace_back([this, c = c.get()] { run(*c); });
    }
    void stop() {
        stop_ = true;
        for (auto& c : clients_) c->stop();
        for (auto& t : threads_) t.join();
        threads_.clear();
        if (seconds_ == 0) seconds_ = std::chrono::duration<double>(Clock::now() - started_).count();
    }
    void print() {
        std::printf("  %zu uploaders of %zu MiB attachments: %s; %.0f MiB stored in %.1f s (%.0f MiB/s)\n",
                    clients_.size(), kUploadBytes >> 20, answers_.text().c_str(),
                    static_cast<double>(stored_.load()) / (1 << 20), seconds_,
                    static_cast<double>(stored_.load()) / (1 << 20) / std::max(seconds_, 1e-3));
    }

private:
    void run(httplib::Client& c) {
        for (int i = 0; i < kUploadsEach && !stop_; ++i) {
            auto r = c.Post("/v1/attachments", auth_, kUploadBytes,
                            [this](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                const std::size_t at = offset % chunk_.size();
                                return sink.write(chunk_.data() + at, std::min(length, chunk_.size() - at));
                            },
                            "application/octet-stream");
            if (stop_) break;
            answers_.add(r ? r->status : 0);
            if (r && r->status == 200) stored_ += kUploadBytes;
        }
    }

    std::string chunk_;
    httplib::Headers auth_;
    std::vector<std::unique_ptr<httplib::Client>> clients_;
    std::vector<std::thread> threads_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> stored_{0};
    StatusCounts answers_;
    Clock::time_point started_;
    double seconds_ = 0;
};

int run_uploads(const Args& args) {
    const std::string dir = temp_folder(args.folder);
    const std::string data = (fs::path(dir) / "data").string();
    const std::string log = (fs::path(dir) / "server.log").string();
    const std::string& bin = args.uploads_binary;
    const int n = args.devices_given ? args.device_counts.back() : 50;
    const auto invite = invite_through_cli(bin, data, n + 1);
    if (!invite) return 1;
    const int port = free_port();
    Child server = spawn(bin, {"--data", data, "--listen", "127.0.0.1:" + std::to_string(port),
                               "--login-limit", "off", "--register-limit", "off",
                               "--login-address-limit", "off", "--attachment-quota", "1000G"},
                         log);
    if (server.pid < 0 || !wait_healthy(port)) return give_up(server, "server did not start (log: " + log + ")");
    auto devices = enroll_all(port, *invite, n);
    httplib::Client setup("127.0.0.1", port);
    auto uploader = enroll(setup, *invite, "uploader");
    if (devices.empty() || !uploader) return give_up(server, "enrolment failed");
    std::printf("uploads run against %s: %d devices in the messaging loop, %.1f s alone, then %.1f s "
                "beside %d uploaders of %zu MiB attachments (at most %d each); load average %.1f\n",
                bin.c_str(), n, args.seconds, args.seconds, args.uploaders, kUploadBytes >> 20,
                kUploadsEach, load_average());
    std::fflush(stdout);
    Latencies alone;
    const double alone_rate = run_messaging(port, devices, args.seconds, alone);
    Latencies beside;
    Uploaders uploaders(port, uploader->token, args.uploaders);
    uploaders.start();
    const double beside_rate = run_messaging(port, devices, args.seconds, beside);
    uploaders.stop();

    auto& a = alone.by_kind["POST /v1/messages"];
    auto& b = beside.by_kind["POST /v1/messages"];
    const double p99_alone = percentile(a, 0.99), p99_beside = percentile(b, 0.99);
    std::printf("  %-34s %-22s %-22s %s\n", "", "without uploads", "with uploads", "goal");
    std::printf("  %-34s %-22s %-22s\n", "POST /v1/messages: n",
                fmt::format("{} ({} failed)", a.size(), alone.by_kind["POST /v1/messages, failed"].size()).c_str(),
                fmt::format("{} ({} failed)", b.size(), beside.by_kind["POST /v1/messages, failed"].size()).c_str());
    std::printf("  %-34s %-22s %-22s\n", "  p50", fmt::format("{:.2f} ms", percentile(a, 0.5)).c_str(),
                fmt::format("{:.2f} ms", percentile(b, 0.5)).c_str());
    std::printf("  %-34s %-22s %-22s %s\n", "  p99", fmt::format("{:.2f} ms", p99_alone).c_str(),
                fmt::format("{:.2f} ms", p99_beside).c_str(), "with <= 3 x without");
    std::printf("  %-34s %-22s %-22s\n", "  max", fmt::format("{:.2f} ms", percentile(a, 1.0)).c_str(),
                fmt::format("{:.2f} ms", percentile(b, 1.0)).c_str());
    std::printf("  %-34s %-22.0f %-22.0f\n", "envelopes/s", alone_rate, beside_rate);
    std::printf("  p99 with uploads / without: %.2f\n", p99_alone > 0 ? p99_beside / p99_alone : 0.0);
    uploaders.print();
    std::printf("  exit on SIGTERM after the run: %s\n", stop_within_bound(server).c_str());
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    auto args = parse_args(argc, argv);
    if (!args) {
        std::fprintf(stderr,
                     "usage: bench_server_load [--devices N,N,...] [--seconds S] [--folder DIR] "
                     "[--fault NIMBRA_SERVER | --hostile NIMBRA_SERVER [--quiet-seconds S] "
                     "[--slow-bodies N] [--slow-readers N] [--storm N] [--slow-json N] "
                     "[--quota-uploads N] [--json-bodies N] | --uploads NIMBRA_SERVER [--uploaders N]]\n");
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    if (!args->hostile_binary.empty()) return run_hostile(*args);
    if (!args->uploads_binary.empty()) return run_uploads(*args);
    return args->fault_binary.empty() ? run_in_process(*args) : run_fault(*args);
}
