// Name lookups through chosen DNS servers with the system's dig, one query
// per server at the same time, answers merged.
//
//   auto a = dns::LookupHost(ctx, "kr.example.com", {"10.0.0.1", "10.0.0.2"});
//   auto dead = dns::CheckServers(ctx, servers, "kr.example.com");
//
// A server that fails or stays silent only contributes nothing: a lookup
// fails only when the request context ends, and then returns what it had.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace zelc::util::dns {

// Records (or unreachable servers) with the status of the whole lookup.
struct Answer {
  std::vector<std::string> records;
  Status status;
};

inline constexpr std::string_view kDig = "/usr/bin/dig";

// type: "A", "AAAA", "PTR", or empty for dig's default. No servers: one
// query through the appliance's resolver. The records are distinct; PTR
// names lose their trailing dots.
Answer Lookup(const Context& ctx, const std::string& name, const std::string& type,
              const std::vector<std::string>& servers);
// A and AAAA records together (A first).
Answer LookupHost(const Context& ctx, const std::string& name, const std::vector<std::string>& servers);
// PTR names of an address.
Answer LookupAddr(const Context& ctx, const std::string& address, const std::vector<std::string>& servers);
// The servers whose query of name could not run (an answer of any kind,
// NXDOMAIN included, counts as reachable), in the order found.
Answer CheckServers(const Context& ctx, const std::vector<std::string>& servers, const std::string& name);

}  // namespace zelc::util::dns
