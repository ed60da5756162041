#include "server/component/network/internal/systemd/cfg/file.h"

#include <algorithm>

#include "server/util/file/file.h"

namespace zelc::component::network::internal::systemd::cfg {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  return s;
}
std::string_view Trim(std::string_view s) {
  s = TrimLeft(s);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::pair<std::string, bool> Section::Value(std::string_view key) const {
  for (const auto& e : entries_) {
    if (e.key == key) return {e.values.back(), true};
  }
  return {"", false};
}

std::vector<std::string> Section::Values(std::string_view key) const {
  for (const auto& e : entries_) {
    if (e.key == key) return e.values;
  }
  return {};
}

void Section::SetValues(std::string_view key, std::vector<std::string> values) {
  if (values.empty()) return;
  for (auto& e : entries_) {
    if (e.key == key) {
      e.values = std::move(values);
      return;
    }
  }
  entries_.push_back({std::string(key), std::move(values)});
}

void Section::AddValue(std::string_view key, std::string value) {
  for (auto& e : entries_) {
    if (e.key == key) {
      e.values.push_back(std::move(value));
      return;
    }
  }
  entries_.push_back({std::string(key), {std::move(value)}});
}

void Section::RemoveValue(std::string_view key) {
  std::erase_if(entries_, [&](const Entry& e) { return e.key == key; });
}

std::pair<std::string, bool> ValueOf(const Section* s, std::string_view key) {
  if (s == nullptr) return {"", false};
  return s->Value(key);
}

File New(std::string path) { return File(std::move(path)); }

Result<bool> File::Load() {
  sections_.clear();
  auto text = util::file::ReadBytes(Path);
  if (!text) {
    if (text.error().Is(ErrNotExist)) return false;
    return Fail(text.error());
  }
  if (auto s = Parse(*text); !s) return Fail(s.error());
  return true;
}

Status File::Parse(std::string_view text) {
  sections_.clear();
  std::string collected;
  bool pending = false;
  auto interpret = [&](std::string_view line) {
    line = Trim(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') return;
    if (line[0] == '[') {
      if (line.size() > 2 && line.back() == ']') {
        sections_.push_back(std::make_unique<Section>(std::string(line.substr(1, line.size() - 2))));
      }
      return;
    }
    if (sections_.empty()) return;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) return;
    std::string_view key = Trim(line.substr(0, eq));
    if (key.empty()) return;
    sections_.back()->AddValue(key, std::string(Trim(line.substr(eq + 1))));
  };
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxLine) {
      sections_.clear();
      return Fail(Error("systemd configuration: line too long in " + Path));
    }
    line = TrimLeft(line);
    size_t backslashes = 0;
    while (backslashes < line.size() && line[line.size() - 1 - backslashes] == '\\') ++backslashes;
    bool continues = backslashes % 2 == 1;
    std::string_view piece = continues ? line.substr(0, line.size() - 1) : line;
    if (!collected.empty() && !piece.empty()) collected += ' ';
    collected += piece;
    if (collected.size() > 16 * kMaxLine) {
      sections_.clear();
      return Fail(Error("systemd configuration: continued line too long in " + Path));
    }
    pending = true;
    if (!continues) {
      interpret(collected);
      collected.clear();
      pending = false;
    }
  }
  if (pending) interpret(collected);
  return {};
}

std::string File::Render() const {
  std::string out;
  for (size_t i = 0; i < sections_.size(); ++i) {
    if (i > 0) out += '\n';
    out += "[" + sections_[i]->Name + "]\n";
    for (const auto& e : sections_[i]->Entries()) {
      for (const auto& v : e.values) out += e.key + "=" + v + "\n";
    }
  }
  return out;
}

Status File::Write() const { return util::file::WriteBytes(Path, Render(), 0644); }

Section* File::FindSection(std::string_view name) {
  for (auto& s : sections_) {
    if (s->Name == name) return s.get();
  }
  return nullptr;
}

const Section* File::FindSection(std::string_view name) const {
  for (const auto& s : sections_) {
    if (s->Name == name) return s.get();
  }
  return nullptr;
}

std::vector<Section*> File::Sections(std::string_view name) {
  std::vector<Section*> out;
  for (auto& s : sections_) {
    if (s->Name == name) out.push_back(s.get());
  }
  return out;
}

Section* File::CreateSection(std::string_view name) {
  if (Section* s = FindSection(name)) return s;
  return AppendSection(name);
}

Section* File::AppendSection(std::string_view name) {
  sections_.push_back(std::make_unique<Section>(std::string(name)));
  return sections_.back().get();
}

void File::RemoveSection(std::string_view name, const std::function<bool(const Section&)>& pred) {
  std::erase_if(sections_, [&](const std::unique_ptr<Section>& s) { return s->Name == name && (!pred || pred(*s)); });
}

void File::RemoveSectionIfEmpty(const Section* s) {
  if (s == nullptr) return;
  std::string name = s->Name;
  RemoveSection(name, [](const Section& x) { return x.Empty(); });
}

bool ValidValue(std::string_view value) {
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return value.empty() || value.back() != '\\';
}

}  // namespace zelc::component::network::internal::systemd::cfg
