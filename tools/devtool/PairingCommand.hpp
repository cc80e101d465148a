#pragma once

#include <iosfwd>

namespace morlane {

// `morlane-devtool pairing new --server URL --name NAME [--keychain memory|file|secret]`:
// creates a new host pair as the host does when the owner asks for a pairing code (the
// durable host identity is read, or created on first use, and the pair is saved under the
// keychain account "host"), then prints the pairing code ("quillbox:" and Base64 JSON) on
// standard output. Without --keychain the user's keychain is used: the Secret Service when
// one answers, else the file store.
//
// argv[0] is the command word ("pairing"); argv[1] the subcommand. Returns the exit status:
// 0 on success, 1 when the pair cannot be made or saved, 2 for a usage error.
int runPairingCommand(int argc, char** argv);
int runPairingCommand(int argc, char** argv, std::ostream& out, std::ostream& err);

}  // namespace morlane
