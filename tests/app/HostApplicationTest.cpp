#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/HostApplication.h"
#include "app/ProcessEntry.h"
#include "app/SettingsStore.h"
#include "platform/SingleInstance.h"
#include "tests/support/TestEnvironment.h"

namespace oru {
namespace {

using namespace std::chrono_literals;

// Polls for a condition another thread brings about; bounded so a fault fails, not hangs.
template <typename Condition>
bool Eventually(Condition condition) {
    for (int attempt = 0; attempt < 200; ++attempt) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(25ms);
    }
    return condition();
}

class HostApplicationTest : public ::testing::Test {
  protected:
    HostApplicationTest() : claim_(platform::InstanceLock::TryClaim()) {}

    void Start(int show) {
        ASSERT_EQ(claim_.status, platform::InstanceLock::Status::Acquired);
        application_.emplace(settings_, *claim_.lock);
        result_ = std::async(std::launch::async, [this, show] { return application_->Run(show); });
    }

    bool Finished() { return result_.wait_for(0ms) == std::future_status::ready; }

    ~HostApplicationTest() override {
        if (result_.valid() && !Finished()) {
            settings_.WriteDword("MinimizeToTray", 0);
            platform::SendInstanceRequest(platform::InstanceRequest::Close);
            result_.wait();
        }
    }

    test::UserFolders folders_;
    platform::Registry registry_{platform::Registry::DefaultDatabasePath()};
    SettingsStore settings_{registry_};
    platform::InstanceLock::Claim claim_;
    std::optional<HostApplication> application_;
    std::future<int> result_;
};

TEST_F(HostApplicationTest, TrayStartStaysHiddenUntilWoken) {
    Start(kShowHide);
    EXPECT_FALSE(application_->visible());
    ASSERT_TRUE(platform::SendInstanceRequest(platform::InstanceRequest::Wake));
    EXPECT_TRUE(Eventually([&] { return application_->visible(); }));
}

TEST_F(HostApplicationTest, CloseHidesWhileMinimizeToTrayIsMissing) {
    Start(kShowNormal);
    ASSERT_TRUE(Eventually([&] { return application_->visible(); }));
    ASSERT_TRUE(platform::SendInstanceRequest(platform::InstanceRequest::Close));
    EXPECT_TRUE(Eventually([&] { return !application_->visible(); }));
    EXPECT_FALSE(Finished());
}

TEST_F(HostApplicationTest, CloseExitsWhenMinimizeToTrayIsOff) {
    settings_.WriteDword("MinimizeToTray", 0);
    Start(kShowNormal);
    ASSERT_TRUE(platform::SendInstanceRequest(platform::InstanceRequest::Close));
    ASSERT_TRUE(Eventually([&] { return Finished(); }));
    EXPECT_EQ(result_.get(), 0);
}

}  // namespace
}  // namespace oru
