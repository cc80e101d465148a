// The media library's headers come before the model's, which bring Qt's keywords.
#include "RemoteHost/Guest/GuestMediaPeer.hpp"

#include "RemoteHost/App/HostGuestWiring.hpp"

#include "Foundation/Clock.hpp"
#include "Platform/Crypto/Crypto.hpp"
#include "Platform/Pasteboard/Pasteboard.hpp"
#include "RemoteHost/Guest/GuestLinkClipboard.hpp"
#include "RemoteHost/Guest/GuestWiring.hpp"
#include "RemoteHost/Guest/HostGuestController.hpp"

namespace morlane {

// The controller's environment is a set of callbacks, filled in completely before it is moved into
// `make`. `main` is kept by reference, so the executor must outlive the returned service and the
// peers made for it.
std::shared_ptr<HostGuestService> makeHostGuests(Executor& main, std::shared_ptr<Pasteboard> clipboard,
                                                 bool allowLoopback) {
    HostGuestController::Environment environment;
    environment.main = &main;
    environment.clock = [] { return Clock::system().uptimeSeconds(); };
    // The guest records count in Unix time; the system clock's wall date counts from 2001.
    environment.wallDate = [] { return Clock::system().wallDate() + kUnixToReferenceDateSeconds; };
    environment.random = [](std::size_t count) { return crypto::randomBytes(count); };
    // Runs for each new peer; the capture lease is moved on into the peer, so this callback keeps
    // no hold on it.
    environment.makePeer = [&main, allowLoopback](const std::vector<ICEServerConfiguration>& servers,
                                                  std::shared_ptr<GuestCaptureLease> lease) -> std::shared_ptr<GuestPeer> {
        return GuestMediaPeer::make(main, servers, std::move(lease), allowLoopback);
    };
    // Holds its own shared pointer, so the clipboard stays alive as long as the callback does.
    environment.copySecret = [clipboard](const std::string& url) {
        if (clipboard) copyGuestLink(*clipboard, url);
    };
    return std::make_shared<HostGuestService>(HostGuestController::make(std::move(environment)), main);
}

}  // namespace morlane
