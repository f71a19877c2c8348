/*
 * Draws the side panel's login form every frame straight from MessengerApp's form strings: five
 * text fields, then the two buttons that queue Register or Login and set the status line. Each
 * field hands ImGui the std::string's own buffer and a resize callback, so typing edits the app's
 * string in place. A masked field grows through a fresh buffer and secure_wipe on the old one
 * rather than through plain resize. Nothing is kept between frames.
 */
#include "ui/login_card.hpp"

#include <string>
#include <utility>

#include "app/net_worker.hpp"
#include "crypto/secret_bytes.hpp"
#include "imgui.h"
#include "ui/fonts.hpp"
#include "ui/theme.hpp"
#include "ui/view_layout.hpp"

namespace nimbra::ui {
namespace {

constexpr float kHeadingGap = 6.0f;
constexpr float kButtonsGap = 6.0f;
constexpr float kStatusGap = 4.0f;
constexpr float kFieldGap = 4.0f;
const ImVec2 kFieldPadding{4.0f, 2.0f};
constexpr Color kJoinButtonText = kWhite;
constexpr Color kJoinButtonFill = kAccentGreen;
constexpr Color kJoinButtonPressed = kBrandGreen;
constexpr float kJoinButtonRadius = 18.0f;

constexpr std::string_view kRegisteringStatus = "rejestruję…";
constexpr std::string_view kLoggingInStatus = "loguję urządzenie…";

// Grows the bound string for ImGui. For a masked field the old buffer is wiped before it is
// released, so a password leaves no stale copies on the heap as it is typed.
struct FieldBinding {
    std::string* field;
    Masked masked;
};

// ImGui calls this with the text length it needs in BufTextLen; every other event is ignored.
int resize_field(ImGuiInputTextCallbackData* data) {
    if (data->EventFlag != ImGuiInputTextFlags_CallbackResize) return 0;
    auto* binding = static_cast<FieldBinding*>(data->UserData);
    std::string& s = *binding->field;
    const auto wanted = static_cast<std::size_t>(data->BufTextLen);
    // Only a masked field that outgrows its capacity takes this path. The new buffer reserves at
    // least twice the old capacity: capacity 15 and 16 wanted reserves 30, so a typed password
    // reallocates rarely.
    if (binding->masked == Masked::Yes && wanted > s.capacity()) {
        std::string grown;
        grown.reserve(std::max(wanted, 2 * s.capacity()));
        // At most `wanted` characters are copied, so the new string's size never exceeds the
        // length ImGui asked for.
        grown.assign(s.data(), std::min(s.size(), wanted));
        secure_wipe(s.data(), s.capacity());
        s.swap(grown);
    }
    // Both paths end here; after the swap, `grown` still needs its size raised to `wanted`.
    s.resize(wanted);
    // Buf must be pointed at the string's storage again, because resize or swap may have moved it.
    data->Buf = s.data();
    return 0;
}

// Both buttons require a user name; with an empty one a click sends nothing and leaves the status
// line alone.
bool has_user_name(const MessengerApp& app) { return !app.form_username.empty(); }

}  // namespace

void login_card(MessengerApp& app) {
    colored_text(font_of(TextStyle::Strong), kText, "Połącz z serwerem");
    add_space(kHeadingGap);
    labeled_text_field("Serwer", app.form_server, Masked::No);
    labeled_text_field("Nazwa użytkownika", app.form_username, Masked::No);
    labeled_text_field("Hasło", app.form_password, Masked::Yes);
    labeled_text_field("Urządzenie", app.form_device_name, Masked::No);
    labeled_text_field("Zaproszenie (nowe konto)", app.form_invite, Masked::No);
    add_space(kButtonsGap);
    login_buttons(app);
    add_space(kStatusGap);
    colored_text(font_of(TextStyle::Small), kMutedText, app.status_text, Wrap::Yes);
}

void labeled_text_field(std::string_view label, std::string& field, Masked masked) {
    colored_text(font_of(TextStyle::Small), kMutedText, label);
    // The edit's id is its label's, hidden: "##Hasło" and so on.
    const std::string id = "##" + std::string(label);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, kFieldPadding);
    // A negative width is measured from the right edge; -FLT_MIN stretches the edit to the full
    // remaining width.
    ImGui::SetNextItemWidth(-FLT_MIN);
    FieldBinding binding{&field, masked};
    ImGuiInputTextFlags flags = ImGuiInputTextFlags_CallbackResize;
    if (masked == Masked::Yes) flags |= ImGuiInputTextFlags_Password;
    // ImGui writes a terminating NUL one past the size: hand it size + 1 bytes of capacity.
    if (field.capacity() < field.size() + 1) field.reserve(field.size() + 1);
    // `binding` lives on the stack only during this call, which is the only time resize_field can
    // run.
    ImGui::InputText(id.c_str(), field.data(), field.capacity() + 1, flags, resize_field, &binding);
    // A masked field draws only asterisks.
    if (masked == Masked::No) want_glyphs(ImGui::GetFont(), field);
    // Pops the frame padding pushed above; the push and pop must stay paired, or later widgets
    // inherit it.
    ImGui::PopStyleVar();
    add_space(kFieldGap);
}

void login_buttons(MessengerApp& app) {
    // The rounding and the four colours apply to the join button only. The pops right after it
    // must match these pushes: one style variable and four colours.
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, kJoinButtonRadius);
    ImGui::PushStyleColor(ImGuiCol_Button, kJoinButtonFill.vec4());
    // Hovered uses the same fill, so hovering shows no change; only a press darkens it.
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, kJoinButtonFill.vec4());
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, kJoinButtonPressed.vec4());
    ImGui::PushStyleColor(ImGuiCol_Text, kJoinButtonText.vec4());
    const bool join = ImGui::Button("DOŁĄCZ (rejestracja)");
    ImGui::PopStyleColor(4);
    ImGui::PopStyleVar();
    // The sign-in button sits on the same row with the default style.
    ImGui::SameLine();
    const bool sign_in = ImGui::Button("Istniejące konto");

    // Both clicks are read before either acts. Each command is built from the current form strings
    // and moved into send_command on the sign-in worker.
    if (join && has_user_name(app)) {
        cmd::Register command{app.form_invite, app.form_username, app.form_password, app.form_device_name};
        send_command(app.worker_for_sign_in(), std::move(command));
        app.status_text = kRegisteringStatus;
    }
    if (sign_in && has_user_name(app)) {
        cmd::Login command{app.form_username, app.form_password, app.form_device_name};
        send_command(app.worker_for_sign_in(), std::move(command));
        app.status_text = kLoggingInStatus;
    }
}

}  // namespace nimbra::ui
