/*
 * Checks how desktop color-scheme settings become ColorScheme values, first as a pure mapping and
 * then end to end over a private D-Bus session bus. Reports gathers the watcher's callbacks, which
 * arrive on another thread, and lets the test wait for a given number with a bound. Signals the
 * mapping rejects must produce no callback, so only the accepted values show up in order.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/ColorSchemeWatcher.h"
#include "tests/support/PrivateSessionBus.h"

namespace oru::platform {
namespace {

using namespace std::chrono_literals;

// What the watcher reported, waited for with a bound.
class Reports {
  public:
    // Called from the watcher's thread; the lock guards the vector against the waiting test
    // thread.
    void Add(ColorScheme scheme) {
        std::lock_guard guard(mutex_);
        schemes_.push_back(scheme);
        arrived_.notify_all();
    }
    std::vector<ColorScheme> WaitFor(std::size_t count) {
        std::unique_lock lock(mutex_);
        // Waits at most 10 seconds and returns whatever has arrived, so a shortfall shows up as a
        // failed comparison rather than a hang.
        arrived_.wait_for(lock, 10s, [&] { return schemes_.size() >= count; });
        return schemes_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<ColorScheme> schemes_;
};

TEST(ColorSchemeOfSetting, OnlyTheAppearanceSchemeCounts) {
    struct Case {
        const char* settingNamespace;
        const char* key;
        std::uint32_t value;
        // Only the appearance namespace and the color-scheme key count: 1 is Dark, 0 and 2 are
        // Light, and any other number gives no scheme.
        std::optional<ColorScheme> scheme;
    } cases[] = {
        {"org.freedesktop.appearance", "color-scheme", 1, ColorScheme::Dark},
        {"org.freedesktop.appearance", "color-scheme", 2, ColorScheme::Light},
        {"org.freedesktop.appearance", "color-scheme", 0, ColorScheme::Light},
        {"org.freedesktop.appearance", "color-scheme", 3, std::nullopt},
        {"org.freedesktop.appearance", "accent-color", 1, std::nullopt},
        {"org.gnome.desktop.interface", "color-scheme", 1, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ColorSchemeOfSetting(c.settingNamespace, c.key, c.value), c.scheme)
            << c.settingNamespace << " " << c.key << " " << c.value;
    }
}

TEST(ColorSchemeWatcher, FollowsTheDesktopsAnnouncements) {
    test::UserFolders folders;
    test::PrivateSessionBus bus;
    ASSERT_TRUE(bus.running()) << "dbus-daemon did not start";
    Reports reports;
    // The callback runs on the watcher's side, hence the locked Reports.
    ColorSchemeWatcher watcher([&](ColorScheme scheme) { reports.Add(scheme); });
    ASSERT_TRUE(watcher.watching());

    // Of these four signals, accent-color is another key and the string value is another type, so
    // only the two uint32 ones are reported, in the order they were sent.
    ASSERT_TRUE(bus.EmitSettingChanged("org.freedesktop.appearance", "accent-color", "<uint32 1>"));
    ASSERT_TRUE(bus.EmitSettingChanged("org.freedesktop.appearance", "color-scheme", "<uint32 1>"));
    ASSERT_TRUE(bus.EmitSettingChanged("org.freedesktop.appearance", "color-scheme", "<'dark'>"));
    ASSERT_TRUE(bus.EmitSettingChanged("org.freedesktop.appearance", "color-scheme", "<uint32 2>"));
    EXPECT_EQ(reports.WaitFor(2), (std::vector{ColorScheme::Dark, ColorScheme::Light}))
        << "other settings and other value types are passed over";
}

TEST(ColorSchemeWatcher, WithoutASessionBusWatchesNothing) {
    test::UserFolders folders;
    // With no session bus address there is nothing to connect to, and watching() reports false.
    test::ScopedEnv noBus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    ColorSchemeWatcher watcher([](ColorScheme) {});
    EXPECT_FALSE(watcher.watching());
}

}  // namespace
}  // namespace oru::platform
