#pragma once

#include <atomic>

namespace oru {

namespace platform {
class InstanceLock;
}

class SettingsStore;

// The one application object of the Host process. It owns the long-lived services and
// runs the main loop until the Host is told to exit.
class HostApplication {
  public:
    HostApplication(SettingsStore& settings, platform::InstanceLock& instance);
    ~HostApplication();
    HostApplication(const HostApplication&) = delete;
    HostApplication& operator=(const HostApplication&) = delete;

    // Runs until exit; returns the process exit code.
    int Run(int showCommand);

    bool effectiveIndonesian() const { return effectiveIndonesian_; }
    bool visible() const { return visible_.load(); }

  private:
    void OnSecondTimer();
    void Restore();
    // A close request: hides to the notification area when "MinimizeToTray" is on.
    void Close();

    SettingsStore& settings_;
    platform::InstanceLock& instance_;
    bool effectiveIndonesian_;
    std::atomic<bool> visible_{false};
    bool quit_ = false;
    std::atomic<bool> closing_{false};
};

}  // namespace oru
