#include "tools/devtool/PairingCommand.hpp"

#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Foundation/Clock.hpp"
#include "Platform/Keychain/FileKeychain.hpp"
#include "Platform/Keychain/MemoryKeychain.hpp"
#include "Platform/Keychain/SecretServiceKeychain.hpp"
#include "RemoteShared/Pairing/HostIdentityStore.hpp"
#include "RemoteShared/Pairing/HostPair.hpp"
#include "RemoteShared/Pairing/PairStore.hpp"
#include "RemoteShared/Pairing/RemoteError.hpp"

namespace morlane {

namespace {

void usage(std::ostream& err) {
    err << "usage: morlane-devtool pairing new --server URL --name NAME [--keychain memory|file|secret]\n"
           "  Creates a host pair (reusing the durable host identity), saves it under the keychain\n"
           "  account \"host\" and prints the pairing code. memory keeps nothing; file uses\n"
           "  " << Keychain::defaultFileFolder().string() << "; secret the Secret Service.\n";
}

std::shared_ptr<Keychain> openKeychain(std::string_view backend, std::ostream& err) {
    if (backend.empty()) return Keychain::system(Keychain::defaultFileFolder());
    if (backend == "memory") return std::make_shared<MemoryKeychain>();
    if (backend == "file") return std::make_shared<FileKeychain>(Keychain::defaultFileFolder());
    if (backend == "secret") {
        if (auto keychain = SecretServiceKeychain::connect()) return keychain;
        err << "pairing: no Secret Service answers on the session bus\n";
        return nullptr;
    }
    return nullptr;
}

}  // namespace

int runPairingCommand(int argc, char** argv, std::ostream& out, std::ostream& err) {
    if (argc < 2 || std::string_view(argv[1]) != "new") {
        usage(err);
        return 2;
    }
    std::optional<std::string> server;
    std::optional<std::string> name;
    std::string backend;
    for (int i = 2; i < argc; ++i) {
        const std::string_view option = argv[i];
        if (i + 1 >= argc) {
            usage(err);
            return 2;
        }
        const std::string value = argv[++i];
        if (option == "--server") {
            server = value;
        } else if (option == "--name") {
            name = value;
        } else if (option == "--keychain" && (value == "memory" || value == "file" || value == "secret")) {
            backend = value;
        } else {
            usage(err);
            return 2;
        }
    }
    if (!server || !name) {
        usage(err);
        return 2;
    }

    std::shared_ptr<Keychain> keychain = openKeychain(backend, err);
    if (!keychain) return backend == "secret" ? 1 : 2;

    try {
        HostIdentityStore identities(std::make_shared<PairStore>(std::string(PairStore::hostIdentityAccount), keychain));
        const HostIdentityRecord identity = identities.loadOrCreate();

        const double now = Clock::system().wallDate();
        const HostPair pair = HostPair::create(*server, *name, identity, now);
        pair.invitation.validate(now, true);
        PairStore(std::string(PairStore::hostAccount), keychain).save(pair);

        out << pair.invitation.pairingCode() << '\n';
        err << "pairing: saved in the " << keychain->backendName() << " keychain; host " << identity.hostID
            << ", service " << identity.localServiceName << "; the code expires in "
            << static_cast<int>(PairInvitation::offerLifetime) << " s\n";
        out.flush();
        return out ? 0 : 1;
    } catch (const RemoteError& error) {
        err << "pairing: " << error.errorDescription();
        if (error.kind() == RemoteError::Kind::keychain) err << " (keychain status " << error.status() << ")";
        err << '\n';
        if (!PairInvitation::validServer(*server)) {
            err << "pairing: the server must be wss://HOST[:PORT]/signal (ws:// only to localhost, 127.0.0.1 or [::1])\n";
        }
        if (error.kind() == RemoteError::Kind::invalidPairing) {
            const auto condition =
                HostIdentityStore(std::make_shared<PairStore>(std::string(PairStore::hostIdentityAccount), keychain))
                    .condition();
            if (condition != HostIdentityStore::Condition::valid && condition != HostIdentityStore::Condition::absent) {
                err << "pairing: the stored host identity record is " << HostIdentityStore::name(condition)
                    << "; remove the keychain item " << PairStore::service << " / " << PairStore::hostIdentityAccount
                    << " to start a new identity\n";
            }
        }
        return 1;
    } catch (const JsonDecodeError& error) {
        err << "pairing: the stored host identity record is damaged (does not decode: " << error.what()
            << "); remove the keychain item " << PairStore::service << " / " << PairStore::hostIdentityAccount
            << " to start a new identity\n";
        return 1;
    }
}

int runPairingCommand(int argc, char** argv) { return runPairingCommand(argc, argv, std::cout, std::cerr); }

}  // namespace morlane
