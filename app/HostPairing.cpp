// The "Pairing" command on the main thread: one dialog with this PC's identity code, which
// the user compares with the one a receiver shows, and then the code pinned for the selected
// receiver, which the receiver's own screen shows for the same comparison the other way.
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
namespace {

// The selected receiver's part: its name and the code pinned for it. Nothing when no
// receiver is selected or none is pinned yet; the store's own text when the store cannot be
// read (the dialog runs on the main thread, which must not end over a damaged store).
std::string ReceiverPart(const std::filesystem::path& dataDirectory,
                         const SavedReceiver* receiver) {
    if (receiver == nullptr || receiver->deviceId.empty()) {
        return {};
    }
    const std::string name = receiver->name.empty() ? receiver->address : receiver->name;
    std::string shown;
    try {
        const std::string fingerprint = PinnedFingerprint(dataDirectory, receiver->deviceId);
        if (fingerprint.empty()) {
            return {};
        }
        shown = std::string(Text("device_identity_code")) + " (SHA-256)\n" +
                FormatIdentityCode(fingerprint);
    } catch (const std::exception& error) {
        shown = error.what();
    }
    return "\n\n" + name + "\n" + shown;
}

}  // namespace

void HostApplication::ShowPairing() {
    const auto& dataDirectory = environment_.engineDataDirectory;
    std::string body;
    try {
        // This PC first: the computer name, the instructions and its code, or only the
        // reason why the identity cannot be loaded.
        bool identityLoaded = false;
        body = PairingViewBody(dataDirectory, &identityLoaded);
        if (identityLoaded) {
            body += ReceiverPart(dataDirectory, receivers_.Selected());
        }
    } catch (const std::exception& error) {
        body = error.what();
    }
    // Shown where it was asked for: the diagnostics window when it is open.
    screens::Dialogs& dialogs = diagnosticsUi_ ? diagnosticsUi_->dialogs() : hostUi_->dialogs();
    dialogs.ShowMessage(screens::ShownText::Key("host_pairing"), body);
}

}  // namespace oru
