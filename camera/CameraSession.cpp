/*
 * Drives the camera window's start, consent and stop cycle on the window thread. Start hands the
 * phone check, the link and output start and the consent request to a task, and FinishStart
 * applies its result. Refresh then follows the link's status and, while approval is pending, polls
 * the phone at most once per kConsentPollMs until the deadline. A run counter lets late poll
 * results of an earlier run drop. A Stop that arrives during a start is deferred until the start
 * task reports.
 */
#include "camera/CameraSession.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include "camera/CameraConsent.h"

namespace oru::camera {
namespace {

// A failure's text for the window; a failure without one still ends the run with a reason.
std::string FailureText(const std::exception& error) {
    // FinishStart treats an empty error as success, so a failure must never turn into empty text.
    const std::string text = error.what();
    return text.empty() ? std::string(kCameraEnded) : text;
}

}  // namespace

struct CameraSession::StartResult {
    std::uint64_t run = 0;
    std::string pairingCode;
    std::string outputLabel;
    std::string error;
};

CameraSession::CameraSession(CameraRunParts parts, CameraPhone phone, CameraTaskRunner runTask,
                             std::function<std::int64_t()> nowMs)
    : parts_(std::move(parts)),
      phone_(std::move(phone)),
      runTask_(std::move(runTask)),
      now_(std::move(nowMs)) {}

bool CameraSession::Start(const std::string& address, bool hardwareDecoding) {
    // Refuses while a start is in flight, while a run holds a pairing code, or while the link has
    // not yet reported Disconnected.
    if (starting_ || !state_.pairingCode.empty() ||
        parts_.linkStatus().status != kCameraDisconnected) {
        return false;
    }
    state_.error.clear();
    if (address.empty()) {
        state_.error = kChoosePhone;
        return false;
    }
    state_.device = address;
    starting_ = true;
    stopAfterStart_ = false;
    streamed_ = false;
    const std::uint64_t run = ++run_;
    // The task works on copies of the parts, the phone and the device, so it reads no session
    // member off the window thread; `this` is used only by the completion, which runs on that
    // thread.
    runTask_([this, run, device = address, hardwareDecoding, parts = parts_,
              phone = phone_]() -> std::function<void()> {
        StartResult result;
        result.run = run;
        try {
            if (!phone.supportsControl(device)) {
                throw std::runtime_error(std::string(kPhoneUnreachable));
            }
            if (!parts.hasH264Decoder()) {
                throw std::runtime_error(std::string(kNoH264Decoder));
            }
            // The link and the outputs are started before the phone is asked, so the code the
            // phone receives is already being listened for. If a later step throws, the link and
            // outputs stay up until FinishStart's StopWith stops them.
            result.pairingCode = parts.startLink(hardwareDecoding);
            result.outputLabel = parts.startOutput();
            if (phone.request("request", device, result.pairingCode) != "pending") {
                throw std::runtime_error(std::string(kNoConsentSupport));
            }
        } catch (const std::exception& error) {
            result.error = FailureText(error);
        }
        return [this, result = std::move(result)]() mutable { FinishStart(std::move(result)); };
    });
    return true;
}

void CameraSession::FinishStart(StartResult result) {
    starting_ = false;
    // The code and label are kept even on failure, so that the Stop inside StopWith still sees the
    // code and asks the phone to cancel.
    state_.pairingCode = std::move(result.pairingCode);
    state_.outputLabel = std::move(result.outputLabel);
    if (!result.error.empty()) {
        StopWith(std::move(result.error));
        return;
    }
    if (stopAfterStart_) {
        Stop();
        return;
    }
    const std::int64_t now = now_();
    state_.awaitingApproval = true;
    // For example, now = 5000 gives a deadline of 65000 and a first poll at 6000.
    state_.approvalDeadline = now + kConsentWindowMs;
    state_.nextStatusPoll = now + kConsentPollMs;
}

void CameraSession::Refresh() {
    if (starting_ || state_.pairingCode.empty()) {
        return;
    }
    const CameraStatus link = parts_.linkStatus();
    if (link.status == kCameraStreaming) {
        // The phone connected with this run's code: the user consented.
        state_.awaitingApproval = false;
        streamed_ = true;
        return;
    }
    if (streamed_) {
        // The phone went away; the link tells why when it knows.
        StopWith(link.detail.empty() ? std::string(kCameraEnded) : link.detail);
        return;
    }
    if (!state_.awaitingApproval) {
        return;
    }
    const std::int64_t now = now_();
    if (now >= state_.approvalDeadline) {
        StopWith(std::string(kConsentExpired));
        return;
    }
    // polling_ keeps only one status request in flight at a time.
    if (polling_ || now < state_.nextStatusPoll) {
        return;
    }
    polling_ = true;
    state_.nextStatusPoll = now + kConsentPollMs;
    // The run number lets FinishPoll recognise and drop a result that arrives after a Stop or a
    // new start.
    const std::uint64_t run = run_;
    runTask_([this, run, device = state_.device, token = state_.pairingCode,
              phone = phone_]() -> std::function<void()> {
        std::string status;
        std::string failure;
        try {
            status = phone.request("status", device, token);
        } catch (const std::exception& error) {
            failure = FailureText(error);
        }
        return [this, run, status = std::move(status), failure = std::move(failure)]() mutable {
            FinishPoll(run, std::move(status), std::move(failure));
        };
    });
}

void CameraSession::FinishPoll(std::uint64_t run, std::string status, std::string failure) {
    // A stale result returns before touching polling_, so it cannot clear the flag of a newer
    // run's poll.
    if (run != run_) {
        return;
    }
    polling_ = false;
    // Streaming may have begun, or the run stopped, while the poll was out.
    if (!state_.awaitingApproval) {
        return;
    }
    if (!failure.empty()) {
        StopWith(std::move(failure));
        return;
    }
    ConsentVerdict verdict = ClassifyConsentStatus(status);
    // Any verdict other than Waiting ends the run with the verdict's message.
    if (verdict.state != ConsentState::Waiting) {
        StopWith(std::move(verdict.message));
    }
}

void CameraSession::Stop() {
    if (starting_) {
        // The start task owns the link and the outputs until it reports; it stops then.
        stopAfterStart_ = true;
        return;
    }
    // Bumping run_ makes any poll still in flight drop its result.
    ++run_;
    if (!state_.device.empty() && !state_.pairingCode.empty()) {
        // The task captures copies because the pairing code is cleared below before the task runs;
        // it returns an empty completion.
        runTask_([device = state_.device, token = state_.pairingCode,
                  phone = phone_]() -> std::function<void()> {
            try {
                phone.request("cancel", device, token);
            } catch (const std::exception&) {
                // The phone may be gone or refuse; the run ends here either way.
            }
            return {};
        });
    }
    state_.awaitingApproval = false;
    polling_ = false;
    streamed_ = false;
    // The outputs stop before the link, the reverse of the start order.
    parts_.stopOutput();
    parts_.stopLink();
    state_.outputLabel.clear();
    state_.pairingCode.clear();
}

void CameraSession::StopWith(std::string error) {
    Stop();
    state_.error = std::move(error);
}

}  // namespace oru::camera
