/*
 * Checks a signed feed for a newer version and shows the result. HostUpdateInfo decides from
 * Info.json whether this install has a usable feed and key. A check then fetches the feed, fetches
 * its ".sig" companion, verifies the signature over the exact bytes received, and only then parses
 * and compares versions. Failures and results alike pass through finish(), which resets the
 * controller before telling its listeners. Downloading is left to the browser: an offer only opens
 * a page.
 */
#include "RemoteHost/App/HostUpdate.hpp"

#include <QDesktopServices>
#include <QLabel>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSslConfiguration>
#include <QUrl>
#include <QVBoxLayout>
#include <QWidget>

#include <openssl/evp.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <vector>

#include "RemoteHost/App/HostBackgroundServices.hpp"

#ifndef MORLANE_UPDATE_FEED_URL
#define MORLANE_UPDATE_FEED_URL ""
#endif

namespace morlane {

namespace {

// 1 << 20 is 1,048,576 bytes, applied separately to the feed and to the signature file.
constexpr qint64 kMostFeedBytes = 1 << 20;
constexpr int kTransferTimeoutMs = 30'000;

// The numbers of a dotted version; nothing when a part is not decimal digits.
std::optional<std::vector<unsigned long>> versionParts(std::string_view text) {
    std::vector<unsigned long> parts;
    if (text.empty()) return std::nullopt;
    std::size_t start = 0;
    while (true) {
        // "1.10.2" gives 1, 10 and 2. "1..2" and "1.2." have an empty part and give nothing.
        const auto dot = text.find('.', start);
        const auto part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        unsigned long value = 0;
        // from_chars skips no spaces and takes no sign here. Requiring it to stop at the end of
        // the part rejects "2-beta", and a number too large for unsigned long comes back as an
        // error.
        const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
        if (part.empty() || error != std::errc() || end != part.data() + part.size()) return std::nullopt;
        parts.push_back(value);
        if (dot == std::string_view::npos) return parts;
        start = dot + 1;
    }
}

// A missing file, an unreadable one and malformed JSON all give nothing, so callers need only one
// check.
std::optional<Json> readInfo(const std::filesystem::path& file) {
    std::ifstream in(file);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    try {
        return parseJson(text.str());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

QWidget* offerWindow(const HostUpdateRelease& release, const std::string& current) {
    auto* window = new QWidget(nullptr, Qt::Window);
    // The window deletes itself when closed, so a plain pointer to it must not be used after that.
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setWindowTitle(QStringLiteral("Software Update"));
    auto* layout = new QVBoxLayout(window);
    auto* heading = new QLabel(QStringLiteral("A new version of Morlane is available"));
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);
    layout->addWidget(heading);
    auto* version = new QLabel(QString::fromStdString("Morlane " + release.version + " is available. You have " + current + "."));
    // The version comes from the feed, and plain text keeps a label from interpreting it as
    // markup.
    version->setTextFormat(Qt::PlainText);
    layout->addWidget(version);
    layout->addWidget(new QLabel(QStringLiteral("Release notes:")));
    auto* notes = new QPlainTextEdit(QString::fromStdString(release.notes));
    notes->setReadOnly(true);
    notes->setAccessibleName(QStringLiteral("Release notes"));
    layout->addWidget(notes);
    auto* open = new QPushButton(QStringLiteral("Open Download Page"));
    open->setDefault(true);
    const QUrl page(QString::fromStdString(release.downloadPage));
    // The handler has its own copy of the address, since the release belongs to the caller and may
    // be gone by the time of the click.
    QObject::connect(open, &QPushButton::clicked, window, [window, page] {
        QDesktopServices::openUrl(page);
        window->close();
    });
    layout->addWidget(open, 0, Qt::AlignRight);
    window->resize(460, 320);
    return window;
}

}  // namespace

std::string_view hostUpdateFeedAddress() { return MORLANE_UPDATE_FEED_URL; }

std::optional<HostUpdateInfo> HostUpdateInfo::qualifying(const Json& info, std::string_view fixedFeed) {
    if (!info.is_object()) return std::nullopt;
    const auto key = info.find("updatePublicKey");
    if (key == info.end() || !key->is_string()) return std::nullopt;
    auto bytes = base64Decode(key->get<std::string>());
    // An Ed25519 public key is exactly 32 bytes; another length disqualifies the install here
    // rather than failing in each check.
    if (!bytes || bytes->size() != 32) return std::nullopt;
    const auto feed = info.find("updateFeedURL");
    // The file's address must equal the fixed one, so Info.json can confirm the feed but not
    // choose another. An empty fixed address never qualifies.
    if (feed == info.end() || !feed->is_string() || fixedFeed.empty() || feed->get<std::string>() != fixedFeed)
        return std::nullopt;
    return HostUpdateInfo{feed->get<std::string>(), std::move(*bytes)};
}

std::optional<HostUpdateInfo> HostUpdateInfo::qualifying(const std::filesystem::path& infoFile, std::string_view fixedFeed) {
    const auto info = readInfo(infoFile);
    return info ? qualifying(*info, fixedFeed) : std::nullopt;
}

bool verifyEd25519(ByteView publicKey, ByteView message, ByteView signature) {
    // Checked before OpenSSL sees the data: Ed25519 uses a 32-byte public key and a 64-byte
    // signature.
    if (publicKey.size() != 32 || signature.size() != 64) return false;
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size());
    if (!key) return false;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    // The digest argument stays null because Ed25519 does its own hashing, and the message must be
    // given in one call. Only a result of 1 means valid; 0 and negative values both count as
    // failure.
    const bool valid = context && EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, key) == 1 &&
                       EVP_DigestVerify(context, signature.data(), signature.size(), message.data(), message.size()) == 1;
    // Both free functions accept null, so this also covers a context that could not be made.
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(key);
    return valid;
}

std::optional<HostUpdateRelease> HostUpdateRelease::parse(std::string_view feed, std::string& problem) {
    Json document;
    try {
        document = parseJson(feed);
    } catch (const std::exception&) {
        problem = "the update feed is not readable";
        return std::nullopt;
    }
    // A missing key, a value that is not a string and a document that is not an object are all
    // treated alike.
    const auto text = [&document](const char* key) -> std::optional<std::string> {
        if (!document.is_object()) return std::nullopt;
        const auto it = document.find(key);
        if (it == document.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    const auto version = text("version");
    const auto page = text("downloadPage");
    // The version must parse here because compareVersions() would quietly treat an unreadable one
    // as zeros. The notes are optional and default to empty.
    if (!version || !versionParts(*version) || !page) {
        problem = "the update feed is not readable";
        return std::nullopt;
    }
    // Strict mode rejects malformed addresses instead of repairing them. The page is later opened
    // on a click, so only https with a host is let through.
    const QUrl url(QString::fromStdString(*page), QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QStringLiteral("https") || url.host().isEmpty()) {
        problem = "the update feed names a download page that is not a secure address";
        return std::nullopt;
    }
    return HostUpdateRelease{*version, text("notes").value_or(""), *page};
}

int compareVersions(std::string_view a, std::string_view b) {
    auto left = versionParts(a).value_or(std::vector<unsigned long>{});
    auto right = versionParts(b).value_or(std::vector<unsigned long>{});
    const std::size_t count = std::max(left.size(), right.size());
    // The shorter version is filled with zeros, so "1.2" equals "1.2.0". Parts compare as numbers,
    // which puts "1.10" above "1.9". An unreadable version becomes all zeros and so ranks below
    // "1.0".
    left.resize(count, 0);
    right.resize(count, 0);
    for (std::size_t i = 0; i < count; ++i) {
        if (left[i] != right[i]) return left[i] < right[i] ? -1 : 1;
    }
    return 0;
}

HostUpdateController::HostUpdateController(Options options, QObject* parent)
    : QObject(parent),
      options_(std::move(options)),
      info_(HostUpdateInfo::qualifying(options_.infoFile, options_.fixedFeed)),
      network_(std::make_unique<QNetworkAccessManager>()) {}

HostUpdateController::~HostUpdateController() {
    if (reply_) reply_->abort();
    if (presented_) presented_->close();
}

QWidget* HostUpdateController::presented() const { return presented_.data(); }

HostUpdateController& HostUpdateController::shared() {
    static HostUpdateController* instance = [] {
        Options options;
        if (const auto bundle = runningBundle()) options.infoFile = *bundle / "share" / "morlane" / "Info.json";
        options.fixedFeed = std::string(hostUpdateFeedAddress());
        // When the file has no version string, currentVersion keeps the default from Options.
        if (const auto info = readInfo(options.infoFile); info && info->is_object() && info->contains("version") &&
                                                         (*info)["version"].is_string()) {
            options.currentVersion = (*info)["version"].get<std::string>();
        }
        // Kept for the life of the process, like the application's menu.
        return new HostUpdateController(std::move(options));
    }();
    return *instance;
}

void HostUpdateController::fetch(const std::string& address,
                                 std::function<void(std::optional<QByteArray>, std::string)> done) {
    QNetworkRequest request{QUrl(QString::fromStdString(address))};
    // Here done runs before fetch() returns, while in the other cases it runs from the finished
    // signal. Callers must have their state ready before they call.
    if (request.url().scheme() != QStringLiteral("https")) {
        done(std::nullopt, "the update feed is not a secure address");
        return;
    }
    // Qt hands a redirect back as an ordinary 3xx answer instead of following it, and the handler
    // below refuses it.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setTransferTimeout(kTransferTimeoutMs);
    if (options_.trusted) {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        // The extra certificates are added to the system's defaults and do not replace them.
        tls.addCaCertificates(*options_.trusted);
        request.setSslConfiguration(tls);
    }
    QNetworkReply* reply = network_->get(request);
    reply_ = reply;
    // Stops an oversized download while it is running rather than after it has filled memory. The
    // abort then reaches the finished handler as an error.
    connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64) {
        if (received > kMostFeedBytes) reply->abort();
    });
    connect(reply, &QNetworkReply::finished, this, [reply, done = std::move(done)] {
        reply->deleteLater();
        // Without an HTTP answer, as after a failed connection, this is 0 and the error branch
        // reports the cause.
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // Tested before the error, because a redirect that is not followed can finish without one.
        if (status >= 300 && status < 400) {
            done(std::nullopt, "the update server sent the request elsewhere, which is refused");
            return;
        }
        if (reply->error() != QNetworkReply::NoError) {
            done(std::nullopt, reply->errorString().toStdString());
            return;
        }
        const QByteArray body = reply->readAll();
        // Only 200 counts; other successful codes such as 204 are refused too.
        if (status != 200 || body.size() > kMostFeedBytes) {
            done(std::nullopt, "the update server answered with status " + std::to_string(status));
            return;
        }
        done(body, {});
    });
}

void HostUpdateController::checkForUpdates() {
    if (!canCheck()) return;
    const std::string feed = info_->feedURL;
    // Set before fetch(), which may finish at once and clear it again through finish().
    checking_ = true;
    fetch(feed, [this, feed](std::optional<QByteArray> body, std::string problem) {
        if (!body) {
            finish({Outcome::Kind::failed, std::nullopt, "Couldn’t check for updates: " + problem});
            return;
        }
        // Kept unchanged for the second callback: the signature covers these bytes, so parsing and
        // writing them again could make it fail.
        const QByteArray feedBytes = *body;
        fetch(feed + ".sig", [this, feedBytes](std::optional<QByteArray> signatureText, std::string sigProblem) {
            if (!signatureText) {
                finish({Outcome::Kind::failed, std::nullopt, "Couldn’t check for updates: " + sigProblem});
                return;
            }
            // Trimming removes the newline a text file usually ends with before the base64 is
            // decoded.
            const auto signature = base64Decode(signatureText->trimmed().toStdString());
            // The view owns nothing; feedBytes, captured by this callback, keeps the bytes alive.
            const ByteView message(reinterpret_cast<const std::uint8_t*>(feedBytes.constData()),
                                   static_cast<std::size_t>(feedBytes.size()));
            // The signature is checked before any field is read, so a feed that fails it never
            // reaches the parser or the screen.
            if (!signature || !verifyEd25519(info_->publicKey, message, *signature)) {
                finish({Outcome::Kind::failed, std::nullopt,
                        "Couldn’t check for updates: the update feed’s signature is not valid"});
                return;
            }
            std::string parseProblem;
            auto release = HostUpdateRelease::parse(feedBytes.toStdString(), parseProblem);
            if (!release) {
                finish({Outcome::Kind::failed, std::nullopt, "Couldn’t check for updates: " + parseProblem});
                return;
            }
            // With 1.9.2 installed, a feed naming 1.10.0 compares as 1 and is offered, while 1.9.2
            // or 1.9.1 gives 0 or -1 and counts as up to date. An older release is therefore never
            // offered.
            if (compareVersions(release->version, options_.currentVersion) <= 0) {
                finish({Outcome::Kind::upToDate, std::move(release),
                        "You’re up to date. Morlane " + options_.currentVersion + " is the newest version."});
                return;
            }
            finish({Outcome::Kind::offer, std::move(release), {}});
        });
    });
    if (onCanCheckChanged) onCanCheckChanged(canCheck());
}

void HostUpdateController::finish(Outcome outcome) {
    reply_ = nullptr;
    // Cleared before the callbacks below, so that canCheck() sees the check as over.
    checking_ = false;
    if (options_.present) {
        // Closes the window of an earlier check, so results do not pile up.
        if (presented_) presented_->close();
        if (outcome.kind == Outcome::Kind::offer) {
            // An offer has to carry a release, since it is dereferenced without a test; the only
            // place that makes an offer passes one.
            presented_ = offerWindow(*outcome.release, options_.currentVersion);
        } else {
            auto* box = new QMessageBox(QMessageBox::Information, QStringLiteral("Software Update"),
                                        QString::fromStdString(outcome.message), QMessageBox::Ok);
            box->setAttribute(Qt::WA_DeleteOnClose);
            box->setTextFormat(Qt::PlainText);
            presented_ = box;
        }
        presented_->show();
        presented_->raise();
    }
    if (onCanCheckChanged) onCanCheckChanged(canCheck());
    if (onOutcome) onOutcome(outcome);
}

}  // namespace morlane
