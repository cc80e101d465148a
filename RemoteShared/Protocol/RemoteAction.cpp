/*
 * Recognises a plain heartbeat by its word and three absent payloads.
 */
#include "RemoteShared/Protocol/RemoteAction.hpp"

namespace morlane {

bool RemoteAction::isRegularPhoneHeartbeat() const {
    return action == "heartbeat" && !videoFeedback && !pointerProbe && !textFocusProbe;
}

}  // namespace morlane
