// The studio key: one shared secret, typed into the options by whoever runs the studio, that admits a
// computer to the GRID. Everything the transport needs is derived from it here, once per key:
//  - two CURVE key pairs (ZeroMQ's Z85 text): the one every node's incoming socket serves with, and the
//    one every node's outgoing sockets present; a computer without the key knows neither, so its
//    handshake fails before a single frame is read;
//  - a MAC key for the discovery datagrams (HMAC-SHA256), which travel outside CURVE.
// The key text itself never leaves this computer and is never logged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qx {

// Bytes of the MAC appended to a keyed discovery datagram.
constexpr size_t kStudioMacBytes = 32;

struct StudioKeys {
    bool set = false;            // false: no studio key, the GRID is open
    std::string serverPublic;    // Z85, 40 characters
    std::string serverSecret;
    std::string clientPublic;
    std::string clientSecret;
    uint8_t clientPublicRaw[32]{};  // what the ZAP handler compares the peer's key against
    uint8_t macKey[32]{};
};

// True when this ZeroMQ can do CURVE (Debian's libzmq is built with libsodium).
bool studiokey_curve_available();
// Derives the keys of a non-empty key text; an empty text gives keys with set false. False when a
// derivation step failed (keys.set is then false too, and the caller must not open the GRID).
bool studiokey_derive(const std::string& text, StudioKeys& keys);
// HMAC-SHA256 of data with the MAC key.
void studiokey_mac(const StudioKeys& keys, const void* data, size_t size, uint8_t out[kStudioMacBytes]);
// Compares in constant time.
bool studiokey_check_mac(const StudioKeys& keys, const void* data, size_t size, const uint8_t mac[kStudioMacBytes]);

}  // namespace qx
