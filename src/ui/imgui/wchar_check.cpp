// Compiled into nimbra_imgui so that a build with 16-bit characters cannot link: every emoji
// outside the Basic Multilingual Plane needs 32-bit ImWchar.
#include "imgui.h"

static_assert(sizeof(ImWchar) == 4, "ImGui must be built with IMGUI_USE_WCHAR32");
