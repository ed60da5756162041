// Introspection services: what a provider serves, through the API itself.
//
// One LocalProviderIntrospector sees every interface registered with its
// provider (its own three included) and answers the three introspection
// interfaces: "com.tarvik.quarn.std.introspection.provider" ("get": the
// API's SHA-512 checksum), "...service" ("list", "get") and "...operation"
// ("list", "get").
//
//   auto in = quarn::provider::introspection::NewLocalProviderIntrospector("localprovider");
//   (*in)->ServiceData()["com.example.echo"] = echoInterface;   // the provider does this
//   std::string sum = (*in)->GetCheckSum();                      // 128 hex digits
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "quarnrt/core/method.h"
#include "quarnrt/data/data_definition.h"

namespace quarn::provider::introspection {

inline constexpr const char* kProviderInterface = "com.tarvik.quarn.std.introspection.provider";
inline constexpr const char* kServiceInterface = "com.tarvik.quarn.std.introspection.service";
inline constexpr const char* kOperationInterface = "com.tarvik.quarn.std.introspection.operation";

inline constexpr const char* kProviderInfoName = "com.tarvik.std.introspection.provider.info";
inline constexpr const char* kServiceInfoName = "com.tarvik.quarn.std.introspection.service.info";
inline constexpr const char* kOperationInfoName = "com.tarvik.quarn.std.introspection.operation.info";
inline constexpr const char* kDataDefinitionName = "com.tarvik.quarn.std.introspection.operation.data_definition";

// What the three introspection interfaces ask.
class APIIntrospection {
 public:
  virtual ~APIIntrospection() = default;
  // SHA-512 over the sorted interfaces, methods and printed method
  // definitions, in lower-case hexadecimal; computed afresh each time.
  virtual std::string GetCheckSum() const = 0;
  // Provider, service and operation introspection, in that order.
  virtual const std::vector<core::ApiInterfacePtr>& GetIntrospectionServices() const = 0;
  virtual core::MethodResultPtr GetOperationInfo(const std::string& serviceId,
                                                 const std::string& operationId) const = 0;
  virtual core::MethodResultPtr GetOperations(const std::string& serviceId) const = 0;
  virtual core::MethodResultPtr GetServiceInfo(const std::string& serviceId) const = 0;
  // In no fixed order.
  virtual std::vector<std::string> GetServices() const = 0;
  // GetServices as the list value the service list answers with.
  virtual data::ListValuePtr GetServiceList() const;
};

// Interface name to interface.
using ServiceMap = std::map<std::string, core::ApiInterfacePtr, std::less<>>;

class LocalProviderIntrospector final : public APIIntrospection {
 public:
  explicit LocalProviderIntrospector(std::string name) : name_(std::move(name)) {}

  std::string GetCheckSum() const override;
  const std::vector<core::ApiInterfacePtr>& GetIntrospectionServices() const override { return services_; }
  core::MethodResultPtr GetOperationInfo(const std::string& serviceId, const std::string& operationId) const override;
  core::MethodResultPtr GetOperations(const std::string& serviceId) const override;
  core::MethodResultPtr GetServiceInfo(const std::string& serviceId) const override;
  std::vector<std::string> GetServices() const override;
  // Made from the map's names without copying them twice.
  data::ListValuePtr GetServiceList() const override;

  const std::string& Name() const { return name_; }
  // Filled by the provider's registrations during start-up only.
  ServiceMap& ServiceData() { return serviceData_; }

 private:
  friend zelc::Result<std::shared_ptr<LocalProviderIntrospector>> NewLocalProviderIntrospector(std::string);
  std::vector<core::ApiInterfacePtr> services_;
  std::string name_;
  ServiceMap serviceData_;
};

using LocalProviderIntrospectorPtr = std::shared_ptr<LocalProviderIntrospector>;

// Makes the introspector with its three interfaces and an empty map; does
// not fail. The interfaces refer back to the introspector without owning it.
zelc::Result<LocalProviderIntrospectorPtr> NewLocalProviderIntrospector(std::string providerName);

core::ApiInterfacePtr NewProviderApiInterface(const std::string& providerName,
                                              std::weak_ptr<const APIIntrospection> introspection);
core::ApiInterfacePtr NewServiceApiInterface(const std::string& providerName,
                                             std::weak_ptr<const APIIntrospection> introspection);
core::ApiInterfacePtr NewOperationApiInterface(const std::string& providerName,
                                               std::weak_ptr<const APIIntrospection> introspection);

// The self-referring definition of the data definition structure.
data::StructDefinitionPtr DataDefinitionStructDefinition();
// A data definition described as a data definition structure value. A
// structure reference is named, not followed.
data::StructValuePtr DataDefinitionToStruct(const data::DataDefinition& def);
// "LONG" for INTEGER, "BINARY" for BLOB, else the data type's name.
std::string IntrospectionTypeName(data::DataType t);

}  // namespace quarn::provider::introspection
