#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QSslCertificate>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Foundation/Bytes.hpp"
#include "Foundation/Json.hpp"

class QNetworkAccessManager;
class QNetworkReply;
class QWidget;

namespace morlane {

// The update entries of the bundle information (share/morlane/Info.json), when they qualify:
// "updatePublicKey" is Base64 of exactly 32 bytes (an Ed25519 public key) and "updateFeedURL"
// equals the feed address fixed for this application.
struct HostUpdateInfo {
    std::string feedURL;
    Bytes publicKey;

    static std::optional<HostUpdateInfo> qualifying(const Json& info, std::string_view fixedFeed);
    static std::optional<HostUpdateInfo> qualifying(const std::filesystem::path& infoFile, std::string_view fixedFeed);
};

// The feed address this application's builds carry.
std::string_view hostUpdateFeedAddress();

// True when `signature` (64 bytes) is the Ed25519 signature of exactly `message` under `publicKey`.
bool verifyEd25519(ByteView publicKey, ByteView message, ByteView signature);

// One release as the feed tells it: {"version": "1.4.0", "notes": "...", "downloadPage": "https://..."}.
struct HostUpdateRelease {
    std::string version;
    std::string notes;
    std::string downloadPage;

    // Nothing (and `problem` set) for a feed of another form, a version that is not dotted
    // numbers, or a download page that is not an https address.
    static std::optional<HostUpdateRelease> parse(std::string_view feed, std::string& problem);
};

// Dotted numeric versions compared part by part (missing parts count as 0): <0, 0 or >0.
int compareVersions(std::string_view a, std::string_view b);

// The "Check for Updates…" command: a check fetches the feed over HTTPS (no redirects), and its
// detached signature ("<feed>.sig", Base64), verifies the signature over the exact bytes, and only
// then offers a newer release in a window. It never downloads or installs anything. Qt main
// thread only.
class HostUpdateController : public QObject {
public:
    struct Outcome {
        enum class Kind { offer, upToDate, failed } kind = Kind::failed;
        std::optional<HostUpdateRelease> release;
        std::string message;  // the one line shown for upToDate and failed
    };
    struct Options {
        std::filesystem::path infoFile;
        std::string fixedFeed;
        std::string currentVersion;
        // Certificate authorities trusted besides the system's.
        std::optional<QList<QSslCertificate>> trusted;
        // Whether the outcome is shown (the offer window or a message); tests may only observe.
        bool present = true;
    };

    explicit HostUpdateController(Options options, QObject* parent = nullptr);
    ~HostUpdateController() override;

    // The application's one controller, over the running install's Info.json; made on first use.
    static HostUpdateController& shared();

    // A user-initiated check may start now: the bundle information qualified and no check runs.
    bool canCheck() const { return info_.has_value() && !checking_; }
    // Starts a check when canCheck(); nothing otherwise.
    void checkForUpdates();

    std::function<void(bool canCheck)> onCanCheckChanged;
    std::function<void(const Outcome&)> onOutcome;
    // The window or message of the last outcome, while it is open.
    QWidget* presented() const;

private:
    void fetch(const std::string& address, std::function<void(std::optional<QByteArray>, std::string)> done);
    void finish(Outcome outcome);

    Options options_;
    std::optional<HostUpdateInfo> info_;
    std::unique_ptr<QNetworkAccessManager> network_;
    QPointer<QNetworkReply> reply_;
    bool checking_ = false;
    QPointer<QWidget> presented_;
};

}  // namespace morlane
