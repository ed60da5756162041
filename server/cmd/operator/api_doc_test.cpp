// Runs every curl example of docs/api.md against the real zelc in a sandbox
// root and checks that each answers as the document shows: an example that
// goes wrong fails here.
//
// The document's convention: each command is followed by its answer as a
// comment, at the end of its line or on the next one: "# STATUS", then
// optionally the body as JSON in which "..." stands for any value (or, in
// an object, for any further members), then free text. "$SOCK" is the
// socket, "PASSWORD" root's password and "$SESSION" a session of root's,
// which this test opens before the first example; an answer whose text
// names "$NAME" gives that variable the answer (a JSON string's value, else
// the body) for the commands after it, and its JSON is then an example of
// the value's kind only.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "quarnrt/security/base64.h"
#include "server/cmd/operator/sandbox_zelc.h"
#include "tests/testutil/testutil.h"

namespace zelc::cmd {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// One word of a command: literal text and variables, in order.
struct Piece {
  bool variable = false;
  std::string text;  // the literal, or the variable's name
};
using Word = std::vector<Piece>;

struct Example {
  int line = 0;      // where its "curl" stands, 1-based
  std::string text;  // the command as written
  std::vector<Word> words;
  int status = 0;
  std::optional<json> shape;  // the body shown, "..." read as a wildcard
  std::string binds;          // NAME of a "$NAME" the answer names
  std::string error;          // why the example cannot be read
};

bool NameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The JSON shown, with each "..." outside strings made a wildcard: null as
// a value, the member "...": null where a key stands.
std::optional<json> Shape(const std::string& shown) {
  std::string out;
  std::vector<char> open;
  bool key = false;  // a key is expected here
  for (size_t i = 0; i < shown.size(); ++i) {
    char c = shown[i];
    if (c == '"') {
      size_t end = i + 1;
      while (end < shown.size() && shown[end] != '"') end += shown[end] == '\\' ? 2 : 1;
      out += shown.substr(i, end + 1 - i);
      i = end;
      continue;
    }
    if (shown.compare(i, 3, "...") == 0) {
      out += key ? R"("...":null)" : "null";
      i += 2;
      continue;
    }
    if (c == '{' || c == '[') open.push_back(c);
    if ((c == '}' || c == ']') && !open.empty()) open.pop_back();
    if (c == '{') key = true;
    else if (c == ',') key = !open.empty() && open.back() == '{';
    else if (c == ':' || c == '[') key = false;
    out += c;
  }
  json j = json::parse(out, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

// The extent of the JSON value that text begins with ({...}, [...] or a
// string), 0 when it begins with none.
size_t ShownLength(const std::string& text) {
  if (text.empty() || (text[0] != '{' && text[0] != '[' && text[0] != '"')) return 0;
  int depth = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      ++i;
      while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
      if (depth == 0) return std::min(i + 1, text.size());
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if ((c == '}' || c == ']') && --depth == 0) return i + 1;
  }
  return text.size();
}

void ReadAnswer(const std::string& comment, Example* e) {
  static const RE2 head(R"(^#\s*(\d{3})\b[:;,]?\s*(.*)$)");
  std::string status, rest;
  if (!RE2::FullMatch(comment, head, &status, &rest)) {
    e->error = "no answer shown (a comment \"# STATUS ...\" after the command)";
    return;
  }
  e->status = std::stoi(status);
  const size_t n = ShownLength(rest);
  if (n > 0) {
    e->shape = Shape(rest.substr(0, n));
    if (!e->shape) e->error = "the answer shown is not JSON: " + rest.substr(0, n);
  }
  static const RE2 name(R"(\$([A-Z][A-Z0-9_]*))");
  RE2::PartialMatch(rest.substr(n), name, &e->binds);
}

// The command that begins at lines[at] as the shell reads it (quotes, "\"
// before a line's end, variables; a "#" that begins a word starts the
// comment); *at is left on its last line.
Example ReadCommand(const std::vector<std::string>& lines, size_t* at, std::string* comment) {
  Example e;
  Word word;
  bool inWord = false;
  auto endWord = [&] {
    if (inWord) e.words.push_back(std::move(word));
    word.clear();
    inWord = false;
  };
  auto literal = [&](char c) {
    if (word.empty() || word.back().variable) word.push_back({false, ""});
    word.back().text += c;
    inWord = true;
  };
  char quote = 0;
  for (size_t l = *at; l < lines.size(); ++l) {
    const std::string& s = lines[l];
    e.text += (e.text.empty() ? "" : "\n") + s;
    *at = l;
    bool continued = false;
    for (size_t i = 0; i < s.size(); ++i) {
      char c = s[i];
      if (quote == '\'') {
        if (c == '\'') quote = 0;
        else literal(c);
        continue;
      }
      if (c == '\\' && quote == 0 && i + 1 == s.size()) {
        continued = true;
        break;
      }
      if (c == '\\' && i + 1 < s.size() && (quote == 0 || std::strchr("\"\\$`", s[i + 1]) != nullptr)) {
        literal(s[++i]);
        continue;
      }
      if (c == '$' && i + 1 < s.size() && (NameChar(s[i + 1]) || s[i + 1] == '{')) {
        bool braced = s[i + 1] == '{';
        size_t from = i + (braced ? 2 : 1), to = from;
        while (to < s.size() && NameChar(s[to])) ++to;
        word.push_back({true, s.substr(from, to - from)});
        inWord = true;
        i = braced && to < s.size() && s[to] == '}' ? to : to - 1;
        continue;
      }
      if (quote == '"') {
        if (c == '"') quote = 0;
        else literal(c);
        continue;
      }
      if (c == '\'' || c == '"') {
        quote = c;
        inWord = true;
        continue;
      }
      if (c == ' ' || c == '\t') {
        endWord();
        continue;
      }
      if (c == '#' && !inWord) {
        *comment = s.substr(i);
        endWord();
        return e;
      }
      literal(c);
    }
    if (quote != 0) {
      literal('\n');
      continue;
    }
    if (continued) continue;
    endWord();
    return e;
  }
  e.error = "the command does not end";
  return e;
}

// The code of a Markdown text, one block after another: fenced blocks and
// lines indented by four blanks (that indent taken off).
std::vector<std::vector<std::pair<int, std::string>>> CodeBlocks(const std::string& doc) {
  std::vector<std::vector<std::pair<int, std::string>>> blocks;
  std::istringstream in(doc);
  std::string line;
  bool fenced = false, indented = false;
  for (int n = 1; std::getline(in, line); ++n) {
    if (line.starts_with("```")) {
      fenced = !fenced;
      if (fenced) blocks.emplace_back();
      indented = false;
      continue;
    }
    if (fenced) {
      blocks.back().emplace_back(n, line);
    } else if (line.starts_with("    ")) {
      if (!indented) blocks.emplace_back();
      indented = true;
      blocks.back().emplace_back(n, line.substr(4));
    } else {
      indented = false;
    }
  }
  return blocks;
}

std::string Trimmed(const std::string& s) {
  size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// Every curl command of the document, with its answer.
std::vector<Example> Examples(const std::string& doc) {
  std::vector<Example> out;
  for (const auto& block : CodeBlocks(doc)) {
    std::vector<std::string> lines;
    for (const auto& [n, l] : block) lines.push_back(l);
    for (size_t i = 0; i < lines.size(); ++i) {
      const std::string t = Trimmed(lines[i]);
      if (!t.starts_with("curl ")) continue;
      std::string comment;
      const size_t first = i;
      Example e = ReadCommand(lines, &i, &comment);
      e.line = block[first].first;
      if (comment.empty() && i + 1 < lines.size() && Trimmed(lines[i + 1]).starts_with("#")) {
        comment = Trimmed(lines[++i]);
      }
      if (e.error.empty()) ReadAnswer(Trimmed(comment), &e);
      out.push_back(std::move(e));
    }
  }
  return out;
}

// The lines whose first word is curl, anywhere in the document.
int CurlLines(const std::string& doc) {
  std::istringstream in(doc);
  int n = 0;
  for (std::string line; std::getline(in, line);) n += Trimmed(line).starts_with("curl ");
  return n;
}

// Whether the answer has the shape: every member shown, with a matching
// value; a null shown matches anything. *where tells the first difference.
bool Matches(const json& shape, const json& got, std::string* where, const std::string& path = "") {
  auto differs = [&](const std::string& why) {
    *where = (path.empty() ? "/" : path) + ": " + why;
    return false;
  };
  if (shape.is_null()) return true;
  if (shape.is_object()) {
    if (!got.is_object()) return differs("not an object");
    for (const auto& [k, v] : shape.items()) {
      if (k == "...") continue;
      if (!got.contains(k)) return differs("no member " + k);
      if (!Matches(v, got[k], where, path + "/" + k)) return false;
    }
    return true;
  }
  if (shape.is_array()) {
    if (!got.is_array() || got.size() != shape.size()) return differs("not an array of " + std::to_string(shape.size()));
    for (size_t i = 0; i < shape.size(); ++i) {
      if (!Matches(shape[i], got[i], where, path + "/" + std::to_string(i))) return false;
    }
    return true;
  }
  return shape == got || differs(got.dump() + " is not " + shape.dump());
}

TEST(ApiDocReader, ReadsCommandsAndAnswersAsTheShellWould) {
  struct Case {
    std::string doc;
    std::vector<std::string> words;  // variables written as <NAME>
    int status;
    std::string shape, binds, error;
  } cases[] = {
      {"```sh\ncurl -s $SOCK \\\n  -d '{\"a\":\n 1}'\n# 200 {\"a\":...}, free text\n```\n",
       {"curl", "-s", "<SOCK>", "-d", "{\"a\":\n 1}"}, 200, R"({"a":null})", "", ""},
      {"    curl -H \"id: $SESSION\" 'x'\"$T\"'y'   # 201 \"abc\", $TASK below\n",
       {"curl", "-H", "id: <SESSION>", "x<T>y"}, 201, R"("abc")", "TASK", ""},
      {"```\ncurl -d '{\"k\":\"'\"${V}\"'\"}' u\n# 404 {\"e\":\"N\",...}\n```\n",
       {"curl", "-d", "{\"k\":\"<V>\"}", "u"}, 404, R"({"...":null,"e":"N"})", "", ""},
      {"```\ncurl a\ncurl b  # 405 Invalid request method\n```\n", {"curl", "a"}, 0, "", "", "no answer shown"},
      {"```\ncurl 'a\n```\n", {}, 0, "", "", "the command does not end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    auto all = Examples(c.doc);
    ASSERT_FALSE(all.empty());
    const Example& e = all.front();
    EXPECT_EQ(e.error.substr(0, c.error.size()), c.error) << e.error;
    if (!c.error.empty()) continue;
    EXPECT_EQ(CurlLines(c.doc), static_cast<int>(all.size()));
    std::vector<std::string> words;
    for (const auto& w : e.words) {
      std::string s;
      for (const auto& p : w) s += p.variable ? "<" + p.text + ">" : p.text;
      words.push_back(s);
    }
    EXPECT_EQ(words, c.words);
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(e.shape ? e.shape->dump() : "", c.shape);
    EXPECT_EQ(e.binds, c.binds);
  }
}

// The service as the appliance runs it, root's password "PASSWORD".
class ApiDoc : public sandbox::SandboxZelc {
 protected:
  ApiDoc() { handOverSessions_ = false; }

  // Runs the example's words (curl first) in the examples' folder; its
  // status and body.
  sandbox::Answer Run(const Example& e, const std::map<std::string, std::string>& vars, std::string* failure) {
    const fs::path dir = root_.path() / "examples", body = dir / "body", status = dir / "status";
    fs::create_directories(dir);
    std::string cmd = "cd " + testutil::ShellQuote(dir.string()) + " && curl -sS --max-time 120 -o " +
                      testutil::ShellQuote(body.string()) + " -w '%{http_code}'";
    for (size_t i = 1; i < e.words.size(); ++i) {
      std::string w;
      for (const auto& p : e.words[i]) {
        if (!p.variable) {
          w += p.text;
          continue;
        }
        auto v = vars.find(p.text);
        if (v == vars.end()) {
          *failure = "$" + p.text + " is set by no example before it";
          return {};
        }
        w += v->second;
      }
      cmd += " " + testutil::ShellQuote(w);
    }
    fs::remove(body);
    cmd += " > " + testutil::ShellQuote(status.string());
    if (sandbox::Sh(cmd) != 0) *failure = "curl failed: " + cmd;
    sandbox::Answer a;
    a.status = std::atoi(testutil::ReadFile(status).c_str());
    a.body = fs::exists(body) ? testutil::ReadFile(body) : "";
    return a;
  }
};

TEST_F(ApiDoc, EveryExampleAnswersAsShown) {
  const std::string doc = testutil::ReadFile(fs::path(sandbox::Source()) / "docs/api.md");
  ASSERT_FALSE(doc.empty()) << "docs/api.md not found below " << sandbox::Source();
  const std::vector<Example> examples = Examples(doc);
  ASSERT_EQ(static_cast<int>(examples.size()), CurlLines(doc)) << "a curl line that is no example";
  ASSERT_GE(examples.size(), 8u);
  for (const auto& e : examples) {
    ASSERT_EQ(e.error, "") << "docs/api.md:" << e.line << ":\n" << e.text;
    ASSERT_FALSE(e.words.empty());
    ASSERT_EQ(e.words[0].size(), 1u);
    ASSERT_EQ(e.words[0][0].text, "curl");
  }

  testutil::WriteFile(Path("/etc/tarvik-zelc/fake/root_password"), "PASSWORD");
  ASSERT_NO_FATAL_FAILURE(Start());
  std::map<std::string, std::string> vars{{"SOCK", sock_}};
  // The session the examples before the login's own use.
  std::string login = Send("POST /lcm/rest/session HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nAuthorization: Basic " +
                           quarn::security::Base64Encode("root:PASSWORD") + "\r\nContent-Length: 0\r\n\r\n");
  json session = json::parse(login.substr(std::min(login.size(), login.find("\r\n\r\n") + 4)), nullptr, false);
  ASSERT_TRUE(session.is_string()) << login << testutil::ReadFile(log_);
  vars["SESSION"] = session.get<std::string>();

  for (const auto& e : examples) {
    SCOPED_TRACE("docs/api.md:" + std::to_string(e.line) + ":\n" + e.text);
    std::string failure;
    sandbox::Answer a = Run(e, vars, &failure);
    ASSERT_EQ(failure, "");
    EXPECT_EQ(a.status, e.status) << a.body;
    json got = json::parse(a.body, nullptr, false);
    if (e.shape) {
      std::string where;
      if (!e.binds.empty()) {
        EXPECT_EQ(got.type_name(), std::string(e.shape->type_name())) << a.body;
      } else {
        EXPECT_TRUE(Matches(*e.shape, got, &where)) << where << "\n" << a.body;
      }
    }
    if (!e.binds.empty()) vars[e.binds] = got.is_string() ? got.get<std::string>() : a.body;
  }
  EXPECT_EQ(Stop(), 0);
}

}  // namespace
}  // namespace zelc::cmd
