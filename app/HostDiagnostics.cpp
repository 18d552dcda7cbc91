// The receiver diagnostics on the main thread: each test checks what it needs, shows that it
// runs, goes to a worker with copies of its inputs, and reports in the diagnostics window's
// report area of its section and in the status lines.
#include <algorithm>
#include <string>

#include "app/HostApplication.h"
#include "app/Text.h"
#include "net/ControlClient.h"
#include "net/Discovery.h"
#include "net/NetworkTest.h"
#include "net/ReceiverAudio.h"
#include "net/ReceiverConnect.h"
#include "screens/DiagnosticsUi.h"
#include "screens/HostUi.h"
#include "session/ReceiverStabilityTest.h"

namespace oru {
namespace {

// The same four-character access code length that casting requires.
constexpr std::size_t kCodeLength = 4;

// Links a diagnostics command to its worker task kind and to the text keys for an incomplete code
// and for "running".
struct Diagnostic {
    int command;
    int kind;
    const char* incompleteCode;  // nullptr: the test needs no code
    const char* running;
};

// Three tests, each with its own command and kind. The network test alone runs without an access
// code.
constexpr Diagnostic kDiagnostics[] = {
    {screens::command::kAudioAnalysis, kTaskAudioAnalysis, "host_message_107", "host_message_108"},
    {screens::command::kSpeakerTest, kTaskSpeakerTest, "host_message_113", "host_message_115"},
    {screens::command::kNetworkTest, kTaskNetworkTest, nullptr, "host_message_48"},
};

// Linear lookup by command; nullptr for any other command.
const Diagnostic* DiagnosticOf(int command) {
    for (const Diagnostic& diagnostic : kDiagnostics) {
        if (diagnostic.command == command) {
            return &diagnostic;
        }
    }
    return nullptr;
}

// Maps a finished task's kind back to its test; nullptr tells OnDiagnosticResult the result is not
// a diagnostic's.
const Diagnostic* DiagnosticOfKind(int kind) {
    for (const Diagnostic& diagnostic : kDiagnostics) {
        if (diagnostic.kind == kind) {
            return &diagnostic;
        }
    }
    return nullptr;
}

}  // namespace

// Shows the text in the diagnostics window when it is open, and always in the main status.
void HostApplication::ShowDiagnosticStatus(std::string text) {
    if (diagnosticsUi_) {
        diagnosticsUi_->SetStatus(text);
    }
    SetStatus(std::move(text));
}

// A test already in diagnosticsRunning_ is not started again until its result arrives.
void HostApplication::RunDiagnostic(int command) {
    const Diagnostic* diagnostic = DiagnosticOf(command);
    if (diagnostic == nullptr ||
        std::ranges::find(diagnosticsRunning_, command) != diagnosticsRunning_.end()) {
        return;
    }
    const std::string address = FieldAddress();
    if (address.empty()) {
        ShowDiagnosticStatus(Text("host_message_90"));
        return;
    }
    const std::string code = hostUi_->AccessCode();
    if (diagnostic->incompleteCode != nullptr && code.size() != kCodeLength) {
        ShowDiagnosticStatus(Text(diagnostic->incompleteCode));
        return;
    }
    // The tone would play into the running stream's audio.
    if (command == screens::command::kSpeakerTest && EngineStreaming()) {
        ShowDiagnosticStatus(Text("host_message_114"));
        return;
    }
    // The directory and port are copied on the main thread. The worker builds its own control
    // context from them and from settings_.
    const std::filesystem::path dataDirectory = environment_.engineDataDirectory;
    const std::uint16_t port = environment_.receiverControlPort;
    const bool started = StartWorker(diagnostic->kind, [this, command, address, code, dataDirectory,
                                                        port](HostTaskResult& result) {
        ControlClientContext context(settings_, dataDirectory);
        context.port = port;
        const ControlSender send = SenderFor(context);
        if (command == screens::command::kNetworkTest) {
            const NetworkTestResult test =
                RunNetworkTest(address, code, CheckLocalNetwork(address),
                               NetworkTestServices{.send = send, .now = {}});
            result.succeeded = test.success;
            result.message = test.message;
            if (test.identityChange) {
                // An identity change found on the worker is posted for the main thread to review.
                PostIdentityChange(*test.identityChange, std::nullopt);
            }
            return;
        }
        const ReceiverAudioResult audio = command == screens::command::kAudioAnalysis
                                              ? CheckReceiverAudio(address, code, send)
                                              : TestReceiverSpeakers(address, code, send);
        result.succeeded = audio.success;
        result.message = audio.message;
        if (audio.identityChange) {
            PostIdentityChange(*audio.identityChange, std::nullopt);
        }
    });
    // If the worker did not start, nothing is marked running and no report changes.
    if (!started) {
        return;
    }
    // Marking the test running disables its button through ShowDiagnosticsBusy.
    diagnosticsRunning_.push_back(command);
    ShowDiagnosticsBusy();
    ShowDiagnosticStatus(Text(diagnostic->running));
    if (diagnosticsUi_) {
        diagnosticsUi_->SetReport(command, Text(diagnostic->running));
    }
}

bool HostApplication::OnDiagnosticResult(const HostTaskResult& result) {
    const Diagnostic* diagnostic = DiagnosticOfKind(result.kind);
    if (diagnostic == nullptr) {
        return false;
    }
    // The button comes back and the report shows the message whether the test passed or failed.
    std::erase(diagnosticsRunning_, diagnostic->command);
    if (diagnosticsUi_) {
        diagnosticsUi_->SetCommandEnabled(diagnostic->command, true);
        diagnosticsUi_->SetReport(diagnostic->command, result.message);
    }
    if (!result.succeeded) {
        // A failure shows its whole message in both status lines.
        ShowDiagnosticStatus(result.message);
        return true;
    }
    // The report stands in its section; the status lines keep only its first line.
    if (diagnosticsUi_) {
        diagnosticsUi_->SetStatus({});
    }
    // Only the text before the first "\r\n" reaches the status. For "A\r\nB" that is "A"; a
    // message with no break is kept whole.
    SetStatus(result.message.substr(0, result.message.find("\r\n")));
    return true;
}

void HostApplication::StartReceiverTest() {
    // The test is told whether a stream already runs; if it needs one, it asks for a desktop cast.
    const ReceiverTestView view =
        receiverTest_->Start(FieldAddress(), hostUi_->AccessCode(), EngineState() == "streaming");
    ShowReceiverTest(view);
    if (view.castNeeded) {
        StartReceiverTestCast();
    }
}

void HostApplication::UpdateReceiverTest(const EngineStatistics& statistics) {
    const ReceiverTestView view = receiverTest_->Update(statistics);
    ShowReceiverTest(view);
    // The test may end its own stream once it has sampled enough statistics.
    if (view.stopStream) {
        StopCast();
    }
}

void HostApplication::EndReceiverTest(std::string message) {
    ShowReceiverTest(receiverTest_->End(std::move(message)));
}

void HostApplication::StartReceiverTestCast() {
    // The test samples the stream this cast of the desktop brings about; a cast that fails
    // ends the pending test with its message (OnCastResult).
    StartCast(false, "desktop", false, 0, 0);
}

// Each part of the view is optional and is applied only when set. A literal button text wins over
// a button key.
void HostApplication::ShowReceiverTest(const ReceiverTestView& view) {
    if (view.statusLine) {
        ShowDiagnosticStatus(*view.statusLine);
    }
    if (!diagnosticsUi_) {
        return;
    }
    if (view.buttonText) {
        diagnosticsUi_->SetCommandText(screens::command::kStabilityTest,
                                       screens::ShownText::Literal(*view.buttonText));
    } else if (view.buttonKey) {
        diagnosticsUi_->SetCommandText(screens::command::kStabilityTest,
                                       screens::ShownText::Key(*view.buttonKey));
    }
    if (view.buttonEnabled) {
        diagnosticsUi_->SetCommandEnabled(screens::command::kStabilityTest, *view.buttonEnabled);
    }
}

// The stability test button is off while that test is pending or running. Each other test's button
// is off only while that test runs.
void HostApplication::ShowDiagnosticsBusy() {
    if (!diagnosticsUi_) {
        return;
    }
    diagnosticsUi_->SetCommandEnabled(screens::command::kStabilityTest,
                                      !receiverTest_->pending() && !receiverTest_->running());
    for (const Diagnostic& diagnostic : kDiagnostics) {
        const bool running =
            std::ranges::find(diagnosticsRunning_, diagnostic.command) != diagnosticsRunning_.end();
        diagnosticsUi_->SetCommandEnabled(diagnostic.command, !running);
    }
}

}  // namespace oru
