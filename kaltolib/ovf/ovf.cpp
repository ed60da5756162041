/*
 * Turns descriptor text into an Envelope and asks the server for an import spec made from such
 * text. Text and stream input share one path: a stream is gathered into a string, then the size
 * check, the nesting check and the typed decode follow in that order, and the first failure ends
 * the call. The manager side is separate: it sends the descriptor undecoded, so neither limit is
 * applied there.
 */
#include "kaltolib/ovf/ovf.h"

#include <fmt/format.h>

#include "kaltolib/zyvo25/methods/methods.h"

namespace kalto::ovf {
namespace {

// Walks the first element's tokens, so that a descriptor nested deeper
// than the bound is refused before the typed reader recurses into it. A
// syntax error is left to the typed reader, which reports it the same way.
zelc::Status CheckDepth(std::string_view descriptor) {
  xml::Decoder d(descriptor);
  int depth = 0;
  while (true) {
    auto tok = d.Token();
    if (!tok) return zelc::Ok();
    if ((*tok)->kind == xml::TokenKind::StartElement) {
      if (++depth > kMaxDepth) return zelc::Fail(fmt::format("ovf: elements nested deeper than {}", kMaxDepth));
    } else if ((*tok)->kind == xml::TokenKind::EndElement) {
      // Back at zero the first element is closed; nothing after it is walked.
      if (--depth == 0) return zelc::Ok();
    }
  }
}

}  // namespace

zelc::Result<Envelope> Unmarshal(std::string_view descriptor) {
  if (descriptor.size() > kMaxDescriptorBytes) {
    return zelc::Fail(fmt::format("ovf: descriptor larger than {} bytes", kMaxDescriptorBytes));
  }
  if (auto st = CheckDepth(descriptor); !st) return zelc::Fail(st.error());
  // A second decoder starts again at the first byte, since the depth walk used up its own.
  xml::Decoder d(descriptor);
  Envelope env;
  if (auto st = d.DecodeElement(&env); !st) return zelc::Fail(st.error());
  return env;
}

zelc::Result<Envelope> Unmarshal(const xml::ReadFunc& reader) {
  std::string text;
  char buf[16384];
  while (true) {
    auto n = reader(buf, sizeof buf);
    if (!n) return zelc::Fail(n.error());
    if (*n == 0) break;
    // The count is checked before the append, so a reader that reports more than the buffer holds
    // cannot cause a read past buf. A total of exactly kMaxDescriptorBytes still passes.
    if (*n > sizeof buf || text.size() + *n > kMaxDescriptorBytes) {
      return zelc::Fail(fmt::format("ovf: descriptor larger than {} bytes", kMaxDescriptorBytes));
    }
    text.append(buf, *n);
  }
  return Unmarshal(std::string_view(text));
}

zelc::Result<types::OvfCreateImportSpecResult> Manager::CreateImportSpec(const zelc::Context& ctx,
                                                                        const std::string& descriptor,
                                                                        const object::ResourcePool& pool,
                                                                        const object::Datastore& datastore,
                                                                        types::OvfCreateImportSpecParams params) const {
  types::CreateImportSpec req;
  req.This = ref_;
  req.OvfDescriptor = descriptor;
  req.ResourcePool = pool.Reference();
  req.Datastore = datastore.Reference();
  req.Cisp = std::move(params);
  auto r = methods::CreateImportSpec(ctx, *c_, std::move(req));
  if (!r) return zelc::Fail(r.error());
  return std::move(r->Returnval);
}

Manager NewManager(zyvo25::ClientPtr c) {
  types::ManagedObjectReference ref;
  // The reference is copied out before c is moved into the manager; c must not be read after that.
  if (c->ServiceContent.OvfManager) ref = *c->ServiceContent.OvfManager;
  return Manager(std::move(ref), std::move(c));
}

}  // namespace kalto::ovf
