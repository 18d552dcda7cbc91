/*
 * Turns the phone's consent status into a verdict: "pending" and "accepted" keep waiting, "error:"
 * carries the phone's own text, "denied" ends as refused, and anything else ends the request.
 */
#include "camera/CameraConsent.h"

namespace oru::camera {

ConsentVerdict ClassifyConsentStatus(std::string_view status) {
    if (status == "pending" || status == "accepted") {
        return {ConsentState::Waiting, {}};
    }
    if (status.starts_with("error:")) {
        // Six is the length of "error:", so only the text after the prefix is kept.
        return {ConsentState::Failed, std::string(status.substr(6))};
    }
    if (status == "denied") {
        return {ConsentState::Denied, "Permintaan kamera ditolak di Android."};
    }
    return {ConsentState::Ended, "Permintaan kamera berakhir. Silakan coba lagi."};
}

}  // namespace oru::camera
