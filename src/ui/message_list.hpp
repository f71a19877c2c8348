// The central area of the chat view: the scrolling list of the open conversation's bubbles.
//
//   message_list_scroll   the scroll area that fills the central panel and sticks to the bottom
//   message_row           every bubble (only the visible ones are drawn) or the notice; then
//                         the toggles and open requests of the frame
//   message_bubble ...    one bubble and its nested parts
//   e2e_notice_*          the notice of a conversation that has no entry yet
//   MessageListCache      the list's rendering state: measured row heights, where the list
//                         stood, and the link opener
//
// Long conversations: bubbles differ in height, so ImGui's equal-height clipper does not fit.
// Each row's height is measured when it is drawn and kept in a MessageListCache; the first
// visible row is found by binary search over the running sum of heights, and only the rows that
// meet the viewport are laid out. A row drawn in a frame is measured again in that frame, so a
// toggle, an arrived image, a stage change or the letter-by-letter reveal corrects its height
// the moment it shows; a width change marks every height as a guess until its row is drawn.
// Rows never drawn count with the mean measured height.
//
// Where the cache lives: it is rendering state, not model state, so it stays out of
// MessengerApp. The two-argument message_list_scroll keeps one beside the ImGui context
// (context_object.hpp: freed with that context), so the
// frame calls it with the same arguments as every other view; tests and benchmarks pass their
// own cache to the three-argument form.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/bubble.hpp"
#include "app/messenger_app.hpp"
#include "imgui.h"
#include "ui/view_layout.hpp"

namespace nimbra::ui {


// The measured layout of one conversation's rows.
struct MessageRows {
    std::vector<float> heights;  // per row, measured or guessed; includes the gap below the row
    std::vector<bool> measured;  // false: a guess (never drawn, or drawn at another width)
    std::vector<float> tops;     // running sum: tops[i] is the top of row i, tops[n] the end
    std::size_t tops_valid = 0;  // tops[0..tops_valid] are up to date
    float width = -1.0f;         // list width the heights were measured at
    double measured_sum = 0.0;   // of the measured heights, for the guess
    std::size_t measured_count = 0;
    bool stick_to_bottom = true;  // the view stood at the end in the last frame
    float scroll_correction = 0.0f;  // height change of the row cut by the top edge
    ImGuiID window_id = 0;        // the scroll area's window, to see pending wheel scrolls
};

class MessageListCache {
public:
    MessageListCache();

    // The rows of one conversation, made empty on first use.
    MessageRows& rows(const std::string& name) { return rows_[name]; }

    UrlOpener open_url;

    // What the last message_row drew (tests and benchmarks read it).
    std::size_t drawn_first = 0;
    std::size_t drawn_count = 0;

private:
    std::map<std::string, MessageRows> rows_;
};

// Result of one bubble.
struct BubbleClicks {
    bool toggle = false;
    bool open = false;
};

// The scroll area with the open conversation `name`; the cache comes from the ImGui context.
void message_list_scroll(MessengerApp& app, const std::string& name);
void message_list_scroll(MessengerApp& app, const std::string& name, MessageListCache& cache);

// The rows of `name` inside the current scroll area, then the actions of the frame.
void message_row(MessengerApp& app, const std::string& name, MessageListCache& cache);

// One bubble across the list's width at the cursor; `links` are collect_links of its body text.
BubbleClicks message_bubble(const BubbleView& view, const std::vector<std::string>& links,
                            const UrlOpener& open_url);

// The notice of an open conversation without an entry in `chats`.
void e2e_notice_frame();
void e2e_notice_text();

}  // namespace nimbra::ui
