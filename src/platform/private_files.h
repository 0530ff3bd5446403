// The one way this program makes folders and files that hold the user's data: the support
// folder keeps documents' text in clear (indexes, the ledger, caches), so what it makes there is
// readable by the user alone, whatever the umask.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace zelk::platform {

inline constexpr mode_t kPrivateFolderMode = 0700;
inline constexpr mode_t kPrivateFileMode = 0600;

// mkdir -p: every folder it makes gets mode 0700. A folder of the support area that already
// exists (the support folder, the indexes folder and what lies below them) and that other users
// can enter or read is tightened to the owner's bits; the first one tightened in the process
// says so in one "zelk: " line on standard error. Folders outside that area (/tmp, a folder
// named by an override) are never changed. True when the folder exists afterwards.
bool createPrivateDirectories(const std::string& path);

// Opens path for writing, creating it with mode 0600 when missing; an existing file's mode is
// narrowed to 0600 (when this user owns it). flags are open(2) flags (O_CREAT and O_CLOEXEC are
// added). Returns the descriptor, or -1 with errno set.
int openPrivateFile(const std::string& path, int flags);

// Narrows an existing file of this user to 0600 when others may read it. Missing files and
// files of other users are left alone. Never throws.
void tightenFile(const std::string& path);

}  // namespace zelk::platform
