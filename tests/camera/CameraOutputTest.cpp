#include <gtest/gtest.h>

#include <filesystem>

#include "camera/CameraOutput.h"
#include "camera/CameraReceiver.h"
#include "camera/Nv12.h"
#include "tests/support/TestEnvironment.h"
#include "tools/frame-client/FrameSocketClient.h"

namespace oru::camera {
namespace {

constexpr auto kWait = std::chrono::seconds(10);

PreviewConverter::Options PreviewOptions() {
    PreviewConverter::Options options;
    options.onPicture = [](PreviewPicture) {};
    return options;
}

// Without a loopback device the frame socket serves the virtual camera; a receiver that
// has not started has no frame, so the socket answers black.
TEST(CameraOutputTest, FallsBackToTheFrameSocketWithoutALoopbackDevice) {
    test::UserFolders folders;
    test::TempDir devices;
    CameraReceiver receiver;
    CameraOutputs outputs;
    outputs.deviceFolder = devices.path();

    StartCameraOutput(outputs, receiver, PreviewOptions());
    EXPECT_EQ(outputs.label, "Media Foundation");
    ASSERT_NE(outputs.frameSocket, nullptr);
    ASSERT_NE(outputs.webcam, nullptr);
    EXPECT_FALSE(outputs.webcam->Active());
    EXPECT_NE(outputs.preview, nullptr);
    const std::filesystem::path socket = outputs.frameSocket->Path();
    const auto reply =
        tools::ExchangeFrameRequest(socket, tools::FrameRequestBytes(640, 480), kWait);
    EXPECT_EQ(reply.answer, BlackNv12(640, 480));

    StopCameraOutput(outputs);
    EXPECT_EQ(outputs.label, "");
    EXPECT_EQ(outputs.frameSocket, nullptr);
    EXPECT_EQ(outputs.preview, nullptr);
    EXPECT_NE(outputs.webcam, nullptr);  // kept for the window's life
    EXPECT_FALSE(std::filesystem::exists(socket));

    // The next run gets a socket of its own.
    StartCameraOutput(outputs, receiver, PreviewOptions());
    ASSERT_NE(outputs.frameSocket, nullptr);
    EXPECT_NE(outputs.frameSocket->Path(), socket);
    StopCameraOutput(outputs);
}

}  // namespace
}  // namespace oru::camera
