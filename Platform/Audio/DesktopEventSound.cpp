/*
 * Plays one themed event sound by posting jobs to a serial queue, where the libcanberra context is
 * created on the first play and reused afterwards. The context is touched only inside those jobs,
 * so it needs no lock, and each job shares ownership of the state.
 */
#include "Platform/Audio/DesktopEventSound.hpp"

#include <canberra.h>

#include "Foundation/Log.hpp"

namespace morlane {

namespace {

const Log& soundLog() {
    static const Log log("sound");
    return log;
}

}  // namespace

struct DesktopEventSound::State {
    std::string eventID;
    std::string description;
    ca_context* context = nullptr;  // worker thread only
};

DesktopEventSound::DesktopEventSound(std::string eventID, std::string description)
    : state_(std::make_shared<State>(State{std::move(eventID), std::move(description), nullptr})) {}

DesktopEventSound::~DesktopEventSound() {
    // Destroying the context is queued behind earlier plays, and the captured pointer keeps the
    // state alive until the job has run.
    queue_.post([state = state_] {
        if (state->context) ca_context_destroy(state->context);
        state->context = nullptr;
    });
}

void DesktopEventSound::play() {
    queue_.post([state = state_] {
        if (!state->context) {
            if (const int rc = ca_context_create(&state->context); rc != CA_SUCCESS) {
                // Left null, so the next play() tries to create the context again.
                state->context = nullptr;
                soundLog().error("no sound context: {}", {pub(ca_strerror(rc))});
                return;
            }
            // Set once per context; the property list must end with a null pointer.
            ca_context_change_props(state->context, CA_PROP_APPLICATION_NAME, "Morlane", CA_PROP_APPLICATION_ID,
                                    "morlane", nullptr);
        }
        // The server plays the sound on; this call only hands it over.
        const int rc = ca_context_play(state->context, 0, CA_PROP_EVENT_ID, state->eventID.c_str(),
                                       CA_PROP_EVENT_DESCRIPTION, state->description.c_str(), nullptr);
        if (rc != CA_SUCCESS) {
            soundLog().error("sound {} not played: {}", {pub(state->eventID), pub(ca_strerror(rc))});
        } else {
            soundLog().info("sound {} played", {pub(state->eventID)});
        }
    });
}

}  // namespace morlane
