#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "Support/CommandSupport.hpp"

// `morlane-devtool background` on the real back ends: the autostart entry judged by
// desktop-file-validate and `gio launch`, the systemd user unit by systemd-analyze and by
// python3-dbusmock's systemd template (extended with unit files) on a private session bus.

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

namespace fs = std::filesystem;
using testing::runCommand;

const std::string kDevtool = std::string(MORLANE_BINARY_DIR) + "/tools/devtool/morlane-devtool";

std::string quoted(const std::string& text) {
    std::string out = "'";
    for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// A home folder with XDG folders of its own, and install folders whose morlane records its
// arguments and whose helper is /bin/true.
class Home {
public:
    Home() : root_(folder_.path().toStdString()) { fs::create_directories(root_ / "runtime"); }

    fs::path root() const { return root_; }
    std::string environment() const {
        return "HOME=" + quoted(root_.string()) + " XDG_CONFIG_HOME=" + quoted((root_ / "config").string()) +
               " XDG_DATA_HOME=" + quoted((root_ / "data").string()) + " XDG_CONFIG_DIRS=" +
               quoted((root_ / "system").string()) + " XDG_RUNTIME_DIR=" + quoted((root_ / "runtime").string()) + " ";
    }
    fs::path bundle(const std::string& relative) const {
        const fs::path b = root_ / relative;
        fs::create_directories(b / "bin");
        fs::create_directories(b / "share" / "morlane" / "systemd");
        fs::copy_file(fs::path(MORLANE_BINARY_DIR) / "share/morlane/systemd/morlane-watchdog.service",
                      b / "share/morlane/systemd/morlane-watchdog.service", fs::copy_options::overwrite_existing);
        std::ofstream(b / "bin" / "morlane") << "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > " << quoted(argvFile().string())
                                              << "\n";
        fs::permissions(b / "bin" / "morlane", fs::perms::owner_all);
        fs::copy_file("/bin/true", b / "bin" / "morlane-watchdog", fs::copy_options::overwrite_existing);
        return b;
    }
    fs::path argvFile() const { return root_ / "argv"; }
    fs::path entry() const { return root_ / "config/autostart/com.tavrel.Quillbox.RemoteHost.desktop"; }
    // One field of the command's JSON line, as jq prints it.
    std::string run(const std::string& words, const fs::path& bundle, const std::string& field,
                    const std::string& prefix = {}) const {
        return runCommand(environment() + prefix + kDevtool + " background " + words + " --bundle " +
                          quoted(bundle.string()) + " | jq -r " + quoted(field));
    }

private:
    QTemporaryDir folder_;
    fs::path root_;
};

TEST(BackgroundCommand, TheAutostartEntryStartsTheApplicationWithItsOwnArgv) {
    for (const std::string relative : {"opt/My Apps", "we$ird \"q\" \\b`x`"}) {
        Home home;
        const fs::path bundle = home.bundle(relative);
        EXPECT_EQ(home.run("status", bundle, ".login"), "off\n");
        EXPECT_EQ(home.run("login on", bundle, "[.login, .message, .openAtLoginWanted] | @tsv"), "on\t\ttrue\n") << relative;
        int status = -1;
        runCommand("desktop-file-validate " + quoted(home.entry().string()), &status);
        EXPECT_EQ(status, 0) << relative;
        runCommand(home.environment() + "gio launch " + quoted(home.entry().string()), &status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(runCommand("for i in $(seq 200); do [ -s " + quoted(home.argvFile().string()) +
                             " ] && break; sleep 0.1; done; cat " + quoted(home.argvFile().string())),
                  (bundle / "bin/morlane").string() + "\n--autostart\n")
            << relative;
        EXPECT_EQ(home.run("login off", bundle, "[.login, .openAtLoginWanted] | @tsv"), "off\tfalse\n");
        EXPECT_FALSE(fs::exists(home.entry()));
    }
}

TEST(BackgroundCommand, ASystemWideEntryIsHiddenAndAPathALauncherCannotStartIsRefused) {
    Home home;
    const fs::path bundle = home.bundle("opt/morlane");
    fs::create_directories(home.root() / "system/autostart");
    std::ofstream(home.root() / "system/autostart/com.tavrel.Quillbox.RemoteHost.desktop")
        << "[Desktop Entry]\nType=Application\nName=Morlane\nExec=morlane --autostart\n";
    EXPECT_EQ(home.run("status", bundle, ".login"), "on\n");
    EXPECT_EQ(home.run("login off", bundle, ".login"), "off\n");
    EXPECT_EQ(runCommand("grep -c '^Hidden=true$' " + quoted(home.entry().string())), "1\n");

    const fs::path percent = home.bundle("opt/50% off");
    EXPECT_EQ(home.run("login on", percent, ".message"),
              "Couldn’t turn on open at login: the application’s folder contains “%”, which an autostart entry "
              "cannot start\n");
}

TEST(BackgroundCommand, AnAutostartFolderWithoutAccessAnswersTheSystemsWords) {
    Home home;
    const fs::path bundle = home.bundle("opt/morlane");
    fs::create_directories(home.entry().parent_path());
    runCommand("chmod 500 " + quoted(home.entry().parent_path().string()));
    // Root writes anywhere: without the override capability it meets the folder's mode.
    const std::string prefix = ::geteuid() == 0 ? "setpriv --bounding-set -dac_override,-dac_read_search -- " : "";
    EXPECT_EQ(home.run("login on", bundle, "[.login, .message] | @tsv", prefix),
              "off\tCouldn’t turn on open at login: Permission denied\n");
    // A folder it cannot even look into leaves the item unavailable.
    runCommand("chmod 000 " + quoted(home.entry().parent_path().string()));
    EXPECT_EQ(home.run("status", bundle, ".login", prefix), "unavailable\n");
    runCommand("chmod 700 " + quoted(home.entry().parent_path().string()));
}

TEST(BackgroundCommand, TheRecoveryAgentThroughTheUsersServiceManager) {
    Home home;
    // Installed (under ~/.local), with a space and "%" in its path.
    const fs::path bundle = home.bundle(".local/Morlane 100%");
    const fs::path log = home.root() / "calls.log";
    const std::string unit = (home.root() / "data/com.tavrel.Quillbox.RemoteHost/systemd/"
                                            "com.tavrel.Quillbox.RemoteHost.watchdog.service")
                                 .string();
    const auto step = [&](const std::string& words) {
        return home.environment() + kDevtool + " background " + words + " --bundle " + quoted(bundle.string()) +
               " | jq -r '[.recovery, .message] | @tsv'; ";
    };
    const std::string script =
        "/usr/bin/python3 -m dbusmock --session --template " MORLANE_TESTDATA_DIR "/dbusmock/systemd_user.py -l " +
        quoted(log.string()) + " >/dev/null 2>&1 & mock=$!; " +
        "for i in $(seq 200); do gdbus introspect --session -d org.freedesktop.systemd1 -o /org/freedesktop/systemd1 "
        ">/dev/null 2>&1 && break; sleep 0.1; done; " +
        step("status") + step("recovery on") + home.environment() + "systemd-analyze verify --user " + quoted(unit) +
        " >/dev/null 2>&1; echo verify $?; " + step("recovery on") + "touch -d @2000000000 " +
        quoted((bundle / "bin/morlane-watchdog").string()) + "; " + step("recovery on") + step("recovery off") + "kill $mock; wait $mock 2>/dev/null";
    // Without a user service manager the item is unavailable.
    EXPECT_EQ(runCommand("dbus-run-session -- sh -c " + quoted(step("status") + step("recovery on")) + " 2>/dev/null"),
              "unavailable\t\nunavailable\tCouldn’t turn on automatic recovery: the user’s service manager is not running\n");
    EXPECT_EQ(runCommand("dbus-run-session -- sh -c " + quoted(script) + " 2>/dev/null"),
              "off\t\non\t\nverify 0\non\t\non\t\noff\t\n");
    EXPECT_EQ(runCommand("grep -c '^ExecStart=\"' " + quoted(unit)), "1\n");
    // The manager's calls: registered; nothing for the same helper; registered again after the
    // helper changed; unregistered.
    const std::string calls = runCommand("awk '$2 ~ /UnitFiles|Reload|StartUnit|StopUnit/ {print $2}' " +
                                         quoted(log.string()) + " | tr '\\n' ' '");
    EXPECT_EQ(calls,
              "LinkUnitFiles EnableUnitFiles Reload StartUnit StopUnit DisableUnitFiles Reload LinkUnitFiles "
              "EnableUnitFiles Reload StartUnit StopUnit DisableUnitFiles Reload ");
}

}  // namespace
}  // namespace morlane
