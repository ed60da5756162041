// The managed-object API's methods: one descriptor and one call each.
//
//   types::RetrieveServiceContent req{.This = methods::ServiceInstance()};
//   auto sc = methods::RetrieveServiceContent(ctx, rt, req);   // Result<...Response>
#pragma once

#include <string_view>

#include "kaltolib/zyvo25/soap/client.h"
#include "kaltolib/zyvo25/types/types.h"

namespace kalto::methods {

inline constexpr std::string_view kNamespace = "urn:zyvo25";

#define KALTO_METHOD_NAMED(NAME, WIRE)                                                                    \
  namespace desc {                                                                                        \
  struct NAME {                                                                                           \
    using Request = ::kalto::types::NAME;                                                                 \
    using Response = ::kalto::types::NAME##Response;                                                      \
    static constexpr std::string_view Name = WIRE;                                                        \
    static constexpr std::string_view Namespace = kNamespace;                                             \
  };                                                                                                      \
  }                                                                                                       \
  inline zelc::Result<::kalto::types::NAME##Response> NAME(const zelc::Context& ctx, soap::RoundTripper& rt, \
                                                          ::kalto::types::NAME req) {                     \
    return soap::Call<desc::NAME>(ctx, rt, std::move(req));                                               \
  }

#define KALTO_METHOD(NAME) KALTO_METHOD_NAMED(NAME, #NAME)

KALTO_METHOD(RetrieveServiceContent)
KALTO_METHOD(Login)
KALTO_METHOD(LoginByToken)
KALTO_METHOD(Logout)
KALTO_METHOD(RetrievePropertiesEx)
KALTO_METHOD(ContinueRetrievePropertiesEx)
KALTO_METHOD(CreatePropertyCollector)
KALTO_METHOD(DestroyPropertyCollector)
KALTO_METHOD(CreateFilter)
KALTO_METHOD(DestroyPropertyFilter)
KALTO_METHOD(WaitForUpdatesEx)
KALTO_METHOD(CancelWaitForUpdates)
KALTO_METHOD(CreateContainerView)
KALTO_METHOD(DestroyView)
// guest operations and OVF import specs
KALTO_METHOD(DeleteFileInGuest)
KALTO_METHOD(InitiateFileTransferFromGuest)
KALTO_METHOD(InitiateFileTransferToGuest)
KALTO_METHOD(ListProcessesInGuest)
KALTO_METHOD(StartProgramInGuest)
KALTO_METHOD(CreateImportSpec)
KALTO_METHOD_NAMED(PowerOnVMTask, "PowerOnVM_Task")
KALTO_METHOD_NAMED(PowerOffVMTask, "PowerOffVM_Task")
KALTO_METHOD_NAMED(ReconfigVMTask, "ReconfigVM_Task")
KALTO_METHOD(FindByInventoryPath)
// inventory object operations
KALTO_METHOD(PlaceVm)
KALTO_METHOD_NAMED(ReconfigureComputeResourceTask, "ReconfigureComputeResource_Task")
KALTO_METHOD_NAMED(DestroyTask, "Destroy_Task")
KALTO_METHOD(FindByUuid)
KALTO_METHOD(FindAllByUuid)
KALTO_METHOD(FindExtension)
KALTO_METHOD(RegisterExtension)
KALTO_METHOD(UpdateExtension)
KALTO_METHOD(QueryOptions)
KALTO_METHOD(HasUserPrivilegeOnEntities)
// import leases
KALTO_METHOD(ImportVApp)
KALTO_METHOD(HttpNuvkLeaseAbort)
KALTO_METHOD(HttpNuvkLeaseComplete)
KALTO_METHOD(HttpNuvkLeaseProgress)

#undef KALTO_METHOD
#undef KALTO_METHOD_NAMED

inline types::ManagedObjectReference ServiceInstance() { return {"ServiceInstance", "ServiceInstance", ""}; }

// The server's service content.
zelc::Result<types::ServiceContent> GetServiceContent(const zelc::Context& ctx, soap::RoundTripper& rt);

}  // namespace kalto::methods
