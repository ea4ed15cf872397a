// Ed25519 signature checks against the test vectors of RFC 8032, section 7.1, and the ways a
// signature, a message or a key can be wrong.
#include "support/crypto.h"

#include <gtest/gtest.h>

using namespace support;

namespace {

std::string bytes(const std::string& hex) {
    return from_hex(hex).value();
}

struct Vector {
    const char* public_key;
    const char* message;
    const char* signature;
};

const Vector RFC8032[] = {
    {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e397"
     "01cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f361"
     "3d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
};

TEST(Ed25519Verify, AcceptsTheRfcVectorsAndNothingElse) {
    for (const auto& v : RFC8032) {
        SCOPED_TRACE(v.public_key);
        const std::string key = bytes(v.public_key);
        const std::string message = bytes(v.message);
        const std::string signature = bytes(v.signature);
        EXPECT_TRUE(ed25519_verify(key, message, signature));

        std::string flipped = signature;
        flipped[10] = static_cast<char>(flipped[10] ^ 0x01);
        std::string other_key = key;
        other_key[0] = static_cast<char>(other_key[0] ^ 0x01);
        const struct {
            const char* what;
            std::string key, message, signature;
        } wrong[] = {
            {"a changed signature", key, message, flipped},
            {"another message", key, message + "x", signature},
            {"another key", other_key, message, signature},
            {"a short signature", key, message, signature.substr(0, 63)},
            {"a long key", key + std::string(1, '\0'), message, signature},
            {"no key", "", message, signature},
        };
        for (const auto& w : wrong)
            EXPECT_FALSE(ed25519_verify(w.key, w.message, w.signature)) << w.what;
    }
}

} // namespace
