// The local provider: the registry of every served interface and the
// innermost provider of the chain. A call is matched to its interface and
// method, its input checked to be a structure, handed to the interface, and
// its outcome checked against the method's definition on the way back.
//
//   auto p = quarn::provider::local::NewLocalProvider("localprovider", true);
//   if (auto st = (*p)->AddInterface(echo); !st) ...;     // duplicate names fail
//   auto r = (*p)->Invoke("com.example.echo", "say", input, ec);
//
// Registration happens once, at start-up, before the first call; Invoke then
// reads the registry without a lock from any number of tasks.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "quarnrt/core/method.h"
#include "quarnrt/provider/introspection/introspection.h"

namespace quarn::provider::local {

inline constexpr const char* kDefaultProviderName = "LocalProvider";

class LocalProvider final : public core::APIProvider {
 public:
  // Use NewLocalProvider.
  LocalProvider(std::string name, introspection::LocalProviderIntrospectorPtr introspector)
      : name_(std::move(name)), introspector_(std::move(introspector)) {}

  const std::string& Name() const { return name_; }

  // Fails with "interface cannot be nil", or, for a name already served,
  // "Duplicate interface <name> found. Registration failed " (the first one
  // stays).
  zelc::Status AddInterface(const core::ApiInterfacePtr& iface);
  // In list order; stops at the first failure, keeping those before it.
  zelc::Status AddInterfaces(const std::vector<core::ApiInterfacePtr>& ifaces);
  zelc::Status RegisterInterfaces(const std::vector<core::DualInterfacePtr>& ifaces);

  // Every refusal and every failed check is an error result (never a crash):
  // operation_not_found for an unknown interface or method, invalid_argument
  // for an input that is not a structure, internal_server_error for a bad
  // input definition, an output that breaks its definition, or an error the
  // method does not declare. Stream results pass unchecked.
  core::MethodResultPtr Invoke(const std::string& serviceId, const std::string& operationId,
                               const data::DataValuePtr& input, const core::ExecutionContextPtr& ec) override;

  const introspection::LocalProviderIntrospectorPtr& Introspector() const { return introspector_; }

 private:
  std::string name_;
  introspection::ServiceMap serviceMap_;
  introspection::LocalProviderIntrospectorPtr introspector_;
};

using LocalProviderPtr = std::shared_ptr<LocalProvider>;

// An empty name is "LocalProvider". With loadIntrospection the three
// introspection interfaces are registered first.
zelc::Result<LocalProviderPtr> NewLocalProvider(std::string name, bool loadIntrospection);

// The messages of checking a reported error value against a method's
// definition; empty when the method declares the error and the value fits.
l10n::Messages CheckReportedError(const core::MethodDefinition& def, const data::ErrorValue& error);

}  // namespace quarn::provider::local
