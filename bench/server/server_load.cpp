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
//   bench_server_load --hostile PATH_TO_NIMBRA_SERVER [--seconds S]
//       Runs nimbra-server as a child process and attaches 1,000 clients that trickle a request
//       head and 1,000 idle keep-alive connections (from 127.0.0.2 to 127.0.0.9, within the
//       per-address cap), reconnecting those the server closes, while one normal client polls
//       its queue. Reports the normal requests' p50 and p99 and the server's peak resident
//       memory before and under the load.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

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
    std::string fault_binary;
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
        }
        else if (s == "--hostile") a.hostile_binary = argv[++i];
        else if (s == "--seconds") a.seconds = std::max(0.5, std::atof(argv[++i]));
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
    if (!ok) {
        std::fprintf(stderr, "enrolment failed\n");
        std::exit(1);
    }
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

// What the messaging load saw: envelopes the server accepted (by content) and delivered.
struct Ledger {
    std::mutex mutex;
    std::set<std::string> accepted;   // "recipient index:content" of every 2xx POST
    std::set<std::string> delivered;  // the same texts as fetched from the queues
    long deliveries = 0;              // envelopes fetched and acknowledged, repeats included
};

// Records the envelopes of one GET reply as delivered (the client has them once the reply is
// read) and acknowledges them; returns how many were acknowledged.
std::size_t take_delivered(httplib::Client& c, const httplib::Headers& auth, const std::string& reply,
                           Ledger& ledger) {
    auto envelopes = Json::parse(reply, nullptr, false)["envelopes"];
    if (!envelopes.is_array() || envelopes.empty()) return 0;
    Json ids = Json::array();
    {
        std::lock_guard lock(ledger.mutex);
        for (const auto& e : envelopes) {
            ids.push_back(e["message_id"]);
            auto bytes = nimbra::base64_decode(e["blob"].get<std::string>());
            std::string text(bytes->begin(), bytes->end());
            ledger.delivered.insert(text.substr(0, text.find('|')));
        }
    }
    auto a = c.Post("/v1/messages/ack", auth, Json{{"message_ids", ids}}.dump(), "application/json");
    if (!a || a->status != 200) return 0;
    std::lock_guard lock(ledger.mutex);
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
    std::vector<double> post_ms, get_ms, ack_ms;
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
                std::lock_guard lock(ledger.mutex);
                ledger.accepted.insert(content);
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

// One row of the table: the ceiling and the messaging load with the first `n` devices.
Row measure(int port, const std::vector<Device>& all, int n, double seconds) {
    const std::vector<Device> devices(all.begin(), all.begin() + n);
    Row row;
    row.devices = n;
    Latencies ceiling_lat;
    row.ceiling = run_ceiling(port, n, seconds, ceiling_lat);
    row.health_p99 = percentile(ceiling_lat.by_kind["health"], 0.99);

    Ledger ledger;
    Latencies lat;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i)
        threads.emplace_back(device_loop, port, i, std::cref(devices), std::cref(stop),
                             std::ref(ledger), std::ref(lat), static_cast<unsigned>(i + 1));
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& t : threads) t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    row.envelopes = static_cast<double>(ledger.deliveries) / elapsed;
    row.post_p50 = percentile(lat.by_kind["POST /v1/messages"], 0.50);
    row.post_p99 = percentile(lat.by_kind["POST /v1/messages"], 0.99);
    row.get_p99 = percentile(lat.by_kind["GET /v1/messages"], 0.99);
    row.ack_p99 = percentile(lat.by_kind["POST /v1/messages/ack"], 0.99);
    // What the loops left queued is taken away untimed, so that the next row starts empty.
    Ledger rest;
    drain_all(port, devices, rest);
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
    if (server.pid < 0 || !wait_healthy(port)) {
        std::fprintf(stderr, "server did not start (log: %s)\n", log.c_str());
        return 1;
    }
    auto devices = enroll_all(port, *invite, args.devices);
    std::printf("fault run: %d devices, SIGKILL after %.1f s of load, restart, %.1f s more, drain\n",
                args.devices, args.seconds / 2, args.seconds / 2);

    Ledger ledger;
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
        std::fprintf(stderr, "server did not restart (log: %s)\n", log.c_str());
        return 1;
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
                ledger.accepted.size(), ledger.delivered.size(), ledger.deliveries);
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

// A non-blocking connection to 127.0.0.1:port from `source` (another loopback address).
int connect_from(const std::string& source, int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
        close(fd);
        return -1;
    }
    return fd;
}

int run_hostile(const Args& args) {
    const std::string dir = temp_folder(args.folder);
    const std::string data = (fs::path(dir) / "data").string();
    const std::string log = (fs::path(dir) / "server.log").string();
    const std::string& bin = args.hostile_binary;
    const auto invite = invite_through_cli(bin, data, 1);
    if (!invite) return 1;
    const int port = free_port();
    Child server = spawn(bin, {"--data", data, "--listen", "127.0.0.1:" + std::to_string(port)}, log);
    if (server.pid < 0 || !wait_healthy(port)) {
        std::fprintf(stderr, "server did not start (log: %s)\n", log.c_str());
        return 1;
    }
    httplib::Client normal("127.0.0.1", port);
    normal.set_keep_alive(true);
    normal.set_tcp_nodelay(true);
    normal.set_read_timeout(5);
    auto me = enroll(normal, *invite, "normal");
    if (!me) {
        std::fprintf(stderr, "enrolment failed\n");
        return 1;
    }
    const auto auth = bearer(me->token);
    // Warm up, so that the baseline holds what normal serving needs.
    std::vector<double> base_ms;
    for (int i = 0; i < 500; ++i) {
        const auto t = Clock::now();
        auto r = normal.Get("/v1/messages", auth);
        if (r && r->status == 200) base_ms.push_back(ms_since(t));
    }
    // The peak so far holds the sign-in's password hashing; start it again from here.
    if (FILE* f = std::fopen(("/proc/" + std::to_string(server.pid) + "/clear_refs").c_str(), "w")) {
        std::fputs("5", f);
        std::fclose(f);
    }
    const long rss0 = memory_of(server.pid).first;

    constexpr int kSlow = 1000;
    constexpr int kIdle = 1000;
    constexpr int kSources = 8;  // 127.0.0.2 .. 127.0.0.9: 250 connections each
    struct Attached {
        int fd = -1;
        bool slow = false;
        std::size_t sent = 0;
        std::string source;
    };
    const std::string slow_head = "GET /v1/health HTTP/1.1\r\nHost: localhost\r\nX-Slow: ";
    const std::string idle_request = "GET /v1/health HTTP/1.1\r\nHost: localhost\r\n\r\n";
    std::vector<Attached> conns(kSlow + kIdle);
    long reconnects = 0, refused = 0;
    auto attach = [&](Attached& a, int index) {
        a.slow = index < kSlow;
        a.source = "127.0.0." + std::to_string(2 + index % kSources);
        a.sent = 0;
        a.fd = connect_from(a.source, port);
        if (a.fd < 0) ++refused;
    };
    for (int i = 0; i < kSlow + kIdle; ++i) attach(conns[static_cast<std::size_t>(i)], i);

    std::atomic<bool> stop{false};
    // The hostile side in one thread: a byte per slow client per second, an idle connection
    // sends one request and then nothing; closed ones come back.
    std::thread hostile([&] {
        auto next_trickle = Clock::now();
        while (!stop) {
            const auto now = Clock::now();
            const bool trickle = now >= next_trickle;
            if (trickle) next_trickle = now + std::chrono::seconds(1);
            for (std::size_t i = 0; i < conns.size(); ++i) {
                auto& a = conns[i];
                if (a.fd < 0) {
                    attach(a, static_cast<int>(i));
                    ++reconnects;
                    continue;
                }
                char sink[4096];
                const ssize_t got = recv(a.fd, sink, sizeof sink, MSG_DONTWAIT);
                if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTCONN)) {
                    close(a.fd);
                    a.fd = -1;
                    continue;
                }
                if (a.slow && trickle) {
                    const char byte = a.sent < slow_head.size() ? slow_head[a.sent] : 'x';
                    if (send(a.fd, &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL) == 1) ++a.sent;
                } else if (!a.slow && a.sent == 0) {
                    const ssize_t n = send(a.fd, idle_request.data(), idle_request.size(),
                                           MSG_DONTWAIT | MSG_NOSIGNAL);
                    if (n > 0) a.sent = static_cast<std::size_t>(n);
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    std::this_thread::sleep_for(std::chrono::seconds(1));  // all attached
    std::vector<double> load_ms;
    const auto until = Clock::now() + std::chrono::duration<double>(args.seconds);
    long failed = 0;
    for (int i = 0; i < 200000 && Clock::now() < until; ++i) {
        const auto t = Clock::now();
        auto r = normal.Get("/v1/messages", auth);
        if (r && r->status == 200) load_ms.push_back(ms_since(t));
        else ++failed;
    }
    const auto [rss1, hwm1] = memory_of(server.pid);
    stop = true;
    hostile.join();
    for (auto& a : conns)
        if (a.fd >= 0) close(a.fd);

    std::printf("hostile run: %d slow clients (a header byte per second) and %d idle keep-alive "
                "connections from %d loopback addresses, %.1f s, load average %.1f\n",
                kSlow, kIdle, kSources, args.seconds, load_average());
    std::printf("  normal GET /v1/messages alone:     n=%-7zu p50 %7.2f ms   p99 %7.2f ms\n",
                base_ms.size(), percentile(base_ms, 0.5), percentile(base_ms, 0.99));
    std::printf("  normal GET /v1/messages under it:  n=%-7zu p50 %7.2f ms   p99 %7.2f ms   "
                "(%ld failed; goal p99 < 50 ms)\n",
                load_ms.size(), percentile(load_ms, 0.5), percentile(load_ms, 0.99), failed);
    std::printf("  server memory: RSS %ld KiB before, %ld KiB at the end, peak under the load %ld "
                "KiB: growth %.1f MiB (goal < 64 MiB)\n", rss0, rss1, hwm1,
                static_cast<double>(hwm1 - rss0) / 1024.0);
    std::printf("  hostile connections re-attached after the server closed them: %ld; "
                "connects that failed: %ld\n", reconnects, refused);
    kill(server.pid, SIGTERM);
    waitpid(server.pid, nullptr, 0);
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
                     "[--fault NIMBRA_SERVER | --hostile NIMBRA_SERVER]\n");
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    if (!args->hostile_binary.empty()) return run_hostile(*args);
    return args->fault_binary.empty() ? run_in_process(*args) : run_fault(*args);
}
