#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "Foundation/Json.hpp"
#include "RemoteHost/BigText/DisplayModeSwitching.hpp"

namespace morlane {

// A big-text mode outlives the host on X11 (a mode is the server's, not the application's), so
// before its first change the controller writes down how to undo it, and a host that starts
// after being killed puts the display back.
struct BigTextRestoreRecord {
    std::uint32_t display = 0;
    std::string bootID;  // the boot the modes belong to
    DisplayModeInfo baseline;
    DisplayModeInfo bigText;

    Json toJson() const;
    static BigTextRestoreRecord fromJson(const Json& json);  // throws JsonDecodeError
    bool operator==(const BigTextRestoreRecord&) const = default;
};

// Where the controller keeps the record.
class BigTextRestoreStore {
public:
    virtual ~BigTextRestoreStore() = default;
    // Records that `display` runs, or is about to run, `bigText` instead of `baseline`.
    virtual void save(std::uint32_t display, const DisplayModeInfo& baseline, const DisplayModeInfo& bigText) = 0;
    virtual void clear() = 0;
};

// The record as the file "bigtext-restore.json" (0600) in the host's Application Support folder.
class BigTextRestoreFile final : public BigTextRestoreStore {
public:
    explicit BigTextRestoreFile(std::filesystem::path file = defaultPath(), std::string bootID = currentBootID());

    void save(std::uint32_t display, const DisplayModeInfo& baseline, const DisplayModeInfo& bigText) override;
    void clear() override;
    // None when absent or unreadable.
    std::optional<BigTextRestoreRecord> load() const;
    const std::string& bootID() const { return bootID_; }

    static std::filesystem::path defaultPath();
    // /proc/sys/kernel/random/boot_id; empty when unreadable.
    static std::string currentBootID();

private:
    std::filesystem::path file_;
    std::string bootID_;
};

// At launch: when the record's display still runs the recorded big-text mode in this boot,
// switches it back to the baseline (the same mode id, else the same size and refresh rate).
// Removes the record in any case. True when it switched.
bool recoverBigTextAtLaunch(BigTextRestoreFile& file, DisplayModeSwitching& switcher);

}  // namespace morlane
