#include "server/component/dbreplication/internal/internal.h"

#include <mutex>

#include "server/logger/logger.h"

namespace zelc::component::dbreplication::internal {

namespace exec = util::exec;
using pkg::logger::Level;

namespace {
std::mutex programsMu;
Programs& Table() {
  static Programs p;
  return p;
}
}  // namespace

Programs GetPrograms() {
  std::lock_guard l(programsMu);
  return Table();
}

Programs SetPrograms(Programs p) {
  std::lock_guard l(programsMu);
  std::swap(Table(), p);
  return p;
}

PsqlResult Psql(const Context& ctx, const std::vector<exec::Arg>& statements) {
  std::vector<exec::Arg> args{"-U", "postgres", "-d", "KRDB", "-t"};
  for (const auto& s : statements) {
    args.emplace_back("-c");
    args.push_back(s);
  }
  auto r = exec::RunOptions(ctx, {}, GetPrograms().psql, std::move(args));
  return {std::move(r.output), std::move(r.status)};
}

PsqlResult PsqlStopOnError(const Context& ctx, const std::vector<exec::Arg>& statements) {
  std::vector<exec::Arg> args{"-U", "postgres", "-d", "KRDB", "-t", "-v", "ON_ERROR_STOP=1"};
  for (const auto& s : statements) {
    args.emplace_back("-c");
    args.push_back(s);
  }
  auto r = exec::RunOptions(ctx, {}, GetPrograms().psql, std::move(args));
  return {std::move(r.output), std::move(r.status)};
}

PsqlResult PsqlSecret(const Context& ctx, const std::string& statement) {
  exec::CmdOptions opts;
  opts.Setup = [statement](exec::Command& c) { c.stdinText = statement; };
  auto r = exec::RunOptions(ctx, opts, GetPrograms().psql,
                            {"-U", "postgres", "-d", "KRDB", "-t", "-v", "ON_ERROR_STOP=1", "-f", "-"});
  return {std::move(r.output), std::move(r.status)};
}

PsqlResult PsqlNoDB(const Context& ctx, const std::string& statement) {
  auto r = exec::RunOptions(ctx, {}, GetPrograms().psql, {"-U", "postgres", "-c", statement});
  return {std::move(r.output), std::move(r.status)};
}

Status reloadConfig(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  log.Info("Reloading zPostgres configuration");
  auto r = PsqlNoDB(ctx, "select pg_reload_conf();");
  if (!r.status) {
    logger::LogOutputAndError(log, Level::Error, r.output, &r.status.error(), "failed to reload postgres configuration");
    return r.status;
  }
  return {};
}

Status SetZorConfig(const Context& ctx, const std::string& path, const std::string& tag,
                    const std::vector<std::string>& lines, util::file::Mode mode) {
  std::string real = util::file::Name(path);
  bool skipNext = false, inBlock = false;
  auto kept = util::file::ReadWithFilter(real, [&](std::string_view line, bool* keep, bool*) {
    *keep = false;
    if (line == tag) {
      skipNext = true;
    } else if (skipNext) {
      skipNext = false;
    } else if (line == kZorBegin) {
      inBlock = true;
    } else if (line == kZorEnd) {
      inBlock = false;
    } else {
      *keep = !inBlock;
    }
  });
  if (!kept) return Fail(kept.error());
  std::vector<std::string> out = std::move(*kept);
  for (const auto& l : lines) {
    out.push_back(tag);
    out.push_back(l);
  }
  if (auto s = util::file::Write(real, out, mode); !s) return s;
  return reloadConfig(ctx);
}

std::string_view Trim(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace zelc::component::dbreplication::internal
