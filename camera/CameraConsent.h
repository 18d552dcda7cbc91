#pragma once

#include <string>
#include <string_view>

// The phone user's answer to a camera request, as the phone app's consent status reports it.
namespace oru::camera {

// What a consent poll's status means.
enum class ConsentState { Waiting, Failed, Denied, Ended };
struct ConsentVerdict {
    ConsentState state = ConsentState::Ended;
    std::string message;  // the text to show when the request is over
};
ConsentVerdict ClassifyConsentStatus(std::string_view status);

}  // namespace oru::camera
