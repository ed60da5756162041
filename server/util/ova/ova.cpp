/*
 * Streams the entries of a tar package one by one and parses the descriptor and manifest texts.
 * Read drives the walk: it goes through the headers once and lends the current entry's data to a
 * callback as a stream. SaveFile and ReadOvfDescriptor supply or use such callbacks, and FilterExt
 * picks the entries. ParseManifest takes a stream of the same shape, so it can work on an entry as
 * well as on text in memory.
 */
#include "server/util/ova/ova.h"

#include <archive.h>
#include <archive_entry.h>
#include <re2/re2.h>

#include <memory>

#include "server/logger/logger.h"
#include "server/util/file/file.h"

namespace zelc::util::ova {
namespace {

// Longest manifest line in bytes, without its newline; exactly this length still passes.
constexpr size_t kMaxLine = 64 * 1024;

// Trailing slashes go first, so that a directory entry "kr/" gives "kr" and not an empty name.
std::string BaseName(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Gives the extension with its dot. A dot before the last slash does not count, so "a.b/c" has
// none, while ".ovf" is all extension.
std::string Ext(const std::string& name) {
  size_t dot = name.rfind('.');
  size_t slash = name.rfind('/');
  if (dot == std::string::npos || (slash != std::string::npos && slash > dot)) return "";
  return name.substr(dot);
}

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};

Error ArchiveError(archive* a) {
  const char* e = archive_error_string(a);
  return Error(e ? e : "archive read failed");
}

// The result is a view into s and must not outlive it.
std::string_view Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(b, e - b + 1);
}

Status ParseLine(std::string_view raw, Manifest* out) {
  // "SHA256(a.ovf)= AB" splits into "256", "a.ovf" and "AB". The name ends at the first ")", and
  // the SHA prefix must be upper case.
  static const RE2 kLine(R"(^SHA(256|512)\(([^)]+)\)=\s*([0-9a-fA-F]+)\s*$)");
  std::string_view line = Trim(raw);
  if (line.empty()) return Ok();
  std::string bits, name, digest;
  if (!RE2::FullMatch(line, kLine, &bits, &name, &digest)) {
    return Fail("ova: malformed manifest line: " + std::string(line));
  }
  for (char& c : digest) c = char(std::tolower(static_cast<unsigned char>(c)));
  // Two hexadecimal digits a byte: 256 bits are 32 bytes or 64 digits, 512 bits are 128 digits.
  size_t want = bits == "256" ? 64 : 128;
  if (digest.size() != want) return Fail("ova: invalid digest length for SHA" + bits + ": " + digest);
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
      name.find("..") != std::string::npos) {
    return Fail("ova: invalid filename in manifest: " + name);
  }
  std::string ext = Ext(name);
  if (ext == ".mf" || ext == ".cert") return Fail("ova: manifest cannot contain .mf or .cert entries: " + name);
  // The key is the name alone, so a second line for a file fails even when it uses the other
  // algorithm.
  if (out->count(name)) return Fail("ova: duplicate manifest entry for file: " + name);
  (*out)[name] = ManifestEntry{"sha" + bits, digest};
  return Ok();
}

}  // namespace

Result<std::vector<std::string>> Read(const Context& ctx, const std::string& path, const EntryFunc& fn,
                                      const EntryFilter& filter) {
  auto log = logger::WithCtxOpID(ctx);
  std::vector<std::string> texts;
  Status s = file::ReadWithCallback(path, [&](file::File& f) -> Status {
    std::unique_ptr<archive, ArchiveFree> a(archive_read_new());
    // Only the tar format is enabled and no decompression filter, so a compressed package fails to
    // open or read.
    archive_read_support_format_tar(a.get());
    if (archive_read_open_fd(a.get(), f.fd(), 1 << 16) != ARCHIVE_OK) {
      Error err = ArchiveError(a.get());
      log.Errorf("ova: failed to read OVA: {}", err.Text());
      return Fail(err);
    }
    for (;;) {
      archive_entry* entry = nullptr;
      int r = archive_read_next_header(a.get(), &entry);
      if (r == ARCHIVE_EOF) return Ok();
      // After a warning the entry is still usable; any other result ends the walk with an error.
      if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
        Error err = ArchiveError(a.get());
        log.Errorf("ova: failed to read OVA: {}", err.Text());
        return Fail(err);
      }
      const char* p = archive_entry_pathname(entry);
      std::string name = BaseName(p ? p : "");
      // The data of a skipped entry needs no reading, as the next header call moves past it.
      if (filter && !filter(name)) continue;
      // The stream borrows the reader and follows its current entry, so fn must not keep it beyond
      // the call.
      archive* ar = a.get();
      Stream data = [ar](char* buf, size_t n) -> Result<size_t> {
        la_ssize_t got = archive_read_data(ar, buf, n);
        if (got < 0) return Fail(ArchiveError(ar));
        return size_t(got);
      };
      auto text = fn(data, name, archive_entry_size(entry));
      if (!text) {
        log.Errorf("ova: failed to read {} from OVA: {}", name, text.error().Text());
        return Fail(text.error());
      }
      texts.push_back(std::move(*text));
    }
  });
  if (!s) return Fail(s.error());
  return texts;
}

EntryFilter FilterExt(std::vector<std::string> exts) {
  return [exts = std::move(exts)](const std::string& name) {
    std::string e = Ext(name);
    for (const auto& x : exts) {
      if (e == x) return true;
    }
    return false;
  };
}

EntryFunc SaveFile(std::string dir) {
  return [dir = std::move(dir)](const Stream& data, const std::string& name, int64_t size) -> Result<std::string> {
    std::string target = file::JoinElements({dir, name});
    Status s = file::WriteAtomic(target, 0644, -1, -1, [&](file::File& f) -> Status {
      std::vector<char> buf(1 << 16);
      int64_t copied = 0;
      for (;;) {
        auto n = data(buf.data(), buf.size());
        if (!n) return Fail(n.error());
        if (*n == 0) break;
        if (auto w = f.Write(std::string_view(buf.data(), *n)); !w) return w;
        copied += int64_t(*n);
      }
      // Checked inside the write callback, so that a wrong size fails the write before the target
      // is in place.
      if (copied != size) {
        return Fail("ova: save [" + target + "] failed: expected size: " + std::to_string(size) +
                    ", actual size: " + std::to_string(copied));
      }
      return Ok();
    });
    if (!s) return Fail(s.error());
    return target;
  };
}

Result<std::string> ReadOvfDescriptor(const Context& ctx, const std::string& path,
                                      const std::function<Status(std::string_view)>& each) {
  std::optional<std::string> last;
  // each sees the text before it is kept, so its failure ends the reading. After a success it has
  // accepted every descriptor met, which ReadOvf relies on when it dereferences its own result.
  auto take = [&](std::string text) -> Status {
    if (each) {
      if (auto s = each(text); !s) return s;
    }
    last = std::move(text);
    return Ok();
  };
  if (Ext(path) == ".ovf") {
    auto text = file::ReadBytes(path);
    if (!text) return Fail(text.error());
    if (auto s = take(std::move(*text)); !s) return Fail(s.error());
    return std::move(*last);
  }
  auto r = Read(
      ctx, path,
      [&](const Stream& data, const std::string&, int64_t) -> Result<std::string> {
        std::string text;
        std::vector<char> buf(1 << 16);
        for (;;) {
          auto n = data(buf.data(), buf.size());
          if (!n) return Fail(n.error());
          if (*n == 0) break;
          text.append(buf.data(), *n);
        }
        if (auto s = take(std::move(text)); !s) return Fail(s.error());
        // The descriptor travels through last; Read's list of texts is not used.
        return std::string();
      },
      FilterExt({".ovf"}));
  if (!r) return Fail(r.error());
  if (!last) return Fail(Error(ErrNotExist));
  return std::move(*last);
}

Result<Manifest> ParseManifest(const Stream& in) {
  Manifest out;
  std::string pending;
  std::vector<char> buf(1 << 16);
  for (;;) {
    auto n = in(buf.data(), buf.size());
    if (!n) return Fail("ova: failed to read manifest: " + n.error().Text());
    if (*n == 0) break;
    pending.append(buf.data(), *n);
    size_t start = 0;
    // Handles the complete lines and leaves start behind the last newline: for "x\ny\nz" it ends
    // at 4, and "z" waits for the next chunk.
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (nl - start > kMaxLine) return Fail("ova: failed to read manifest: bufio.Scanner: token too long");
      if (auto s = ParseLine(std::string_view(pending).substr(start, nl - start), &out); !s) return Fail(s.error());
    }
    pending.erase(0, start);
    // Without this check, input that has no newline would make pending grow without limit.
    if (pending.size() > kMaxLine) return Fail("ova: failed to read manifest: bufio.Scanner: token too long");
  }
  // The last line may lack its newline. If it had one, pending is empty and counts as a blank
  // line.
  if (auto s = ParseLine(pending, &out); !s) return Fail(s.error());
  return out;
}

Result<Manifest> ParseManifest(std::string_view text) {
  size_t pos = 0;
  return ParseManifest([&](char* buf, size_t n) -> Result<size_t> {
    size_t k = std::min(n, text.size() - pos);
    std::copy_n(text.data() + pos, k, buf);
    pos += k;
    return k;
  });
}

}  // namespace zelc::util::ova
