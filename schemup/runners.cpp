/*
 * Runs SQL script files: each runner opens a file, gathers text until its own rule says a
 * statement is complete, and sends it over the connection. The command, procedure and batch
 * runners go through the local Execute, while the block runner calls ExecuteSql itself. The first
 * failure ends a file, and statements already sent are not undone here. A file that cannot be
 * opened is only returned as an error, whereas failures while executing are also printed to Err().
 */
#include "schemup/runners.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <ostream>
#include <vector>

#include "schemup/console.h"
#include "schemup/options.h"

namespace schemup {
namespace {

// Allocates a new statement for each command. A failed allocation comes back like a failed
// execution, so callers handle both in one place.
zelc::Status Execute(Connection& conn, std::string_view text) {
  auto st = AllocStatement(conn);
  if (!st) return zelc::Fail(st.error());
  return ExecuteLogged(**st, text);
}

// The prefix ends with an opening quote, which the suffix closes.
zelc::Error OpenError(const char* prefix, const std::string& path) {
  return zelc::Error(prefix + path + "'.");
}

// Prints the error and hands it back unchanged, so a runner can report and return in one
// expression. The count is 1-based and names the last line read, which is where the statement was
// cut, not where it began.
zelc::Status Reported(const std::string& path, int lines, const zelc::Error& e) {
  Err() << "Error while executing " << path << ":" << lines << ", reason: " << e.Text() << '\n';
  return zelc::Fail(e);
}

}  // namespace

zelc::Status RunCommandScript(const std::string& path, Connection& conn) {
  std::ifstream in(path);
  if (!in.is_open()) return zelc::Fail(OpenError("Cannot open command script file '", path));
  Out() << "** " << path << " **\n" << "Executing SQL commands:\n";
  std::string line, text;
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    // A plain search that knows nothing of SQL quoting: a ";" inside a literal cuts too.
    auto semi = line.find(';');
    if (semi == std::string::npos) {
      text += line;
      text += '\n';
      continue;
    }
    text.append(line, 0, semi);
    Trim(text);
    if (!text.empty()) {
      Out() << text << '\n';
      if (auto s = Execute(conn, text); !s) return Reported(path, lines, s.error());
    }
    // The rest of the line is carried over without a second search for ";". From "x; y;" followed
    // by "z;" the statements are "x" and then "y;z".
    text = line.substr(semi + 1);
  }
  // getline stops in the same way at the end of the file and on a read error. Without this test
  // the text of a half-read file would be executed below as the last statement.
  if (in.bad()) return Reported(path, lines, zelc::Error("read error"));
  Trim(text);
  if (!text.empty()) {
    if (auto s = Execute(conn, text); !s) return Reported(path, lines, s.error());
  }
  return zelc::Ok();
}

// Definitions contain ";" themselves, so the start of the next definition is what ends the current
// one.
zelc::Status RunProcedureFile(const std::string& path, Connection& conn) {
  std::ifstream in(path);
  if (!in.is_open()) return zelc::Fail(OpenError("Cannot open procedures definition file '", path));
  Out() << "** " << path << " **\n" << "Executing SQL commands:\n";
  static const char* const kStarts[] = {"create procedure", "create function", "create or replace procedure",
                                        "create or replace function"};
  std::string line, text;
  int lines = 0;
  bool started = false;
  while (std::getline(in, line)) {
    ++lines;
    // The lowered copy serves the comparison only; the original line is sent. Only A to Z change,
    // so the bytes of non-ASCII text are left alone.
    std::string lower = line;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    // The phrase may stand anywhere in the line but needs single spaces: "create   function" is no
    // boundary.
    bool boundary = std::any_of(std::begin(kStarts), std::end(kStarts),
                                [&](const char* k) { return lower.find(k) != std::string::npos; });
    if (boundary) {
      Trim(text);
      if (started && !text.empty()) {
        if (auto s = Execute(conn, text); !s) return Reported(path, lines, s.error());
      }
      // Lines before the first start are never collected, so a file header is not sent.
      text = line + '\n';
      started = true;
    } else if (started) {
      text += line;
      text += '\n';
    }
  }
  if (in.bad()) return Reported(path, lines, zelc::Error("read error"));
  Trim(text);
  if (started && !text.empty()) {
    if (auto s = Execute(conn, text); !s) return Reported(path, lines, s.error());
  }
  return zelc::Ok();
}

zelc::Result<std::string> ReadBatchFile(const std::string& path, int kind) {
  std::ifstream in(path);
  if (!in.is_open()) return zelc::Fail(OpenError("Cannot open batch file '", path));
  Out() << "** " << path << " **\n";
  std::string line, text;
  while (std::getline(in, line)) {
    text += line;
    // For Oracle "BEGIN", "  x;" and "END;" become "BEGIN   x; END;"; other kinds keep the line
    // breaks.
    text += kind == kDbOracle ? ' ' : '\n';
  }
  if (in.bad()) {
    zelc::Error e("read error");
    Err() << "Error while reading file " << path << ", reason: " << e.Text() << '\n';
    return zelc::Fail(e);
  }
  Trim(text);
  if (!text.empty()) Out() << "Command: " << text << '\n';
  return text;
}

zelc::Status RunBatchFile(const std::string& path, Connection& conn, int kind) {
  {
    // Opening the file first lets a missing one return its plain error, before any heading or
    // report is printed.
    std::ifstream probe(path);
    if (!probe.is_open()) return zelc::Fail(OpenError("Cannot open batch file '", path));
  }
  Out() << "** " << path << " **\n" << "Executing SQL commands:\n";
  auto text = ReadBatchFile(path, kind);
  // An empty file gives an empty text, which is still executed. Read and execution errors meet in
  // one status and share the report below.
  zelc::Status s = text ? Execute(conn, *text) : zelc::Status(zelc::Fail(text.error()));
  if (!s) {
    Err() << "Error while executing " << path << ", reason: " << s.error().Text() << '\n';
    return s;
  }
  return zelc::Ok();
}

zelc::Status RunSqlBlockCommandScript(const std::string& path, Connection& conn, int kind) {
  std::ifstream in(path);
  if (!in.is_open()) return zelc::Fail(OpenError("Cannot open block command script file '", path));
  std::string separator;
  if (kind == kDbMssql) {
    separator = "go";
  } else if (kind == kDbOracle || kind == kDbPostgres) {
    separator = "/";
  } else {
    // This error and the one for an unopened file lack the kBlockScriptError mark, which is kept
    // for failures in the script's content.
    return zelc::Fail("RunSqlBlockCommandScript() Invalid DB type.");
  }
  std::vector<std::string> lines;
  // Every line is trimmed, so an indented separator is recognised and indentation inside a
  // statement is lost.
  for (std::string line; std::getline(in, line);) lines.push_back(Trimmed(line));
  Out() << "Patch content exists: " << std::boolalpha << false << '\n' << "Executing SQL commands:\n";

  // The index counts from 0, unlike the line numbers of the other runners. The returned error
  // keeps the text but takes the kind kBlockScriptError.
  auto fail = [&](std::size_t index, const zelc::Error& e) -> zelc::Status {
    Out() << "Error while executing line:" << index << ", reason: " << e.Text() << '\n';
    Err() << "Error while executing " << path << ", reason: " << e.Text() << '\n';
    return zelc::Fail(zelc::Error(kBlockScriptError, e.Text()));
  };
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.empty()) continue;
    if (line.size() >= 2 && line.starts_with("/*")) return fail(i, zelc::Error("Comments not allowed"));
    // Refuses a lone "<" or a line from "<" to "/>"; a continuation line such as "<= 5" is still
    // SQL.
    if (line[0] == '<' && (line.size() == 1 || line.ends_with("/>"))) {
      return fail(i, zelc::Error("Tags are not expected in inplace upgrade. Allowed only in b2b upgrade."));
    }
    // The comparison is exact, so "GO" is ordinary text and not a separator.
    if (line == separator) {
      Trim(text);
      if (!text.empty()) {
        if (auto s = ExecuteSql(conn, text); !s) return fail(i, s.error());
      }
      text.clear();
      continue;
    }
    text += line;
    text += '\n';
  }
  // The last statement needs no separator. It is sent untrimmed, with its final line break.
  if (!text.empty()) {
    if (auto s = ExecuteSql(conn, text); !s) return fail(lines.size(), s.error());
  }
  return zelc::Ok();
}

}  // namespace schemup
