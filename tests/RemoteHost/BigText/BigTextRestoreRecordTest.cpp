/*
 * Checks what a launch does with a restore record it finds on disk: the baseline is put back only
 * if the record is from the same boot and the display still shows the recorded step, and the
 * record is removed in either case. Each row saves through one file object and recovers through
 * another, as two runs of the program would, on a fake display that logs the ids of the modes
 * applied. A second test puts things other than a plain record in its place.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "RemoteHost/BigText/BigTextRestoreRecord.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

// Sizes are given in points and the pixels are twice that, so 1512 × 982 stands for a mode of 3024
// × 1964 pixels.
DisplayModeInfo mode(std::int64_t id, int width, int height, double hz = 60) {
    return {id, width, height, width * 2, height * 2, hz, true};
}

class OneDisplay final : public DisplayModeSwitching {
public:
    std::vector<DisplayModeInfo> listed;
    std::optional<DisplayModeInfo> live;
    std::vector<std::int64_t> applied;
    std::vector<DisplayModeInfo> modes(std::uint32_t) override { return listed; }
    OnlineDisplays onlineDisplays() override { return {7}; }
    // Display 7 is the one the records are saved for. A row without a live mode plays a display
    // that is gone, even though onlineDisplays still lists 7.
    std::optional<DisplayModeInfo> liveMode(std::uint32_t d) override { return d == 7 ? live : std::nullopt; }
    std::optional<ScreenRect> bounds(std::uint32_t) override { return ScreenRect{}; }
    DisplayModeApplyResult apply(const DisplayModeInfo& m, std::uint32_t) override {
        applied.push_back(m.ioModeID);
        live = m;
        return DisplayModeApplyResult::ok();
    }
};

TEST(BigTextRestoreRecord, LaunchPutsBackAModeAKilledHostLeft) {
    const DisplayModeInfo base = mode(10, 1512, 982);
    const DisplayModeInfo step = mode(11, 1352, 878);
    struct Case {
        std::string name;
        std::string recordBoot;
        std::vector<DisplayModeInfo> listed;
        std::optional<DisplayModeInfo> live;
        std::vector<std::int64_t> applied;
    };
    // The baseline has id 10 and the step id 11. Rows with 20 and 21 keep size and refresh rate
    // under another id, so a mode must be recognised by more than its id: when the baseline is
    // listed as 20, applying 10 would be wrong. An empty last column means the display is left as
    // it is.
    const std::vector<Case> cases{
        {"still in big text", "boot-a", {base, step}, step, {10}},
        {"baseline listed again under a new id", "boot-a", {mode(20, 1512, 982), step}, step, {20}},
        {"big text listed again under a new id", "boot-a", {base, mode(21, 1352, 878)}, mode(21, 1352, 878), {10}},
        {"the owner picked another mode", "boot-a", {base, step, mode(12, 1147, 745)}, mode(12, 1147, 745), {}},
        {"another boot", "boot-b", {base, step}, step, {}},
        {"display gone", "boot-a", {base, step}, std::nullopt, {}},
    };
    // The process id keeps test runs going on at the same time out of each other's folder.
    const auto folder = std::filesystem::temp_directory_path() / ("morlane-bigtext-" + std::to_string(getpid()));
    for (const Case& c : cases) {
        // Clears what the previous row left, and makes the writer create the folder itself.
        std::filesystem::remove_all(folder);
        BigTextRestoreFile written(folder / "bigtext-restore.json", c.recordBoot);
        written.save(7, base, step);
        // Masked to the permission bits: the owner may read and write, group and others nothing.
        EXPECT_EQ(std::filesystem::status(folder / "bigtext-restore.json").permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        // Every row launches in boot-a; only the boot the record was written under varies.
        BigTextRestoreFile file(folder / "bigtext-restore.json", "boot-a");
        OneDisplay screen;
        screen.listed = c.listed;
        screen.live = c.live;
        // The result tells whether a mode was put back, so it must agree with the log of applied
        // ids.
        EXPECT_EQ(recoverBigTextAtLaunch(file, screen), !c.applied.empty()) << c.name;
        EXPECT_EQ(screen.applied, c.applied) << c.name;
        EXPECT_FALSE(std::filesystem::exists(folder / "bigtext-restore.json")) << c.name;
    }
    OneDisplay screen;
    BigTextRestoreFile none(folder / "absent.json", "boot-a");
    // No record at all is an ordinary launch, even where the folder does not exist.
    EXPECT_FALSE(recoverBigTextAtLaunch(none, screen));
    std::filesystem::remove_all(folder);
}

// What stands in the record's place after a crash or by someone's hand is never read whole or
// waited on, and goes with the launch, as do the temporaries of a save killed before its rename.
TEST(BigTextRestoreRecord, LaunchReadsOnlyAPlainRecordAndSweepsWhatASaveLeft) {
    const auto folder = std::filesystem::temp_directory_path() / ("morlane-bigtext-odd-" + std::to_string(getpid()));
    const auto record = folder / "bigtext-restore.json";
    // The record's name with a dot before it and a suffix after it; the launch has to find it
    // without knowing the suffix.
    const auto leftover = folder / ".bigtext-restore.json.a1B2c3";
    // Each would trip a plain read in its own way: opening a FIFO waits for a writer, /dev/zero
    // never ends, and the third is valid JSON behind a megabyte of blanks, so only its size can
    // rule it out.
    const std::vector<std::pair<std::string, std::function<void()>>> cases{
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0); }},
        {"a link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", record); }},
        {"an oversized file", [&] { std::ofstream(record) << std::string(1 << 20, ' ') << "{}"; }},
    };
    for (const auto& [name, place] : cases) {
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        place();
        std::ofstream(leftover) << "{\"half";
        BigTextRestoreFile file(record, "boot-a");
        OneDisplay screen;
        EXPECT_FALSE(recoverBigTextAtLaunch(file, screen)) << name;
        EXPECT_TRUE(screen.applied.empty()) << name;
        // symlink_status looks at the entry itself, so a link left behind counts as present
        // whatever it points to.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(record))) << name;
        EXPECT_FALSE(std::filesystem::exists(leftover)) << name;
    }
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace morlane
