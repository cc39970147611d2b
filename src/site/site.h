#pragma once
// The web asset site: the page files compiled into the program, served read-only like a static file
// server, with fixed security headers on every answer.
#include <vector>

#include "base/embedded.h"
#include "http/http.h"

namespace kv {

// The handler over the page files built into this program.
http::Handler Site();
// The same over any set of files (tests).
http::Handler Site(const std::vector<EmbeddedFile>& files);

}  // namespace kv
