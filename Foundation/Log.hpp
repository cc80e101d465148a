#pragma once

#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace morlane {

inline constexpr std::string_view kLogSubsystem = "com.tavrel.Quillbox";

enum class LogLevel { debug, info, notice, error, fault };

// One argument of a log line: public arguments are written as they are, private ones as
// "<private>" (the value never reaches a sink).
struct LogArg {
    std::string text;
    bool isPublic;
};
inline LogArg pub(std::string text) { return {std::move(text), true}; }
inline LogArg priv(std::string text) { return {std::move(text), false}; }

struct LogRecord {
    LogLevel level;
    std::string subsystem;
    std::string category;
    std::string message;  // formatted, private arguments already redacted
};

class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void write(const LogRecord& record) = 0;
};

// Writes "<level> <subsystem>[<category>] <message>" lines to standard error.
class StderrLogSink final : public LogSink {
public:
    void write(const LogRecord& record) override;
};

// Keeps every record; for tests.
class CapturingLogSink final : public LogSink {
public:
    void write(const LogRecord& record) override;
    std::vector<LogRecord> records() const;
    bool contains(std::string_view fragment) const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<LogRecord> records_;
};

// A logger of one category. Messages use "{}" placeholders, filled in order:
//   log.info("registered room {} from {}", {pub(room), priv(address)});
class Log {
public:
    explicit Log(std::string category);

    void debug(std::string_view format, std::initializer_list<LogArg> args = {}) const;
    void info(std::string_view format, std::initializer_list<LogArg> args = {}) const;
    void notice(std::string_view format, std::initializer_list<LogArg> args = {}) const;
    void error(std::string_view format, std::initializer_list<LogArg> args = {}) const;
    void fault(std::string_view format, std::initializer_list<LogArg> args = {}) const;
    void write(LogLevel level, std::string_view format, std::initializer_list<LogArg> args) const;

    const std::string& category() const { return category_; }

    // The process-wide sink (stderr until the application installs the journal sink;
    // setting nullptr goes back to stderr).
    static void setSink(std::shared_ptr<LogSink> sink);
    static std::shared_ptr<LogSink> sink();

private:
    std::string category_;
};

// Replaces "{}" placeholders in order; private arguments become "<private>".
std::string formatLogMessage(std::string_view format, std::initializer_list<LogArg> args);

}  // namespace morlane
