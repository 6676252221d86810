#pragma once

#include <string>

namespace quenmark::platform {

/// The machine's service manager, systemd, seen through its unit folder
/// $QUENMARK_ROOT/etc/systemd/system: installing a service writes its unit
/// file, removing it deletes the file. Nothing here runs systemctl; systemd
/// sees a change after `systemctl daemon-reload`. Results are errno values,
/// 0 meaning success.
class ServiceManager {
public:
    /// Connects to the service manager (OpenSCManager): 0 when the unit folder
    /// is a directory this process may write, else ENOENT, ENOTDIR, EACCES, or
    /// EINVAL for a relative QUENMARK_ROOT.
    int open();

    /// Installs a demand-start service of its own process that runs
    /// executablePath as root (CreateService): writes the unit "<name>.service"
    /// with displayName as Description, Type=notify and the quoted path as
    /// ExecStart. EEXIST when the unit exists, EINVAL for a name that is no
    /// unit name or a text a unit line cannot hold, EBADF when not open, or
    /// the errno value of the write (nothing is left behind then).
    int createService(const std::string& name, const std::string& displayName, const std::string& executablePath) const;

    /// Finds an installed service (OpenService): 0, or ENOENT when it has no unit.
    int openService(const std::string& name) const;

    /// Removes a service's unit (DeleteService): 0, or the errno value of the removal.
    int deleteService(const std::string& name) const;

private:
    int unitPath(const std::string& name, std::string& path) const;

    std::string unitFolder;
};

}  // namespace quenmark::platform
