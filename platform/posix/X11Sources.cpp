// Monitors and application windows of the X11 desktop, over XCB. Every request is sent before
// any answer is awaited, so a desktop with hundreds of windows costs a few round trips, and
// every wait has a deadline: a client that grabs the server and hangs stalls us only until
// then. Errors come back per request (a window destroyed while we look at it answers
// BadWindow) and never reach a process-wide handler.
#include <poll.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "platform/DesktopSources.h"

namespace oru::platform {
namespace {

using Clock = std::chrono::steady_clock;

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter>;

// One connection for every listing of the process, made on first use and again when DISPLAY
// changes or the connection broke. Making a connection waits for the server's greeting (and
// the RandR opcode), which a server held by a hung client does not send; a connection already
// made only waits until the listing's deadline.
struct SharedConnection {
    std::mutex mutex;
    std::string display;
    xcb_connection_t* connection = nullptr;
    xcb_window_t root = XCB_NONE;
};

// Reading what has arrived notices a server that has gone away since the last listing.
bool StillConnected(xcb_connection_t* connection) {
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
        std::free(event);
    }
    return xcb_connection_has_error(connection) == 0;
}

SharedConnection& Shared() {
    static SharedConnection* shared = new SharedConnection();
    return *shared;
}

// One listing on the shared connection, which it holds for its whole life. Every request sent
// is either answered or, when the listing ends first (its deadline passed), its answer is
// discarded on arrival, so the next listing finds the connection clean.
class Connection {
  public:
    explicit Connection(std::chrono::milliseconds timeout)
        : lock_(Shared().mutex), deadline_(Clock::now() + timeout) {
        SharedConnection& shared = Shared();
        const char* display = std::getenv("DISPLAY");
        const std::string name = display != nullptr ? display : "";
        if (shared.connection != nullptr &&
            (shared.display != name || !StillConnected(shared.connection))) {
            xcb_disconnect(shared.connection);
            shared.connection = nullptr;
        }
        if (shared.connection == nullptr && !name.empty()) {
            int screen = 0;
            xcb_connection_t* made = xcb_connect(name.c_str(), &screen);
            if (xcb_connection_has_error(made) != 0) {
                xcb_disconnect(made);
                return;
            }
            xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(made));
            for (int i = 0; i < screen && it.rem > 0; ++i) {
                xcb_screen_next(&it);
            }
            if (it.rem == 0) {
                xcb_disconnect(made);
                return;
            }
            // The extension's opcode is asked for once, with the greeting, since XCB waits
            // for it without a deadline.
            xcb_get_extension_data(made, &xcb_randr_id);
            shared.connection = made;
            shared.display = name;
            shared.root = it.data->root;
        }
        connection_ = shared.connection;
        root_ = connection_ != nullptr ? shared.root : XCB_NONE;
    }
    ~Connection() {
        for (const unsigned int sequence : unanswered_) {
            xcb_discard_reply(connection_, sequence);
        }
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool usable() const {
        return connection_ != nullptr && !timedOut_ && xcb_connection_has_error(connection_) == 0;
    }
    xcb_connection_t* get() const { return connection_; }
    xcb_window_t root() const { return root_; }

    // Every request of the listing goes through here, so none is forgotten.
    template <typename Cookie>
    Cookie Sent(Cookie cookie) {
        unanswered_.insert(cookie.sequence);
        return cookie;
    }

    // The answer to request `sequence`, or nullptr for an error, a lost connection or the
    // deadline; after the deadline every later wait gives nullptr at once.
    template <typename T>
    Reply<T> Wait(unsigned int sequence) {
        if (!usable() || unanswered_.erase(sequence) == 0) {
            return nullptr;
        }
        xcb_flush(connection_);
        for (;;) {
            void* reply = nullptr;
            xcb_generic_error_t* error = nullptr;
            if (xcb_poll_for_reply(connection_, sequence, &reply, &error) != 0) {
                std::free(error);
                return Reply<T>(static_cast<T*>(reply));
            }
            if (xcb_connection_has_error(connection_) != 0) {
                return nullptr;
            }
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
            if (left <= 0) {
                timedOut_ = true;
                unanswered_.insert(sequence);
                return nullptr;
            }
            pollfd readable{
                .fd = xcb_get_file_descriptor(connection_), .events = POLLIN, .revents = 0};
            ::poll(&readable, 1, static_cast<int>(left));
            // Reading events queues the replies behind them too; we asked for no events.
            StillConnected(connection_);
        }
    }

  private:
    std::lock_guard<std::mutex> lock_;
    xcb_connection_t* connection_ = nullptr;
    xcb_window_t root_ = XCB_NONE;
    Clock::time_point deadline_;
    bool timedOut_ = false;
    std::unordered_set<unsigned int> unanswered_;
};

enum AtomIndex : std::size_t {
    kClientList,
    kWmPid,
    kWmName,
    kUtf8String,
    kWmState,
    kNetWmState,
    kSkipTaskbar,
    kWindowType,
    kTypeDesktop,
    kTypeDock,
    kTypeToolbar,
    kTypeMenu,
    kTypeUtility,
    kTypeSplash,
    kTypeNotification,
    kTypeDropdownMenu,
    kTypePopupMenu,
    kTypeTooltip,
    kTypeCombo,
    kTypeDnd,
    kAtomCount,
};
constexpr std::array<std::string_view, kAtomCount> kAtomNames = {
    "_NET_CLIENT_LIST",
    "_NET_WM_PID",
    "_NET_WM_NAME",
    "UTF8_STRING",
    "WM_STATE",
    "_NET_WM_STATE",
    "_NET_WM_STATE_SKIP_TASKBAR",
    "_NET_WM_WINDOW_TYPE",
    "_NET_WM_WINDOW_TYPE_DESKTOP",
    "_NET_WM_WINDOW_TYPE_DOCK",
    "_NET_WM_WINDOW_TYPE_TOOLBAR",
    "_NET_WM_WINDOW_TYPE_MENU",
    "_NET_WM_WINDOW_TYPE_UTILITY",
    "_NET_WM_WINDOW_TYPE_SPLASH",
    "_NET_WM_WINDOW_TYPE_NOTIFICATION",
    "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU",
    "_NET_WM_WINDOW_TYPE_POPUP_MENU",
    "_NET_WM_WINDOW_TYPE_TOOLTIP",
    "_NET_WM_WINDOW_TYPE_COMBO",
    "_NET_WM_WINDOW_TYPE_DND",
};
// The types that mark a window as part of the desktop or of another window, never something
// a user streams on its own.
constexpr AtomIndex kToolTypes[] = {
    kTypeDesktop,      kTypeDock,         kTypeToolbar,   kTypeMenu,    kTypeUtility, kTypeSplash,
    kTypeNotification, kTypeDropdownMenu, kTypePopupMenu, kTypeTooltip, kTypeCombo,   kTypeDnd,
};
using Atoms = std::array<xcb_atom_t, kAtomCount>;

// Atoms that do not exist yet are not created: no window can carry them then.
std::optional<Atoms> InternAtoms(Connection& connection) {
    std::array<xcb_intern_atom_cookie_t, kAtomCount> cookies{};
    for (std::size_t i = 0; i < kAtomCount; ++i) {
        cookies[i] = connection.Sent(
            xcb_intern_atom(connection.get(), 1, static_cast<std::uint16_t>(kAtomNames[i].size()),
                            kAtomNames[i].data()));
    }
    Atoms atoms{};
    for (std::size_t i = 0; i < kAtomCount; ++i) {
        auto reply = connection.Wait<xcb_intern_atom_reply_t>(cookies[i].sequence);
        if (!reply) {
            return std::nullopt;
        }
        atoms[i] = reply->atom;
    }
    return atoms;
}

xcb_get_property_cookie_t AskProperty(Connection& connection, xcb_window_t window,
                                      xcb_atom_t property, xcb_atom_t type, std::uint32_t longs) {
    return connection.Sent(xcb_get_property(connection.get(), 0, window, property, type, 0, longs));
}

// A 32-bit list property's values; empty when it is missing or of another type.
template <typename T>
std::vector<T> LongsOf(const xcb_get_property_reply_t* reply, xcb_atom_t type) {
    if (reply == nullptr || reply->type != type || reply->format != 32) {
        return {};
    }
    const auto* values = static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
    const int count = xcb_get_property_value_length(reply) / 4;
    return std::vector<T>(values, values + count);
}

std::string BytesOf(const xcb_get_property_reply_t* reply) {
    if (reply == nullptr || reply->format != 8 || reply->type == XCB_ATOM_NONE) {
        return {};
    }
    const auto* bytes = static_cast<const char*>(xcb_get_property_value(reply));
    return std::string(bytes, static_cast<std::size_t>(xcb_get_property_value_length(reply)));
}

// WM_NAME of type STRING is Latin-1 by the ICCCM; a compound text's ASCII part reads the same.
std::string Latin1ToUtf8(std::string_view text) {
    std::string utf8;
    utf8.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            utf8.push_back(c);
        } else {
            utf8.push_back(static_cast<char>(0xC0 | (byte >> 6)));
            utf8.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
        }
    }
    return utf8;
}

std::filesystem::path ExecutableOf(std::int32_t pid) {
    if (pid <= 0) {
        return {};
    }
    std::error_code error;
    std::filesystem::path path =
        std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    return error ? std::filesystem::path() : path;
}

// The windows the window manager manages, by EWMH; without such a manager the root's children
// that a window manager of the older kind marked with WM_STATE.
std::vector<xcb_window_t> ManagedWindows(Connection& connection, const Atoms& atoms) {
    const auto list = connection.Wait<xcb_get_property_reply_t>(
        AskProperty(connection, connection.root(), atoms[kClientList], XCB_ATOM_WINDOW,
                    kMaxListedWindows)
            .sequence);
    if (list && list->type == XCB_ATOM_WINDOW) {
        return LongsOf<xcb_window_t>(list.get(), XCB_ATOM_WINDOW);
    }
    const auto tree = connection.Wait<xcb_query_tree_reply_t>(
        connection.Sent(xcb_query_tree(connection.get(), connection.root())).sequence);
    if (!tree) {
        return {};
    }
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    const auto count = static_cast<std::size_t>(xcb_query_tree_children_length(tree.get()));
    std::vector<xcb_get_property_cookie_t> states;
    states.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        states.push_back(AskProperty(connection, children[i], atoms[kWmState], XCB_ATOM_ANY, 2));
    }
    std::vector<xcb_window_t> managed;
    for (std::size_t i = 0; i < count && managed.size() < kMaxListedWindows; ++i) {
        const auto state = connection.Wait<xcb_get_property_reply_t>(states[i].sequence);
        if (state && state->type != XCB_ATOM_NONE) {
            managed.push_back(children[i]);
        }
    }
    return managed;
}

// Every question about one window, asked before any answer is read.
struct WindowQuestions {
    xcb_get_window_attributes_cookie_t attributes;
    xcb_get_geometry_cookie_t geometry;
    xcb_get_property_cookie_t type;
    xcb_get_property_cookie_t state;
    xcb_get_property_cookie_t pid;
    xcb_get_property_cookie_t netName;
    xcb_get_property_cookie_t name;
    xcb_get_property_cookie_t wmClass;
};

constexpr std::uint32_t kAtomListLongs = 64;
constexpr std::uint32_t kTitleLongs = kTitleReadBytes / 4;
constexpr std::uint32_t kClassLongs = 128;

WindowQuestions Ask(Connection& connection, const Atoms& atoms, xcb_window_t window) {
    return {
        .attributes = connection.Sent(xcb_get_window_attributes(connection.get(), window)),
        .geometry = connection.Sent(xcb_get_geometry(connection.get(), window)),
        .type = AskProperty(connection, window, atoms[kWindowType], XCB_ATOM_ATOM, kAtomListLongs),
        .state = AskProperty(connection, window, atoms[kNetWmState], XCB_ATOM_ATOM, kAtomListLongs),
        .pid = AskProperty(connection, window, atoms[kWmPid], XCB_ATOM_CARDINAL, 1),
        .netName = AskProperty(connection, window, atoms[kWmName], atoms[kUtf8String], kTitleLongs),
        .name = AskProperty(connection, window, XCB_ATOM_WM_NAME, XCB_ATOM_ANY, kTitleLongs),
        .wmClass = AskProperty(connection, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, kClassLongs),
    };
}

bool HasAny(const std::vector<xcb_atom_t>& values, const Atoms& atoms,
            std::initializer_list<AtomIndex> wanted) {
    return std::any_of(values.begin(), values.end(), [&](xcb_atom_t value) {
        return value != XCB_ATOM_NONE &&
               std::any_of(wanted.begin(), wanted.end(),
                           [&](AtomIndex index) { return atoms[index] == value; });
    });
}

bool IsToolType(const std::vector<xcb_atom_t>& types, const Atoms& atoms) {
    return std::any_of(types.begin(), types.end(), [&](xcb_atom_t type) {
        return type != XCB_ATOM_NONE &&
               std::any_of(std::begin(kToolTypes), std::end(kToolTypes),
                           [&](AtomIndex index) { return atoms[index] == type; });
    });
}

// Reads every answer, so none is left queued on the connection; nullopt for a window that is
// hidden, gone, or a tool window.
std::optional<TopLevelWindow> Answer(Connection& connection, const Atoms& atoms,
                                     xcb_window_t window, const WindowQuestions& asked) {
    const auto attributes =
        connection.Wait<xcb_get_window_attributes_reply_t>(asked.attributes.sequence);
    const auto geometry = connection.Wait<xcb_get_geometry_reply_t>(asked.geometry.sequence);
    const auto type = connection.Wait<xcb_get_property_reply_t>(asked.type.sequence);
    const auto state = connection.Wait<xcb_get_property_reply_t>(asked.state.sequence);
    const auto pid = connection.Wait<xcb_get_property_reply_t>(asked.pid.sequence);
    const auto netName = connection.Wait<xcb_get_property_reply_t>(asked.netName.sequence);
    const auto name = connection.Wait<xcb_get_property_reply_t>(asked.name.sequence);
    const auto wmClass = connection.Wait<xcb_get_property_reply_t>(asked.wmClass.sequence);
    if (!attributes || !geometry || attributes->map_state != XCB_MAP_STATE_VIEWABLE) {
        return std::nullopt;
    }
    if (IsToolType(LongsOf<xcb_atom_t>(type.get(), XCB_ATOM_ATOM), atoms) ||
        HasAny(LongsOf<xcb_atom_t>(state.get(), XCB_ATOM_ATOM), atoms, {kSkipTaskbar})) {
        return std::nullopt;
    }
    TopLevelWindow record;
    record.id = window;
    const auto pids = LongsOf<std::uint32_t>(pid.get(), XCB_ATOM_CARDINAL);
    record.pid = pids.empty() ? 0 : static_cast<std::int32_t>(pids.front());
    if (netName && netName->type == atoms[kUtf8String]) {
        record.title = BytesOf(netName.get());
    } else if (name && name->type == atoms[kUtf8String]) {
        record.title = BytesOf(name.get());
    } else {
        record.title = Latin1ToUtf8(BytesOf(name.get()));
    }
    // WM_CLASS holds the instance and the class, each ended by a zero byte.
    const std::string classes = BytesOf(wmClass.get());
    const std::size_t split = classes.find('\0');
    record.wmInstance = classes.substr(0, split);
    if (split != std::string::npos) {
        record.wmClass = classes.substr(split + 1);
        record.wmClass = record.wmClass.substr(0, record.wmClass.find('\0'));
    }
    record.executablePath = ExecutableOf(record.pid);
    record.width = geometry->width;
    record.height = geometry->height;
    return record;
}

}  // namespace

std::vector<DisplayMonitor> ListMonitors(std::chrono::milliseconds timeout) {
    Connection connection(timeout);
    if (!connection.usable()) {
        return {};
    }
    const auto monitors = connection.Wait<xcb_randr_get_monitors_reply_t>(
        connection.Sent(xcb_randr_get_monitors(connection.get(), connection.root(), 1)).sequence);
    if (!monitors) {
        return {};
    }
    std::vector<DisplayMonitor> found;
    std::vector<xcb_get_atom_name_cookie_t> names;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.get()); it.rem > 0;
         xcb_randr_monitor_info_next(&it)) {
        const xcb_randr_monitor_info_t& info = *it.data;
        found.push_back({.x = info.x,
                         .y = info.y,
                         .width = info.width,
                         .height = info.height,
                         .primary = info.primary != 0});
        names.push_back(connection.Sent(xcb_get_atom_name(connection.get(), info.name)));
    }
    for (std::size_t i = 0; i < found.size(); ++i) {
        if (const auto name = connection.Wait<xcb_get_atom_name_reply_t>(names[i].sequence)) {
            found[i].name.assign(
                xcb_get_atom_name_name(name.get()),
                static_cast<std::size_t>(xcb_get_atom_name_name_length(name.get())));
        }
    }
    return found;
}

std::vector<TopLevelWindow> ListTopLevelWindows(std::chrono::milliseconds timeout) {
    Connection connection(timeout);
    if (!connection.usable()) {
        return {};
    }
    const std::optional<Atoms> atoms = InternAtoms(connection);
    if (!atoms) {
        return {};
    }
    std::vector<xcb_window_t> windows = ManagedWindows(connection, *atoms);
    if (windows.size() > kMaxListedWindows) {
        windows.resize(kMaxListedWindows);
    }
    std::vector<WindowQuestions> questions;
    questions.reserve(windows.size());
    for (const xcb_window_t window : windows) {
        questions.push_back(Ask(connection, *atoms, window));
    }
    std::vector<TopLevelWindow> listed;
    for (std::size_t i = 0; i < windows.size(); ++i) {
        if (auto record = Answer(connection, *atoms, windows[i], questions[i])) {
            listed.push_back(std::move(*record));
        }
    }
    return listed;
}

std::optional<ScreenPixels> CaptureScreenArea(std::int32_t x, std::int32_t y, std::int32_t width,
                                              std::int32_t height,
                                              std::chrono::milliseconds timeout) {
    Connection connection(timeout);
    if (!connection.usable() || width <= 0 || height <= 0 || width > UINT16_MAX ||
        height > UINT16_MAX) {
        return std::nullopt;
    }
    const auto image = connection.Wait<xcb_get_image_reply_t>(
        connection
            .Sent(xcb_get_image(connection.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, connection.root(),
                                static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                                static_cast<std::uint16_t>(width),
                                static_cast<std::uint16_t>(height), UINT32_MAX))
            .sequence);
    const std::size_t bytes =
        static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
    // Depth 24 and 32 screens keep 4 bytes a pixel, blue first on every little-endian server.
    if (!image || (image->depth != 24 && image->depth != 32) ||
        static_cast<std::size_t>(xcb_get_image_data_length(image.get())) != bytes ||
        xcb_get_setup(connection.get())->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) {
        return std::nullopt;
    }
    ScreenPixels pixels{.width = width, .height = height, .bgra = {}};
    const std::uint8_t* data = xcb_get_image_data(image.get());
    pixels.bgra.assign(data, data + bytes);
    for (std::size_t i = 3; i < bytes; i += 4) {
        pixels.bgra[i] = 0xFF;
    }
    return pixels;
}

bool DesktopComposites(std::chrono::milliseconds timeout) {
    Connection connection(timeout);
    if (!connection.usable()) {
        return false;
    }
    // A compositing manager owns _NET_WM_CM_S<screen>; the root's screen is the default one.
    const char* display = std::getenv("DISPLAY");
    const std::string name = display != nullptr ? display : "";
    const std::size_t dot = name.rfind('.');
    const std::size_t colon = name.rfind(':');
    const std::string screen = dot != std::string::npos && colon != std::string::npos && dot > colon
                                   ? name.substr(dot + 1)
                                   : "0";
    const std::string selection = "_NET_WM_CM_S" + screen;
    const auto atom = connection.Wait<xcb_intern_atom_reply_t>(
        connection
            .Sent(xcb_intern_atom(connection.get(), 1, static_cast<std::uint16_t>(selection.size()),
                                  selection.data()))
            .sequence);
    if (!atom || atom->atom == XCB_ATOM_NONE) {
        return false;
    }
    const auto owner = connection.Wait<xcb_get_selection_owner_reply_t>(
        connection.Sent(xcb_get_selection_owner(connection.get(), atom->atom)).sequence);
    return owner && owner->owner != XCB_NONE;
}

}  // namespace oru::platform
