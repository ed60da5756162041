// OVF descriptors: the envelope read into records, and the server's import
// spec for a descriptor.
//
//   auto env = ovf::Unmarshal(descriptorText);
//   if (env && env->VirtualSystem && !env->VirtualSystem->Product.empty())
//     version = env->VirtualSystem->Product[0].Version;
//   auto spec = ovf::NewManager(client).CreateImportSpec(ctx, descriptorText, pool, datastore, params);
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "kaltolib/object/common.h"
#include "kaltolib/ovf/envelope_gen.h"
#include "kaltolib/zyvo25/client.h"
#include "kaltolib/zyvo25/types/types.h"
#include "kaltolib/zyvo25/xml/decoder.h"

namespace kalto::ovf {

// Descriptors come from downloaded packages: a larger or deeper one is
// refused before it is decoded. Entities are never resolved: a reference
// to anything but the five predefined entities is a syntax error.
inline constexpr size_t kMaxDescriptorBytes = size_t{16} << 20;
inline constexpr int kMaxDepth = 64;

zelc::Result<Envelope> Unmarshal(std::string_view descriptor);
zelc::Result<Envelope> Unmarshal(const xml::ReadFunc& reader);

class Manager {
 public:
  Manager(types::ManagedObjectReference ref, zyvo25::ClientPtr c) : ref_(std::move(ref)), c_(std::move(c)) {}
  const types::ManagedObjectReference& Reference() const { return ref_; }

  // One CreateImportSpec call; a server fault is the error, the result's
  // own warnings and errors are the caller's to read.
  zelc::Result<types::OvfCreateImportSpecResult> CreateImportSpec(const zelc::Context& ctx,
                                                                  const std::string& descriptor,
                                                                  const object::ResourcePool& pool,
                                                                  const object::Datastore& datastore,
                                                                  types::OvfCreateImportSpecParams params) const;

 private:
  types::ManagedObjectReference ref_;
  zyvo25::ClientPtr c_;
};

// The manager of the client's service content (an empty reference when the
// server names none; calls then fail on the server).
Manager NewManager(zyvo25::ClientPtr c);

}  // namespace kalto::ovf
