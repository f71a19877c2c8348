// Start-up of the real nimbra-messenger beside an empty GLFW + ImGui window (empty_window.cpp),
// whole processes, under a display (run.sh starts Xvfb).
//
// Each program runs with NIMBRA_STOP_AFTER_FIRST_FRAME=1: it stops itself (SIGSTOP) once its
// first frame is swapped and its window shown. The time from fork to that stop is the cold
// start to the first frame; the resident memory is read from /proc while it is stopped; then it
// is continued, closes its window and must exit 0. The programs alternate, each run with fresh
// home and data folders (a first start: no last user). Then the font atlas alone is built in a
// headless ImGui context and its size, bytes and build time are printed.
//
// Usage: bench_startup NIMBRA_MESSENGER EMPTY_WINDOW [RUNS]
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "imgui.h"
#include "platform/fonts.hpp"
#include "ui/fonts.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Sample {
    double start_ms = 0;
    std::map<std::string, long> kib;  // VmRSS, RssAnon, RssFile, RssShmem, VmHWM
};

std::map<std::string, long> memory_of(pid_t pid) {
    std::map<std::string, long> out;
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    long value = 0;
    std::string unit;
    while (in >> key) {
        if (key == "VmRSS:" || key == "RssAnon:" || key == "RssFile:" || key == "RssShmem:" || key == "VmHWM:") {
            in >> value >> unit;
            key.pop_back();
            out[key] = value;
        }
        in.ignore(1 << 20, '\n');
    }
    return out;
}

[[noreturn]] void die(const std::string& text) {
    std::fprintf(stderr, "bench_startup: %s\n", text.c_str());
    std::exit(1);
}

Sample run_once(const std::string& program) {
    char folder_template[] = "/tmp/nimbra-startup-XXXXXX";
    const char* scratch = mkdtemp(folder_template);
    if (scratch == nullptr) die("no scratch folder");
    const std::filesystem::path root(scratch);
    for (const char* sub : {"home", "data", "config"}) std::filesystem::create_directories(root / sub);

    const auto t0 = Clock::now();
    const pid_t pid = fork();
    if (pid < 0) die("fork failed");
    if (pid == 0) {
        setenv("HOME", (root / "home").c_str(), 1);
        setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/nimbra-bus", 1);
        setenv("NIMBRA_STOP_AFTER_FIRST_FRAME", "1", 1);
        execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, WUNTRACED) != pid) die("waitpid failed");
    const auto t1 = Clock::now();
    if (!WIFSTOPPED(status)) die(program + " ended before its first frame (status " + std::to_string(status) + ")");
    Sample s;
    s.start_ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
    s.kib = memory_of(pid);
    kill(pid, SIGCONT);
    if (waitpid(pid, &status, 0) != pid) die("waitpid failed");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(program + " did not exit with 0 after closing");
    std::filesystem::remove_all(root);
    return s;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Summary {
    double start_median = 0, start_min = 0;
    std::map<std::string, double> kib_median;
};

Summary summarize(const std::vector<Sample>& samples) {
    Summary out;
    std::vector<double> starts;
    for (const Sample& s : samples) starts.push_back(s.start_ms);
    out.start_median = median(starts);
    out.start_min = *std::min_element(starts.begin(), starts.end());
    for (const auto& [key, value] : samples.front().kib) {
        std::vector<double> v;
        for (const Sample& s : samples) v.push_back(static_cast<double>(s.kib.at(key)));
        out.kib_median[key] = median(v);
    }
    return out;
}

void print_row(const char* name, const Summary& s) {
    std::printf("%-18s start median %7.1f ms (min %7.1f)  VmRSS %6.1f MiB  RssAnon %6.1f  RssFile %6.1f  "
                "RssShmem %5.1f  VmHWM %6.1f\n",
                name, s.start_median, s.start_min, s.kib_median.at("VmRSS") / 1024, s.kib_median.at("RssAnon") / 1024,
                s.kib_median.at("RssFile") / 1024, s.kib_median.at("RssShmem") / 1024,
                s.kib_median.at("VmHWM") / 1024);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) die("usage: bench_startup NIMBRA_MESSENGER EMPTY_WINDOW [RUNS]");
    const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 7;
    std::vector<Sample> app, empty;
    run_once(argv[2]);  // the loader, GL driver and font files into the page cache for both alike
    for (int i = 0; i < runs; ++i) {
        empty.push_back(run_once(argv[2]));
        app.push_back(run_once(argv[1]));
    }
    const Summary a = summarize(app), e = summarize(empty);
    std::printf("runs: %d each, alternating\n", runs);
    print_row("empty window", e);
    print_row("nimbra-messenger", a);
    std::printf("start-up ratio (medians): %.2f  (goal <= 1.50)\n", a.start_median / e.start_median);
    std::printf("resident over the empty window: %.1f MiB\n", (a.kib_median.at("VmRSS") - e.kib_median.at("VmRSS")) / 1024);

    ImGuiContext* ctx = ImGui::CreateContext();
    const auto f0 = Clock::now();
    const std::vector<nimbra::FontRow> rows = nimbra::fallback_font_rows();
    const nimbra::BaseFontFiles base = nimbra::base_font_files();
    const auto f_lookup = Clock::now();
    const std::vector<nimbra::FontData> fonts = nimbra::load_fallback_fonts(rows);
    const auto f_read = Clock::now();
    const nimbra::ui::FontAtlasReport report = nimbra::ui::install_fonts(base, fonts);
    const auto f1 = Clock::now();
    const auto ms = [](Clock::time_point a, Clock::time_point b) {
        return std::chrono::duration<double, std::milli>(b - a).count();
    };
    std::printf("fonts: lookup through fontconfig %.0f ms, fallback files read %.0f ms, atlas %.0f ms\n",
                ms(f0, f_lookup), ms(f_lookup, f_read), ms(f_read, f1));
    std::size_t glyphs = 0;
    for (const ImFont* font : ImGui::GetIO().Fonts->Fonts) glyphs += static_cast<std::size_t>(font->Glyphs.Size);
    std::printf("font atlas: %d x %d RGBA, %.1f MiB, %zu fonts, %zu glyphs (%zu colour emoji), built in %.0f ms\n",
                report.atlas_width, report.atlas_height, static_cast<double>(report.atlas_bytes) / (1024.0 * 1024.0),
                static_cast<std::size_t>(ImGui::GetIO().Fonts->Fonts.Size), glyphs, report.color_glyphs,
                std::chrono::duration<double, std::milli>(f1 - f0).count());
    ImGui::DestroyContext(ctx);
    return 0;
}
