// Benchmarks of the in-house cipher: the permutation per call, AEAD seal and open at 32 B, 1 KiB
// and 1 MiB beside libsodium's XChaCha20-Poly1305, and the sponge hash at 36 B and 1 KiB. After the
// runs it prints how close the AEAD at 1 MiB comes to its limit (one permutation per 32 bytes) and,
// when valgrind is installed, the instructions one permutation executes (callgrind) beside the
// 3,456 add, xor and rotate operations of its 24 rounds.
//
// `bench_cipher --permute-driver N` only runs N permutations; it is what callgrind measures.

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include "cipher/aead.hpp"
#include "cipher/core.hpp"

namespace nimbra {
namespace {

// The summary divides the callgrind instruction count by this: 24 × 12 × 12 = 3,456 operations per
// permutation.
constexpr double ops_per_permute =
    24.0 * 12 * 12;  // rounds x quarter rounds x (4 add, 4 xor, 4 rot)
// 1 << 20 = 1,048,576, so the 1 MiB runs are named "BM_AeadSeal/1048576" and
// "BM_AeadOpen/1048576", the exact names print_summary looks up.
constexpr std::int64_t mebibyte = 1 << 20;
// The number of permutations the callgrind child runs; instructions_per_permute divides the
// collected total by the same number.
constexpr std::int64_t driver_calls = 20000;

// Deterministic bytes start + 13·i, wrapping mod 256; start 1 gives 1, 14, 27, 40, … Since 13 is
// odd, any 256 consecutive bytes are all distinct.
std::vector<std::uint8_t> filled(std::size_t n, std::uint8_t start) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(start + 13 * i);
    return v;
}

// The in-house and libsodium benchmarks share this 32-byte key and 24-byte nonce, so both seal the
// same input under the same key.
const std::vector<std::uint8_t> key_bytes = filled(32, 1);
const std::vector<std::uint8_t> nonce = filled(24, 2);

// The state is created once and permuted in place, so each iteration continues from the previous
// output. Items processed count permutations, so items_per_second is the call rate the summary
// reads.
void BM_Permute(benchmark::State& state) {
    CipherState st;
    st.s[0] = 1;
    for (auto _ : state) {
        permute(st);
        benchmark::DoNotOptimize(st);
    }
    state.SetItemsProcessed(state.iterations());
}
// The inputs of the summary's ratio are repeated and their medians used, so that one disturbed run
// on a busy machine does not decide it.
BENCHMARK(BM_Permute)->Repetitions(5)->DisplayAggregatesOnly(true);

// The key and plaintext are built before the loop, so only aead_seal is timed. The associated data
// is empty, and the bytes rate counts plaintext only.
void BM_AeadSeal(benchmark::State& state) {
    const auto key = cipher_key_from_bytes(key_bytes).value();
    const auto pt = filled(static_cast<std::size_t>(state.range(0)), 3);
    for (auto _ : state) {
        auto sealed = aead_seal(key, nonce, {}, pt);
        benchmark::DoNotOptimize(sealed);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AeadSeal)->Arg(32)->Arg(1024);
// The 1 MiB size is registered apart so that only it is repeated five times and summarised by its
// median; the smaller sizes run once.
BENCHMARK(BM_AeadSeal)->Arg(mebibyte)->Repetitions(5)->DisplayAggregatesOnly(true);

// Sealing happens once before the loop, so each iteration times only the open of the same
// ciphertext and tag. A failed open marks the run as errored.
void BM_AeadOpen(benchmark::State& state) {
    const auto key = cipher_key_from_bytes(key_bytes).value();
    const auto sealed =
        aead_seal(key, nonce, {}, filled(static_cast<std::size_t>(state.range(0)), 3)).value();
    for (auto _ : state) {
        auto opened = aead_open(key, nonce, {}, sealed.ciphertext, sealed.tag);
        if (!opened) state.SkipWithError("open failed");
        benchmark::DoNotOptimize(opened);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AeadOpen)->Arg(32)->Arg(1024);
BENCHMARK(BM_AeadOpen)->Arg(mebibyte)->Repetitions(5)->DisplayAggregatesOnly(true);

void BM_XChaChaSeal(benchmark::State& state) {
    const auto pt = filled(static_cast<std::size_t>(state.range(0)), 3);
    for (auto _ : state) {
        // The output buffer is plaintext plus the 16-byte tag (ABYTES). It is allocated inside the
        // loop, so its allocation is timed with the seal.
        std::vector<std::uint8_t> body(pt.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
        unsigned long long n = 0;
        crypto_aead_xchacha20poly1305_ietf_encrypt(body.data(), &n, pt.data(), pt.size(), nullptr,
                                                   0, nullptr, nonce.data(), key_bytes.data());
        benchmark::DoNotOptimize(body);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_XChaChaSeal)->Arg(32)->Arg(1024)->Arg(mebibyte);

void BM_XChaChaOpen(benchmark::State& state) {
    const auto pt = filled(static_cast<std::size_t>(state.range(0)), 3);
    std::vector<std::uint8_t> body(pt.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
    unsigned long long n = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(body.data(), &n, pt.data(), pt.size(), nullptr, 0,
                                               nullptr, nonce.data(), key_bytes.data());
    for (auto _ : state) {
        std::vector<std::uint8_t> out(pt.size());
        // A nonzero return means authentication failed. The run is then marked as errored instead
        // of timing a failure path.
        if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &n, nullptr, body.data(),
                                                       body.size(), nullptr, 0, nonce.data(),
                                                       key_bytes.data()) != 0)
            state.SkipWithError("open failed");
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_XChaChaOpen)->Arg(32)->Arg(1024)->Arg(mebibyte);

void BM_FingerprintHash(benchmark::State& state) {
    const auto in = filled(static_cast<std::size_t>(state.range(0)), 4);
    for (auto _ : state) {
        auto d = fingerprint_hash(in);
        benchmark::DoNotOptimize(d);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FingerprintHash)->Arg(36)->Arg(1024);

// Prints as usual and keeps each benchmark's rate for the summary: the median when it was
// repeated, else its single run.
class RecordingReporter : public benchmark::ConsoleReporter {
  public:
    // Each run is recorded under function name plus "/args", for example "BM_Permute" or
    // "BM_AeadOpen/1048576". Aggregates other than the median are dropped. A median always
    // overwrites the entry, while a plain run only fills an empty one, so repeated benchmarks end
    // on their median and single runs on their only result.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            auto rate = [&r](const char* name) {
                auto it = r.counters.find(name);
                // A missing counter yields 0, which the summary treats as no figure.
                return it == r.counters.end() ? 0.0 : it->second.value;
            };
            const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            if (r.run_type == Run::RT_Aggregate && !median) continue;
            const std::string name =
                r.run_name.function_name + (r.run_name.args.empty() ? "" : "/" + r.run_name.args);
            if (!median && bytes_per_second.count(name) + items_per_second.count(name) > 0)
                continue;
            bytes_per_second[name] = rate("bytes_per_second");
            items_per_second[name] = rate("items_per_second");
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> bytes_per_second, items_per_second;
};

// Runs this program as the permutation driver under callgrind, collecting only inside permute.
double instructions_per_permute() {
    // Returning 0 when valgrind is missing or the temporary folder cannot be made makes the
    // summary print its skipped line.
    if (std::system("valgrind --version >/dev/null 2>&1") != 0) return 0;
    char dir_template[] = "/tmp/nimbra-callgrind-XXXXXX";
    if (!mkdtemp(dir_template)) return 0;
    const std::string dir = dir_template, out = dir + "/callgrind.out";
    // Runs this same executable through /proc/<pid>/exe in driver mode. Collection is toggled only
    // inside functions matching nimbra::permute*, so start-up and the driver loop are excluded.
    const std::string cmd = "valgrind --tool=callgrind --callgrind-out-file=" + out +
                            " --toggle-collect='nimbra::permute*' /proc/" +
                            std::to_string(getpid()) + "/exe --permute-driver " +
                            std::to_string(driver_calls) + " >/dev/null 2>&1";
    double total = 0;
    if (std::system(cmd.c_str()) == 0) {
        std::ifstream in(out);
        for (std::string line; std::getline(in, line);) {
            // The first "summary:" or "totals:" line holds the event total; the number after the
            // colon is parsed. If the child failed, total stays 0.
            if (line.rfind("summary:", 0) == 0 || line.rfind("totals:", 0) == 0) {
                total = std::strtod(line.c_str() + line.find(':') + 1, nullptr);
                break;
            }
        }
    }
    std::remove(out.c_str());
    std::remove(dir.c_str());
    // For example, 2,000,000 collected instructions / 20,000 calls gives 100 per permutation.
    return total / driver_calls;
}

void print_summary(const RecordingReporter& rep) {
    const double permutes =
        rep.items_per_second.count("BM_Permute") ? rep.items_per_second.at("BM_Permute") : 0;
    std::printf("\n== summary\n");
    if (permutes > 0) {
        // For example, 10,000,000 permutations per second gives 100 ns per call and a limit of 32
        // × 10^7 bytes/s = 320 MB/s.
        std::printf("permute: %.1f ns per call, limit one permute per 32 bytes = %.1f MB/s\n",
                    1e9 / permutes, 32 * permutes / 1e6);
        for (const char* name : {"BM_AeadSeal/1048576", "BM_AeadOpen/1048576"}) {
            const auto it = rep.bytes_per_second.find(name);
            if (it == rep.bytes_per_second.end()) continue;
            // The percentage is the AEAD byte rate over 32 × permutes. For example, 288 MB/s
            // against a 320 MB/s limit is 90 %. An entry is skipped when a filter left that
            // benchmark out.
            std::printf("%s: %.1f MB/s = %.1f %% of the limit (goal >= 90 %%)\n", name,
                        it->second / 1e6, 100 * it->second / (32 * permutes));
        }
    }
    const double instructions = instructions_per_permute();
    if (instructions > 0)
        std::printf(
            "permute: %.0f instructions per call (callgrind) for %.0f add/xor/rotate "
            "operations, ratio %.3f\n",
            instructions, ops_per_permute, instructions / ops_per_permute);
    else
        std::printf("permute: instruction count skipped (valgrind not available)\n");
}

}  // namespace
}  // namespace nimbra

int main(int argc, char** argv) {
    // Driver mode is checked before benchmark::Initialize, so this flag is never reported as
    // unrecognised.
    if (argc == 3 && std::string(argv[1]) == "--permute-driver") {
        nimbra::CipherState st;
        const long calls = std::strtol(argv[2], nullptr, 10);
        for (long i = 0; i < calls; ++i) nimbra::permute(st);
        return st.s[0] == 0x5a5a ? 1 : 0;  // keeps the calls observable
    }
    // libsodium must be initialised before the XChaCha benchmarks run; a negative result aborts
    // with status 1.
    if (sodium_init() < 0) return 1;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    nimbra::RecordingReporter reporter;
    // The recording reporter both prints the results and collects the rates print_summary needs
    // afterwards.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Printed after every benchmark has finished; this may start the callgrind child, which runs
    // this program again.
    nimbra::print_summary(reporter);
    benchmark::Shutdown();
    return 0;
}
