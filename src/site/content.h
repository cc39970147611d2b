#pragma once
// One file's bytes as a static file server answers a request for them: the whole content, one byte range,
// or several as multipart/byteranges; a Content-Type from the name unless the response has one already.
#include <string_view>

#include "http/http.h"

namespace kv::site {

void serveContent(const http::Request& req, http::Response& res, std::string_view name, std::string_view data);

}  // namespace kv::site
