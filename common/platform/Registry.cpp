/*
 * Keeps registry keys as folders and values as small typed files under a store folder, with
 * backslash key paths and case-insensitive name lookup. A key path is split and checked, then each
 * part is found, or made when creating, folder by folder from the store; the resulting folder is
 * all an open RegistryKey holds. Reads find the value's file, parse its type line and data into
 * UTF-16 units and pass them to the buffer reader. Writes reuse an existing name's case and
 * replace the whole file. Every function returns 0 or an errno value.
 */
#include "common/platform/Registry.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/algorithm/string/predicate.hpp>
#include <cerrno>
#include <charconv>
#include <locale>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "common/platform/FileContent.hpp"
#include "common/platform/MachinePaths.hpp"
#include "common/platform/Utf16Buffer.hpp"

namespace quenmark::platform {

namespace {

// Used for opens only; creating builds the same path from the application-data folder plus
// "/quenmark/registry", so both name one place under the root.
constexpr const char* kStoreFolder = "/var/lib/quenmark/registry";

struct TypeName {
    DWORD type;
    const char* name;
};
// One table serves both directions: the type read from a value file's first line and the name
// written for a type.
constexpr TypeName kTypeNames[] = {{REG_SZ, "REG_SZ"}, {REG_EXPAND_SZ, "REG_EXPAND_SZ"}, {REG_DWORD, "REG_DWORD"}};

std::optional<DWORD> typeFromName(const std::string& name) {
    for (const auto& entry : kTypeNames) {
        if (name == entry.name) {
            return entry.type;
        }
    }
    return std::nullopt;
}

const char* nameOfType(DWORD type) {
    for (const auto& entry : kTypeNames) {
        if (type == entry.type) {
            return entry.name;
        }
    }
    return nullptr;
}

// A key path part or value name becomes a file name: it must not leave its folder.
bool isValidName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// "Software\Quenmark\X\" gives Software, Quenmark, X; one trailing "\" is allowed as on Windows.
std::optional<std::vector<std::string>> splitKeyPath(std::string path) {
    // Only one backslash is dropped: "A\B\\" keeps an empty last part and fails, as do an empty
    // path and "\" alone.
    if (!path.empty() && path.back() == '\\') {
        path.pop_back();
    }
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = path.find('\\', start);
        // For "Software\Quenmark" the first find gives 8 and the part "Software", then start 9 and
        // npos give "Quenmark"; npos as the length takes the rest.
        parts.push_back(path.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (!isValidName(parts.back())) {
            return std::nullopt;
        }
        if (end == std::string::npos) {
            return parts;
        }
        start = end + 1;
    }
}

struct DirectoryCloser {
    void operator()(DIR* directory) const noexcept { ::closedir(directory); }
};

// The names in a folder, without "." and "..".
int listFolder(const std::string& folder, std::vector<std::string>& names) {
    const std::unique_ptr<DIR, DirectoryCloser> directory(::opendir(folder.c_str()));
    if (!directory) {
        return errno;
    }
    for (;;) {
        // readdir returns null both at the end and on failure, so errno is cleared first: at the
        // end it stays 0 and the listing succeeds.
        errno = 0;
        const dirent* entry = ::readdir(directory.get());
        if (entry == nullptr) {
            return errno;
        }
        const std::string name(entry->d_name);
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
}

// The entry of folder called name: the exact name, else the smallest name equal to it ignoring case.
int findEntry(const std::string& folder, const std::string& name, std::string& found) {
    std::vector<std::string> names;
    if (const int result = listFolder(folder, names); result != 0) {
        return result;
    }
    std::optional<std::string> match;
    for (const auto& candidate : names) {
        if (candidate == name) {
            found = name;
            return 0;
        }
        // Among names equal ignoring case the byte-wise smallest wins, so the choice does not
        // depend on readdir's order: "foo" among "Foo" and "FOO" gives "FOO", as 'O' sorts before
        // 'o'.
        if (boost::algorithm::iequals(candidate, name, std::locale::classic()) && (!match || candidate < *match)) {
            match = candidate;
        }
    }
    if (!match) {
        return ENOENT;
    }
    found = *match;
    return 0;
}

int checkFolder(const std::string& path) {
    struct stat status {};
    // stat follows symbolic links, so a link to a folder counts as a folder.
    if (::stat(path.c_str(), &status) != 0) {
        return errno;
    }
    return S_ISDIR(status.st_mode) ? 0 : ENOTDIR;
}

int makeFolder(const std::string& path) {
    // A file of that name also gives EEXIST, which checkFolder then turns into ENOTDIR.
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
        return errno;
    }
    return checkFolder(path);
}

// The store below the application-data folder, which is looked up and never created.
int createStore(std::string& store) {
    // Only the application-data folder must already exist; quenmark and then registry below it are
    // made one level at a time.
    std::string appData;
    if (const int result = commonAppDataFolder(appData); result != 0) {
        return result;
    }
    if (const int result = makeFolder(appData + "/quenmark"); result != 0) {
        return result;
    }
    store = appData + "/quenmark/registry";
    return makeFolder(store);
}

int openStore(std::string& store) {
    // Only the path is built; a missing store shows up as ENOENT when the first key part's folder
    // is listed.
    const auto path = machinePath(kStoreFolder);
    if (!path) {
        return EINVAL;
    }
    store = *path;
    return 0;
}

// Steps from path into its subfolder part (any case); with create, makes it when missing.
int enterFolder(std::string& path, const std::string& part, bool create) {
    std::string name;
    int result = findEntry(path, part, name);
    // Creation is tried only when no name matches in any case, so "foo" enters an existing "Foo"
    // instead of making a second folder.
    if (result == ENOENT && create) {
        if (::mkdir((path + "/" + part).c_str(), 0755) != 0 && errno != EEXIST) {
            return errno;
        }
        result = findEntry(path, part, name);
    }
    if (result != 0) {
        return result;
    }
    path += "/" + name;
    return checkFolder(path);
}

// folder is set only on success, so a failed open or create leaves the key as it was.
int resolveKey(const std::string& subKey, bool create, std::string& folder) {
    const auto parts = splitKeyPath(subKey);
    if (!parts) {
        return EINVAL;
    }
    std::string path;
    if (const int result = create ? createStore(path) : openStore(path); result != 0) {
        return result;
    }
    for (const auto& part : *parts) {
        if (const int result = enterFolder(path, part, create); result != 0) {
            return result;
        }
    }
    folder = std::move(path);
    return 0;
}

// The data as the UTF-16 units a Windows read of the value would see.
int parseValueFile(const std::string& content, std::u16string& data, DWORD& type) {
    // The type name is everything before the first newline: "REG_DWORD\n42" gives "REG_DWORD" and
    // the data "42".
    const std::size_t lineEnd = content.find('\n');
    const auto found = typeFromName(content.substr(0, lineEnd));
    if (lineEnd == std::string::npos || !found) {
        return EBADMSG;
    }
    const char* const begin = content.data() + lineEnd + 1;
    const char* const end = content.data() + content.size();
    if (*found != REG_DWORD) {
        data = toUtf16(std::string(begin, end));
        type = *found;
        return 0;
    }
    DWORD number = 0;
    // The whole rest must be one decimal number: a trailing newline, an empty rest or a number out
    // of range gives EBADMSG.
    const auto parsed = std::from_chars(begin, end, number);
    if (parsed.ec != std::errc() || parsed.ptr != end) {
        return EBADMSG;
    }
    // Low unit first, as little-endian bytes read as UTF-16: 70000 (0x11170) gives the units
    // 0x1170 and 0x0001.
    data = {static_cast<char16_t>(number & 0xFFFFu), static_cast<char16_t>(number >> 16)};
    type = REG_DWORD;
    return 0;
}

// An existing value keeps the case of its name.
int writeValue(const std::string& folder, const std::string& valueName, const std::string& content) {
    if (!isValidName(valueName)) {
        return EINVAL;
    }
    std::string name;
    const int found = findEntry(folder, valueName, name);
    if (found == ENOENT) {
        name = valueName;
    } else if (found != 0) {
        return found;
    }
    return replaceFileContent(folder + "/" + name, content, 0644);
}

// Removes the values of a key folder; ENOTEMPTY when it holds a subkey.
int removeValues(const std::string& folder) {
    std::vector<std::string> names;
    if (const int result = listFolder(folder, names); result != 0) {
        return result;
    }
    // Every name is checked before any is removed, so a key with a subkey keeps all its values.
    for (const auto& name : names) {
        if (checkFolder(folder + "/" + name) == 0) {
            return ENOTEMPTY;
        }
    }
    for (const auto& name : names) {
        if (::unlink((folder + "/" + name).c_str()) != 0 && errno != ENOENT) {
            return errno;
        }
    }
    return 0;
}

}  // namespace

// exchange leaves other with an empty folder, which isOpen reads as closed.
RegistryKey::RegistryKey(RegistryKey&& other) noexcept : folder(std::exchange(other.folder, std::string())) {}

RegistryKey& RegistryKey::operator=(RegistryKey&& other) noexcept {
    folder = std::exchange(other.folder, std::string());
    return *this;
}

int regOpenKey(const std::string& subKey, RegistryKey& key) { return resolveKey(subKey, false, key.folder); }

int regCreateKey(const std::string& subKey, RegistryKey& key) { return resolveKey(subKey, true, key.folder); }

int regCloseKey(RegistryKey& key) {
    if (!key.isOpen()) {
        return EBADF;
    }
    key.folder.clear();
    return 0;
}

int regQueryStringValue(const RegistryKey& key, const std::string& valueName, std::size_t bufferBytes,
                        std::string& text, DWORD* type) {
    if (!key.isOpen()) {
        return EBADF;
    }
    std::string name;
    // An invalid name is refused before the folder is listed, so "a/b" cannot reach into another
    // folder.
    const int found = isValidName(valueName) ? findEntry(key.folder, valueName, name) : EINVAL;
    if (found != 0) {
        return found;
    }
    std::string content;
    if (const int result = readFileContent(key.folder + "/" + name, content); result != 0) {
        // A subkey of that name is no value.
        return result == EISDIR ? ENOENT : result;
    }
    std::u16string data;
    DWORD valueType = 0;
    if (const int result = parseValueFile(content, data, valueType); result != 0) {
        return result;
    }
    // bufferBytes counts the UTF-16 form, so a REG_DWORD takes four bytes and "abc" with its null
    // takes eight.
    if (const int result = readUtf16Buffer(data, bufferBytes, text); result != 0) {
        return result;
    }
    if (type != nullptr) {
        *type = valueType;
    }
    return 0;
}

int regSetStringValue(const RegistryKey& key, const std::string& valueName, DWORD type, const std::string& text) {
    if (!key.isOpen()) {
        return EBADF;
    }
    if (type != REG_SZ && type != REG_EXPAND_SZ) {
        return EINVAL;
    }
    // The type was checked above, so nameOfType finds a name; for "abc" the file holds "REG_SZ", a
    // newline, "abc" and one null character.
    return writeValue(key.folder, valueName, std::string(nameOfType(type)) + "\n" + text + '\0');
}

int regSetDwordValue(const RegistryKey& key, const std::string& valueName, DWORD value) {
    if (!key.isOpen()) {
        return EBADF;
    }
    // No newline follows the number, since the parser requires the number to reach the file's end.
    return writeValue(key.folder, valueName, std::string(nameOfType(REG_DWORD)) + "\n" + std::to_string(value));
}

int regDeleteKey(const std::string& subKey) {
    std::string folder;
    if (const int result = resolveKey(subKey, false, folder); result != 0) {
        return result;
    }
    // Values go before the folder, and a subkey stops the delete before any value is removed.
    if (const int result = removeValues(folder); result != 0) {
        return result;
    }
    return ::rmdir(folder.c_str()) == 0 ? 0 : errno;
}

}  // namespace quenmark::platform
