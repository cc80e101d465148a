/*
 * Asks the Avahi daemon for one service and passes the first outcome to the handler. start()
 * builds the poll, the client and the resolver, then starts the thread; resolved() turns the event
 * into an endpoint or nothing. The destructor releases what start() built, also when start() gave
 * up halfway.
 */
#include "Platform/Net/BonjourResolver.hpp"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/thread-watch.h>

#include "Foundation/Log.hpp"

namespace morlane {

struct BonjourResolver::State {
    std::string name;
    std::string type;
    std::string domain;
    Handler handler;
    bool answered = false;
    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;

    void answer(std::optional<Endpoint> endpoint) {
        if (answered) return;
        answered = true;
        if (handler) handler(std::move(endpoint));
    }

    static void resolved(AvahiServiceResolver* resolver, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                         const char*, const char*, const char*, const char*, const AvahiAddress* address,
                         std::uint16_t port, AvahiStringList*, AvahiLookupResultFlags, void* context) {
        auto* self = static_cast<State*>(context);
        if (event == AVAHI_RESOLVER_FOUND && address != nullptr) {
            char text[AVAHI_ADDRESS_STR_MAX] = {};
            avahi_address_snprint(text, sizeof text, address);
            // Avahi passes the port in host byte order, so it needs no conversion.
            self->answer(Endpoint{text, port});
        } else {
            static const Log log("bonjour");
            log.error("service {} not resolved", {pub(self->name)});
            self->answer(std::nullopt);
        }
        // A live resolver would go on reporting changes to the service; freeing it ends that after
        // the first event. The handler has run by now, on the poll thread, so it must not destroy
        // the BonjourResolver: the destructor stops this thread and frees the resolver still in
        // use here.
        avahi_service_resolver_free(resolver);
    }
};

BonjourResolver::BonjourResolver(std::string name, std::string type, std::string domain, Handler handler)
    : state_(std::make_unique<State>()) {
    state_->name = std::move(name);
    state_->type = std::move(type);
    state_->domain = std::move(domain);
    state_->handler = std::move(handler);
}

BonjourResolver::~BonjourResolver() {
    if (state_->poll == nullptr) return;
    // The thread ends before the client is freed. Freeing the client also frees a resolver that
    // has not answered yet, and its handler then never runs.
    avahi_threaded_poll_stop(state_->poll);
    if (state_->client != nullptr) avahi_client_free(state_->client);
    avahi_threaded_poll_free(state_->poll);
}

bool BonjourResolver::start() {
    state_->poll = avahi_threaded_poll_new();
    if (state_->poll == nullptr) return false;
    int error = 0;
    // Without AVAHI_CLIENT_NO_FAIL, creation fails at once when no daemon is running.
    state_->client = avahi_client_new(avahi_threaded_poll_get(state_->poll), static_cast<AvahiClientFlags>(0), nullptr,
                                      nullptr, &error);
    if (state_->client == nullptr) return false;
    // The first AVAHI_PROTO_INET selects the protocol the query travels over, the second the
    // address family wanted in the answer.
    if (avahi_service_resolver_new(state_->client, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, state_->name.c_str(),
                                   state_->type.c_str(), state_->domain.c_str(), AVAHI_PROTO_INET,
                                   static_cast<AvahiLookupFlags>(0), &State::resolved, state_.get()) == nullptr) {
        return false;
    }
    return avahi_threaded_poll_start(state_->poll) == 0;
}

}  // namespace morlane
