#include "server/util/cfgfile/cfgfile.h"

#include <algorithm>

#include "server/util/file/file.h"

namespace zelc::util::cfgfile {
namespace {

std::string_view Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(b, e - b + 1);
}

std::string SectionName(std::string_view s) {
  std::string n(Trim(s));
  return n == "DEFAULT" ? std::string() : n;
}

std::vector<CfgFile::Section>::iterator FindSection(std::vector<CfgFile::Section>& cfg, const std::string& name) {
  return std::find_if(cfg.begin(), cfg.end(), [&](const CfgFile::Section& s) { return s.name == name; });
}

void SetIn(std::vector<CfgFile::Section>& cfg, const std::string& section, const std::string& key,
           std::string value) {
  auto s = FindSection(cfg, section);
  if (s == cfg.end()) {
    // The default section always leads.
    s = section.empty() ? cfg.insert(cfg.begin(), CfgFile::Section{}) : cfg.insert(cfg.end(), {section, {}});
  }
  for (auto& k : s->keys) {
    if (k.name == key) {
      k.value = std::move(value);
      return;
    }
  }
  s->keys.push_back({key, std::move(value)});
}

std::string QuoteKey(const std::string& k) {
  return k.find_first_of("=:") != std::string::npos ? "`" + k + "`" : k;
}

std::string QuoteValue(const std::string& v) {
  if (v.find('\n') != std::string::npos || v.find('`') != std::string::npos) return "\"\"\"" + v + "\"\"\"";
  if (v.find_first_of("#;") != std::string::npos || (!v.empty() && (Trim(v).size() != v.size()))) {
    return "`" + v + "`";
  }
  return v;
}

}  // namespace

CfgFile NewFromName(std::string name) {
  CfgFile f;
  f.Name = std::move(name);
  return f;
}

Result<std::vector<CfgFile::Section>> CfgFile::Parse(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::vector<Section> cfg;
  std::string current;
  size_t pos = 0;
  auto nextLine = [&](std::string_view* line) {
    if (pos >= text.size()) return false;
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    *line = text.substr(pos, nl - pos);
    pos = nl + 1;
    return true;
  };
  std::string_view raw;
  while (nextLine(&raw)) {
    std::string_view line = Trim(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      size_t close = line.find(']');
      if (close == std::string_view::npos) return Fail("unclosed section: " + std::string(line));
      current = SectionName(line.substr(1, close - 1));
      if (FindSection(cfg, current) == cfg.end()) {
        if (current.empty()) {
          cfg.insert(cfg.begin(), Section{});
        } else {
          cfg.push_back({current, {}});
        }
      }
      continue;
    }
    std::string key;
    std::string_view rest;
    if (line[0] == '`' || line[0] == '"') {
      size_t close = line.find(line[0], 1);
      if (close == std::string_view::npos) return Fail("broken key: " + std::string(line));
      key = std::string(line.substr(1, close - 1));
      rest = Trim(line.substr(close + 1));
      if (rest.empty() || (rest[0] != '=' && rest[0] != ':')) {
        return Fail("key-value delimiter not found: " + std::string(line));
      }
      rest.remove_prefix(1);
    } else {
      size_t d = line.find_first_of("=:");
      if (d == std::string_view::npos) return Fail("key-value delimiter not found: " + std::string(line));
      key = std::string(Trim(line.substr(0, d)));
      rest = line.substr(d + 1);
    }
    if (key.empty()) return Fail("empty key: " + std::string(line));
    std::string_view v = Trim(rest);
    std::string value;
    if (v.starts_with("\"\"\"")) {
      // Until the closing triple quote, possibly on a later line.
      std::string acc(v.substr(3));
      size_t end = acc.find("\"\"\"");
      while (end == std::string::npos) {
        std::string_view more;
        if (!nextLine(&more)) return Fail("unclosed multi-line value: " + std::string(line));
        acc += "\n" + std::string(more);
        end = acc.find("\"\"\"");
      }
      value = acc.substr(0, end);
    } else if (!v.empty() && (v[0] == '"' || v[0] == '`') && v.find(v[0], 1) != std::string_view::npos) {
      value = std::string(v.substr(1, v.find(v[0], 1) - 1));
    } else {
      size_t c = v.find_first_of("#;");
      value = std::string(Trim(c == std::string_view::npos ? v : v.substr(0, c)));
    }
    SetIn(cfg, current, key, std::move(value));
  }
  return cfg;
}

Result<bool> CfgFile::Load() {
  auto text = file::ReadBytes(Name);
  if (!text) {
    if (text.error().Is(ErrNotExist)) {
      cfg_ = std::vector<Section>{};
      return false;
    }
    cfg_.reset();
    return Fail(text.error());
  }
  auto parsed = Parse(*text);
  if (!parsed) {
    cfg_.reset();
    return Fail(parsed.error());
  }
  cfg_ = std::move(*parsed);
  return true;
}

std::vector<std::string> CfgFile::Keys(std::string_view section) const {
  std::vector<std::string> out;
  if (!cfg_) return out;
  std::string name = SectionName(section);
  for (const auto& s : *cfg_) {
    if (s.name != name) continue;
    for (const auto& k : s.keys) out.push_back(k.name);
  }
  return out;
}

void CfgFile::Set(std::string_view section, std::string_view key, std::string value) {
  if (!cfg_) cfg_ = std::vector<Section>{};
  SetIn(*cfg_, SectionName(section), std::string(Trim(key)), std::move(value));
}

Status CfgFile::WriteWriter(std::string* out) const {
  if (!cfg_) return Fail("cfgfile: " + Name + " was not loaded");
  std::string text;
  bool first = true;
  for (const auto& s : *cfg_) {
    if (s.name.empty() && s.keys.empty()) continue;
    if (!first && PrettySection) text += "\n";
    first = false;
    if (!s.name.empty()) text += "[" + s.name + "]\n";
    size_t width = 0;
    for (const auto& k : s.keys) width = std::max(width, QuoteKey(k.name).size());
    for (const auto& k : s.keys) {
      std::string qk = QuoteKey(k.name);
      if (PrettyFormat) {
        text += qk + std::string(width - qk.size(), ' ') + " = " + QuoteValue(k.value) + "\n";
      } else {
        text += qk + "=" + QuoteValue(k.value) + "\n";
      }
    }
  }
  *out += text;
  return Ok();
}

Status CfgFile::Write() const {
  std::string text;
  if (auto s = WriteWriter(&text); !s) return s;
  return file::WriteBytes(Name, text, 0644);
}

}  // namespace zelc::util::cfgfile
