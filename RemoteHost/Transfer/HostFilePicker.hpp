#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace morlane {

// One file picker shown for a phone's request. Main thread. The completion runs at most once,
// on the main thread, with the picked file or none (dismissed); never after cancel().
class HostFilePicker {
public:
    using Completion = std::function<void(std::optional<std::filesystem::path>)>;
    virtual ~HostFilePicker() = default;
    // Shows the picker without blocking (non-modal), in front of other windows.
    virtual void present(Completion completion) = 0;
    // Closes the picker; its completion is not called.
    virtual void cancel() = 0;
};

using HostFilePickerFactory = std::function<std::unique_ptr<HostFilePicker>()>;

}  // namespace morlane
