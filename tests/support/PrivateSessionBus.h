#pragma once

#include <optional>
#include <string>

#include "tests/support/TestEnvironment.h"

namespace oru::test {

// A D-Bus session bus of the test's own (dbus-daemon on a Unix socket), named in
// DBUS_SESSION_BUS_ADDRESS while the object lives.
class PrivateSessionBus {
  public:
    PrivateSessionBus();
    ~PrivateSessionBus();
    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

    bool running() const { return !address_.empty(); }
    const std::string& address() const { return address_; }

    // Sends the settings portal's SettingChanged signal, as a desktop does when the user
    // changes a setting. True when gdbus sent it.
    bool EmitSettingChanged(const std::string& settingNamespace, const std::string& key,
                            const std::string& value) const;

  private:
    int pid_ = -1;
    std::string address_;
    std::optional<ScopedEnv> environment_;
};

}  // namespace oru::test
