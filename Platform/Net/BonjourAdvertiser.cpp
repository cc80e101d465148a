/*
 * Registers one service with Avahi and registers it again after name collisions and daemon
 * restarts. start() creates the threaded poll and the client; from there Avahi's callbacks drive
 * the work. A running client leads to publish(), and the entry group then reports success,
 * collision or failure, which is passed to the caller's handler. Both callbacks receive the same
 * State_ object, so it must stay at one address until stop() has ended the thread.
 */
#include "Platform/Net/BonjourAdvertiser.hpp"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>

#include "Foundation/Log.hpp"

namespace morlane {

namespace {

const Log& bonjourLog() {
    static const Log log("bonjour");
    return log;
}

}  // namespace

// The callbacks read and change `name` and `group` without a lock. Once the poll thread runs, code
// outside the callbacks may touch them only after that thread has stopped.
struct BonjourAdvertiser::State_ {
    std::string name;
    std::string type;
    std::string domain;
    std::uint16_t port = 0;
    StateHandler onState;
    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    AvahiEntryGroup* group = nullptr;

    void report(State state) {
        if (onState) onState(state, name);
    }

    // Takes the client as a parameter because avahi_client_new can call clientCallback before it
    // returns, while `client` is still null.
    void publish(AvahiClient* c) {
        if (group == nullptr) {
            group = avahi_entry_group_new(c, &State_::groupCallback, this);
            if (group == nullptr) {
                bonjourLog().error("entry group failed: {}", {pub(avahi_strerror(avahi_client_errno(c)))});
                report(State::failed);
                return;
            }
        }
        // A group that already holds the service is left alone, so a repeated running state does
        // not add it twice. A reset empties the group and lets the next call add it again.
        if (!avahi_entry_group_is_empty(group)) return;
        for (;;) {
            // No TXT entries: the trailing NULL ends an empty list.
            const int error = avahi_entry_group_add_service(
                group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, static_cast<AvahiPublishFlags>(0), name.c_str(),
                type.c_str(), domain.empty() ? nullptr : domain.c_str(), nullptr, port, nullptr);
            // This collision is found at once, against a service the local daemon already has.
            // Each pass tries the next alternative: "Printer", then "Printer #2", then "Printer
            // #3".
            if (error == AVAHI_ERR_COLLISION) {
                rename();
                continue;
            }
            // Adding only fills the group. The commit starts the registration, whose outcome
            // arrives later in groupCallback.
            if (error < 0 || avahi_entry_group_commit(group) < 0) {
                bonjourLog().error("publishing failed: {}", {pub(avahi_strerror(avahi_client_errno(c)))});
                report(State::failed);
            }
            return;
        }
    }

    void rename() {
        char* alternative = avahi_alternative_service_name(name.c_str());
        bonjourLog().info("service name {} taken, now {}", {pub(name), pub(alternative)});
        // The text is copied before Avahi's buffer is freed, and `name` is updated before the
        // report so that the handler gets the new name.
        name = alternative;
        avahi_free(alternative);
        report(State::collision);
    }

    static void groupCallback(AvahiEntryGroup* g, AvahiEntryGroupState state, void* context) {
        auto* self = static_cast<State_*>(context);
        // Avahi can call back before avahi_entry_group_new returns, so the pointer is stored here
        // too; otherwise publish() could find it null and create a second group.
        self->group = g;
        switch (state) {
        case AVAHI_ENTRY_GROUP_ESTABLISHED:
            bonjourLog().info("advertising {} on port {}", {pub(self->name), pub(std::to_string(self->port))});
            self->report(State::registered);
            break;
        case AVAHI_ENTRY_GROUP_COLLISION:
            self->rename();
            // The reset must come before publish(), which returns early when the group still holds
            // the entry under the old name.
            avahi_entry_group_reset(g);
            self->publish(avahi_entry_group_get_client(g));
            break;
        case AVAHI_ENTRY_GROUP_FAILURE:
            bonjourLog().error("advertising failed: {}",
                               {pub(avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(g))))});
            self->report(State::failed);
            break;
        default:
            break;
        }
    }

    static void clientCallback(AvahiClient* c, AvahiClientState state, void* context) {
        auto* self = static_cast<State_*>(context);
        switch (state) {
        case AVAHI_CLIENT_S_RUNNING:
            self->publish(c);
            break;
        case AVAHI_CLIENT_S_COLLISION:
        case AVAHI_CLIENT_S_REGISTERING:
            // The host name is being (re)established; publish again once running.
            if (self->group != nullptr) avahi_entry_group_reset(self->group);
            break;
        case AVAHI_CLIENT_FAILURE:
            // With AVAHI_CLIENT_NO_FAIL the client reconnects by itself when the daemon returns.
            bonjourLog().error("Avahi client: {}", {pub(avahi_strerror(avahi_client_errno(c)))});
            // The group is lost with the connection. Clearing the pointer makes publish() create a
            // new one when the client runs again.
            if (self->group != nullptr) {
                avahi_entry_group_free(self->group);
                self->group = nullptr;
            }
            break;
        case AVAHI_CLIENT_CONNECTING:
            bonjourLog().info("waiting for the Avahi daemon");
            break;
        }
    }
};

BonjourAdvertiser::BonjourAdvertiser(std::string name, std::string type, std::string domain, std::uint16_t port,
                                     StateHandler onState)
    : state_(std::make_unique<State_>()) {
    state_->name = std::move(name);
    state_->type = std::move(type);
    state_->domain = std::move(domain);
    state_->port = port;
    state_->onState = std::move(onState);
}

BonjourAdvertiser::~BonjourAdvertiser() { stop(); }

bool BonjourAdvertiser::start() {
    // A second start() while the poll exists changes nothing.
    if (state_->poll != nullptr) return true;
    state_->poll = avahi_threaded_poll_new();
    if (state_->poll == nullptr) return false;
    int error = 0;
    // The thread is not running yet, so callbacks made during creation run on the caller's thread.
    // AVAHI_CLIENT_NO_FAIL makes a missing daemon a state to wait in, not an error.
    state_->client = avahi_client_new(avahi_threaded_poll_get(state_->poll), AVAHI_CLIENT_NO_FAIL,
                                      &State_::clientCallback, state_.get(), &error);
    if (state_->client == nullptr) {
        bonjourLog().error("Avahi client could not be created: {}", {pub(avahi_strerror(error))});
        avahi_threaded_poll_free(state_->poll);
        state_->poll = nullptr;
        return false;
    }
    return avahi_threaded_poll_start(state_->poll) == 0;
}

void BonjourAdvertiser::stop() {
    if (state_->poll == nullptr) return;
    // The thread ends first, so no callback can run while the client is being freed. The state
    // handler must not call stop(), since it can run on the very thread that is to be ended.
    avahi_threaded_poll_stop(state_->poll);
    if (state_->client != nullptr) avahi_client_free(state_->client);  // frees the group too
    state_->client = nullptr;
    state_->group = nullptr;
    avahi_threaded_poll_free(state_->poll);
    state_->poll = nullptr;
}

}  // namespace morlane
