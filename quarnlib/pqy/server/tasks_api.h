// The server skeleton of the standard task API "com.tarvik.pqy.tasks":
// get, list and cancel over JSON-RPC (through the provider chain) and REST
// (GET /pqy/tasks/{task}, POST /pqy/tasks?action=list,
// POST /pqy/tasks/{task}?action=cancel). It keeps no task state: it takes
// the arguments out of the input, asks its TasksProvider and turns the
// answer back into a method result.
//
//   auto api = quarn::pqy::server::NewTasksApiInterface(taskVisibilityFilter);
//   IgnoreError(localProvider->AddInterface(api));
//   api->RegisterRoutesHandlers(*router, authnFilter, appBuilders, secBuilders, {});
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quarnlib/pqy/tasks.h"
#include "quarnrt/core/method.h"
#include "quarnrt/protocol/operation_metadata.h"

namespace quarn::pqy::server {

inline constexpr const char* kGetOperation = "get";
inline constexpr const char* kListOperation = "list";
inline constexpr const char* kCancelOperation = "cancel";

class TasksApiInterface final : public core::DualInterface {
 public:
  // Use NewTasksApiInterface.
  explicit TasksApiInterface(std::shared_ptr<TasksProvider> impl);

  const core::InterfaceDefinition& Definition() const override { return interfaceDefinition_; }
  core::InterfaceIdentifier Identifier() const override { return core::InterfaceIdentifier(interfaceName_); }
  // By operation name only: the interface part is not compared.
  core::MethodDefinitionPtr GetMethodDefinition(const core::MethodIdentifier& methodId) const override;
  core::MethodResultPtr Invoke(const core::ExecutionContextPtr& ec, const core::MethodIdentifier& methodId,
                               const data::DataValuePtr& input) override;
  // Routes list, cancel, get, in that order, and the not-found pair.
  void RegisterRoutesHandlers(
      protocol::rest::Router& router, const core::APIProviderPtr& provider,
      const std::vector<std::shared_ptr<protocol::rest::ApplicationContextBuilder>>& appCtxBuilders,
      const std::vector<std::shared_ptr<protocol::rest::SecurityContextBuilder>>& secCtxBuilders,
      const protocol::rest::RequestHandlerOptions& options) override;

  // Null when the operation's definition could not be built.
  const protocol::OperationMetadata* Metadata(const std::string& operation) const;

 private:
  core::MethodResultPtr RunGet(core::ExecutionContext& ec, const protocol::OperationMetadata& md,
                               const data::StructValuePtr& input);
  core::MethodResultPtr RunList(core::ExecutionContext& ec, const protocol::OperationMetadata& md,
                                const data::StructValuePtr& input);
  // The list's answer from the records the provider holds converted; null
  // when it holds none.
  data::DataValuePtr HeldList(core::ExecutionContext& ec, const std::optional<TasksFilterSpec>& filter,
                              const std::optional<TasksGetSpec>& spec);
  core::MethodResultPtr RunCancel(core::ExecutionContext& ec, const protocol::OperationMetadata& md,
                                  const data::StructValuePtr& input);

  // The operations' metadata, whose method definitions are built at the
  // first read of one (Define), and those definitions.
  struct Operations;

  std::string interfaceName_;
  core::InterfaceDefinition interfaceDefinition_;
  std::map<std::string, core::MethodIdentifier> methodIdentifiers_;
  std::shared_ptr<Operations> ops_;
  std::shared_ptr<TasksProvider> impl_;
};

std::shared_ptr<TasksApiInterface> NewTasksApiInterface(std::shared_ptr<TasksProvider> provider);

// The input structures and REST descriptions, shared with the client.
std::shared_ptr<const bindings::StructType> tasksGetInputType();
std::shared_ptr<const bindings::StructType> tasksListInputType();
std::shared_ptr<const bindings::StructType> tasksCancelInputType();
protocol::OperationRestMetadata tasksGetRestMetadata();
protocol::OperationRestMetadata tasksListRestMetadata();
protocol::OperationRestMetadata tasksCancelRestMetadata();

}  // namespace quarn::pqy::server
