/*
 * Runs a tool as a child process whose standard output and error go to two files in a temporary
 * folder, and reads those files back through its own descriptors. Waits pump the Qt event loop and
 * call read() on each turn, which cuts the new output into lines and parses them into lines_. Each
 * event name has its own position in lines_, so waits for different events do not use up each
 * other's lines. The lease at the end is separate: a file lock that one test holds while it uses
 * the keyring item.
 */
#include "JsonLineProcess.hpp"

#include <QProcessEnvironment>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "SignalingTestSupport.hpp"

namespace MORLANE_FILE_NAMESPACE {

// What was appended to the file since the last call.
std::string drain(int file) {
    std::string text;
    char buffer[65536];
    // The descriptor keeps its offset between calls, so each call goes on where the last one
    // stopped. End of file, a read error or a negative descriptor ends the loop with what was
    // gathered.
    for (ssize_t got; file >= 0 && (got = ::read(file, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(got));
    return text;
}

}  // namespace

namespace morlane::testsupport {

JsonLineProcess::JsonLineProcess(const std::string& tool, const std::vector<std::string>& arguments,
                                 const std::map<std::string, std::string>& environment,
                                 const std::vector<std::string>& launcher)
    : process_(std::make_unique<QProcess>()) {
    qtApp();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const auto& [key, value] : environment) env.insert(QString::fromStdString(key), QString::fromStdString(value));
    process_->setProcessEnvironment(env);
    QStringList list;
    for (const auto& word : launcher) list << QString::fromStdString(word);
    list << QString(MORLANE_BINARY_DIR) + "/" + QString::fromStdString(tool);
    for (const auto& argument : arguments) list << QString::fromStdString(argument);
    // The first word is the program, whichever it is: with the launcher "ip netns exec h" it is
    // "ip", and the tool's path becomes an argument after "h"; without a launcher it is the tool
    // itself.
    process_->setProgram(list.takeFirst());
    process_->setArguments(list);
    const QString out = outputs_.filePath("stdout"), err = outputs_.filePath("stderr");
    process_->setStandardOutputFile(out);
    process_->setStandardErrorFile(err);
    process_->start();
    if (!process_->waitForStarted(10000)) throw std::runtime_error(tool + " did not start");
    // QProcess creates the files when it starts, so they can be opened only now; there is no
    // O_CREAT here.
    output_ = ::open(out.toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC);
    errorOutput_ = ::open(err.toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC);
}

JsonLineProcess::~JsonLineProcess() {
    if (process_->state() != QProcess::NotRunning) {
        process_->kill();
        process_->waitForFinished(5000);
    }
    if (output_ >= 0) ::close(output_);
    if (errorOutput_ >= 0) ::close(errorOutput_);
}

void JsonLineProcess::read() {
    errors_ += MORLANE_FILE_NAMESPACE::drain(errorOutput_);
    partial_ += MORLANE_FILE_NAMESPACE::drain(output_);
    // Text after the last newline stays in partial_ until a later read() brings the rest, so a
    // line caught half written is not parsed early.
    for (auto at = partial_.find('\n'); at != std::string::npos; at = partial_.find('\n')) {
        const std::string line = partial_.substr(0, at);
        partial_.erase(0, at + 1);
        try {
            lines_.push_back(parseJson(line));
        } catch (const JsonDecodeError&) {
            lines_.push_back(Json{{"event", "unparsed"}, {"line", line}});
        }
    }
}

std::optional<Json> JsonLineProcess::waitFor(const std::string& event, const std::function<bool(const Json&)>& matches,
                                             std::chrono::milliseconds guard) {
    std::optional<Json> found;
    // A new event starts at 0. With the lines registered, paired, registered, a first wait for
    // "registered" leaves 1 here and a second leaves 3. Lines that `matches` refuses are passed
    // too, and a later wait for the same event does not see them again.
    std::size_t& from = taken_[event];
    pumpUntil(
        [&] {
            read();
            for (; from < lines_.size(); ++from) {
                const Json& line = lines_[from];
                if (line.value("event", "") == event && (!matches || matches(line))) {
                    found = line;
                    // The return skips the loop's own increment; without this the next wait would
                    // find the same line again.
                    ++from;
                    return true;
                }
            }
            return false;
        },
        nullptr, guard);
    return found;
}

std::optional<int> JsonLineProcess::waitForExit(std::chrono::milliseconds guard) {
    if (!pumpUntil([&] { return process_->state() == QProcess::NotRunning; }, nullptr, guard)) return std::nullopt;
    read();
    // A process ended by a signal has no exit code, so it gives nothing, just as a timeout does.
    return process_->exitStatus() == QProcess::NormalExit ? std::optional<int>(process_->exitCode()) : std::nullopt;
}

void JsonLineProcess::write(const std::string& line) {
    process_->write(QByteArray::fromStdString(line + "\n"));
    // Hand the line over now: the caller may wait on something other than this process.
    process_->waitForBytesWritten(5000);
}

void JsonLineProcess::terminate() { process_->terminate(); }

void JsonLineProcess::kill() {
    process_->kill();
    process_->waitForFinished(5000);
}

// The reference is to the live vector: a later wait or read may append to it, so don't keep
// iterators or element references across one.
const std::vector<Json>& JsonLineProcess::lines() {
    read();
    return lines_;
}

std::string JsonLineProcess::transcript() {
    read();
    std::string out;
    for (const auto& line : lines_) out += writeJson(line, JsonForm::log) + "\n";
    return out + "-- stderr --\n" + errors_;
}

// LOCK_EX blocks until the other holder closes its descriptor. O_CLOEXEC matters because a started
// program that inherited the descriptor would keep the lock after the lease has gone.
HostTrustLease::HostTrustLease() : lock_(::open("/tmp/morlane-e2e-host-trust.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0600)) {
    if (lock_ >= 0 && ::flock(lock_, LOCK_EX) != 0) {
        ::close(lock_);
        lock_ = -1;
    }
    // Without the lock the item may belong to a test still running, so it is left alone.
    if (lock_ < 0) return;
    qtApp();
    QProcess::execute("secret-tool", {"clear", "service", "Quillbox.Remote.Trust.v1", "account", "host"});
}

HostTrustLease::~HostTrustLease() {
    if (lock_ >= 0) ::close(lock_);  // releases the lock
}

}  // namespace morlane::testsupport
