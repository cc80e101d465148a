/*
 * Sends one alert as an HTTPS POST and reduces whatever comes back to a single outcome. make is
 * the only way to get a relay and returns null for a pairing that fails its checks, so deliver can
 * use the stored address, room and token without testing them again. deliver builds the JSON with
 * body, collects a bounded answer through Qt signals, and passes it to judge unless the transfer
 * itself failed. Completions hold a weak reference to life_, so once the relay is destroyed a
 * pending one is not called.
 */
#include "RemoteHost/AgentBridge/AgentPushRelay.hpp"

#include <cmath>

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QUrl>

#include "Foundation/Clock.hpp"
#include "RemoteShared/Pairing/SecureRandom.hpp"

namespace morlane {

namespace {

bool isLowerHex64(std::string_view s) {
    return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

std::shared_ptr<HTTPAgentPushRelay> HTTPAgentPushRelay::make(Executor& main, const HostPair& pair,
                                                             std::optional<QList<QSslCertificate>> trusted) {
    if (!pair.paired) return nullptr;
    const auto origin = PushPairingTarget::origin(pair.invitation.server);
    if (!origin) return nullptr;
    const std::string& room = pair.invitation.room;
    if (!isLowerHex64(room) || !isLowerHex64(pair.hostToken)) return nullptr;
    // Ties the two values together: a well-formed token that belongs to another room gives no
    // relay.
    if (SecureRandom::digest(pair.hostToken) != room) return nullptr;
    // The constructor is private, which std::make_shared could not call, hence the plain new.
    return std::shared_ptr<HTTPAgentPushRelay>(
        new HTTPAgentPushRelay(main, *origin + "/v1/push/event", room, pair.hostToken, std::move(trusted)));
}

HTTPAgentPushRelay::HTTPAgentPushRelay(Executor& main, std::string url, std::string room, std::string hostToken,
                                       std::optional<QList<QSslCertificate>> trusted)
    : main_(main), url_(std::move(url)), room_(std::move(room)), hostToken_(std::move(hostToken)),
      trusted_(std::move(trusted)) {}

HTTPAgentPushRelay::~HTTPAgentPushRelay() = default;

std::optional<Json> HTTPAgentPushRelay::body(const AgentAlert& alert, const std::string& room,
                                             const std::string& hostToken) {
    const bool kindOk = alert.kind == AgentKind::claudeCode || alert.kind == AgentKind::codex;
    // The id must be "h_" plus 12 more characters, 14 in all; those 12 are not examined here.
    if (!kindOk || !alert.id.starts_with("h_") || alert.id.size() != 14 || !AgentAlert::isSessionHash(alert.sessionHash))
        return std::nullopt;
    Json j;
    j["room"] = room;
    j["hostToken"] = hostToken;
    j["id"] = alert.id;
    j["kind"] = std::string(rawValue(alert.kind));
    j["event"] = std::string(rawValue(alert.event));
    j["sessionHash"] = alert.sessionHash;
    // The offset is added before rounding, and the time goes out as a whole number of seconds, to
    // the nearest one.
    j["raisedAt"] = static_cast<std::int64_t>(std::llround(alert.raisedAt + kUnixToReferenceDateSeconds));
    return j;
}

AgentPushOutcome HTTPAgentPushRelay::judge(int status, bool sameUrl, const std::string& body) {
    if (status != 202 || !sameUrl) return AgentPushOutcome::failed(kNotAccepted);
    // With exceptions turned off, malformed text yields a discarded value, which is not an object
    // and so falls into the refusal below.
    const Json json = Json::parse(body, nullptr, false);
    if (!json.is_object()) return AgentPushOutcome::failed(kNotAccepted);
    // One value that is not a string refuses the whole answer, even beside an "accepted" state.
    // This also guarantees that reading state as a string below cannot throw.
    for (const auto& [key, value] : json.items()) {
        if (!value.is_string()) return AgentPushOutcome::failed(kNotAccepted);
    }
    const auto state = json.contains("state") ? json["state"].get<std::string>() : std::string();
    if (state == "accepted") return AgentPushOutcome::ok();
    if (state == "held") return AgentPushOutcome::failed(kHeld);
    return AgentPushOutcome::failed(kNotAccepted);
}

void HTTPAgentPushRelay::deliver(const AgentAlert& alert, Completion done) {
    const auto json = body(alert, room_, hostToken_);
    if (!json) {
        // Posted rather than called directly, so a refused alert is also answered through the main
        // executor. The lambda holds no pointer to the relay, only the weak reference it tests.
        main_.post([life = std::weak_ptr<int>(life_), done] {
            if (!life.expired()) done(AgentPushOutcome::failed(kRefusedAlert));
        });
        return;
    }
    const QUrl url(QString::fromStdString(url_), QUrl::StrictMode);
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    // Qt aborts the transfer when no bytes move for this long; the finished handler then sees a
    // cancelled operation and reports the service as unavailable.
    request.setTransferTimeout(kTimeoutMilliseconds);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::AuthenticationReuseAttribute, QNetworkRequest::Manual);
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    // Given roots replace the default set instead of adding to it.
    if (trusted_) tls.setCaCertificates(*trusted_);
    request.setSslConfiguration(tls);

    // One session per alert: nothing (connections, cookies, credentials) carries over.
    auto* session = new QNetworkAccessManager();
    session->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    session->setStrictTransportSecurityEnabled(false);
    QNetworkReply* reply = session->post(request, QByteArray::fromStdString(json->dump()));
    // The answer is read as it arrives and no further than its bound: a service that sends more
    // is cut off rather than held in memory.
    auto answer = std::make_shared<QByteArray>();
    auto overlong = std::make_shared<bool>(false);
    QObject::connect(reply, &QIODevice::readyRead, session, [reply, answer, overlong] {
        if (*overlong) return;
        // Asks for one byte beyond the bound, so that a full answer differs from an overlong one:
        // 16384 bytes are accepted for judging, 16385 are not.
        answer->append(reply->read(kMaximumAnswerBytes + 1 - answer->size()));
        if (answer->size() > kMaximumAnswerBytes) {
            *overlong = true;
            // The flag is set before this call because abort makes the reply emit finished, whose
            // handler reads it.
            reply->abort();
        }
    });
    QObject::connect(reply, &QNetworkReply::finished, session,
                     [session, reply, url, done, answer, overlong, life = std::weak_ptr<int>(life_)] {
                         if (!*overlong && answer->size() <= kMaximumAnswerBytes) {
                             // Picks up bytes still buffered when the transfer ended, under the
                             // same bound.
                             answer->append(reply->read(kMaximumAnswerBytes + 1 - answer->size()));
                             *overlong = answer->size() > kMaximumAnswerBytes;
                         }
                         const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
                         const int error = static_cast<int>(reply->error());
                         AgentPushOutcome outcome;
                         // Tested before the error code, since the abort above also leaves a
                         // cancellation error that would otherwise be reported as an unavailable
                         // service.
                         if (*overlong) {
                             outcome = AgentPushOutcome::failed(kNotAccepted);
                         } else if (!status.isValid() || (error >= 1 && error <= 99)) {
                             // Qt numbers its network-layer errors 1 to 99, among them refused
                             // connections, timeouts and failed TLS handshakes. HTTP refusals such
                             // as 404 have higher codes and go on to judge.
                             outcome = AgentPushOutcome::failed(kUnavailable);
                         } else {
                             outcome = judge(status.toInt(), reply->url() == url, answer->toStdString());
                         }
                         // Deletion waits for the event loop because this handler runs inside a
                         // signal of the reply.
                         reply->deleteLater();
                         session->deleteLater();
                         if (!life.expired()) done(outcome);
                     });
}

}  // namespace morlane
