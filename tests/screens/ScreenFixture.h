#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/SettingsStore.h"
#include "desktop/ShellRuntime.h"
#include "platform/Registry.h"
#include "screens/HostUi.h"
#include "tests/support/TestEnvironment.h"

namespace oru::screens::test {

struct Reported {
    int id = 0;
    int code = 0;
    bool operator==(const Reported&) const = default;
};
void PrintTo(const Reported& command, std::ostream* out);

// The product's embedded pictures, with `missing` left out and "HOST_LOGO" cut to
// `logoBytes` when given.
ResourceLookup Pictures(std::set<std::string> missing = {},
                        std::optional<std::size_t> logoBytes = std::nullopt);

// Screens on windows of SDL's off-screen driver (no display needed, no desktop bus, so the
// light theme), with settings in a private registry and the English texts.
class ScreenTest : public ::testing::Test {
  protected:
    ScreenTest();
    ~ScreenTest() override;

    static std::unique_ptr<desktop::ShellRuntime> MakeRuntime(int width = 1000, int height = 760);
    // The main screen on `runtime`, its commands recorded in `reported`. Like the Host's
    // command handler, the sink spreads an edited code box (OnCodeBoxChanged), and the message
    // hook hands every event to the screen first.
    std::unique_ptr<HostUi> MakeHostUi(desktop::ShellRuntime& runtime,
                                       ResourceLookup pictures = Pictures());

    // The whole main window at the Host's size.
    void OpenMainWindow();

    desktop::Scene& scene() { return runtime_->scene(); }
    void Send(platform::WindowEvent event) { runtime_->ProcessEvent(std::move(event)); }
    void Type(std::string_view text) { Send(platform::TextEvent{std::string(text)}); }
    void Press(platform::Key key, std::uint32_t modifiers = 0);

    oru::test::UserFolders folders_;
    oru::test::ScopedEnv driver_{"SDL_VIDEODRIVER", "offscreen"};
    oru::test::ScopedEnv bus_{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
    oru::test::ScopedEnv trace_{desktop::kRenderTraceVariable, std::nullopt};
    platform::Registry registry_{platform::Registry::DefaultDatabasePath()};
    SettingsStore settings_{registry_};
    std::vector<Reported> reported_;
    std::unique_ptr<desktop::ShellRuntime> runtime_;
    std::unique_ptr<HostUi> ui_;

  private:
    std::uint32_t language_;
    HostUi* hooked_ = nullptr;
};

}  // namespace oru::screens::test
