#pragma once

#include <filesystem>

#include "Foundation/Bytes.hpp"

namespace morlane {

// Where the bytes of an incoming file go. Used by one thread at a time (the transfer I/O
// queue; the engine only discards a sink whose admission answer came too late).
class FileByteSink {
public:
    virtual ~FileByteSink() = default;
    // Appends bytes; throws FileTransferError.
    virtual void write(ByteView bytes) = 0;
    // Finishes the file and answers where it was stored; throws FileTransferError.
    virtual std::filesystem::path commit() = 0;
    // Abandons the file, removing what was written.
    virtual void discard() = 0;
};

}  // namespace morlane
