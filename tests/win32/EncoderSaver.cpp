// What the killed-save test starts:
//   encoder_saver <folder> <key=value...>
// saves the encoder settings into <folder> over and over, alternating the defaults and the
// defaults with the given options set, until it is killed (exit code 1 when a save fails).
#include <windows.h>

#include <string>

#include "platform/win32/Wide.h"
#include "session/EncoderSettings.h"

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) {
        return 2;
    }
    const oru::EncoderOptions before = oru::DefaultEncoderOptions();
    oru::EncoderOptions after = before;
    for (int index = 2; index < argc; ++index) {
        const std::string record = oru::platform::win32::Narrow(argv[index]).value_or("");
        const std::size_t equals = record.find('=');
        oru::SetEncoderOption(after, record.substr(0, equals), record.substr(equals + 1));
    }
    for (bool next = true;; next = !next) {
        try {
            oru::SaveEncoderSettings(next ? after : before, argv[1]);
        } catch (...) {
            return 1;
        }
    }
}
