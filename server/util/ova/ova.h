// Reading OVA packages (tar archives of an OVF descriptor, disks, a
// manifest and a certificate) without unpacking them: one pass from the
// start, never an entry in memory.
//
//   auto names = ova::Read(ctx, path, ova::SaveFile(dir), ova::FilterExt({".mf", ".cert"}));
//   auto env = ova::ReadOvf<ovf::Envelope>(ctx, path, ovf::Unmarshal);
//   auto mf = ova::ParseManifest(reader);     // file name -> {sha256|sha512, digest}
//
// Digests and signatures are not checked here; see util/checksum.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace zelc::util::ova {

struct ManifestEntry {
  std::string Algorithm;  // "sha256" or "sha512"
  std::string Digest;     // lower-case hexadecimal
  friend bool operator==(const ManifestEntry&, const ManifestEntry&) = default;
};
using Manifest = std::map<std::string, ManifestEntry>;

// Reads up to n bytes; 0 at the end of the data.
using Stream = std::function<Result<size_t>(char* buf, size_t n)>;
// Given an entry's data, its base name and its size from the header.
using EntryFunc = std::function<Result<std::string>(const Stream& data, const std::string& name, int64_t size)>;
using EntryFilter = std::function<bool(const std::string& name)>;

// Calls fn for every entry whose base name the filter accepts; the texts
// of all calls, in archive order.
Result<std::vector<std::string>> Read(const Context& ctx, const std::string& path, const EntryFunc& fn,
                                      const EntryFilter& filter);
// Accepts a name whose extension (from its last ".") is one of these
// exactly.
EntryFilter FilterExt(std::vector<std::string> exts);
// Writes the entry into dir under its base name (mode 0644, atomically);
// gives the written path. A size other than the header's fails and leaves
// nothing behind.
EntryFunc SaveFile(std::string dir);

// The last ".ovf" entry of an OVA, or the file itself when the path ends in
// ".ovf", read whole and handed to decode. No descriptor: ErrNotExist.
Result<std::string> ReadOvfDescriptor(const Context& ctx, const std::string& path,
                                      const std::function<Status(std::string_view descriptor)>& each = {});

template <class Envelope, class Decode>
Result<Envelope> ReadOvf(const Context& ctx, const std::string& path, Decode decode) {
  std::optional<Envelope> last;
  auto d = ReadOvfDescriptor(ctx, path, [&](std::string_view text) -> Status {
    Result<Envelope> env = decode(text);
    if (!env) return Fail(env.error());
    last = std::move(*env);
    return Ok();
  });
  if (!d) return Fail(d.error());
  return std::move(*last);
}

Result<Manifest> ParseManifest(const Stream& in);
Result<Manifest> ParseManifest(std::string_view text);

}  // namespace zelc::util::ova
