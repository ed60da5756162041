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

// Each method as X(NAME, WIRE): its request record is types::NAME, its
// response types::NAMEResponse.
#define KALTO_METHODS(X)                                                                                  \
  X(RetrieveServiceContent, "RetrieveServiceContent")                                                     \
  X(Login, "Login")                                                                                       \
  X(LoginByToken, "LoginByToken")                                                                         \
  X(Logout, "Logout")                                                                                     \
  X(RetrievePropertiesEx, "RetrievePropertiesEx")                                                         \
  X(ContinueRetrievePropertiesEx, "ContinueRetrievePropertiesEx")                                         \
  X(CreatePropertyCollector, "CreatePropertyCollector")                                                   \
  X(DestroyPropertyCollector, "DestroyPropertyCollector")                                                 \
  X(CreateFilter, "CreateFilter")                                                                         \
  X(DestroyPropertyFilter, "DestroyPropertyFilter")                                                       \
  X(WaitForUpdatesEx, "WaitForUpdatesEx")                                                                 \
  X(CancelWaitForUpdates, "CancelWaitForUpdates")                                                         \
  X(CreateContainerView, "CreateContainerView")                                                           \
  X(DestroyView, "DestroyView")                                                                           \
  X(DeleteFileInGuest, "DeleteFileInGuest")                                                               \
  X(InitiateFileTransferFromGuest, "InitiateFileTransferFromGuest")                                       \
  X(InitiateFileTransferToGuest, "InitiateFileTransferToGuest")                                           \
  X(ListProcessesInGuest, "ListProcessesInGuest")                                                         \
  X(StartProgramInGuest, "StartProgramInGuest")                                                           \
  X(CreateImportSpec, "CreateImportSpec")                                                                 \
  X(PowerOnVMTask, "PowerOnVM_Task")                                                                      \
  X(PowerOffVMTask, "PowerOffVM_Task")                                                                    \
  X(ReconfigVMTask, "ReconfigVM_Task")                                                                    \
  X(FindByInventoryPath, "FindByInventoryPath")                                                           \
  X(PlaceVm, "PlaceVm")                                                                                   \
  X(ReconfigureComputeResourceTask, "ReconfigureComputeResource_Task")                                    \
  X(DestroyTask, "Destroy_Task")                                                                          \
  X(FindByUuid, "FindByUuid")                                                                             \
  X(FindAllByUuid, "FindAllByUuid")                                                                       \
  X(FindExtension, "FindExtension")                                                                       \
  X(RegisterExtension, "RegisterExtension")                                                               \
  X(UpdateExtension, "UpdateExtension")                                                                   \
  X(QueryOptions, "QueryOptions")                                                                         \
  X(HasUserPrivilegeOnEntities, "HasUserPrivilegeOnEntities")                                             \
  X(ImportVApp, "ImportVApp")                                                                             \
  X(HttpNuvkLeaseAbort, "HttpNuvkLeaseAbort")                                                             \
  X(HttpNuvkLeaseComplete, "HttpNuvkLeaseComplete")                                                       \
  X(HttpNuvkLeaseProgress, "HttpNuvkLeaseProgress")

// The calls are defined in methods.cpp: inline here, every file that
// included the header instantiated the SOAP call of every method.
#define KALTO_METHOD_DECLARE(NAME, WIRE)                                                                   \
  namespace desc {                                                                                        \
  struct NAME {                                                                                           \
    using Request = ::kalto::types::NAME;                                                                 \
    using Response = ::kalto::types::NAME##Response;                                                      \
    static constexpr std::string_view Name = WIRE;                                                        \
    static constexpr std::string_view Namespace = kNamespace;                                             \
  };                                                                                                      \
  }                                                                                                       \
  zelc::Result<::kalto::types::NAME##Response> NAME(const zelc::Context& ctx, soap::RoundTripper& rt,     \
                                                   ::kalto::types::NAME req);
KALTO_METHODS(KALTO_METHOD_DECLARE)
#undef KALTO_METHOD_DECLARE

inline types::ManagedObjectReference ServiceInstance() { return {"ServiceInstance", "ServiceInstance", ""}; }

// The server's service content.
zelc::Result<types::ServiceContent> GetServiceContent(const zelc::Context& ctx, soap::RoundTripper& rt);

}  // namespace kalto::methods
