#pragma once

#include <cstddef>
#include <string>

#include "common/platform/WindowsTypes.hpp"

// The machine's registry: a file-backed store under
// $QUENMARK_ROOT/var/lib/quenmark/registry/. Every key is below
// HKEY_LOCAL_MACHINE and is a folder: the key path "Software\Quenmark\X\" is
// the folder Software/Quenmark/X (one trailing "\" is allowed). Every value is
// a file in its key's folder, named after the value. Key and value names match
// case-insensitively (ASCII letters); new folders and files take the case they
// are given. A value file holds the type name on its first line (REG_SZ,
// REG_EXPAND_SZ or REG_DWORD, ended by "\n") and the data after it: UTF-8 text
// for the string types, ended by a null character when written through this
// interface (a file written by hand may leave it out), and the decimal number
// for REG_DWORD. Writes replace the file atomically. Results are errno values:
// 0 success, ENOENT a missing key or value, EINVAL a key path or value name
// with an empty part, a part "." or "..", or a "/" or null character, ENOTDIR
// a file where a key folder should be, EBADMSG a value file of another form,
// EBADF a key that is not open, and the errno value of a failing file call.
namespace quenmark::platform {

/// An open key. It is closed by regCloseKey or at destruction.
class RegistryKey {
public:
    RegistryKey() = default;
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;
    /// Takes over the other key, which is left closed.
    RegistryKey(RegistryKey&& other) noexcept;
    /// Takes over the other key, which is left closed.
    RegistryKey& operator=(RegistryKey&& other) noexcept;
    ~RegistryKey() = default;

    /// True between a successful open or create and the close.
    bool isOpen() const noexcept { return !folder.empty(); }

private:
    friend int regOpenKey(const std::string&, RegistryKey&);
    friend int regCreateKey(const std::string&, RegistryKey&);
    friend int regCloseKey(RegistryKey&);
    friend int regQueryStringValue(const RegistryKey&, const std::string&, std::size_t, std::string&, DWORD*);
    friend int regSetStringValue(const RegistryKey&, const std::string&, DWORD, const std::string&);
    friend int regSetDwordValue(const RegistryKey&, const std::string&, DWORD);
    std::string folder;
};

/// Opens an existing key (RegOpenKey).
int regOpenKey(const std::string& subKey, RegistryKey& key);
/// Opens a key, creating it and its missing parents (RegCreateKey/RegCreateKeyEx).
int regCreateKey(const std::string& subKey, RegistryKey& key);
/// Closes the key; 0, or EBADF when it was not open.
int regCloseKey(RegistryKey& key);

/// Reads a value of any type (RegQueryValueEx) into a buffer of bufferBytes
/// bytes, counted as the UTF-16 form of the data (a REG_DWORD is its four
/// bytes, little-endian, as two UTF-16 units): text is the data up to its
/// first null character or the buffer's end. ERANGE when the data does not fit.
/// text and type (when given) are set on success only.
int regQueryStringValue(const RegistryKey& key, const std::string& valueName, std::size_t bufferBytes,
                        std::string& text, DWORD* type = nullptr);
/// Writes a REG_SZ or REG_EXPAND_SZ value with its terminating null (RegSetValueEx).
int regSetStringValue(const RegistryKey& key, const std::string& valueName, DWORD type, const std::string& text);
/// Writes a REG_DWORD value (RegSetValueEx).
int regSetDwordValue(const RegistryKey& key, const std::string& valueName, DWORD value);
/// Deletes a key that has no subkeys, with its values (RegDeleteKey): ENOENT
/// when missing, ENOTEMPTY when it has subkeys.
int regDeleteKey(const std::string& subKey);

}  // namespace quenmark::platform
