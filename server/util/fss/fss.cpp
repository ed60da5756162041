/*
 * Answers whether a named feature is on by asking three sources in turn and stopping at the first
 * that knows the name: a constant table, a JSON override file, and a Python module run as a child
 * process. Enabled checks the name first, since it is pasted into the Python program text. A
 * failing source ends the query with a logged error and does not fall through to the next one.
 */
#include "server/util/fss/fss.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <map>

#include "server/logger/logger.h"
#include "server/util/exec/exec.h"
#include "server/util/file/file.h"

namespace zelc::util::fss {
namespace {

const std::map<std::string, bool, std::less<>>& BuiltIn() {
  static const std::map<std::string, bool, std::less<>> table = {{"RDU_KRHA_MANUAL", true}, {"ZEZ_INTEROP_V2", true}};
  return table;
}

// Quotes, spaces and backslashes are refused, so the name cannot end the Python string literal it
// is placed in; an empty name is refused too.
bool ValidName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  }
  return true;
}

// The override file as a table; a missing file is empty.
Result<std::map<std::string, bool>> ReadOverrides() {
  std::map<std::string, bool> out;
  auto text = file::ReadBytes(file::Name(kOverrideFile));
  if (!text) {
    if (text.error().Is(ErrNotExist)) return out;
    return Fail(text.error());
  }
  // With exceptions turned off, a parse failure comes back as a discarded value.
  nlohmann::json j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded()) return Fail("invalid JSON in " + file::Name(kOverrideFile));
  if (!j.is_object()) return Fail(file::Name(kOverrideFile) + " is not a JSON object");
  // One value that is not a boolean fails the whole file, even when another switch was asked for.
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (!it->is_boolean()) {
      return Fail("value of " + it.key() + " in " + file::Name(kOverrideFile) + " is not a boolean");
    }
    out[it.key()] = it->get<bool>();
  }
  return out;
}

Result<bool> ParseBool(const std::string& s) {
  if (s == "1" || s == "t" || s == "true") return true;
  if (s == "0" || s == "f" || s == "false") return false;
  return Fail("strconv.ParseBool: parsing \"" + s + "\": invalid syntax");
}

}  // namespace

Result<bool> Enabled(const Context& ctx, const std::string& name) {
  auto log = logger::WithCtxOpID(ctx);
  // The name becomes part of a Python program.
  if (!ValidName(name)) {
    Error err("fss: invalid feature switch name \"" + name + "\": only letters, digits and _ are allowed");
    log.Errorf("fss({}) failed: err: {}", name, err.Text());
    return Fail(err);
  }
  if (auto it = BuiltIn().find(name); it != BuiltIn().end()) return it->second;

  auto overrides = ReadOverrides();
  if (!overrides) {
    log.Errorf("fss({}) file failed: err: {}", name, overrides.error().Text());
    return Fail(overrides.error());
  }
  if (auto it = overrides->find(name); it != overrides->end()) return it->second;

  // hasattr makes a switch the module does not know print False instead of raising; ON_SWITCH
  // looks up getON_SWITCH.
  std::string program = "import featureState as f; f.init(False); n=\"get" + name +
                        "\"; print(hasattr(f, n) and getattr(f, n)(), end = '')";
  const char* pp = std::getenv("TARVIK_PYTHON_PATH");
  std::string pythonPath = std::string("PYTHONPATH=") + (pp ? pp : "");
  auto r = exec::RunOptions(ctx,
                            {.Setup = [&](exec::Command& c) { c.AddEnv(pythonPath); }, .DebugOnSuccess = true},
                            exec::Program(kPython), {"-c", program});
  if (!r.ok()) {
    log.Errorf("fss({}) failed: err: {}, out: {}", name, r.status.error().Text(), r.output);
    return Fail(r.status.error());
  }
  std::string out = r.output;
  size_t b = out.find_first_not_of(" \t\r\n\f\v");
  size_t e = out.find_last_not_of(" \t\r\n\f\v");
  // All-blank output becomes the empty string, which ParseBool rejects.
  out = b == std::string::npos ? std::string() : out.substr(b, e - b + 1);
  // Python prints True and False, while ParseBool knows lower case only.
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  auto v = ParseBool(out);
  if (!v) {
    log.Errorf("fss({}) failed: parse output: err: {}, out: {}", name, v.error().Text(), r.output);
    return Fail(v.error());
  }
  return *v;
}

}  // namespace zelc::util::fss
