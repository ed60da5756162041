/*
 * Turns framework messages and native errors into error values shaped like the standard error
 * definitions, and folds lists of errors back into one plain error. A fixed name list feeds three
 * lookup maps, built together on first use and only read afterwards; the definition getters and
 * the error_type lookup both go through them. Building an error value takes three steps:
 * MessageList converts the messages, AppendExisting adds older ones where asked, and
 * MakeErrorValue fills the fields. GetQUARNError either unwraps the value of a native error record
 * or builds a one-message internal server error.
 */
#include "quarnrt/bindings/error_values.h"

#include <typeinfo>

#include "quarnrt/bindings/localizable_message.h"
#include "quarnrt/log/logger.h"

namespace quarn::bindings {

namespace {

constexpr std::string_view kUnauthenticated = "com.tarvik.quarn.std.errors.unauthenticated";

// The suffix must be a string literal, because the prefix is joined to it at compile time:
// "not_found" becomes "com.tarvik.quarn.std.errors.not_found". The views in the list thus point at
// storage that lasts for the whole run.
#define QUARN_STD(suffix, type) {"com.tarvik.quarn.std.errors." suffix, type}
// GetTables copies this list once, so it must first run after the list is initialized. The test
// expects each type to be its suffix in upper case and the count to be 25.
const std::vector<StdErrorName> kNames = {
    QUARN_STD("already_exists", "ALREADY_EXISTS"),
    QUARN_STD("already_in_desired_state", "ALREADY_IN_DESIRED_STATE"),
    QUARN_STD("canceled", "CANCELED"),
    QUARN_STD("concurrent_change", "CONCURRENT_CHANGE"),
    QUARN_STD("error", "ERROR"),
    QUARN_STD("feature_in_use", "FEATURE_IN_USE"),
    QUARN_STD("internal_server_error", "INTERNAL_SERVER_ERROR"),
    QUARN_STD("invalid_argument", "INVALID_ARGUMENT"),
    QUARN_STD("invalid_element_configuration", "INVALID_ELEMENT_CONFIGURATION"),
    QUARN_STD("invalid_element_type", "INVALID_ELEMENT_TYPE"),
    QUARN_STD("invalid_request", "INVALID_REQUEST"),
    QUARN_STD("not_allowed_in_current_state", "NOT_ALLOWED_IN_CURRENT_STATE"),
    QUARN_STD("not_found", "NOT_FOUND"),
    QUARN_STD("operation_not_found", "OPERATION_NOT_FOUND"),
    QUARN_STD("resource_busy", "RESOURCE_BUSY"),
    QUARN_STD("resource_in_use", "RESOURCE_IN_USE"),
    QUARN_STD("resource_inaccessible", "RESOURCE_INACCESSIBLE"),
    QUARN_STD("service_unavailable", "SERVICE_UNAVAILABLE"),
    QUARN_STD("timed_out", "TIMED_OUT"),
    QUARN_STD("unable_to_allocate_resource", "UNABLE_TO_ALLOCATE_RESOURCE"),
    QUARN_STD("unauthenticated", "UNAUTHENTICATED"),
    QUARN_STD("unauthorized", "UNAUTHORIZED"),
    QUARN_STD("unexpected_input", "UNEXPECTED_INPUT"),
    QUARN_STD("unsupported", "UNSUPPORTED"),
    QUARN_STD("unverified_peer", "UNVERIFIED_PEER"),
};
#undef QUARN_STD

// The transparent comparator lets find take a string_view without building a std::string for each
// lookup.
struct Tables {
  std::map<std::string, std::string, std::less<>> nameToType, typeToName;
  std::map<std::string, data::ErrorDefinitionPtr, std::less<>> definitions;
};

const Tables& GetTables() {
  // The initializer runs once, even if several threads arrive together. Later calls return the
  // same const object, so references handed out from it stay valid.
  static const Tables t = [] {
    Tables t;
    for (const auto& n : kNames) {
      // Names and types must both be unique, as emplace keeps the first entry of a key and
      // silently drops a later one.
      t.nameToType.emplace(std::string(n.name), std::string(n.errorType));
      t.typeToName.emplace(std::string(n.errorType), std::string(n.name));
      // This runs while the static is still being initialized, so CreateStdErrorDefinition must
      // not look anything up through GetTables; re-entering the initializer is undefined
      // behaviour.
      t.definitions.emplace(std::string(n.name), CreateStdErrorDefinition(std::string(n.name)));
    }
    return t;
  }();
  return t;
}


}  // namespace

const std::vector<StdErrorName>& StdErrorNames() { return kNames; }

// Expects the full name with its prefix; "not_found" alone gives nullopt.
std::optional<std::string> ErrorTypeOfName(std::string_view name) {
  const auto& m = GetTables().nameToType;
  auto it = m.find(name);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> ErrorNameOfType(std::string_view errorType) {
  const auto& m = GetTables().typeToName;
  auto it = m.find(errorType);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

data::ErrorDefinitionPtr CreateStdErrorDefinition(std::string name) {
  using namespace data;
  DefinitionTable fields{
      {"messages", NewListDefinition(LocalizableMessageDefinition())},
      {"data", NewOptionalDefinition(NewDynamicStructDefinition({DataType::STRUCTURE}))},
      {"error_type", NewOptionalDefinition(NewStringDefinition())},
  };
  // The comparison has to come before the next statement, which moves name away.
  if (name == kUnauthenticated) fields.emplace("challenge", NewOptionalDefinition(NewStringDefinition()));
  return NewErrorDefinition(std::move(name), std::move(fields));
}

const std::map<std::string, data::ErrorDefinitionPtr, std::less<>>& StdErrorDefinitions() {
  return GetTables().definitions;
}

// Repeated calls for one name return the same shared definition, not a new one.
data::ErrorDefinitionPtr StdErrorDefinition(std::string_view name) {
  const auto& m = StdErrorDefinitions();
  auto it = m.find(name);
  return it == m.end() ? nullptr : it->second;
}

// The literal here and in the getters below must match a table entry exactly. A misspelt one still
// compiles but yields nullptr, and MakeErrorValue would then produce an error value with an empty
// name.
data::ErrorDefinitionPtr InternalServerErrorDefinition() {
  return StdErrorDefinition("com.tarvik.quarn.std.errors.internal_server_error");
}
data::ErrorDefinitionPtr InvalidArgumentDefinition() {
  return StdErrorDefinition("com.tarvik.quarn.std.errors.invalid_argument");
}
data::ErrorDefinitionPtr InvalidRequestDefinition() {
  return StdErrorDefinition("com.tarvik.quarn.std.errors.invalid_request");
}
data::ErrorDefinitionPtr NotFoundDefinition() { return StdErrorDefinition("com.tarvik.quarn.std.errors.not_found"); }
data::ErrorDefinitionPtr ServiceUnavailableDefinition() {
  return StdErrorDefinition("com.tarvik.quarn.std.errors.service_unavailable");
}
data::ErrorDefinitionPtr TimedOutDefinition() { return StdErrorDefinition("com.tarvik.quarn.std.errors.timed_out"); }

data::StructValuePtr ConvertMessageToStructValue(const l10n::Error& msg) {
  auto s = data::NewStructValue(LocalizableMessageDefinition()->Name());
  s->SetStringField("id", msg.ID());
  s->SetStringField("default_message", msg.Text());
  auto args = data::NewListValue();
  // Only the parameter values are kept, in the iteration order of Params; {"fieldName", "f"} adds
  // just "f".
  for (const auto& [_, value] : msg.Args()) args->Add(data::NewStringValue(value));
  s->SetField("args", std::move(args));
  s->SetField("localized", data::NewOptionalValue());
  s->SetField("params", data::NewOptionalValue());
  return s;
}

namespace {

// A null def is accepted and gives the empty name. The fields are set by hand to match
// CreateStdErrorDefinition, so a change to the fields there has to be mirrored here.
data::ErrorValuePtr MakeErrorValue(const data::ErrorDefinitionPtr& def, data::ListValuePtr messages) {
  std::string name = def ? def->Name() : std::string();
  auto ev = data::NewErrorValue(name);
  ev->SetField("messages", std::move(messages));
  ev->SetField("data", data::NewOptionalValue());
  // The optional is set in every case: invalid_argument gives "INVALID_ARGUMENT", while a name
  // outside the table gives an empty string rather than an unset optional.
  ev->SetField("error_type", data::NewOptionalValue(data::NewStringValue(ErrorTypeOfName(name).value_or(""))));
  return ev;
}

// The result can be shorter than errs: one framework message and one plain error give a list of
// one.
data::ListValuePtr MessageList(const std::vector<zelc::Error>& errs) {
  auto list = data::NewListValue();
  for (const auto& e : errs) {
    if (const l10n::Error* m = l10n::Error::FromError(e)) {
      list->Add(ConvertMessageToStructValue(*m));
    } else {
      log::Errorf("Expected msg of type *l10n.Error but found {}", "zelc::Error");
    }
  }
  return list;
}

data::ListValuePtr MessageList(const l10n::Messages& msgs) {
  auto list = data::NewListValue();
  for (const auto& m : msgs) list->Add(ConvertMessageToStructValue(m));
  return list;
}

void AppendExisting(data::ListValue& list, const data::ErrorValuePtr& existing) {
  if (!existing) return;
  const data::DataValue* m = existing->FindField("messages");
  // The type check must precede the static_cast below, which checks nothing itself. A missing or
  // non-list field adds no messages.
  if (m == nullptr || m->Type() != data::DataType::LIST) return;
  for (const auto& e : static_cast<const data::ListValue*>(m)->List()) list.Add(e);
}

}  // namespace

data::ErrorValuePtr CreateErrorValueFromMessages(const data::ErrorDefinitionPtr& def,
                                                 const std::vector<zelc::Error>& errs) {
  return MakeErrorValue(def, MessageList(errs));
}

data::ErrorValuePtr CreateErrorValueFromMessages(const data::ErrorDefinitionPtr& def, const l10n::Messages& msgs) {
  return MakeErrorValue(def, MessageList(msgs));
}

data::ErrorValuePtr CreateErrorValueFromMessageId(const data::ErrorDefinitionPtr& def, std::string_view id,
                                                  l10n::Params params) {
  l10n::Messages msgs;
  msgs.push_back(l10n::NewRuntimeError(id, std::move(params)));
  return CreateErrorValueFromMessages(def, msgs);
}

data::ErrorValuePtr CreateErrorValueFromErrorValueAndMessages(const data::ErrorDefinitionPtr& def,
                                                              const data::ErrorValuePtr& existing,
                                                              const std::vector<zelc::Error>& errs) {
  auto list = MessageList(errs);
  // Appending after the conversion puts new messages first: one new and two existing give three,
  // the new one at index 0. Only the messages of existing are taken over; its name and data are
  // not.
  AppendExisting(*list, existing);
  return MakeErrorValue(def, std::move(list));
}

data::ErrorValuePtr CreateErrorValueFromErrorValueAndMessages(const data::ErrorDefinitionPtr& def,
                                                              const data::ErrorValuePtr& existing,
                                                              const l10n::Messages& msgs) {
  auto list = MessageList(msgs);
  AppendExisting(*list, existing);
  return MakeErrorValue(def, std::move(list));
}

data::ErrorValuePtr GetQUARNError(const zelc::Error* err) {
  if (err == nullptr) return nullptr;
  if (const StructurePayload* p = err->Payload<StructurePayload>(); p && p->record) {
    auto v = p->record->GetDataValue__();
    // The cast relies on the type check before it. A record whose value is absent or not an error
    // falls through to the internal server error below.
    if (v && *v && (*v)->Type() == data::DataType::ERROR) return static_pointer_cast<data::ErrorValue>(*v);
  }
  // The error text travels as the parameter "err", so it shows up in "args" of the message as
  // well.
  return CreateErrorValueFromMessageId(InternalServerErrorDefinition(), "quarn.bindings.error.internal",
                                       {{"err", err->Text()}});
}

// The blank goes before each text, so "a" and "b" give " a b", with a leading blank, and an empty
// list gives an empty text.
zelc::Error QUARNerrorsToError(const std::vector<zelc::Error>& errs) {
  std::string text;
  for (const auto& e : errs) {
    text += ' ';
    text += e.Text();
  }
  return zelc::Error(std::move(text));
}

zelc::Error QUARNerrorsToError(const l10n::Messages& msgs) {
  std::string text;
  for (const auto& m : msgs) {
    text += ' ';
    text += m.Text();
  }
  // The messages stay reachable: a caller tells them apart by identifier.
  return zelc::Error(std::move(text)).WithPayload(msgs);
}

}  // namespace quarn::bindings
