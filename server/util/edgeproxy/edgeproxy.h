// The appliance reverse proxy's settings ("/etc/tarvik-edgeproxy/config.xml").
#pragma once

#include <string>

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

}  // namespace zelc::util::edgeproxy
