/*
 * Turns changes of the desktop portal's appearance setting into ColorScheme callbacks without
 * needing a GLib main loop from the application. The constructor makes a private main context and
 * loop, then starts a thread that subscribes to the portal's SettingChanged signal on that context
 * and runs the loop. The constructor waits on a promise until the subscription attempt is over, so
 * watching() already has its final value when construction returns. OnSignal decodes each signal
 * through ColorSchemeOfSetting and calls the callback on the watcher thread. The destructor queues
 * a quit into the loop, joins the thread, then releases the loop and context.
 */
#include "platform/ColorSchemeWatcher.h"

#include <gio/gio.h>

#include <atomic>
#include <future>
#include <thread>

#include "platform/posix/SessionBus.h"

namespace oru::platform {
namespace {

constexpr const char* kSettingsInterface = "org.freedesktop.portal.Settings";
constexpr const char* kSettingChanged = "SettingChanged";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr std::string_view kAppearance = "org.freedesktop.appearance";
constexpr std::string_view kColorScheme = "color-scheme";
constexpr std::uint32_t kPrefersDark = 1;
constexpr std::uint32_t kPrefersLight = 2;
constexpr std::uint32_t kNoPreference = 0;

}  // namespace

// Any other namespace or key, or a value other than the three known ones, gives nullopt, so the
// signal is ignored. For example ("org.freedesktop.appearance", "color-scheme", 1) gives Dark,
// while 0 and 2 both give Light.
std::optional<ColorScheme> ColorSchemeOfSetting(std::string_view settingNamespace,
                                                std::string_view key, std::uint32_t value) {
    if (settingNamespace != kAppearance || key != kColorScheme) {
        return std::nullopt;
    }
    switch (value) {
        case kPrefersDark:
            return ColorScheme::Dark;
        case kPrefersLight:
        case kNoPreference:
            return ColorScheme::Light;
        default:
            return std::nullopt;
    }
}

// The signals are dispatched on a thread of our own with its own main context, so that the
// watcher needs no GLib main loop from the application.
struct ColorSchemeWatcher::State {
    std::function<void(ColorScheme)> changed;
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    // Written on the watcher thread and read by watching() on other threads, hence atomic.
    std::atomic<bool> watching{false};
    std::thread thread;

    static void OnSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                         GVariant* parameters, gpointer data) {
        auto* state = static_cast<State*>(data);
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) {
            return;
        }
        const gchar* settingNamespace = nullptr;
        const gchar* key = nullptr;
        GVariant* value = nullptr;
        // The "&s" strings are borrowed from `parameters` for this call only; "v" hands over a new
        // reference to `value`, released at the end.
        g_variant_get(parameters, "(&s&sv)", &settingNamespace, &key, &value);
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) {
            if (auto scheme =
                    ColorSchemeOfSetting(settingNamespace, key, g_variant_get_uint32(value))) {
                // Runs on the watcher thread, not on the thread that built the watcher.
                state->changed(*scheme);
            }
        }
        g_variant_unref(value);
    }

    void Run(std::promise<void>& ready) {
        // Made thread-default before the bus is fetched and the subscription made, so the signal
        // callbacks are dispatched by this context's loop.
        g_main_context_push_thread_default(context);
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        guint subscription = 0;
        if (bus != nullptr) {
            // Any sender: only the colour of our windows depends on it.
            subscription = g_dbus_connection_signal_subscribe(
                bus, nullptr, kSettingsInterface, kSettingChanged, kPortalPath, nullptr,
                G_DBUS_SIGNAL_FLAGS_NONE, OnSignal, this, nullptr);
            watching = true;
        }
        // Released only after `watching` is set, so the waiting constructor sees the final value.
        // Without a bus the thread ends here and never runs the loop.
        ready.set_value();
        if (bus != nullptr) {
            g_main_loop_run(loop);
            g_dbus_connection_signal_unsubscribe(bus, subscription);
            g_object_unref(bus);
        }
        g_main_context_pop_thread_default(context);
    }
};

ColorSchemeWatcher::ColorSchemeWatcher(std::function<void(ColorScheme)> changed)
    : state_(std::make_unique<State>()) {
    state_->changed = std::move(changed);
    // With no session bus, no context, loop or thread is made: watching() stays false and the
    // destructor skips the join and the unrefs.
    if (!HasSessionBus()) {
        return;
    }
    state_->context = g_main_context_new();
    state_->loop = g_main_loop_new(state_->context, FALSE);
    std::promise<void> ready;
    auto started = ready.get_future();
    // `ready` lives on the constructor's stack; the thread uses it only up to set_value, which the
    // wait below outlasts.
    state_->thread = std::thread([state = state_.get(), &ready] { state->Run(ready); });
    started.wait();
}

ColorSchemeWatcher::~ColorSchemeWatcher() {
    if (state_->thread.joinable()) {
        // Scheduled in the loop itself, so a loop that has not started yet still ends.
        g_main_context_invoke(
            state_->context,
            [](gpointer loop) {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            state_->loop);
        state_->thread.join();
    }
    // Both pointers stay null when the constructor returned early for lack of a session bus.
    if (state_->loop != nullptr) {
        g_main_loop_unref(state_->loop);
    }
    if (state_->context != nullptr) {
        g_main_context_unref(state_->context);
    }
}

bool ColorSchemeWatcher::watching() const {
    return state_->watching.load();
}

}  // namespace oru::platform
