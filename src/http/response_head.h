#pragma once
// The head of an answer as the server sends it: the fields it completes on every answer, and the status line
// and header block written by hand, so that head and body go out in one gather write.
#include <string>

#include "http/http.h"

namespace kv::http {

// The Date header of this second, formatted once per second and thread.
std::string_view currentDate();

// Completes an answer before it is written: a Date when the handler set none, no body for 204, 304 and 1xx,
// a Content-Length for any other, and the connection's fate (keep: stays open for another request; a
// request of HTTP/1.0 or older is told "close" explicitly).
void finishHead(Response& res, bool keep, unsigned requestVersion);

// The status line and header block of a response, byte for byte as Beast's serializer writes them (reason
// phrase, fields in their order, blank line).
std::string responseHead(const Response& res);
// The same, appended to out (whose capacity a connection keeps from one answer to the next).
void appendResponseHead(const Response& res, std::string& out);

}  // namespace kv::http
