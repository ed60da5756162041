// The appliance reverse proxy's settings ("/etc/tarvik-edgeproxy/config.xml").
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zelc::util::edgeproxy {

struct Proxy {
  int HTTPPort = 0;   // "httpPort"
  int HTTPSPort = 0;  // "httpsPort"
};

struct Config {
  Proxy proxy;  // "proxy"
};

// Reads the settings; the root element must be "config", a missing port
// element leaves the port 0.
Result<Config> Get();
Result<Config> GetFrom(const std::string& path);

// Exposed for tests. GetFrom reads the file with a reader of the file's own
// shape, which needs no XML library, and gives libxml2 every text that
// reader declines (nullopt), so both give the same settings and errors.
std::optional<Result<Config>> DecodePlain(std::string_view text);
Result<Config> DecodeLibxml2(std::string_view text, const std::string& path);

}  // namespace zelc::util::edgeproxy
