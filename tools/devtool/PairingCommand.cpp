/*
 * Creates a host pair and prints its pairing code. The command line picks a keychain; the host
 * identity is loaded from it or created, a pair is built on that identity, checked, saved and only
 * then printed. The code alone goes to standard output, while notes and errors go to standard
 * error. Failures in the pairing steps arrive as exceptions and are turned into advice the user
 * can act on, with exit status 1.
 */
#include "tools/devtool/PairingCommand.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Foundation/Clock.hpp"
#include "Platform/Keychain/FileKeychain.hpp"
#include "Platform/Keychain/MemoryKeychain.hpp"
#include "Platform/Keychain/SecretServiceKeychain.hpp"
#include "Platform/Keychain/UserKeychain.hpp"
#include "RemoteShared/Pairing/HostIdentityStore.hpp"
#include "RemoteShared/Pairing/HostPair.hpp"
#include "RemoteShared/Pairing/PairStore.hpp"
#include "RemoteShared/Pairing/RemoteError.hpp"
#include "tools/devtool/CommandLine.hpp"

namespace morlane {

namespace {

// Built once, on first use, and shared by parsing, usage errors and the keychain message.
// runPairingCommand() reads the server and the name without a test, so it relies on parse()
// refusing a line that lacks either.
const devtool::CommandLine& commandLine() {
    static const devtool::CommandLine line({
        .command = "morlane-devtool pairing new",
        .summary = "Creates a host pair (reusing the durable host identity), saves it under the keychain\n"
                   "  account \"host\" and prints the pairing code on standard output.",
        .options =
            {
                {"--server", "URL", "the signalling server, wss://HOST[:PORT]/signal (ws:// only to loopback)", true},
                {"--name", "NAME", "the host name shown to the phone", true},
                {"--keychain", "memory|file|secret",
                 "memory keeps nothing, file the file store, secret the Secret Service (default: the "
                 "Secret Service when one answers, else the file store)"},
            },
    });
    return line;
}

// The keychain the records go to, and where that is in words the user can act on.
struct OpenedKeychain {
    // Null when the requested keychain could not be opened.
    std::shared_ptr<Keychain> keychain;
    std::string place;
};

// An empty backend means "choose": the Secret Service if it answers, else the file store, with the
// reason added to the place. An explicit "secret" gets no such fallback, so records do not end up
// somewhere the user did not ask for.
OpenedKeychain openKeychain(std::string_view backend, std::ostream& err) {
    const auto folder = UserKeychain::defaultFileFolder();
    const std::string filePlace = "the file keychain in " + folder.string();
    if (backend == "memory") return {std::make_shared<MemoryKeychain>(), "memory only (nothing is kept)"};
    if (backend == "file") return {std::make_shared<FileKeychain>(folder), filePlace};
    if (auto keychain = SecretServiceKeychain::connect()) return {keychain, "the Secret Service keychain"};
    if (backend == "secret") {
        err << commandLine().spec().command << ": no Secret Service answers on the session bus\n";
        return {};
    }
    return {std::make_shared<FileKeychain>(folder), filePlace + " (no Secret Service answers on the session bus)"};
}

}  // namespace

int runPairingCommand(int argc, char** argv, std::ostream& out, std::ostream& err) {
    const devtool::CommandLine& line = commandLine();
    // Skips the program word; with argc 0 both ends are argv and the list is empty.
    const std::vector<std::string> words(argv + std::min(argc, 1), argv + argc);
    if (words.empty()) return line.usageError(err, "missing subcommand new");
    if (devtool::isHelpWord(words.front())) {
        line.printUsage(out);
        return devtool::exitSuccess;
    }
    if (words.front() != "new") return line.usageError(err, "unknown subcommand " + words.front());
    int status = devtool::exitSuccess;
    const auto parsed = line.parse(std::span(words).subspan(1), out, err, status);
    // When parse() yields nothing, status carries the exit code to return.
    if (!parsed) return status;
    const std::optional<std::string> server = parsed->value("--server");
    const std::optional<std::string> name = parsed->value("--name");
    const std::string backend = parsed->value("--keychain").value_or("");
    // Checked before anything is opened, since openKeychain() would treat an unknown word like an
    // empty one and choose by itself.
    if (!backend.empty() && backend != "memory" && backend != "file" && backend != "secret") {
        return line.usageError(err, "bad value for --keychain: " + backend);
    }

    const OpenedKeychain opened = openKeychain(backend, err);
    if (!opened.keychain) return devtool::exitFailure;
    const std::shared_ptr<Keychain>& keychain = opened.keychain;

    try {
        // The identity lives under its own account, apart from the pair, so saving a new pair
        // leaves the identity as it was.
        HostIdentityStore identities(std::make_shared<PairStore>(std::string(PairStore::hostIdentityAccount), keychain));
        const HostIdentityRecord identity = identities.loadOrCreate();

        // One clock reading serves both creation and validation, so the invitation is judged at
        // the very moment it was made.
        const double now = Clock::system().wallDate();
        const HostPair pair = HostPair::create(*server, *name, identity, now);
        // Validated before it is saved, so a refused invitation is neither stored nor printed. The
        // identity may already have been created by then and stays for the next run.
        pair.invitation.validate(now, true);
        PairStore(std::string(PairStore::hostAccount), keychain).save(pair);

        out << pair.invitation.pairingCode() << '\n';
        err << "pairing: saved in " << opened.place << "; host " << identity.hostID
            << ", service " << identity.localServiceName << "; the code expires in "
            << static_cast<int>(PairInvitation::offerLifetime) << " s\n";
        // Output is buffered, so a failed write may show only after the flush. The pair is already
        // saved at that point.
        out.flush();
        if (!out) return line.failure(err, std::string("cannot write the output: ") + std::strerror(errno));
        return devtool::exitSuccess;
    } catch (const RemoteError& error) {
        err << "pairing: " << error.errorDescription();
        if (error.kind() == RemoteError::Kind::keychain) err << " (keychain status " << error.status() << ")";
        err << '\n';
        // Asked again only to add a hint about the expected form, whatever kind of error was
        // caught.
        if (!PairInvitation::validServer(*server)) {
            err << "pairing: the server must be wss://HOST[:PORT]/signal (ws:// only to localhost, 127.0.0.1 or [::1])\n";
        }
        if (error.kind() == RemoteError::Kind::invalidPairing) {
            // The store from the try block is out of scope here, so a new one is opened on the
            // same keychain. Removing the record is suggested only when it exists and is not
            // valid.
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
        // A record that does not decode throws a different type from RemoteError and so needs its
        // own handler, with the same advice.
        err << "pairing: the stored host identity record is damaged (does not decode: " << error.what()
            << "); remove the keychain item " << PairStore::service << " / " << PairStore::hostIdentityAccount
            << " to start a new identity\n";
        return 1;
    }
}

int runPairingCommand(int argc, char** argv) { return runPairingCommand(argc, argv, std::cout, std::cerr); }

}  // namespace morlane
