#pragma once

#include <filesystem>
#include <memory>
#include <vector>

namespace oru::platform {

// Says which of a few files may have changed since the last look, without reading or even
// opening them: the kernel watches the folders that hold them and, while a folder is
// missing, its nearest existing ancestor for the folder's arrival. Meant for a periodic
// caller that should do nothing when nothing changed.
class FileWatch {
  public:
    explicit FileWatch(std::vector<std::filesystem::path> files);
    ~FileWatch();
    FileWatch(const FileWatch&) = delete;
    FileWatch& operator=(const FileWatch&) = delete;

    // Does not block. One flag per file, in the order given: true when the file may have
    // been created, written, replaced or removed since the last call, or its folder came or
    // went. Every flag is true on the first call, and whenever the watch cannot tell (no
    // watch could be had, or the kernel dropped events).
    std::vector<bool> TakeChanges();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace oru::platform
