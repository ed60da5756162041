// The standard file answer: content type from the name (or the content),
// Last-Modified with If-Modified-Since, and a single byte range.
#pragma once

#include <string>

#include "http/http.h"

namespace zelc::http {

// 404 when the path is missing or not a regular file (folders are never
// listed; a FIFO or a device is refused at once, never waited on); 503 when it is a file that cannot be opened for want of
// descriptors or memory.
void ServeFile(ResponseWriter& w, const Request& r, const std::string& path);

}  // namespace zelc::http
