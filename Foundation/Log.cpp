/*
 * Turns a log call into a formatted record and hands it to one process-wide sink. The level
 * methods all pass through Log::write, which fetches the current sink, fills in the message and
 * builds a record that owns its strings. Private arguments are replaced during formatting, so no
 * sink receives their text. A mutex guards the choice of sink but not the writing, so a sink
 * shared by threads does its own locking.
 */
#include "Foundation/Log.hpp"

#include <cstdio>

namespace morlane {

namespace {

std::string_view levelName(LogLevel level) {
    switch (level) {
        case LogLevel::debug: return "debug";
        case LogLevel::info: return "info";
        case LogLevel::notice: return "notice";
        case LogLevel::error: return "error";
        case LogLevel::fault: return "fault";
    }
    return "info";
}

// Both live as long as the process: a thread that logs while the process exits (a queue still
// finishing its work) must not find them destroyed by the exit's static destructors.
std::mutex& sinkMutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

std::shared_ptr<LogSink>& sinkSlot() {
    static auto* sink = new std::shared_ptr<LogSink>(std::make_shared<StderrLogSink>());
    return *sink;
}

}  // namespace

// Walks the format once, pairing each "{}" with the next argument: "room {} from {}" with pub("7")
// and priv("x") gives "room 7 from <private>". Inserted text is not scanned again, so a "{}"
// inside an argument stays literal. Surplus arguments are ignored.
std::string formatLogMessage(std::string_view format, std::initializer_list<LogArg> args) {
    std::string out;
    out.reserve(format.size() + 16 * args.size());
    auto arg = args.begin();
    std::size_t pos = 0;
    while (pos < format.size()) {
        const auto open = format.find("{}", pos);
        if (open == std::string_view::npos || arg == args.end()) {
            // Placeholders without an argument stay as written.
            out.append(format.substr(pos));
            break;
        }
        out.append(format.substr(pos, open - pos));
        out.append(arg->isPublic ? std::string_view(arg->text) : std::string_view("<private>"));
        ++arg;
        pos = open + 2;
    }
    return out;
}

void StderrLogSink::write(const LogRecord& record) {
    std::string line;
    // The extra 16 covers the level name and punctuation: the longest name, "notice", takes 6 and
    // the separators with the newline take 5.
    line.reserve(record.message.size() + record.subsystem.size() + record.category.size() + 16);
    line.append(levelName(record.level));
    line.push_back(' ');
    line.append(record.subsystem);
    line.push_back('[');
    line.append(record.category);
    line.append("] ");
    line.append(record.message);
    line.push_back('\n');
    // One write per line so that lines of concurrent threads do not interleave.
    std::fwrite(line.data(), 1, line.size(), stderr);
}

void CapturingLogSink::write(const LogRecord& record) {
    std::lock_guard lock(mutex_);
    records_.push_back(record);
}

std::vector<LogRecord> CapturingLogSink::records() const {
    // Returns a copy made under the lock, so a caller can walk it while other threads keep
    // logging.
    std::lock_guard lock(mutex_);
    return records_;
}

bool CapturingLogSink::contains(std::string_view fragment) const {
    std::lock_guard lock(mutex_);
    for (const auto& record : records_) {
        if (record.message.find(fragment) != std::string::npos) return true;
    }
    return false;
}

void CapturingLogSink::clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
}

Log::Log(std::string category) : category_(std::move(category)) {}

void Log::debug(std::string_view format, std::initializer_list<LogArg> args) const {
    write(LogLevel::debug, format, args);
}
void Log::info(std::string_view format, std::initializer_list<LogArg> args) const {
    write(LogLevel::info, format, args);
}
void Log::notice(std::string_view format, std::initializer_list<LogArg> args) const {
    write(LogLevel::notice, format, args);
}
void Log::error(std::string_view format, std::initializer_list<LogArg> args) const {
    write(LogLevel::error, format, args);
}
void Log::fault(std::string_view format, std::initializer_list<LogArg> args) const {
    write(LogLevel::fault, format, args);
}

void Log::write(LogLevel level, std::string_view format, std::initializer_list<LogArg> args) const {
    // The local shared_ptr keeps the sink alive through the write even if setSink replaces it
    // meanwhile. The mutex is already released by then, so a sink may itself log without
    // deadlocking on it.
    const auto target = sink();
    if (!target) return;
    target->write(LogRecord{level, std::string(kLogSubsystem), category_, formatLogMessage(format, args)});
}

void Log::setSink(std::shared_ptr<LogSink> sink) {
    std::lock_guard lock(sinkMutex());
    // The slot is never left null. If this was the last reference to the old sink, its destructor
    // runs with the mutex held and so must not log.
    sinkSlot() = sink ? std::move(sink) : std::make_shared<StderrLogSink>();
}

std::shared_ptr<LogSink> Log::sink() {
    std::lock_guard lock(sinkMutex());
    return sinkSlot();
}

}  // namespace morlane
