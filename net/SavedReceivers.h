#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace oru {

class SettingsStore;

// A receiver the user can cast to, as the Host window keeps it.
struct SavedReceiver {
    std::string name;      // may be empty
    std::string address;   // IPv4 address text
    std::string deviceId;  // may be empty

    bool operator==(const SavedReceiver&) const = default;
};

inline constexpr std::size_t kSavedReceiverLimit = 16;

// The stored list, one receiver a line, fields separated by tabs; no line feed after the last:
//
//   Living room TV\t192.168.1.40\tsim-receiver-0001
//   \t192.168.1.41\t
//
// A line without a tab is skipped; a line with one tab has no device identifier; a carriage
// return ending a line is dropped.
std::vector<SavedReceiver> ParseSavedReceivers(std::string_view text);
// Tabs, line feeds and carriage returns inside a field become blanks; receivers without an
// address are left out.
std::string FormatSavedReceivers(const std::vector<SavedReceiver>& receivers);

// What a list row shows: "name  ·  address", or the address alone.
std::string ReceiverRowText(const SavedReceiver& receiver);

// The access code that worked for a receiver, kept as "PairedCode" and the hash suffix of the
// receiver's key: its device identifier, or "address:" and its address when it has none.
// "" when none is stored or the key is not UTF-8 (such a key stores nothing).
std::string ReceiverKey(const SavedReceiver& receiver);
std::string ReadPairedCode(SettingsStore& settings, std::string_view receiverKey);
void StorePairedCode(SettingsStore& settings, std::string_view receiverKey, std::string_view code);

// The receivers of the Host window, at most kSavedReceiverLimit, oldest first, and the
// selected one. Touched on the main thread only.
class ReceiverList {
  public:
    explicit ReceiverList(SettingsStore& settings) : settings_(settings) {}

    // The index of the entry the receiver now is, -1 for an empty address. An entry matches
    // by a non-empty device identifier or by address; a match takes the new address and any
    // non-empty name and device identifier. A new receiver beyond the limit evicts the oldest.
    // A known device identifier is remembered for the address.
    int AddOrUpdate(const SavedReceiver& receiver);

    // "SavedReceivers" at window creation; a selected address no entry has is added.
    void Load(std::string_view selectedAddress);
    void Save() const;

    // Selects the entry with the address; none when no entry has it.
    void SelectAddress(std::string_view address);
    void Select(int index);
    int selected() const { return selected_; }
    const SavedReceiver* Selected() const;

    std::vector<std::string> Rows() const;
    const std::vector<SavedReceiver>& receivers() const { return receivers_; }

    // The code remembered for the selected receiver, "" when none is.
    std::string PairedCode() const;
    // Remembers a four-character code for the selected receiver; anything else is ignored.
    void SavePairedCode(std::string_view code) const;

  private:
    SettingsStore& settings_;
    std::vector<SavedReceiver> receivers_;
    int selected_ = -1;
};

}  // namespace oru
