// What a peer's images and a long history cost the window, each as a ratio from one run, in the
// headless ImGui harness with the window's real frame (update), image store and image loaders;
// the textures are kept in memory as a software OpenGL driver keeps them.
//
//   1. peak resident memory while the view scrolls from the bottom to the top of a conversation
//      of 50 received images of 8192 x 8192 (PNGs, refused from their header, and lossy WebPs,
//      decoded at the size they are drawn), over the same scroll through the same conversation
//      with texts in their place (goal < 1.5);
//   2. the longest frame while such an image arrives and is decoded, over 50 ms (goal < 1);
//   3. the mean time and CPU time of an idle frame with a history of 224 MB (300 texts of
//      740 KB) over one of 1 MB (300 texts of 3.4 KB) (goal < 1.2).
//
//   bench_window_load [--images N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <webp/encode.h>


#include "app/channel.hpp"
#include "app/frame_update.hpp"
#include "imgui_internal.h"
#include "ui/context_object.hpp"
#include "ui/frame.hpp"
#include "ui/images.hpp"
#include "ui/support/stb_image_write.hpp"
#include "ui/message_list.hpp"
#include "ui/support/ui_harness.hpp"

namespace {

using namespace nimbra;
using namespace nimbra::ui;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kPeer = "mallory";
constexpr int kSide = 8192;

// ---- memory ----------------------------------------------------------------------------------

std::uint64_t status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field, 0) == 0) return std::strtoull(line.c_str() + std::strlen(field), nullptr, 10);
    }
    return 0;
}
// The peak resident memory counts from now on (Linux: "5" to clear_refs).
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }
std::uint64_t peak_kib() { return status_kib("VmHWM:"); }

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// ---- images ----------------------------------------------------------------------------------

class RamUploader final : public TextureUploader {
public:
    ImTextureID create(const DecodedImage& image) override {
        textures_.push_back(new Bytes(image.rgba));
        return static_cast<ImTextureID>(textures_.back());
    }
    void destroy(ImTextureID id) override {
        auto* t = static_cast<Bytes*>(id);
        textures_.erase(std::find(textures_.begin(), textures_.end(), t));
        delete t;
    }
    ~RamUploader() override {
        for (Bytes* t : textures_) delete t;
    }

private:
    std::vector<Bytes*> textures_;
};

void append(void* ctx, void* data, int size) {
    auto* out = static_cast<Bytes*>(ctx);
    out->insert(out->end(), static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size);
}

// A smooth 8192 x 8192 picture, as a PNG (about what the 196 KB one holds) and as a
// lossy WebP.
void make_images(Bytes& png, Bytes& webp) {
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(kSide) * kSide * 3);
    for (int y = 0; y < kSide; ++y) {
        for (int x = 0; x < kSide; ++x) {
            std::uint8_t* p = &rgb[(static_cast<std::size_t>(y) * kSide + x) * 3];
            p[0] = static_cast<std::uint8_t>(x >> 5);
            p[1] = static_cast<std::uint8_t>(y >> 5);
            p[2] = 128;
        }
    }
    stbi_write_png_compression_level = 1;
    stbi_write_png_to_func(append, &png, kSide, kSide, 3, rgb.data(), kSide * 3);
    WebPConfig config;
    WebPConfigInit(&config);
    config.quality = 20;
    config.method = 0;
    WebPPicture picture;
    WebPPictureInit(&picture);
    picture.width = kSide;
    picture.height = kSide;
    WebPPictureImportRGB(&picture, rgb.data(), kSide * 3);
    WebPMemoryWriter writer;
    WebPMemoryWriterInit(&writer);
    picture.writer = WebPMemoryWrite;
    picture.custom_ptr = &writer;
    WebPEncode(&config, &picture);
    webp.assign(writer.mem, writer.mem + writer.size);
    WebPMemoryWriterClear(&writer);
    WebPPictureFree(&picture);
}

// ---- the window ------------------------------------------------------------------------------

// The worker's part: it fetches one image at a time, so at most one FetchImage is answered with
// the image's bytes before each frame.
struct FakeWorker {
    Receiver<WorkerCommand> commands;
    Sender<WorkerEvent> events;
    const Bytes* png = nullptr;
    const Bytes* webp = nullptr;

    void serve() {
        for (;;) {
            auto c = commands.try_recv();
            auto* command = std::get_if<WorkerCommand>(&c);
            if (command == nullptr) return;
            const auto* fetch = std::get_if<cmd::FetchImage>(command);
            if (fetch == nullptr) continue;
            const bool as_webp = fetch->attachment.at("mime") == "image/webp";
            (void)events.send(ev::ImageData{.blob_id = fetch->attachment.at("blob_id").get<std::string>(),
                                            .bytes = as_webp ? *webp : *png});
            return;
        }
    }
};

struct Window {
    test::UiHarness ui;
    MessengerApp app = *make_messenger_app(std::nullopt);
    ImageLoaders loaders{std::make_unique<RamUploader>()};
    FakeWorker worker;
    double longest_frame = 0;

    Window(const Bytes& png, const Bytes& webp) {
        auto [cmd_tx, cmd_rx] = make_channel<WorkerCommand>();
        auto [ev_tx, ev_rx] = make_channel<WorkerEvent>();
        app.worker_link = WorkerLink{.commands = std::move(cmd_tx), .events = std::move(ev_rx), .ended = {}};
        worker = FakeWorker{std::move(cmd_rx), std::move(ev_tx), &png, &webp};
        install_image_loaders(&loaders);
        app.logged_in = true;
        app.open_chat = kPeer;
        ui.set_frame_view([this](Pass pass) { return update(app, FrameInput{pass == Pass::First ? 1.0f / 60 : 0.0f}).layout; });
    }
    ~Window() { install_image_loaders(nullptr); }

    void frame() {
        worker.serve();
        const auto start = Clock::now();
        ui.frame();
        longest_frame = std::max(longest_frame, std::chrono::duration<double>(Clock::now() - start).count());
    }
    ImGuiWindow* list() {
        return ImGui::FindWindowByID(context_object<MessageListCache>().rows(kPeer).window_id);
    }
    bool loading() const { return ui.drawn_text_contains("pobieranie"); }
    // Frames until no image in view is waiting, at most 20 s.
    void settle() {
        const auto until = Clock::now() + std::chrono::seconds(20);
        frame();
        while (loading() && Clock::now() < until) frame();
        frame();
    }
    // From the bottom to the top of the conversation, a screen at a time.
    void scroll_to_top() {
        for (int i = 0; i < 3; ++i) frame();
        for (;;) {
            ImGuiWindow* w = list();
            if (w == nullptr) return;
            const float y = w->Scroll.y;
            if (y <= 0.0f) return;
            ImGui::SetScrollY(w, std::max(0.0f, y - w->InnerRect.GetHeight()));
            settle();
        }
    }
};

nlohmann::json attachment(int i, bool webp) {
    return nlohmann::json{{"blob_id", "blob-" + std::to_string(i)},
                          {"mime", webp ? "image/webp" : "image/png"},
                          {"name", "obraz-" + std::to_string(i) + (webp ? ".webp" : ".png")},
                          {"size", 1000}};
}

ev::Incoming incoming(std::string text, std::optional<nlohmann::json> attached) {
    ev::Incoming e;
    e.from = kPeer;
    e.tifinagh = "ⴰⴱ";
    e.ciphertext = "AA BB";
    e.text = std::move(text);
    e.attachment = std::move(attached);
    return e;
}

// Peak resident KiB while scrolling through `count` received messages, images or texts.
std::uint64_t scroll_peak(int count, bool images, const Bytes& png, const Bytes& webp) {
    Window w(png, webp);
    w.app.animation_mode = AnimationMode::None;
    w.frame();
    reset_peak();
    // All of them arrive at once; each received image is fetched on arrival.
    for (int i = 0; i < count; ++i) {
        const bool as_webp = i % 2 == 1;
        apply_event(w.app, incoming("obraz " + std::to_string(i), images ? std::optional(attachment(i, as_webp)) : std::nullopt));
    }
    w.settle();
    w.scroll_to_top();
    if (std::getenv("NIMBRA_BENCH_VERBOSE") != nullptr) {
        std::printf("   (%s: image bytes held %.1f MiB, textures %.1f MiB, resident now %.1f MiB)\n", images ? "images" : "texts",
                    static_cast<double>(w.app.images.held_bytes()) / 1048576.0,
                    static_cast<double>(w.loaders.texture_bytes()) / 1048576.0,
                    static_cast<double>(status_kib("VmRSS:")) / 1024.0);
    }
    return peak_kib();
}

// The longest frame while one image of each kind arrives, is fetched and decoded.
double arrival_longest_frame(const Bytes& png, const Bytes& webp) {
    Window w(png, webp);
    w.app.animation_mode = AnimationMode::None;
    for (int i = 0; i < 20; ++i) apply_event(w.app, incoming("tekst " + std::to_string(i), std::nullopt));
    for (int i = 0; i < 5; ++i) w.frame();
    w.longest_frame = 0;
    for (int i = 0; i < 4; ++i) {
        apply_event(w.app, incoming("", attachment(100 + i, i % 2 == 1)));
        w.settle();
    }
    return w.longest_frame;
}

struct IdleCost {
    double seconds_per_frame;
    double cpu_per_frame;
};

// An idle frame with `count` received texts of `bytes` each, the conversation open.
IdleCost idle_frame(int count, std::size_t bytes) {
    const Bytes none;
    Window w(none, none);
    w.app.animation_mode = AnimationMode::None;
    for (int i = 0; i < count; ++i) {
        w.app.chats[kPeer].push_back(ChatMessage{
            .time = "10:00",
            .body = IncomingBody{.tifinagh = std::string(bytes / 4, 'T'),
                                 .ciphertext = std::string(bytes / 4, 'C'),
                                 .text = std::string(bytes / 2, 'x'),
                                 .pending_text = std::nullopt,
                                 .stage_timer = 0,
                                 .animation_mode = 2,
                                 .stage = IncomingStage::Plain,
                                 .sync = false},
            .attachment = std::nullopt,
            .show_ciphertext = false});
    }
    for (int i = 0; i < 10; ++i) w.frame();
    constexpr int kFrames = 300;
    const double cpu = cpu_seconds();
    const auto start = Clock::now();
    for (int i = 0; i < kFrames; ++i) w.frame();
    return IdleCost{std::chrono::duration<double>(Clock::now() - start).count() / kFrames,
                    (cpu_seconds() - cpu) / kFrames};
}

}  // namespace

int main(int argc, char** argv) {
    int count = 50;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--images") == 0) count = std::atoi(argv[i + 1]);
    }
    Bytes png, webp;
    make_images(png, webp);
    std::printf("images of %d x %d: PNG %zu bytes, lossy WebP %zu bytes\n", kSide, kSide, png.size(), webp.size());

    const std::uint64_t without = scroll_peak(count, false, png, webp);
    const std::uint64_t with = scroll_peak(count, true, png, webp);
    std::printf("1. peak resident memory scrolling past %d images: %.1f MiB, past %d texts: %.1f MiB; ratio %.2f (goal < 1.5)\n",
                count, static_cast<double>(with) / 1024, count, static_cast<double>(without) / 1024,
                static_cast<double>(with) / static_cast<double>(without));

    const double longest = arrival_longest_frame(png, webp);
    std::printf("2. longest frame while an 8192 x 8192 image arrives: %.1f ms; ratio to 50 ms %.2f (goal < 1)\n",
                longest * 1000, longest / 0.050);

    // The same 300 texts, of 3.4 KB and of 740 KB: the same screenful drawn.
    const IdleCost small = idle_frame(300, 3400u);
    const IdleCost large = idle_frame(300, 740u * 1024u);
    std::printf("3. idle frame, 224 MB history against 1 MB: %.3f ms against %.3f ms, ratio %.2f; CPU %.3f ms against %.3f ms, ratio %.2f (goal < 1.2)\n",
                large.seconds_per_frame * 1000, small.seconds_per_frame * 1000,
                large.seconds_per_frame / small.seconds_per_frame, large.cpu_per_frame * 1000,
                small.cpu_per_frame * 1000, large.cpu_per_frame / small.cpu_per_frame);
    return 0;
}
