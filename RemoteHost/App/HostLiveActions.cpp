/*
 * Instantiates the header's binding for the real model, whose full definition it needs.
 */
#include "RemoteHost/App/HostLiveActions.hpp"

#include "RemoteHost/Model/RemoteHostModel.hpp"

namespace morlane {

HostActions liveHostActions(RemoteHostModel& model, HostWindowActions window) {
    return bindHostActions(model, std::move(window));
}

}  // namespace morlane
