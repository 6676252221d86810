#pragma once

#include <cstdint>
#include <string>

namespace quenmark::certificate {

/// A description of one X.509 certificate for display or reports, or the
/// reason why its file could not be read (errorCode not 0).
class Certificate {
public:
    /// An empty record.
    Certificate() = default;
    /// Copies every field.
    Certificate(const Certificate&) = default;
    /// Copies every field.
    Certificate& operator=(const Certificate&) = default;
    /// Nothing to release.
    virtual ~Certificate();

    /// Sets why the certificate could not be read (0: it could).
    void setErrorCode(std::int32_t code);
    /// Sets the error text.
    void setError(std::string text);
    /// Sets the version field as stored (2 for version 3).
    void setVersion(std::int32_t value);
    /// Sets the serial number (-1 when it does not fit 32 bits).
    void setSerial(std::int32_t value);
    /// Sets the subject's common name.
    void setName(std::string value);
    /// Sets the signature algorithm's long name.
    void setCertAlgorithm(std::string value);
    /// Sets notBefore as "%Y:%m:%d:%H:%M:%S" (UTC).
    void setBeginDate(std::string value);
    /// Sets notAfter as "%Y:%m:%d:%H:%M:%S" (UTC).
    void setExpireDate(std::string value);

    /// 0, or why the certificate could not be read.
    std::int32_t getErrorCode() const noexcept { return errorCode; }
    /// Empty, or the error text.
    const std::string& getError() const noexcept { return errorText; }
    /// The version field as stored: 0 for version 1, 2 for version 3.
    std::int32_t getVersion() const noexcept { return version; }
    /// The serial number, or -1 when it does not fit a signed 32-bit integer.
    std::int32_t getSerial() const noexcept { return serialNumber; }
    /// The subject's common name, at most 255 bytes; empty without one.
    const std::string& getName() const noexcept { return name; }
    /// The signature algorithm's long name, such as "sha256WithRSAEncryption".
    const std::string& getCertAlgorithm() const noexcept { return algorithm; }
    /// notBefore as "%Y:%m:%d:%H:%M:%S" (UTC); empty when it cannot be read.
    const std::string& getBeginDate() const noexcept { return beginDate; }
    /// notAfter in the same form.
    const std::string& getExpireDate() const noexcept { return expireDate; }

private:
    std::int32_t errorCode = 0;
    std::string errorText;
    std::int32_t version = 0;
    std::int32_t serialNumber = 0;
    std::string name;
    std::string algorithm;
    std::string beginDate;
    std::string expireDate;
};

}  // namespace quenmark::certificate
