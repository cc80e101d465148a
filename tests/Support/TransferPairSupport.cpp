/*
 * Wires two transfer engines together in one process and supplies files and digests for checking
 * what crossed between them. Control frames are posted to the main executor and handed to the
 * peer's engine there, while file bytes go through the sending end's channel into the peer's IO
 * object. The constructor builds both ends completely before joining them in either direction. The
 * free functions set up a receiving folder, a source file and its digest.
 */
#include "TransferPairSupport.hpp"

#include "Platform/Crypto/Crypto.hpp"
#include "RemoteShared/Transfer/FolderFileSink.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace morlane::testing {

TransferPair::TransferPair(Executor& main, Executor& hostQueue, Executor& phoneQueue, std::function<double()> clock)
    : TransferPair(main, hostQueue, phoneQueue, clock, std::make_shared<FakeFileChannelLink>(),
                   std::make_shared<FakeFileChannelLink>()) {}

TransferPair::TransferPair(Executor& main, Executor& hostQueue, Executor& phoneQueue, std::function<double()> clock,
                           std::shared_ptr<FileChannelLink> hostChannel, std::shared_ptr<FileChannelLink> phoneChannel) {
    host.channel = std::move(hostChannel);
    phone.channel = std::move(phoneChannel);
    // Null for a channel that is not the fake; join then sets no receiver.
    host.link = std::dynamic_pointer_cast<FakeFileChannelLink>(host.channel);
    phone.link = std::dynamic_pointer_cast<FakeFileChannelLink>(phone.channel);
    host.io = FileTransferIO::make(hostQueue, clock);
    phone.io = FileTransferIO::make(phoneQueue, clock);
    host.engine = FileTransferEngine::make(true, clock, host.io, main);
    phone.engine = FileTransferEngine::make(false, clock, phone.io, main);
    // Joining comes last because join takes weak pointers to the other end's engine and IO. Taken
    // before those exist, they would be empty and frames would be dropped silently.
    join(host, phone, main);
    join(phone, host, main);
}

void TransferPair::join(TransferEnd& from, TransferEnd& to, Executor& main) {
    // Keeps references to the sending end and to main, so both must outlive the engine's last call
    // and the pair must stay where it was built.
    from.engine->sendControl = [&from, weak = std::weak_ptr<FileTransferEngine>(to.engine), &main](const FileFrame& f) {
        // Recorded before the check, so sentFrames also holds frames refused while controlOpen is
        // false.
        from.sentFrames.push_back(f);
        if (!from.controlOpen) return false;
        main.post([weak, f] {
            if (auto peer = weak.lock()) peer->receive(f);
        });
        return true;
    };
    from.engine->link = [link = from.channel] { return link; };
    from.engine->onFinish = [&from](const FileTransferFinish& finish) { from.finishes.push_back(finish); };
    if (!from.link) return;
    from.link->setReceiver([io = std::weak_ptr<FileTransferIO>(to.io)](Bytes message) {
        if (auto peer = io.lock()) peer->receive(std::move(message));
    });
}

void admitInto(TransferEnd& end, const std::filesystem::path& folder) {
    end.engine->admit = [folder](const FileTransferOffer& offer, FileTransferEngine::AdmissionCompletion done) {
        try {
            done(std::make_shared<FolderFileSink>(folder, folder, offer.name, offer.transfer, nullptr));
        } catch (...) {
            done(FolderFileSink::status(std::current_exception()));
        }
    };
}

std::string sha256sum(const std::filesystem::path& file) {
    const std::string command = "sha256sum '" + file.string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return {};
    char buffer[128] = {};
    // The digest is the first 64 characters of the output. When the command fails it prints
    // nothing here, so n is 0 and the result is empty.
    const std::size_t n = std::fread(buffer, 1, 64, pipe);
    ::pclose(pipe);
    return std::string(buffer, n);
}

bool makePatternFile(const std::filesystem::path& file, std::int64_t size) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return false;
    std::uint64_t tag = 0;
    const Bytes random = crypto::randomBytes(sizeof tag);
    std::memcpy(&tag, random.data(), sizeof tag);
    constexpr std::int64_t kBlock = 4096;
    std::vector<std::uint64_t> buffer((1 << 20) / sizeof(std::uint64_t));
    bool ok = true;
    for (std::int64_t at = 0; ok && at < size;) {
        // The last pass may be shorter: 1,500,000 bytes go out as 1,048,576 and then 451,424, for
        // which 111 blocks are filled and the last is written in part.
        const std::int64_t length = std::min<std::int64_t>(static_cast<std::int64_t>(buffer.size() * 8), size - at);
        for (std::int64_t block = 0; block < length; block += kBlock) {
            std::uint64_t* words = buffer.data() + block / 8;
            const auto offset = static_cast<std::uint64_t>(at + block);
            words[0] = offset;
            words[1] = tag;
            std::uint64_t x = offset ^ tag;
            for (std::size_t i = 2; i < kBlock / 8; ++i) words[i] = x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        }
        const auto* bytes = reinterpret_cast<const char*>(buffer.data());
        for (std::int64_t done = 0; ok && done < length;) {
            // A write may take fewer bytes than asked, so the loop offers the rest again; an error
            // or a zero count ends both loops.
            const ssize_t n = ::write(fd, bytes + done, static_cast<std::size_t>(length - done));
            ok = n > 0;
            done += ok ? n : 0;
        }
        at += length;
    }
    // Closing comes first in the expression so that the descriptor is released after a failed
    // write too.
    return ::close(fd) == 0 && ok;
}

TemporaryFolder::TemporaryFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "morlane-test-XXXXXX").string();
    // mkdtemp fills in the X characters inside the string itself, so path_ is taken from it
    // afterwards.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TemporaryFolder::~TemporaryFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace morlane::testing
