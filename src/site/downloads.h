#pragma once
// The downloads of a relay that also hands out the Windows installer: /windows/ lists the installers found in
// one folder (version, size, SHA-256) on a small page in the pages' style, and serves those files. Only
// regular files named like an installer (Korvelin-<x.y.z>.msi) directly in the folder are listed or served;
// nothing else of the folder, nothing outside it, no symbolic link.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "http/http.h"

namespace kv {

// The version in an installer's file name ("Korvelin-0.3.0.msi" gives "0.3.0"); nullopt for any other name.
std::optional<std::string> installerVersion(std::string_view name);

// The handler of the "GET /windows/" subtree over the folder (an absolute, resolved path).
http::Handler Downloads(std::filesystem::path folder);

}  // namespace kv
