// Input: the payload of an "ORPL" message on the bridge socket, a 35,688-byte record as ORU
// Padlink writes it (little-endian integers, UTF-16 texts), e.g. a status query:
//
//   02 00 00 00  01 00 00 00  07 00 00 00  00 00 00 00  ... (zeros up to 35,688 bytes)
//
// Shorter inputs are padded with zeros and longer ones cut, so that every input reaches the
// field checks. Any local process of the user can connect, so no payload may crash the
// decoder, and a record it accepts must carry texts the Host can store and send back.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "android/PadlinkRecord.h"
#include "base/Utf.h"
#include "fuzz/FuzzCheck.h"

namespace {

using oru::fuzz::Check;

using namespace oru::android;

bool FitsIn(const std::string& text, std::size_t units) {
    const auto wide = oru::Utf8ToUtf16(text);
    return oru::IsValidUtf8(text) && wide && wide->size() < units;
}

void CheckRecord(const PadlinkRecord& record) {
    Check(record.version == kPadlinkRecordVersion, "version 2");
    Check(record.kind >= 1 && record.kind <= 10, "kind 1 to 10");
    Check(record.receiverCount <= kMaxPadlinkReceivers, "at most 16 receivers");
    Check(FitsIn(record.destination, kDestinationUnits) && FitsIn(record.serial, kSerialUnits) &&
              FitsIn(record.transportId, kTransportIdUnits) &&
              FitsIn(record.message, kMessageUnits) && FitsIn(record.report, kReportUnits) &&
              FitsIn(record.command, kCommandUnits),
          "texts are UTF-8 and fit their fields with the NUL");
    for (const auto& entry : record.receivers) {
        for (const auto& text : entry.texts) {
            Check(FitsIn(text, kReceiverTextUnits), "receiver texts fit their fields");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    Check(size == kPadlinkRecordSize || !DecodePadlinkRecord(input), "only whole records");
    std::string bytes(input.substr(0, kPadlinkRecordSize));
    bytes.resize(kPadlinkRecordSize, '\0');
    const auto record = DecodePadlinkRecord(bytes);
    if (!record) {
        return 0;
    }
    CheckRecord(*record);
    const std::string encoded = EncodePadlinkRecord(*record);
    Check(encoded.size() == kPadlinkRecordSize, "encoding has the record's size");
    const auto again = DecodePadlinkRecord(encoded);
    Check(again && again->destination == record->destination &&
              again->receivers[15].texts == record->receivers[15].texts &&
              again->report == record->report && again->command == record->command &&
              again->requestId == record->requestId,
          "an accepted record survives encoding");
    return 0;
}
