#include "server/util/dns/dns.h"

#include <memory>
#include <set>
#include <thread>

#include "base/channel.h"
#include "base/gotext.h"
#include "server/logger/logger.h"
#include "server/util/exec/exec.h"

namespace zelc::util::dns {
namespace {

std::vector<std::string> Fields(const std::string& out) {
  std::vector<std::string> f;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t b = out.find_first_not_of(" \t\r\n\f\v", pos);
    if (b == std::string::npos) break;
    size_t e = out.find_first_of(" \t\r\n\f\v", b);
    if (e == std::string::npos) e = out.size();
    f.push_back(out.substr(b, e - b));
    pos = e;
  }
  return f;
}

void AddDistinct(std::vector<std::string>* out, std::set<std::string>* seen, const std::vector<std::string>& in) {
  for (const auto& r : in) {
    if (seen->insert(r).second) out->push_back(r);
  }
}

// One dig run through one server (empty: the appliance's resolver).
exec::RunResult Query(const Context& ctx, const std::string& server, const std::string& type,
                      const std::string& name) {
  // dig would read a name that starts like an option as one ("-f file").
  if (!name.empty() && (name[0] == '-' || name[0] == '+')) {
    return {"", Fail("invalid name to look up: " + name)};
  }
  std::vector<exec::Arg> args;
  if (!server.empty()) args.emplace_back("@" + server);
  if (!type.empty()) args.emplace_back(type);
  args.emplace_back("+noedns");
  args.emplace_back("+short");
  if (type == "PTR") {
    args.emplace_back("-x");
    args.emplace_back(name);
  } else if (!name.empty()) {
    args.emplace_back(name);
  }
  return exec::RunOptions(ctx, {}, exec::Tool(kDig), std::move(args));
}

}  // namespace

Answer Lookup(const Context& ctx, const std::string& name, const std::string& type,
              const std::vector<std::string>& servers) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Lookup {} records for {} via {}",
            logger::Truncated(type), logger::Truncated(name), logger::Truncated(FormatList(servers)));
  std::vector<std::string> targets = servers.empty() ? std::vector<std::string>{""} : servers;
  // One slot per task: a task never waits for a caller that gave up.
  auto results = std::make_shared<Channel<std::vector<std::string>>>(targets.size());
  for (const auto& server : targets) {
    std::thread([ctx, name, type, server, results] {
      auto log = logger::WithCtxOpID(ctx);
      log.Infof("Lookup {} record for host {} via [{}]",
                logger::Truncated(type), logger::Truncated(name), logger::Truncated(server));
      auto r = Query(ctx, server, type, name);
      if (!r.ok()) {
        log.Warnf("Failed to resolve {} via [{}]: {}",
                  logger::Truncated(name), logger::Truncated(server), logger::TruncatedError(r.status.error().Text()));
        results->TrySend({});
        return;
      }
      auto fields = Fields(r.output);
      auto text = FormatList(fields);
      results->TrySend(std::move(fields));
      // After the hand-over: whoever reads this knows the answer is in.
      log.Debugf("Lookup {} record for host {} via [{}]: {}",
                 logger::Truncated(type), logger::Truncated(name), logger::Truncated(server), logger::Truncated(text));
    }).detach();
  }
  Answer ans;
  std::set<std::string> seen;
  for (size_t i = 0; i < targets.size(); ++i) {
    auto got = results->Receive(ctx);
    if (!got) {
      // Answers that arrived with the cancellation still count.
      while (auto late = results->TryReceive()) AddDistinct(&ans.records, &seen, *late);
      log.Infof("Lookup {} records for {} via {} was interrupted",
                logger::Truncated(type), logger::Truncated(name), logger::Truncated(FormatList(servers)));
      ans.status = Fail(got.error());
      return ans;
    }
    AddDistinct(&ans.records, &seen, *got);
  }
  if (type == "PTR") {
    std::vector<std::string> trimmed;
    std::set<std::string> seenTrimmed;
    for (auto r : ans.records) {
      while (!r.empty() && r.back() == '.') r.pop_back();
      if (seenTrimmed.insert(r).second) trimmed.push_back(r);
    }
    ans.records = std::move(trimmed);
  }
  log.Infof("Lookup {} records for {}: {}",
            logger::Truncated(type), logger::Truncated(name), logger::Truncated(FormatList(ans.records)));
  return ans;
}

Answer LookupHost(const Context& ctx, const std::string& name, const std::vector<std::string>& servers) {
  Answer a, aaaa;
  std::thread ta([&] { a = Lookup(ctx, name, "A", servers); });
  std::thread taaaa([&] { aaaa = Lookup(ctx, name, "AAAA", servers); });
  ta.join();
  taaaa.join();
  Answer out;
  std::set<std::string> seen;
  AddDistinct(&out.records, &seen, a.records);
  AddDistinct(&out.records, &seen, aaaa.records);
  if (!a.status) {
    out.status = a.status;
  } else {
    out.status = aaaa.status;
  }
  return out;
}

Answer LookupAddr(const Context& ctx, const std::string& address, const std::vector<std::string>& servers) {
  return Lookup(ctx, address, "PTR", servers);
}

Answer CheckServers(const Context& ctx, const std::vector<std::string>& servers, const std::string& name) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Check DNS servers reachability: {}", logger::Truncated(FormatList(servers)));
  struct Reach {
    std::string server;
    bool ok;
  };
  auto results = std::make_shared<Channel<Reach>>(servers.empty() ? 1 : servers.size());
  for (const auto& server : servers) {
    std::thread([ctx, server, name, results] {
      auto log = logger::WithCtxOpID(ctx);
      log.Infof("Check DNS server {} reachability", logger::Truncated(server));
      auto r = Query(ctx, server, "", name);
      if (!r.ok()) log.Warnf("DNS server {} is unreachable: {}",
                             logger::Truncated(server), logger::TruncatedError(r.status.error().Text()));
      results->TrySend({server, r.ok()});
    }).detach();
  }
  Answer ans;
  for (size_t i = 0; i < servers.size(); ++i) {
    auto got = results->Receive(ctx);
    if (!got) {
      log.Info("Check DNS servers reachability was interrupted");
      ans.status = Fail(got.error());
      return ans;
    }
    if (!got->ok) ans.records.push_back(got->server);
  }
  log.Infof("Unreachable DNS servers: {}", logger::Truncated(FormatList(ans.records)));
  return ans;
}

}  // namespace zelc::util::dns
