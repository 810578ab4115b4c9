// The working directory as the shell that started the process names it.
//
// A data directory may be a symbolic link to one kept elsewhere
// (store/data -> /srv/tavrin/data). The system resolves ".." from where the
// link points (/srv/tavrin), but the files the server names relative to its
// working directory ("../../Tavrin.conf") belong two levels above the link,
// where the operator put them. A shell exports the name it entered the
// directory by as $PWD; that name is taken whenever it still names the
// working directory itself. A process started by another that changed its
// directory without saying so (PWD unset, or naming another directory)
// resolves the physical way, as the system does.
#pragma once

#include <optional>
#include <string>

// $PWD when it is an absolute name of the working directory (the same
// device and inode as "."); nothing otherwise.
std::optional<std::string> logicalWorkingDirectory();

// `relative` resolved against logicalWorkingDirectory(), its "." and ".."
// taken by name, as a shell's "cd .." takes them. `relative` unchanged when
// it is absolute or there is no logical name: the system then resolves it
// from the physical directory.
std::string fromWorkingDirectory(const std::string& relative);

// The name to show for the working directory: its logical name, else its
// physical one (getcwd), else ".".
std::string workingDirectoryName();
