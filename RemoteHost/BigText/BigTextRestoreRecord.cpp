/*
 * Keeps a small JSON record on disk of a display's normal mode and its big-text mode, so that a
 * later launch can undo a big-text mode left on. save() stamps the record with the boot id given
 * to the constructor, and load() turns a missing, unreadable or malformed file into an empty
 * optional. recoverBigTextAtLaunch ties these together: it loads the record, compares it with the
 * live mode, switches back if that still applies, and then clears the file.
 */
#include "RemoteHost/BigText/BigTextRestoreRecord.hpp"

#include <cmath>
#include <fstream>
#include <system_error>

#include "Foundation/Paths.hpp"

namespace morlane {

namespace {

Json modeJson(const DisplayModeInfo& m) {
    return Json{{"id", m.ioModeID},          {"width", m.width},          {"height", m.height},
                {"pixelWidth", m.pixelWidth}, {"pixelHeight", m.pixelHeight}, {"refresh", m.refreshRate}};
}

DisplayModeInfo modeFrom(const JsonObject& o) {
    DisplayModeInfo m;
    m.ioModeID = o.get<std::int64_t>("id");
    m.width = o.get<std::int32_t>("width");
    m.height = o.get<std::int32_t>("height");
    m.pixelWidth = o.get<std::int32_t>("pixelWidth");
    m.pixelHeight = o.get<std::int32_t>("pixelHeight");
    m.refreshRate = o.get<double>("refresh");
    // Not stored in the JSON, so a mode read back has this set whatever the saved one had.
    m.usableForDesktopGUI = true;
    return m;
}

// The same mode by id, else by pixel size and refresh rate (ids are the server's and may differ
// after a mode was deleted and added again).
bool sameMode(const DisplayModeInfo& a, const DisplayModeInfo& b) {
    // Equal ids settle it alone. Otherwise 59.94 Hz and 60 Hz at the same pixel size match (0.06
    // apart), while 50 Hz and 60 Hz do not. Width and height are not compared.
    return a.ioModeID == b.ioModeID || (a.pixelWidth == b.pixelWidth && a.pixelHeight == b.pixelHeight &&
                                        std::abs(a.refreshRate - b.refreshRate) < 0.5);
}

}  // namespace

Json BigTextRestoreRecord::toJson() const {
    return Json{{"display", display}, {"bootID", bootID}, {"baseline", modeJson(baseline)}, {"bigText", modeJson(bigText)}};
}

BigTextRestoreRecord BigTextRestoreRecord::fromJson(const Json& json) {
    const JsonObject o(json);
    BigTextRestoreRecord r;
    r.display = o.get<std::uint32_t>("display");
    r.bootID = o.get<std::string>("bootID");
    r.baseline = modeFrom(o.object("baseline"));
    r.bigText = modeFrom(o.object("bigText"));
    return r;
}

BigTextRestoreFile::BigTextRestoreFile(std::filesystem::path file, std::string bootID)
    : file_(std::move(file)), bootID_(std::move(bootID)) {}

std::filesystem::path BigTextRestoreFile::defaultPath() {
    return paths::applicationSupport() / "com.tavrel.Quillbox.RemoteHost" / "bigtext-restore.json";
}

// The kernel makes a new id at each boot, which is how a record from before a restart is told
// apart.
std::string BigTextRestoreFile::currentBootID() {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string id;
    std::getline(in, id);
    return id;
}

void BigTextRestoreFile::save(std::uint32_t display, const DisplayModeInfo& baseline, const DisplayModeInfo& bigText) {
    try {
        paths::ensureFolder(file_.parent_path());
        paths::writeFileAtomically(file_, writeJson(BigTextRestoreRecord{display, bootID_, baseline, bigText}.toJson()));
    } catch (const std::exception&) {
        // Without the record a killed host leaves the mode on; big text itself goes on.
    }
}

void BigTextRestoreFile::clear() {
    // With an error code, remove() reports a failure here instead of throwing.
    std::error_code ignored;
    std::filesystem::remove(file_, ignored);
}

std::optional<BigTextRestoreRecord> BigTextRestoreFile::load() const {
    // A record is a few hundred bytes; anything else in its place (a link, a FIFO, a huge file)
    // is not read, and the launch's clear() removes it.
    constexpr std::size_t kMaxRecordBytes = 64 * 1024;
    paths::sweepStaleTemporaries(file_);
    const auto read = paths::readOwnFile(file_, kMaxRecordBytes);
    if (!read.ok()) return std::nullopt;
    try {
        return BigTextRestoreRecord::fromJson(parseJson(read.contents));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool recoverBigTextAtLaunch(BigTextRestoreFile& file, DisplayModeSwitching& switcher) {
    const auto record = file.load();
    bool switched = false;
    if (record && record->bootID == file.bootID()) {
        const auto live = switcher.liveMode(record->display);
        // Acts only while the big-text mode is still live; a mode chosen since then is left alone.
        // If the live mode also matches the baseline, there is nothing to undo.
        if (live && sameMode(*live, record->bigText) && !sameMode(*live, record->baseline)) {
            std::optional<DisplayModeInfo> target;
            // The exact id is sought through the whole list first. With baseline id 7 and a list
            // of 3 then 7, both alike in pixels and refresh rate, a single sameMode pass would
            // pick 3.
            for (const auto& m : switcher.modes(record->display)) {
                if (m.ioModeID == record->baseline.ioModeID) {
                    target = m;
                    break;
                }
            }
            if (!target) {
                for (const auto& m : switcher.modes(record->display)) {
                    if (sameMode(m, record->baseline)) {
                        target = m;
                        break;
                    }
                }
            }
            if (target) switched = switcher.apply(*target, record->display).applied;
        }
    }
    // Runs on every path, so a record gets one attempt: after a failed switch the next launch does
    // not try again.
    file.clear();
    return switched;
}

}  // namespace morlane
