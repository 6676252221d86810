/*
 * Turns a PEM certificate file or an X509 object into a Certificate record for display. The file
 * overload reads the file through a helper. An unopenable, empty or oversized file, a failed
 * memory BIO or an unparsable PEM block becomes a record that carries only an error code and text.
 * Otherwise the parsed certificate goes to the X509 overload. That overload fills version, serial,
 * common name, signature algorithm and the two validity dates, each date passing through
 * asn1UtcTimeToTime and then out as UTC text.
 */
#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <limits>

#include "common/openssl/CertManager.hpp"
#include "common/openssl/CertManagerHelpers.hpp"

// Certificate records for display and reports.
namespace quenmark::certificate {

using detail::InputFile;

namespace {

constexpr std::size_t kDateTextBytes = 256;

// A record with only the error code and text set; all other fields keep their defaults.
Certificate failure(std::int32_t code, std::string text) {
    Certificate record;
    record.setErrorCode(code);
    record.setError(std::move(text));
    return record;
}

// The reason part of the oldest queued OpenSSL error; 0 when none is queued.
std::int32_t oldestReason() { return ERR_GET_REASON(ERR_get_error()); }

// -1 when the serial does not fit a signed 32-bit integer.
std::int32_t serialOf(X509* certificate) {
    std::int64_t value = 0;
    // A serial too large for 64 bits fails here; the queued error is cleared so oldestReason in a
    // later load does not report it.
    if (ASN1_INTEGER_get_int64(&value, X509_get0_serialNumber(certificate)) != 1) {
        ERR_clear_error();
        return -1;
    }
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
        return -1;
    }
    return static_cast<std::int32_t>(value);
}

std::string algorithmOf(X509* certificate) {
    const X509_ALGOR* algorithm = nullptr;
    X509_get0_signature(nullptr, &algorithm, certificate);
    const ASN1_OBJECT* object = nullptr;
    X509_ALGOR_get0(&object, nullptr, nullptr, algorithm);
    const char* const name = OBJ_nid2ln(OBJ_obj2nid(object));
    return name != nullptr ? name : "";
}

// "%Y:%m:%d:%H:%M:%S" in UTC; empty when the time cannot be read.
std::string dateText(const ASN1_TIME* time) {
    const std::int64_t seconds = CertManager::asn1UtcTimeToTime(time);
    const auto moment = static_cast<std::time_t>(seconds);
    std::tm calendar{};
    // -1 is the unreadable-time result of asn1UtcTimeToTime.
    if (seconds == -1 || ::gmtime_r(&moment, &calendar) == nullptr) {
        return {};
    }
    std::array<char, kDateTextBytes> buffer{};
    std::strftime(buffer.data(), buffer.size(), "%Y:%m:%d:%H:%M:%S", &calendar);
    return buffer.data();
}

// The value of count decimal digits at text, each taken as its distance from "0".
int digitsAt(const unsigned char* text, int count) {
    int value = 0;
    for (int i = 0; i < count; ++i) {
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

}  // namespace

Certificate CertManager::loadCertificate(const std::string& file) {
    // Clears the queue so oldestReason reports only an error raised by this load.
    ERR_clear_error();
    const InputFile input = detail::readInputFile(file);
    switch (input.status) {
        case InputFile::Status::CannotOpen:
            return failure(input.error, "Could not open file " + file);
        case InputFile::Status::Empty:
            return failure(1, "Improper File Length: Zero");
        case InputFile::Status::TooLarge:
            return failure(1, "Improper File Length: larger than 2 MB");
        case InputFile::Status::Read:
            break;
    }
    const BioPtr bio = detail::memoryBio(input.data.data(), input.data.size());
    if (!bio) {
        return failure(oldestReason(), "BIO_new_mem_buf failed");
    }
    // Only the first PEM certificate of the file is read.
    const X509Ptr certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!certificate) {
        return failure(oldestReason(), "Invalid X.509 Certificate");
    }
    return loadCertificate(certificate.get());
}

Certificate CertManager::loadCertificate(X509* certificate) {
    ERR_clear_error();
    Certificate record;
    // X509_get_version is zero-based: a version 3 certificate is stored as 2.
    record.setVersion(static_cast<std::int32_t>(X509_get_version(certificate)));
    record.setSerial(serialOf(certificate));
    record.setName(detail::commonNameOf(certificate));
    record.setCertAlgorithm(algorithmOf(certificate));
    record.setBeginDate(dateText(X509_get0_notBefore(certificate)));
    record.setExpireDate(dateText(X509_get0_notAfter(certificate)));
    return record;
}

std::int64_t CertManager::asn1UtcTimeToTime(const ASN1_TIME* time) {
    // The four-digit-year form (GeneralizedTime, for dates from 2050 on) is
    // read with its own year; every other time as a two-digit UTCTime.
    const int yearDigits = ASN1_STRING_type(time) == V_ASN1_GENERALIZEDTIME ? 4 : 2;
    const unsigned char* const text = ASN1_STRING_get0_data(time);
    const int length = ASN1_STRING_length(time);
    // At least year, month, day, hour and minute are needed: 10 characters for UTCTime, 12 for
    // GeneralizedTime; seconds are optional.
    if (length < yearDigits + 8) {
        return -1;
    }
    int year = digitsAt(text, yearDigits);
    if (yearDigits == 2) {
        // Two-digit years below 70 are 20xx: "49" gives 2049, "70" gives 1970.
        year += year < 70 ? 2000 : 1900;
    }
    const unsigned char* const rest = text + yearDigits;
    std::tm calendar{};
    calendar.tm_year = year - 1900;
    // tm_mon counts from 0, so "01" (January) becomes 0.
    calendar.tm_mon = digitsAt(rest, 2) - 1;
    calendar.tm_mday = digitsAt(rest + 2, 2);
    calendar.tm_hour = digitsAt(rest + 4, 2);
    calendar.tm_min = digitsAt(rest + 6, 2);
    calendar.tm_sec = length >= yearDigits + 10 ? digitsAt(rest + 8, 2) : 0;
    // timegm reads the fields as UTC, so the local time zone does not shift the result.
    return static_cast<std::int64_t>(::timegm(&calendar));
}

}  // namespace quenmark::certificate
