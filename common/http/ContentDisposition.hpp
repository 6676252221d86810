#pragma once

#include <cstdint>
#include <string>

namespace quenmark::http {

/// The parsed form of a Content-Disposition value: the disposition type and
/// the parameters filename, creation-date, modification-date, read-date and
/// size. Lives by value in a response and is never deleted through a
/// pointer, so its destructor is not virtual; never produces header text.
class ContentDisposition {
public:
    ContentDisposition() = default;

    /// True after a parse, false after reset.
    virtual bool isParsed() const { return parsed; }
    /// The disposition type as written.
    virtual std::string getType() const { return type; }
    /// The final path component of the filename parameter.
    virtual std::string getFilename() const { return filename; }
    /// The creation-date parameter, not interpreted.
    virtual std::string getCreationDate() const { return creationDate; }
    /// The modification-date parameter, not interpreted.
    virtual std::string getModificationDate() const { return modificationDate; }
    /// The read-date parameter, not interpreted.
    virtual std::string getReadDate() const { return readDate; }
    /// The size parameter; 0 when absent.
    virtual std::int64_t getSize() const { return size; }
    /// Fills the fields from a header value without resetting first; malformed
    /// parameters are logged at ERROR and skipped. Always true.
    virtual bool parseContentDisposition(const std::string& value, const std::string& logPrefix);
    /// Back to the constructed state.
    virtual void reset();

private:
    void parseParameter(const std::string& part, const std::string& logPrefix);

    bool parsed = false;
    std::string type;
    std::string filename;
    std::string creationDate;
    std::string modificationDate;
    std::string readDate;
    std::int64_t size = 0;
};

}  // namespace quenmark::http
