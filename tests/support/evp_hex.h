// An independent reference for the Digest formulas in tests: OpenSSL's MD5
// and SHA-256 (the product uses its own).
#pragma once

#include <string>

#include <openssl/evp.h>

inline std::string evp_hex(bool sha256, const std::string& text)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), md, &len, sha256 ? EVP_sha256() : EVP_md5(), NULL);
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; i++) {
        out += digits[md[i] >> 4];
        out += digits[md[i] & 15];
    }
    return out;
}
