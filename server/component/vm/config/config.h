// The VM records the upgrade keeps between its steps: a VM reference, the
// deployment of the target's OVA, one CPU or memory reservation, and the
// session connection made from an endpoint of the upgrade parameters.
//
//   config::Reference ref{.UUID = uuid, .Name = "target-vm"};
//   ref.String();                                    // "ref:[<uuid>:target-vm]"
//   auto text = config::MarshalDeploy(d);            // sensitive OVF values encrypted
//   auto conn = config::CreateConnection(ctx, &endpoint, interfaces);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "kaltolib/zyvo25/types/types.h"
#include "server/component/network/config/interface.h"
#include "server/errorx/errorx.h"
#include "server/upgrade/datamodels/upgrade_context.h"
#include "server/util/crypto/sensitive.h"
#include "server/util/kaltoclient/kaltoclient.h"

namespace zelc::component::vm::config {

using Connection = util::kaltoclient::Connection;

struct Reference {
  std::string UUID{};  // instance UUID
  std::string Name{};
  std::string Username{};
  util::crypto::Sensitive Password{};

  // "ref:[uuid:name]", the name "?" when empty.
  std::string String() const;
};

struct ResourceAllocationInfo {
  int64_t Reservation = 0;
};

struct ResourceAllocation {
  std::string Type;  // "cpu" or "memory"
  ResourceAllocationInfo Allocation;
  std::string String() const { return Type; }
};
// "[cpu memory]".
std::string String(const std::vector<ResourceAllocation>& list);

struct Deploy {
  std::string OvaPath;
  kalto::types::ManagedObjectReference ResourcePool;
  kalto::types::ManagedObjectReference Datastore;
  kalto::types::ManagedObjectReference Network;
  kalto::types::ManagedObjectReference Folder;  // zero: none
  kalto::types::ManagedObjectReference Host;    // zero: none
  kalto::types::OvfCreateImportSpecParams ImportSpecParams;
};

// A property key holding "password", "passwd" or "license" in any case.
bool IsSensitiveProperty(std::string_view key);

// JSON of the records. A Deploy's sensitive non-empty property values are
// encrypted on the way out (the record itself keeps them clear) and
// decrypted on the way in.
Result<std::string> MarshalReference(const Reference& r);
Result<Reference> UnmarshalReference(std::string_view text);
Result<std::string> MarshalResourceAllocation(const ResourceAllocation& a);
Result<ResourceAllocation> UnmarshalResourceAllocation(std::string_view text);
Result<std::string> MarshalDeploy(const Deploy& d);
// On a decryption failure the entries before it are decrypted already.
Status UnmarshalDeploy(std::string_view text, Deploy* d);

// The session connection of an endpoint (null: none); token
// authentication against the appliance's own server when the endpoint's
// host is one of its addresses or there is no endpoint.
Connection CreateConnection(const Context& ctx, const upgrade::datamodels::Connection* endpoint,
                            const std::vector<network::config::Interface>& interfaces);

// The error kinds callers test: "connect" of the session pool, "find" and
// "not found" of the VM look-up.
const errorx::ErrorKind& ErrConnect();
const errorx::ErrorKind& ErrFind();
const errorx::ErrorKind& ErrNotFound();

}  // namespace zelc::component::vm::config
