#include "TransferPairSupport.hpp"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace morlane::testing {

TransferPair::TransferPair(Executor& main, Executor& hostQueue, Executor& phoneQueue, std::function<double()> clock) {
    host.link = std::make_shared<FakeFileChannelLink>();
    phone.link = std::make_shared<FakeFileChannelLink>();
    host.io = FileTransferIO::make(hostQueue, clock);
    phone.io = FileTransferIO::make(phoneQueue, clock);
    host.engine = FileTransferEngine::make(true, clock, host.io, main);
    phone.engine = FileTransferEngine::make(false, clock, phone.io, main);
    join(host, phone, main);
    join(phone, host, main);
}

void TransferPair::join(TransferEnd& from, TransferEnd& to, Executor& main) {
    from.engine->sendControl = [&from, weak = std::weak_ptr<FileTransferEngine>(to.engine), &main](const FileFrame& f) {
        from.sentFrames.push_back(f);
        if (!from.controlOpen) return false;
        main.post([weak, f] {
            if (auto peer = weak.lock()) peer->receive(f);
        });
        return true;
    };
    from.engine->link = [link = from.link] { return std::static_pointer_cast<FileChannelLink>(link); };
    from.engine->onFinish = [&from](const FileTransferFinish& finish) { from.finishes.push_back(finish); };
    from.link->setReceiver([io = std::weak_ptr<FileTransferIO>(to.io)](Bytes message) {
        if (auto peer = io.lock()) peer->receive(std::move(message));
    });
}

TemporaryFolder::TemporaryFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "morlane-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TemporaryFolder::~TemporaryFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace morlane::testing
