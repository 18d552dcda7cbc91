#include "platform/posix/X11Windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace oru::platform {
namespace {

// Windows come and go while we look at them, and Xlib's default reaction to an error about a
// vanished window is to end the process. Errors on our own short-lived connections are
// ignored; those of every other connection (the Host's own window) go to the handler that was
// installed before.
std::mutex g_connectionsMutex;
std::set<Display*> g_ourConnections;
XErrorHandler g_previousHandler = nullptr;

int IgnoreOwnErrors(Display* display, XErrorEvent* event) {
    {
        std::lock_guard lock(g_connectionsMutex);
        if (g_ourConnections.contains(display)) {
            return 0;
        }
    }
    return g_previousHandler != nullptr ? g_previousHandler(display, event) : 0;
}

struct DisplayCloser {
    void operator()(Display* display) const {
        XCloseDisplay(display);
        std::lock_guard lock(g_connectionsMutex);
        g_ourConnections.erase(display);
    }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

DisplayPtr OpenOwnDisplay() {
    static std::once_flag installed;
    std::call_once(installed, [] { g_previousHandler = XSetErrorHandler(IgnoreOwnErrors); });
    Display* display = XOpenDisplay(nullptr);
    if (display != nullptr) {
        std::lock_guard lock(g_connectionsMutex);
        g_ourConnections.insert(display);
    }
    return DisplayPtr(display);
}

struct XFreeDeleter {
    void operator()(unsigned char* data) const { XFree(data); }
};

// The CARDINAL or WINDOW list in `property` of `window`; empty when it is missing.
std::vector<unsigned long> ReadLongs(Display* display, Window window, Atom property, Atom type) {
    Atom actualType = 0;
    int actualFormat = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* raw = nullptr;
    constexpr long kMaxLongs = 1L << 16;
    if (XGetWindowProperty(display, window, property, 0, kMaxLongs, False, type, &actualType,
                           &actualFormat, &count, &remaining, &raw) != Success) {
        return {};
    }
    std::unique_ptr<unsigned char, XFreeDeleter> owned(raw);
    if (raw == nullptr || actualType != type || actualFormat != 32) {
        return {};
    }
    // Xlib hands 32-bit properties over as an array of long.
    const auto* values = reinterpret_cast<const unsigned long*>(raw);
    return std::vector<unsigned long>(values, values + count);
}

// The source indication 2 tells the window manager that a tool acting for the user asks.
constexpr long kSourceIsTool = 2;

void SendCloseRequest(Display* display, Window root, Window window, Atom closeAtom) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = closeAtom;
    event.xclient.format = 32;
    event.xclient.data.l[0] = CurrentTime;
    event.xclient.data.l[1] = kSourceIsTool;
    XSendEvent(display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
}

}  // namespace

std::size_t RequestCloseOfWindows(const std::function<bool(int pid)>& ownerMatches) {
    DisplayPtr display = OpenOwnDisplay();
    if (!display) {
        return 0;
    }
    Display* d = display.get();
    const Window root = DefaultRootWindow(d);
    const Atom clientList = XInternAtom(d, "_NET_CLIENT_LIST", False);
    const Atom pidAtom = XInternAtom(d, "_NET_WM_PID", False);
    const Atom closeAtom = XInternAtom(d, "_NET_CLOSE_WINDOW", False);
    std::size_t asked = 0;
    for (const unsigned long window : ReadLongs(d, root, clientList, XA_WINDOW)) {
        const std::vector<unsigned long> pid = ReadLongs(d, window, pidAtom, XA_CARDINAL);
        if (pid.size() == 1 && ownerMatches(static_cast<int>(pid.front()))) {
            SendCloseRequest(d, root, window, closeAtom);
            ++asked;
        }
    }
    XSync(d, False);
    return asked;
}

}  // namespace oru::platform
