/*
 * Defines Certificate's destructor and setters. Each setter stores its argument in the matching
 * field as given, and nothing here checks codes, serials or date formats.
 */
#include "common/openssl/Certificate.hpp"

#include <utility>

namespace quenmark::certificate {

Certificate::~Certificate() = default;

void Certificate::setErrorCode(std::int32_t code) { errorCode = code; }
// The string setters take their argument by value and move it into the field, so a caller passing
// a temporary pays no copy.
void Certificate::setError(std::string text) { errorText = std::move(text); }
void Certificate::setVersion(std::int32_t value) { version = value; }
void Certificate::setSerial(std::int32_t value) { serialNumber = value; }
void Certificate::setName(std::string value) { name = std::move(value); }
void Certificate::setCertAlgorithm(std::string value) { algorithm = std::move(value); }
void Certificate::setBeginDate(std::string value) { beginDate = std::move(value); }
void Certificate::setExpireDate(std::string value) { expireDate = std::move(value); }

}  // namespace quenmark::certificate
