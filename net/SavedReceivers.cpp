/*
 * Keeps the Host window's receiver list and each receiver's access code in the settings store.
 * Load reads the "SavedReceivers" text at window creation, parses it and merges each line through
 * AddOrUpdate; Save writes it back through FormatSavedReceivers, so the tab-separated text
 * round-trips. The selection is an index into the vector, -1 for none. PairedCode and
 * SavePairedCode act on the selected entry, keyed by its device identifier or its address.
 */
#include "net/SavedReceivers.h"

#include "app/SettingsStore.h"
#include "base/HashSuffix.h"
#include "net/ControlClient.h"

namespace oru {
namespace {

constexpr std::string_view kSavedReceiversValue = "SavedReceivers";
constexpr std::string_view kPairedCodeValue = "PairedCode";
// Put between a non-empty name and the address in a list row.
constexpr std::string_view kRowSeparator = "  \xC2\xB7  ";
// SavePairedCode stores only codes of exactly this many characters.
constexpr std::size_t kCodeLength = 4;

// Blanks out the characters the stored format uses as separators, so a field that contains them
// cannot split a line or add a column when it is parsed back.
std::string FieldText(std::string_view field) {
    std::string clean(field);
    for (char& c : clean) {
        if (c == '\t' || c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    return clean;
}

}  // namespace

std::vector<SavedReceiver> ParseSavedReceivers(std::string_view text) {
    std::vector<SavedReceiver> receivers;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // The last line may lack a line feed. Text that ends in one leaves nothing after it, so no
        // extra receiver is read. An empty line has no tab and is skipped below.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        const auto first = line.find('\t');
        if (first == std::string_view::npos) {
            continue;
        }
        SavedReceiver receiver;
        receiver.name = line.substr(0, first);
        const std::string_view rest = line.substr(first + 1);
        const auto second = rest.find('\t');
        receiver.address = rest.substr(0, second);
        if (second != std::string_view::npos) {
            receiver.deviceId = rest.substr(second + 1);
        }
        receivers.push_back(std::move(receiver));
    }
    return receivers;
}

std::string FormatSavedReceivers(const std::vector<SavedReceiver>& receivers) {
    std::string text;
    for (const auto& receiver : receivers) {
        if (receiver.address.empty()) {
            continue;
        }
        // The separator goes only between lines, which matches the stored form with no line feed
        // after the last.
        if (!text.empty()) {
            text += '\n';
        }
        text += FieldText(receiver.name) + '\t' + FieldText(receiver.address) + '\t' +
                FieldText(receiver.deviceId);
    }
    return text;
}

std::string ReceiverRowText(const SavedReceiver& receiver) {
    if (receiver.name.empty()) {
        return receiver.address;
    }
    return receiver.name + std::string(kRowSeparator) + receiver.address;
}

std::string ReceiverKey(const SavedReceiver& receiver) {
    // With a device identifier, the stored code stays with the receiver when its address changes.
    // Without one, the code belongs to the address.
    return receiver.deviceId.empty() ? "address:" + receiver.address : receiver.deviceId;
}

std::string ReadPairedCode(SettingsStore& settings, std::string_view receiverKey) {
    // With an empty suffix nothing is read, and StorePairedCode writes nothing.
    const std::string suffix = HashSuffix(receiverKey);
    return suffix.empty() ? std::string()
                          : settings.ReadString(std::string(kPairedCodeValue) + suffix, "");
}

void StorePairedCode(SettingsStore& settings, std::string_view receiverKey, std::string_view code) {
    const std::string suffix = HashSuffix(receiverKey);
    if (!suffix.empty()) {
        settings.WriteString(std::string(kPairedCodeValue) + suffix, code);
    }
}

int ReceiverList::AddOrUpdate(const SavedReceiver& receiver) {
    if (receiver.address.empty()) {
        return -1;
    }
    if (!receiver.deviceId.empty()) {
        // Written before any matching, so the address-to-device record is updated even when the
        // entry already exists.
        settings_.WriteString(ReceiverIdentityName(receiver.address), receiver.deviceId);
    }
    for (std::size_t i = 0; i < receivers_.size(); ++i) {
        SavedReceiver& entry = receivers_[i];
        // An empty device identifier never matches another empty one, so such receivers match by
        // address only. The first match wins and takes the new address, so a known device that
        // moved keeps its entry.
        const bool sameDevice = !receiver.deviceId.empty() && receiver.deviceId == entry.deviceId;
        if (sameDevice || receiver.address == entry.address) {
            if (!receiver.name.empty()) {
                entry.name = receiver.name;
            }
            if (!receiver.deviceId.empty()) {
                entry.deviceId = receiver.deviceId;
            }
            entry.address = receiver.address;
            return static_cast<int>(i);
        }
    }
    if (receivers_.size() >= kSavedReceiverLimit) {
        // Evicting index 0 shifts every index down by one, and the selection follows its entry; a
        // selected oldest entry becomes -1. Example: with 16 entries and entry 3 selected, the
        // selection becomes 2 and the new receiver lands at 15.
        receivers_.erase(receivers_.begin());
        if (selected_ >= 0) {
            --selected_;
        }
    }
    receivers_.push_back(receiver);
    return static_cast<int>(receivers_.size()) - 1;
}

void ReceiverList::Load(std::string_view selectedAddress) {
    for (const auto& receiver :
         ParseSavedReceivers(settings_.ReadString(kSavedReceiversValue, ""))) {
        // Stops at the limit, so loading never evicts. Lines merged into an earlier entry do not
        // count toward it.
        if (receivers_.size() >= kSavedReceiverLimit) {
            break;
        }
        AddOrUpdate(receiver);
    }
    SelectAddress(selectedAddress);
    if (!selectedAddress.empty() && selected_ < 0) {
        // The added entry carries only the address. With a full list it evicts the oldest and
        // lands at the last index.
        Select(AddOrUpdate(SavedReceiver{.address = std::string(selectedAddress)}));
    }
}

void ReceiverList::Save() const {
    settings_.WriteString(kSavedReceiversValue, FormatSavedReceivers(receivers_));
}

void ReceiverList::SelectAddress(std::string_view address) {
    selected_ = -1;
    for (std::size_t i = 0; i < receivers_.size(); ++i) {
        if (receivers_[i].address == address) {
            selected_ = static_cast<int>(i);
            return;
        }
    }
}

void ReceiverList::Select(int index) {
    // Any out-of-range index clears the selection, AddOrUpdate's -1 included.
    selected_ = index >= 0 && static_cast<std::size_t>(index) < receivers_.size() ? index : -1;
}

const SavedReceiver* ReceiverList::Selected() const {
    // The pointer points into the vector, and the next AddOrUpdate that adds or evicts an entry
    // invalidates it.
    return selected_ >= 0 ? &receivers_[static_cast<std::size_t>(selected_)] : nullptr;
}

std::vector<std::string> ReceiverList::Rows() const {
    std::vector<std::string> rows;
    rows.reserve(receivers_.size());
    for (const auto& receiver : receivers_) {
        rows.push_back(ReceiverRowText(receiver));
    }
    return rows;
}

std::string ReceiverList::PairedCode() const {
    const SavedReceiver* receiver = Selected();
    return receiver != nullptr ? ReadPairedCode(settings_, ReceiverKey(*receiver)) : "";
}

void ReceiverList::SavePairedCode(std::string_view code) const {
    const SavedReceiver* receiver = Selected();
    // With no selection, or with a code of any other length, the stored code stays as it was.
    if (receiver != nullptr && code.size() == kCodeLength) {
        StorePairedCode(settings_, ReceiverKey(*receiver), code);
    }
}

}  // namespace oru
