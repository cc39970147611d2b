#pragma once
// Files of this user only, written so that a full disk, a failed flush or a planted link never passes
// for a finished file.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

namespace kv::desktop {

// Creates folder and any missing parents. Elsewhere than Windows the folder itself is made 0700: a new
// one is created so, and an existing one of this user with a wider mode is narrowed to 0700 (parents
// keep their modes). A folder of another user, or something else by that name, is a failure. On Windows
// the folders get the system's default access rules (the per-user data folder is the user's alone).
bool makePrivateFolder(const std::filesystem::path& folder, std::string& error);

// Creates file, which must not exist yet (an existing file or link by that name is a failure, and no
// link is followed), with access for this user only (0600 elsewhere than Windows), writes all of bytes,
// flushes them to the disk and closes it. Every step is checked; on any failure the new file is removed
// and error says what failed. nameTaken, when given, tells whether the name was already in use.
bool writeNewFile(const std::filesystem::path& file, std::span<const std::uint8_t> bytes, std::string& error,
                  bool* nameTaken = nullptr);

// Gives the file at `from` the new name `to` as well, without replacing anything at `to` (a failure if
// something is there). Where the system can, the file keeps its old name too (a second link); otherwise
// it is moved, and movedAway is set.
bool keepUnderNewName(const std::filesystem::path& from, const std::filesystem::path& to, bool& movedAway,
                      std::string& error);

}  // namespace kv::desktop
