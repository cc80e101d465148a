#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QList>
#include <QNetworkRequest>
#include <QSslCertificate>

#include "Foundation/Executor.hpp"
#include "RemoteShared/Signaling/ServerDataRemovalRequest.hpp"

namespace morlane {

// A remover of server data: one asynchronous operation. `done` runs once on the main loop,
// with nothing when the service confirmed the removal, else the reason it did not; it does
// not run when the remover is destroyed first.
class ServerDataRemoving {
public:
    using Completion = std::function<void(std::optional<ServerDataRemovalError>)>;
    virtual ~ServerDataRemoving() = default;
    virtual void remove(const ServerDataRemovalRequest& request, Completion done) = 0;
};

// Sends a removal as one HTTPS POST through a network session of its own (no stored
// cookies, cache or credentials) that never follows a redirect: a 3xx answer is judged as
// the final answer. Only 204 confirms. Runs on the main loop without blocking it.
class HTTPServerDataRemover final : public ServerDataRemoving {
public:
    // `trustedCertificates`, when given, replace the system's certificate authorities (the
    // peer's chain and host name are always verified).
    explicit HTTPServerDataRemover(Executor& mainExecutor,
                                   std::optional<QList<QSslCertificate>> trustedCertificates = std::nullopt);
    ~HTTPServerDataRemover() override;

    void remove(const ServerDataRemovalRequest& request, Completion done) override;

    // The network request for a checked removal request: the 12-second transfer deadline,
    // redirects left to the caller, no cache, cookies or stored credentials, verified TLS.
    static QNetworkRequest networkRequest(const ServerDataRemovalHttpRequest& http,
                                          const std::optional<QList<QSslCertificate>>& trustedCertificates);

    // The outcome of an HTTP status code: nothing for 204, otherwise the error it maps to.
    static std::optional<ServerDataRemovalError> outcome(int status);

private:
    Executor& main_;
    std::optional<QList<QSslCertificate>> trusted_;
    std::shared_ptr<int> life_ = std::make_shared<int>(0);  // a removal outliving its remover reports nothing
};

}  // namespace morlane
