/*
 * Turns one typed key text into the key material of the GRID: two CURVE pairs and a MAC key.
 * studiokey_derive stretches the text three times under different purposes and publishes the
 * result only when all steps succeeded. The MAC functions then work on the finished StudioKeys and
 * keep no state of their own.
 */
#include "app/studiokey.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <zmq.h>

#include <cstring>

namespace qx {

namespace {

// A key typed by a person is short and guessable; the iterations make each guess at a captured
// handshake or datagram cost something. Every node derives once per key change.
constexpr int kIterations = 100000;

bool derive(const std::string& text, const char* purpose, uint8_t out[32])
{
    // The purpose is part of the salt, so one text gives unrelated bytes for "server", "client"
    // and "discovery".
    const std::string salt = std::string("Quillary6 GRID studio key: ") + purpose;
    return PKCS5_PBKDF2_HMAC(text.data(), int(text.size()), reinterpret_cast<const unsigned char*>(salt.data()),
                             int(salt.size()), kIterations, EVP_sha256(), 32, out) == 1;
}

// A CURVE pair from 32 secret bytes: the secret in Z85 and its public half.
bool curve_pair(const uint8_t secret[32], std::string& secretText, std::string& publicText, uint8_t* publicRaw)
{
    // Z85 writes 4 bytes as 5 characters: 32 bytes become 40, plus the terminating zero.
    char secretZ85[41]{}, publicZ85[41]{};
    if (!zmq_z85_encode(secretZ85, secret, 32) || zmq_curve_public(publicZ85, secretZ85) != 0)
        return false;
    secretText = secretZ85;
    publicText = publicZ85;
    if (publicRaw && !zmq_z85_decode(publicRaw, publicZ85))
        return false;
    return true;
}

}  // namespace

bool studiokey_curve_available()
{
    return zmq_has("curve") != 0;
}

bool studiokey_derive(const std::string& text, StudioKeys& keys)
{
    keys = StudioKeys();
    if (text.empty())
        return true;
    uint8_t server[32], client[32];
    // Filled aside, so a failed step leaves the caller's keys in the cleared state set above.
    StudioKeys out;
    const bool ok = derive(text, "server", server) && derive(text, "client", client) &&
                    derive(text, "discovery", out.macKey) &&
                    curve_pair(server, out.serverSecret, out.serverPublic, nullptr) &&
                    curve_pair(client, out.clientSecret, out.clientPublic, out.clientPublicRaw);
    // Wiped before the result is looked at, so the failure path clears the raw secrets too.
    OPENSSL_cleanse(server, sizeof(server));
    OPENSSL_cleanse(client, sizeof(client));
    if (!ok)
        return false;
    out.set = true;
    keys = out;
    return true;
}

void studiokey_mac(const StudioKeys& keys, const void* data, size_t size, uint8_t out[kStudioMacBytes])
{
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), keys.macKey, int(sizeof(keys.macKey)), static_cast<const unsigned char*>(data), size, out,
              &length) ||
        length != kStudioMacBytes)
        std::memset(out, 0, kStudioMacBytes);
}

bool studiokey_check_mac(const StudioKeys& keys, const void* data, size_t size, const uint8_t mac[kStudioMacBytes])
{
    // Without a studio key no MAC is accepted, whatever its bytes.
    if (!keys.set)
        return false;
    uint8_t expected[kStudioMacBytes];
    studiokey_mac(keys, data, size, expected);
    return CRYPTO_memcmp(expected, mac, kStudioMacBytes) == 0;
}

}  // namespace qx
