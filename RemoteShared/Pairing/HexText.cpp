/*
 * Turns a fresh draw of random bytes into hex text, two characters per byte.
 */
#include "RemoteShared/Pairing/HexText.hpp"

#include "Foundation/Bytes.hpp"
#include "RemoteShared/Pairing/SecureRandom.hpp"

namespace morlane::hexText {

std::string random() { return hexEncode(SecureRandom::bytes()); }

}  // namespace morlane::hexText
