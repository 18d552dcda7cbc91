// The "Pairing" command on the main thread: the code pinned for the selected receiver, for
// the user to compare with the one the receiver shows.
#include <exception>
#include <string>

#include "app/HostApplication.h"
#include "app/Text.h"
#include "net/DeviceAuthorization.h"
#include "net/SavedReceivers.h"
#include "net/TlsIdentity.h"
#include "screens/DiagnosticsUi.h"
#include "screens/HostUi.h"

namespace oru {

void HostApplication::ShowPairing() {
    const SavedReceiver* receiver = receivers_.Selected();
    if (receiver == nullptr || receiver->deviceId.empty()) {
        SetStatus(Text("host_message_90"));
        hostUi_->ShowMessage(screens::ShownText::Key("host_pairing"),
                             screens::ShownText::Key("host_message_90"));
        return;
    }
    // The identity pinned for the device under the current epoch; none before the first
    // review. A store that cannot be read is shown as such: the main thread must not end over
    // a damaged store.
    std::string code;
    try {
        const std::string fingerprint =
            PinnedFingerprint(environment_.engineDataDirectory, receiver->deviceId);
        code = fingerprint.empty() ? "\xE2\x80\x94" : FormatIdentityCode(fingerprint);
    } catch (const std::exception& error) {
        code = error.what();
    }
    const std::string name = receiver->name.empty() ? receiver->address : receiver->name;
    // Shown where it was asked for: the diagnostics window when it is open.
    screens::Dialogs& dialogs = diagnosticsUi_ ? diagnosticsUi_->dialogs() : hostUi_->dialogs();
    dialogs.ShowMessage(screens::ShownText::Key("host_pairing"),
                        name + "\n\n" + Text("host_pairing_instructions") + "\n\n" +
                            Text("device_identity_code") + " (SHA-256)\n" + code);
}

}  // namespace oru
