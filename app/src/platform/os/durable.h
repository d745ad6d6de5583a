// The file-system side of files that must not be lost: the user's data folder, a save that
// replaces a file whole or not at all, and a rename that never replaces anything. Callable from
// any thread; errors carry the system's text (error.h).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace brimtala::os {

// $XDG_DATA_HOME when set and absolute, else ~/.local/share (from HOME, else the user database).
// Windows: the roaming application data folder (FOLDERID_RoamingAppData), created if missing.
Result<std::filesystem::path> user_data_dir();

// A path as the program's UTF-8 text and back: the bytes as they are on POSIX, converted from and
// to UTF-16 on Windows (where path::string() would use the ANSI code page).
std::string path_text(const std::filesystem::path& path);
std::filesystem::path path_of_text(std::string_view utf8);

// Why the system cannot hold a file or folder of this one-component name; empty when it can.
// POSIX takes any name without '/' or nul; Windows refuses <>:"|?*, control characters, a
// trailing dot or space and the device names (CON, NUL, COM1...).
std::string name_problem(std::string_view component);

// Writes a temporary file beside `path`, syncs it, renames it over `path` and syncs the folder:
// a crash at any point leaves either the old file or the new one, whole. Creates missing
// folders. Keeps the old file's permissions. Err: "failed to save <path>: <system text>", also
// when only the folder could not be opened or synced (the new file may then be in place).
// Windows: FlushFileBuffers, then MoveFileExW with replace and write-through, which returns once
// the rename is on the disk (no folder to sync).
Status write_whole(const std::filesystem::path& path, std::string_view bytes);

// Removes the temporary files that write_whole calls for `path` left when their process died.
void remove_stale_temps(const std::filesystem::path& path);

// Renames `from` to `to` unless `to` exists: true when renamed, false when `to` is taken.
Result<bool> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

enum class FileKind { missing, folder, other };
// What is at `path` (following links); `other` also when the system cannot tell.
FileKind file_kind(const std::filesystem::path& path);

// The time now in UTC, as 20261216T013500Z.
std::string utc_stamp();

}  // namespace brimtala::os
