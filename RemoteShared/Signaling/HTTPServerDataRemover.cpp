/*
 * Turns a checked removal request into one POST and reduces its answer to either nothing, meaning
 * confirmed, or a single error kind. remove() builds the request through networkRequest(), sends
 * it from a throwaway network manager, and lets outcome() judge the status once the reply has
 * finished. Each pending completion holds a weak pointer to life_, so destroying the remover
 * silences it without stopping the transfer.
 */
#include "RemoteShared/Signaling/HTTPServerDataRemover.hpp"

#include <memory>

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QUrl>

namespace morlane {

using Kind = ServerDataRemovalError::Kind;

HTTPServerDataRemover::HTTPServerDataRemover(Executor& mainExecutor,
                                             std::optional<QList<QSslCertificate>> trustedCertificates)
    : main_(mainExecutor), trusted_(std::move(trustedCertificates)) {}

HTTPServerDataRemover::~HTTPServerDataRemover() = default;

// Success has one code: 200 or a redirect such as 302 ends in invalidResponse just as 404 does,
// while 503 falls in the 500 to 599 range and gives unavailable.
std::optional<ServerDataRemovalError> HTTPServerDataRemover::outcome(int status) {
    if (status == 204) return std::nullopt;
    if (status == 401) return ServerDataRemovalError(Kind::unauthorized);
    if (status == 403) return ServerDataRemovalError(Kind::blocked);
    if (status == 429) return ServerDataRemovalError(Kind::rateLimited);
    if (status >= 500 && status <= 599) return ServerDataRemovalError(Kind::unavailable);
    return ServerDataRemovalError(Kind::invalidResponse);
}

QNetworkRequest HTTPServerDataRemover::networkRequest(const ServerDataRemovalHttpRequest& http,
                                                      const std::optional<QList<QSslCertificate>>& trusted) {
    QNetworkRequest request(QUrl(QString::fromStdString(http.url), QUrl::StrictMode));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QString::fromStdString(http.contentType));
    // Qt counts this in milliseconds. An expiry aborts the reply with a network error, which
    // remove() reports as unavailable.
    request.setTransferTimeout(static_cast<int>(http.timeout.count()));
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::AuthenticationReuseAttribute, QNetworkRequest::Manual);
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    // This replaces the list taken from the default configuration; without a given list the
    // system's authorities stay in force.
    if (trusted) tls.setCaCertificates(*trusted);
    request.setSslConfiguration(tls);
    return request;
}

void HTTPServerDataRemover::remove(const ServerDataRemovalRequest& request, Completion done) {
    ServerDataRemovalHttpRequest http;
    try {
        http = request.httpRequest();
    } catch (const ServerDataRemovalError& error) {
        // Nothing is sent for a request that fails its checks.
        main_.post([life = std::weak_ptr<int>(life_), done, error]() {
            if (!life.expired()) done(error);
        });
        return;
    }

    // The class name is needed here: the local variable hides the static method of the same name.
    const QNetworkRequest networkRequest = HTTPServerDataRemover::networkRequest(http, trusted_);
    const QUrl url = networkRequest.url();

    // One session per attempt: nothing of an earlier attempt (connections, cookies,
    // credentials) carries over.
    auto* session = new QNetworkAccessManager();
    session->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    session->setStrictTransportSecurityEnabled(false);
    QNetworkReply* reply = session->post(networkRequest, QByteArray::fromStdString(http.body));

    std::weak_ptr<int> life = life_;
    QObject::connect(reply, &QNetworkReply::finished, session, [session, reply, url, done, life]() {
        std::optional<ServerDataRemovalError> result;
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        const int error = static_cast<int>(reply->error());
        // Qt numbers its network-layer errors 1 to 99 and reports HTTP statuses such as 401 or 503
        // with higher ones, which go on to outcome(). A transfer cut off after a 204 header still
        // counts as failed.
        if (!status.isValid() || (error >= 1 && error <= 99)) {
            // No whole HTTP answer: the transfer failed (connection, TLS, time-out).
            result = ServerDataRemovalError(Kind::unavailable);
        } else if (reply->url() != url) {
            result = ServerDataRemovalError(Kind::invalidResponse);
        } else {
            result = outcome(status.toInt());
        }
        // Both objects may still be in use by the signal being delivered, so they are deleted
        // later from the event loop. This happens even when the remover is gone.
        reply->deleteLater();
        session->deleteLater();
        if (!life.expired()) done(result);
    });
}

}  // namespace morlane
