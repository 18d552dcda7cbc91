#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "camera/CameraReceiver.h"
#include "net/DeviceAuthorization.h"
#include "tests/camera/support/PhoneLink.h"
#include "tests/net/support/TlsTestPeers.h"
#include "tests/support/TestEnvironment.h"

// A receiver listening on the camera port in private user folders, and a phone whose
// certificate the user has approved.
namespace oru::test {

class CameraLinkFixture : public testing::Test {
  protected:
    void SetUp() override {
        code_ = receiver_.Start(dataDirectory_, false);
        Approve(phone_.fingerprint, "phone-1");
    }

    // The user approved the phone `deviceId` with this certificate.
    void Approve(const std::string& fingerprint, const std::string& deviceId) {
        AcceptReceiverIdentity(dataDirectory_, ReceiverIdentityChange("127.0.0.1", "", fingerprint,
                                                                      deviceId, kInitialEpoch));
    }

    std::unique_ptr<PhoneLink> Connect(
        std::chrono::milliseconds readTimeout = std::chrono::seconds(5)) {
        return std::make_unique<PhoneLink>(phone_, camera::kCameraPort, readTimeout);
    }

    // A version-2 phone with the right code, past the handshake.
    std::unique_ptr<PhoneLink> Streaming(std::uint32_t width = 640, std::uint32_t height = 480) {
        auto link = Connect();
        EXPECT_TRUE(link->Send(Handshake("OCW2", code_, width, height, 30)));
        EXPECT_EQ(link->Read(4), "OCWB");
        return link;
    }

    // The status detail once the receiver has closed the phone's link.
    std::string DetailAfterClose(PhoneLink& link) {
        EXPECT_TRUE(link.WaitClosed());
        return receiver_.Status().detail;
    }

    UserFolders folders_;
    std::filesystem::path dataDirectory_ = folders_.data() / "ORU Stream Host" / "oru-engine";
    TestCertificate phone_ =
        MakeCertificate(std::chrono::hours(-1), std::chrono::hours(1), "Phone");
    camera::CameraReceiver receiver_;
    std::string code_;
};

}  // namespace oru::test
