/*
 * Runs ImGui with no window for view tests: the constructor makes a context with a fixed display
 * size, keyboard navigation, a built font atlas with a placeholder texture id, the theme, and item
 * hooks that send each labelled item to on_item. frame() runs the frame passes, and each pass
 * clears the recording buffer, calls NewFrame, draws the view (optionally inside a window filling
 * the display) and renders. After the passes, items_ takes the last pass's records by swap. The
 * input helpers set io fields and run frames around them, and drawn text is rebuilt by matching
 * vertex UVs to atlas glyphs.
 */
#include "ui/support/ui_harness.hpp"

#include <bit>
#include <cstdint>
#include <cstring>
#include <unordered_map>

#include <gtest/gtest.h>

#include "ui/theme.hpp"

namespace nimbra::ui::test {

namespace {

// Decodes one UTF-8 sequence; the input is the harness's own test text.
char32_t next_codepoint(std::string_view s, std::size_t& i) {
    // ImTextCharFromUtf8 returns the number of bytes it consumed. When that count is not positive,
    // i still moves by one byte so the loop always advances; "ż", for example, moves i by 2.
    unsigned int c = 0;
    const int n = ImTextCharFromUtf8(&c, s.data() + i, s.data() + s.size());
    i += n > 0 ? static_cast<std::size_t>(n) : 1;
    return static_cast<char32_t>(c);
}

void append_utf8(std::string& out, char32_t c) {
    // The buffer is zeroed so the result ends in a NUL for `+=`; a UTF-8 sequence takes at most 4
    // bytes.
    char buf[8] = {};
    ImTextCharToUtf8(buf, static_cast<unsigned int>(c));
    out += buf;
}

// Besides ASCII blanks, this counts the ideographic space 0x3000 and the no-break space 0xA0 as
// blanks.
bool is_blank(char32_t c) { return c == U' ' || c == U'\t' || c == U'\n' || c == U'\r' || c == 0x3000 || c == 0xA0; }

std::uint64_t uv_key(ImVec2 uv) {
    // Packs the bit patterns of both floats into one key, so lookups need exact equality. That
    // works because glyph vertices carry U0 and V0 unchanged.
    return (static_cast<std::uint64_t>(std::bit_cast<std::uint32_t>(uv.x)) << 32) | std::bit_cast<std::uint32_t>(uv.y);
}

}  // namespace

std::string without_blanks(std::string_view utf8) {
    std::string out;
    for (std::size_t i = 0; i < utf8.size();) {
        const char32_t c = next_codepoint(utf8, i);
        if (!is_blank(c)) append_utf8(out, c);
    }
    return out;
}

UiHarness::UiHarness(const HarnessOptions& options) : options_(options) {
    IMGUI_CHECKVERSION();
    ctx_ = ImGui::CreateContext();
    ImGui::SetCurrentContext(ctx_);
    ImGuiIO& io = ImGui::GetIO();
    // Clearing both names stops the context from writing ini or log files during tests.
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    io.DisplaySize = options.display_size;
    io.DisplayFramebufferScale = ImVec2(1.0f, 1.0f);
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    // An identity KeyMap lets tap() index KeysDown directly by the ImGuiKey value.
    for (int k = 0; k < ImGuiKey_COUNT; ++k) io.KeyMap[k] = k;
    if (options.app_fonts) {
        fonts_ = install_fonts();
    } else {
        io.Fonts->AddFontDefault();
        io.Fonts->Build();
    }
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    // Asking for the RGBA data builds the atlas pixels. No GPU texture exists, so a non-null
    // placeholder id is set instead.
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(1)));
    apply_theme();
    // The hooks point back to this harness; the destructor detaches them before it destroys the
    // context.
    hooks_.user = this;
    hooks_.item_info = &UiHarness::on_item;
    set_item_hooks(ctx_, &hooks_);
}

UiHarness::~UiHarness() {
    set_item_hooks(ctx_, nullptr);
    ImGui::DestroyContext(ctx_);
}

void UiHarness::on_item(void* self, ImGuiID id, const char* label, ImGuiItemStatusFlags flags, const ImRect& rect) {
    auto* h = static_cast<UiHarness*>(self);
    // A null label is stored as an empty string, so item() never matches it with a non-empty
    // query.
    h->recording_.push_back({id, label ? std::string(label) : std::string(), rect, flags});
}

void UiHarness::set_view(std::function<void()> view) {
    // The wrapper reports Settled for every pass; an empty view function draws nothing.
    view_ = [view = std::move(view)](Pass) {
        if (view) view();
        return PassLayout::Settled;
    };
}

void UiHarness::frame(float dt) {
    ImGui::SetCurrentContext(ctx_);
    ImGuiIO& io = ImGui::GetIO();
    passes_ = run_frame_passes(
        [&](Pass pass) {
            // A further pass is of the same moment, as in the window: almost no time passes.
            io.DeltaTime = pass == Pass::First ? dt : 1e-6f;
            // The records are cleared at each pass, so only the last pass's items remain for the
            // swap after the loop.
            recording_.clear();
            ImGui::NewFrame();
            if (options_.full_window) {
                ImGui::SetNextWindowPos(ImVec2(0, 0));
                ImGui::SetNextWindowSize(io.DisplaySize);
                ImGui::Begin("##harness", nullptr,
                             ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                 ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus);
            }
            const PassLayout layout = view_ ? view_(pass) : PassLayout::Settled;
            if (options_.full_window) ImGui::End();
            ImGui::Render();
            return layout;
        },
        [&](const FontAtlasReport& rebuilt) { fonts_ = rebuilt; });
    items_.swap(recording_);
}

void UiHarness::frames(int n, float dt) {
    for (int i = 0; i < n; ++i) frame(dt);
}

void UiHarness::move_mouse(ImVec2 pos) {
    ImGui::GetIO().MousePos = pos;
    frame();
}

void UiHarness::click_at(ImVec2 pos, ImGuiMouseButton button) {
    ImGuiIO& io = ImGui::GetIO();
    // Hover, press and release each take a frame, because ImGui registers a click on release over
    // the item that was hovered when pressed.
    move_mouse(pos);
    io.MouseDown[button] = true;
    frame();
    io.MouseDown[button] = false;
    frame();
}

bool UiHarness::click(std::string_view label, ImGuiMouseButton button) {
    // item() searches the last frame, so the widget must have been drawn before the click.
    const std::optional<ItemRecord> it = item(label);
    if (!it) {
        ADD_FAILURE() << "no item labelled \"" << label << "\" in the last frame";
        return false;
    }
    click_at(it->rect.GetCenter(), button);
    return true;
}

void UiHarness::type(std::string_view utf8) {
    // The text is copied into a std::string to get the NUL-terminated C string that
    // AddInputCharactersUTF8 reads.
    ImGui::GetIO().AddInputCharactersUTF8(std::string(utf8).c_str());
    frame();
}

void UiHarness::tap(ImGuiKey key, bool ctrl, bool shift) {
    ImGuiIO& io = ImGui::GetIO();
    const int index = io.KeyMap[key];
    io.KeyCtrl = ctrl;
    io.KeyShift = shift;
    io.KeysDown[index] = true;
    frame();
    io.KeysDown[index] = false;
    io.KeyCtrl = false;
    io.KeyShift = false;
    frame();
}

std::optional<ItemRecord> UiHarness::item(std::string_view label) const {
    // The search runs backwards so that the last item recorded under a label wins.
    for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
        const std::string_view full = it->label;
        const std::size_t hashes = full.find("##");
        const std::string_view shown = hashes == std::string_view::npos ? full : full.substr(0, hashes);
        // "##Hasło" matches by its full label, and an item labelled "Zaloguj##x" is found by
        // "Zaloguj".
        if (full == label || shown == label) return *it;
    }
    return std::nullopt;
}

const ImDrawData* UiHarness::draw_data() const {
    ImGui::SetCurrentContext(ctx_);
    return ImGui::GetDrawData();
}

std::vector<DrawnGlyph> UiHarness::drawn_glyphs() const {
    struct GlyphRef {
        const ImFontGlyph* glyph;
        const ImFont* font;
    };
    std::unordered_map<std::uint64_t, GlyphRef> by_uv;
    ImGui::SetCurrentContext(ctx_);
    for (const ImFont* font : ImGui::GetIO().Fonts->Fonts) {
        for (const ImFontGlyph& g : font->Glyphs) {
            // Only visible glyphs are mapped, so blanks, which draw nothing, never appear. emplace
            // keeps the first glyph for a given U0,V0.
            if (g.Visible) by_uv.emplace(uv_key(ImVec2(g.U0, g.V0)), GlyphRef{&g, font});
        }
    }
    std::vector<DrawnGlyph> out;
    const ImDrawData* data = draw_data();
    if (data == nullptr) return out;
    for (int l = 0; l < data->CmdListsCount; ++l) {
        const ImDrawList* list = data->CmdLists[l];
        const ImDrawVert* v = list->VtxBuffer.Data;
        const int n = list->VtxBuffer.Size;
        // A glyph is a quad: top-left (U0,V0), top-right, bottom-right (U1,V1), bottom-left.
        for (int i = 0; i + 3 < n; ++i) {
            auto found = by_uv.find(uv_key(v[i].uv));
            if (found == by_uv.end()) continue;
            const ImFontGlyph* g = found->second.glyph;
            if (v[i + 2].uv.x != g->U1 || v[i + 2].uv.y != g->V1) continue;
            const ImFont* font = found->second.font;
            out.push_back({static_cast<char32_t>(g->Codepoint), v[i].pos, v[i].col, font,
                           g == font->FallbackGlyph && static_cast<ImWchar>(g->Codepoint) == font->FallbackChar});
            i += 3;
        }
    }
    return out;
}

std::string UiHarness::drawn_text() const {
    std::string out;
    for (const DrawnGlyph& g : drawn_glyphs()) append_utf8(out, g.codepoint);
    return out;
}

bool UiHarness::drawn_text_contains(std::string_view utf8) const {
    // The query is stripped of blanks because the drawn text it is compared with has none.
    return drawn_text().find(without_blanks(utf8)) != std::string::npos;
}

bool UiHarness::filled_with(ImU32 color) const {
    const ImDrawData* data = draw_data();
    if (data == nullptr) return false;
    const ImVec2 white = ImGui::GetIO().Fonts->TexUvWhitePixel;
    for (int l = 0; l < data->CmdListsCount; ++l) {
        for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer) {
            // One vertex with this colour and the white-pixel UV is enough for true.
            if (v.col == color && v.uv.x == white.x && v.uv.y == white.y) return true;
        }
    }
    return false;
}

}  // namespace nimbra::ui::test
