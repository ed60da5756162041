// Error kinds of managed-object calls. Callers tell them apart by payload
// (Error::Payload<T>), never by text.
//
//   if (const soap::SoapFaultError* f = err.Payload<soap::SoapFaultError>())
//     if (f->MethodFault<types::NotAuthenticated>()) relogin();
#pragma once

#include <string>

#include "base/error.h"
#include "kaltolib/zyvo25/soap/soap_gen.h"
#include "kaltolib/zyvo25/types/types.h"

namespace kalto::soap {

// The JSON binding's distinguished errors: a request body not of the method
// body's shape, and an answer that is no JSON result.
inline constexpr zelc::ErrorKind kErrInvalidInput{"Invalid input error"};
inline constexpr zelc::ErrorKind kErrInvalidResponse{"Invalid response"};

// An HTTP status other than the ones a call accepts.
struct StatusError {
  int Code = 0;
  std::string Status;  // "404 Not Found"
  bool Temporary() const { return Code == 502; }
};

// The failed request: method and URL path, wrapping the status error.
struct URLError {
  std::string Op;
  std::string URL;
};

// The method fault held by an any value: the value itself when it is one,
// nullptr otherwise.
const types::MethodFault* AsMethodFault(const xml::Any& v);

struct SoapFaultError {
  soap::Fault Fault;
  // The detail's fault as a method fault, or nullptr.
  const types::MethodFault* MethodFault() const { return AsMethodFault(Fault.Detail.Fault); }
  template <class T>
  const T* As() const {
    return Fault.Detail.Fault.As<T>();
  }
};

// A fault the server reports inside a result (a missing property).
struct ZyvoFaultError {
  xml::Any Fault;
  const types::MethodFault* MethodFault() const { return AsMethodFault(Fault); }
};

zelc::Error WrapSoapFault(soap::Fault f);
zelc::Error WrapZyvoFault(xml::Any fault);
// The URL error around a status error: "POST \"/sdk\": 404 Not Found".
zelc::Error NewStatusError(std::string_view method, std::string_view path, int code, std::string status);

bool IsSoapFault(const zelc::Error& e);
// Whether the error carries a status error that counts as temporary.
bool IsTemporary(const zelc::Error& e);

// The name of the record type held (through any levels of reference).
std::string FaultTypeName(const xml::Any& v);

}  // namespace kalto::soap
