// Makes one hidden top-level window, pumps its messages once, destroys it and ends with 0.
//
// The first window made in a new Wine prefix starts Wine's desktop process, which sets up the
// prefix's display settings before it serves anyone; a window program that starts during that
// set-up can be refused its first window and end at once. Running this first, and waiting until
// it is gone, leaves the prefix as every later start finds it. It keeps trying for up to 60 s
// and ends with 1 when no window could be made at all.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <stdio.h>

int main(void) {
    HINSTANCE instance = GetModuleHandleW(NULL);
    WNDCLASSEXW wc;
    ZeroMemory(&wc, sizeof wc);
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = instance;
    wc.lpszClassName = L"NimbraWindowReady";
    if (!RegisterClassExW(&wc)) {
        fprintf(stderr, "window_ready: RegisterClassExW failed (%lu)\n", GetLastError());
        return 1;
    }
    for (int attempt = 1; attempt <= 600; ++attempt) {
        HWND window = CreateWindowExW(WS_EX_OVERLAPPEDWINDOW, wc.lpszClassName, L"window ready",
                                      WS_CLIPSIBLINGS | WS_CLIPCHILDREN, 0, 0, 1, 1, NULL, NULL,
                                      instance, NULL);
        if (window != NULL) {
            MSG msg;
            while (PeekMessageW(&msg, window, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
            DestroyWindow(window);
            if (attempt > 1) printf("window_ready: a window after %d attempts\n", attempt);
            return 0;
        }
        Sleep(100);
    }
    fprintf(stderr, "window_ready: no window could be made (%lu)\n", GetLastError());
    return 1;
}
