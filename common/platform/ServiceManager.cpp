/*
 * Installs, finds and removes systemd services by managing unit files in the machine's unit
 * folder. open checks that folder and remembers it. Every other method builds its path through
 * unitPath, which gives EBADF before a successful open and EINVAL for a name outside the unit-name
 * characters. createService renders the unit text with unitFileContent, which escapes "%" and
 * quotes the command, then writes it to a file that must not already exist. A failed write or
 * close removes that file again.
 */
#include "common/platform/ServiceManager.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <optional>

#include "common/platform/FileDescriptor.hpp"
#include "common/platform/MachinePaths.hpp"

namespace quenmark::platform {

namespace {

// Any C0 control byte or DEL counts. A newline inside a value would start a new line of the unit
// file.
bool hasControlCharacter(const std::string& text) {
    return std::any_of(text.begin(), text.end(), [](const char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
}

// The characters systemd allows in a unit name, without "@", which would make
// the unit a template.
bool isUnitName(const std::string& name) {
    // An empty name fails. "agent-2.v1" passes, while "a@b" and "../x" fail, because "/" is not
    // allowed and so the path cannot leave the unit folder.
    return !name.empty() && std::all_of(name.begin(), name.end(), [](const char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_' || c == '.' || c == ':';
    });
}

// systemd expands "%" specifiers in every unit line.
std::string escapeSpecifiers(const std::string& text) {
    std::string escaped;
    for (const char c : text) {
        escaped += c;
        // Each "%" is doubled, so "50%" becomes "50%%", which systemd reads back as one literal
        // percent sign.
        if (c == '%') {
            escaped += '%';
        }
    }
    return escaped;
}

// Inside double quotes systemd takes C escapes, so "\" and """ need one.
std::string quoteCommand(const std::string& path) {
    // Specifiers are escaped first, then backslashes and quotes. For example, /opt/a"b%c becomes
    // "/opt/a\"b%%c".
    std::string quoted = "\"";
    for (const char c : escapeSpecifiers(path)) {
        if (c == '\\' || c == '"') {
            quoted += '\\';
        }
        quoted += c;
    }
    return quoted + "\"";
}

// A demand-start service (no [Install] section, so nothing starts it at boot)
// that runs as root, like a service under the LocalSystem account.
std::optional<std::string> unitFileContent(const std::string& displayName, const std::string& executablePath) {
    // A trailing backslash would continue the Description line onto the next unit line. ExecStart
    // must be an absolute path, so a path like "bin/agent" gives nullopt.
    const bool lineContinues = !displayName.empty() && displayName.back() == '\\';
    if (hasControlCharacter(displayName) || lineContinues || hasControlCharacter(executablePath) ||
        executablePath.empty() || executablePath.front() != '/') {
        return std::nullopt;
    }
    return "[Unit]\n"
           "Description=" +
           escapeSpecifiers(displayName) +
           "\n"
           "\n"
           "[Service]\n"
           "Type=notify\n"
           "ExecStart=" +
           quoteCommand(executablePath) + "\n";
}

// Handles partial writes by resuming at offset, and retries writes interrupted by EINTR. Returns
// 0, or the errno of the first failing write.
int writeAll(const int descriptor, const std::string& content) {
    std::size_t offset = 0;
    while (offset < content.size()) {
        const ssize_t written = ::write(descriptor, content.data() + offset, content.size() - offset);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0) {
            return errno;
        }
        offset += static_cast<std::size_t>(written);
    }
    return 0;
}

}  // namespace

// A missing machinePath result gives EINVAL. stat follows links, so a symlink to a directory is
// accepted. unitFolder is set only after every check passes, so until then unitPath keeps
// answering EBADF.
int ServiceManager::open() {
    const auto folder = machinePath("/etc/systemd/system");
    if (!folder) {
        return EINVAL;
    }
    struct stat status {};
    if (::stat(folder->c_str(), &status) != 0) {
        return errno;
    }
    if (!S_ISDIR(status.st_mode)) {
        return ENOTDIR;
    }
    // Write permission lets the process create and remove entries in the folder; search permission
    // lets it reach them.
    if (::access(folder->c_str(), W_OK | X_OK) != 0) {
        return errno;
    }
    unitFolder = *folder;
    return 0;
}

int ServiceManager::createService(const std::string& name, const std::string& displayName,
                                  const std::string& executablePath) const {
    std::string path;
    // The name is checked before the content, so a call before open gives EBADF whatever the other
    // arguments hold.
    if (const int result = unitPath(name, path); result != 0) {
        return result;
    }
    const auto content = unitFileContent(displayName, executablePath);
    if (!content) {
        return EINVAL;
    }
    // O_EXCL: an existing unit is an installed service, never overwritten.
    FileDescriptor descriptor(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!descriptor.isValid()) {
        return errno;
    }
    // The close result is checked too, because a failed close can be the first report of a write
    // error.
    int result = writeAll(descriptor.get(), *content);
    const int closeResult = descriptor.close();
    // The write error takes precedence over the close error. On either one the partial unit is
    // removed, so a retry does not hit EEXIST.
    result = result != 0 ? result : closeResult;
    if (result != 0) {
        ::unlink(path.c_str());
    }
    return result;
}

int ServiceManager::openService(const std::string& name) const {
    std::string path;
    if (const int result = unitPath(name, path); result != 0) {
        return result;
    }
    struct stat status {};
    // lstat does not follow links, so a unit that is a symlink, or any other non-regular entry, is
    // reported as ENOENT.
    if (::lstat(path.c_str(), &status) != 0) {
        return errno;
    }
    return S_ISREG(status.st_mode) ? 0 : ENOENT;
}

int ServiceManager::deleteService(const std::string& name) const {
    std::string path;
    if (const int result = unitPath(name, path); result != 0) {
        return result;
    }
    // The unlink removes the directory entry only; if the unit is a symlink, the link is removed,
    // not its target.
    return ::unlink(path.c_str()) == 0 ? 0 : errno;
}

int ServiceManager::unitPath(const std::string& name, std::string& path) const {
    if (unitFolder.empty()) {
        return EBADF;
    }
    if (!isUnitName(name)) {
        return EINVAL;
    }
    // For example, folder "/r/etc/systemd/system" and name "agent" give
    // "/r/etc/systemd/system/agent.service".
    path = unitFolder + "/" + name + ".service";
    return 0;
}

}  // namespace quenmark::platform
