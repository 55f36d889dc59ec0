// Insert Date/Time texts and selection digests.

#include <openssl/evp.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include <array>
#include <cmath>
#include <memory>

#include "textcommands/TextOperations.h"

namespace tavrin::textcommands::TextOperations {

// Renders a point in time as one of six text forms through ICU and computes hexadecimal digests
// through OpenSSL; the two halves share nothing. A digest runs in a fixed order: Digest::make
// fetches the algorithm and starts a context, update may be called repeatedly, and hex finishes
// it, after which that context takes no more bytes. The free function digest runs this path for
// bytes already in memory. An unknown style or an unavailable algorithm comes back as nullopt.
std::optional<std::string> dateTimeString(int style, double secondsSinceEpoch, bool utc,
                                          const std::string& timeZone) {
    static constexpr std::array<const char*, 5> kPatterns{
        "yyyy-MM-dd", "HH:mm:ss", "yyyy-MM-dd HH:mm:ss", "yyyy-MM-dd'T'HH:mm:ssZZZZZ",
        "yyyy-MM-dd'T'HH:mm:ss'Z'"};
    if (style < 0 || style > 5) return std::nullopt;
    // Handled before the pattern lookup because kPatterns only has entries for 0 to 4. The
    // fraction is cut toward zero, so 12.9 gives 12 and -1.5 gives -1.
    if (style == 5) return std::to_string(static_cast<int64_t>(std::trunc(secondsSinceEpoch)));
    UErrorCode status = U_ZERO_ERROR;
    icu::SimpleDateFormat format(
        icu::UnicodeString::fromUTF8(kPatterns[static_cast<size_t>(style)]),
        icu::Locale("en_US_POSIX"), status);
    if (U_FAILURE(status)) return std::nullopt;
    // Style 4 ends in a quoted, literal Z, so it is forced to UTC whatever the caller asked; a
    // local time would be mislabelled. Otherwise utc wins over timeZone, and an empty name means
    // the default zone.
    std::unique_ptr<icu::TimeZone> zone(
        style == 4 || utc  ? icu::TimeZone::createTimeZone("UTC")
        : timeZone.empty() ? icu::TimeZone::createDefault()
                           : icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(timeZone)));
    format.setTimeZone(*zone);
    icu::UnicodeString text;
    format.format(static_cast<UDate>(secondsSinceEpoch * 1000.0), text);
    std::string out;
    text.toUTF8String(out);
    return out;
}

std::optional<HashAlgorithm> hashAlgorithmFromTag(int64_t tag) {
    if (tag < 0 || tag > 3) return std::nullopt;
    return static_cast<HashAlgorithm>(tag);
}

std::string_view hashAlgorithmName(HashAlgorithm algorithm) {
    switch (algorithm) {
        case HashAlgorithm::sha256:
            return "SHA-256";
        case HashAlgorithm::sha512:
            return "SHA-512";
        case HashAlgorithm::sha1:
            return "SHA-1";
        case HashAlgorithm::md5:
            return "MD5";
    }
    return "";
}

std::optional<Digest> Digest::make(HashAlgorithm algorithm) {
    const char* name = algorithm == HashAlgorithm::sha256   ? "SHA256"
                       : algorithm == HashAlgorithm::sha512 ? "SHA512"
                       : algorithm == HashAlgorithm::sha1   ? "SHA1"
                                                            : "MD5";
    EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    if (!md) return std::nullopt;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok = ctx && EVP_DigestInit_ex(ctx, md, nullptr) == 1;
    // An initialised context holds its own reference to the algorithm, so the fetched one is
    // released here on success and failure alike.
    EVP_MD_free(md);
    if (!ok) {
        EVP_MD_CTX_free(ctx);
        return std::nullopt;
    }
    return Digest(ctx);
}

Digest::Digest(Digest&& other) noexcept : context_(other.context_) {
    // Ownership moves with the pointer; left in place, both destructors would free the same
    // context. The emptied object can still be destroyed, since EVP_MD_CTX_free ignores null.
    other.context_ = nullptr;
}

Digest& Digest::operator=(Digest&& other) noexcept {
    if (this != &other) {
        EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_));
        context_ = other.context_;
        other.context_ = nullptr;
    }
    return *this;
}

Digest::~Digest() {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_));
}

void Digest::update(std::string_view bytes) {
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), bytes.data(), bytes.size());
}

std::string Digest::hex() {
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_), value, &length);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        out.push_back(kHex[value[i] >> 4]);
        out.push_back(kHex[value[i] & 15]);
    }
    return out;
}

std::optional<std::string> digest(std::string_view bytes, HashAlgorithm algorithm) {
    auto d = Digest::make(algorithm);
    if (!d) return std::nullopt;
    d->update(bytes);
    return d->hex();
}

}  // namespace tavrin::textcommands::TextOperations
