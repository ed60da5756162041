/*
 * Builds the errors of managed-object calls and reads them back. The wrappers pair a readable text
 * with a typed payload, SoapFaultError, ZyvoFaultError, or StatusError under URLError, and the
 * predicates look only at the payload. Naming and casting a fault both start from the concrete
 * type its any value holds.
 */
#include "kaltolib/zyvo25/soap/errors.h"

#include <fmt/format.h>

namespace kalto::soap {

const types::MethodFault* AsMethodFault(const xml::Any& v) {
  const xml::Type* t = v.ConcreteType();
  if (t == nullptr || t->kind != xml::Kind::Record) return nullptr;
  const xml::Type* mf = xml::TypeOf<types::MethodFault>();
  // Upcast is valid only once Extends has shown that the held record derives from MethodFault; an
  // empty value or a non-record has already returned nullptr.
  if (!xml::Extends(t, mf)) return nullptr;
  return static_cast<const types::MethodFault*>(xml::Upcast(t, const_cast<void*>(v.Ptr()), mf));
}

std::string FaultTypeName(const xml::Any& v) {
  const xml::Type* t = v.ConcreteType();
  return t == nullptr ? std::string() : std::string(t->name);
}

zelc::Error WrapSoapFault(soap::Fault f) {
  std::string s = f.String;
  // The fault's type name stands in for a missing fault string, so the text still says what
  // failed.
  if (s.empty()) {
    s = FaultTypeName(f.Detail.Fault);
    if (s.empty()) s = "unknown fault";
  }
  std::string text = fmt::format("{}: {}", f.Code, s);
  return zelc::Error(text).WithPayload(SoapFaultError{std::move(f)});
}

zelc::Error WrapZyvoFault(xml::Any fault) {
  std::string name = FaultTypeName(fault);
  return zelc::Error(name.empty() ? std::string("unknown fault") : name).WithPayload(ZyvoFaultError{std::move(fault)});
}

zelc::Error NewStatusError(std::string_view method, std::string_view path, int code, std::string status) {
  zelc::Error se = zelc::Error(status).WithPayload(StatusError{code, status});
  return zelc::Error::WithCause(fmt::format("{} {:?}: {}", method, path, status), se)
      .WithPayload(URLError{std::string(method), std::string(path)});
}

bool IsSoapFault(const zelc::Error& e) { return e.Payload<SoapFaultError>() != nullptr; }

bool IsTemporary(const zelc::Error& e) {
  const StatusError* s = e.Payload<StatusError>();
  return s != nullptr && s->Temporary();
}

}  // namespace kalto::soap
