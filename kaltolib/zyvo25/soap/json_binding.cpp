// The JSON binding of managed-object calls: one POST per call to a URL that
// names the target object and the method, the request record as JSON with
// type discriminators, the result or the server fault as JSON back.
#include <fmt/format.h>

#include "kaltolib/zyvo25/soap/client.h"
#include "kaltolib/zyvo25/types/json_codec.h"

namespace kalto::soap {

namespace {

// The server fault's text member, read beside the fault record.
struct FaultString {
  std::string Faultstring;
};

}  // namespace
}  // namespace kalto::soap

namespace kalto::xml {
// Lets the JSON decoder fill FaultString through the same type descriptions as the generated
// records.
template <>
struct TypeTraits<soap::FaultString> {
  static const Type* Get() {
    // Both statics are built on first use and live to the end of the program; the record type is
    // made from the member table, so the table comes first.
    static const Member m[] = {{"Faultstring", &TypeOf<std::string>, "faultstring,omitempty",
                                [](void* p) -> void* { return &static_cast<soap::FaultString*>(p)->Faultstring; }}};
    static const Type t = RecordType<soap::FaultString>("", "soap.faultString", m);
    return &t;
  }
};
}  // namespace kalto::xml

namespace kalto::soap {

namespace {

// Used in both directions: jsonRoundTrip sends the id under this name and checkForSessionHeader
// picks it up from answers.
constexpr std::string_view kSessionHeader = "tarvik-api-session-id";

// Puts the cause's text in place of the first "%w" and keeps the cause attached, so Is() still
// finds its kind. The format must contain "%w": without it replace() gets npos and throws. Callers
// may run fmt::format first, since that only touches braces.
zelc::Error Wrapped(std::string_view format, const zelc::Error& cause) {
  std::string text(format);
  size_t w = text.find("%w");
  text.replace(w, 2, cause.Text());
  return zelc::Error::WithCause(std::move(text), cause);
}

zelc::Error InputError(std::string_view format) { return Wrapped(format, zelc::Error(kErrInvalidInput)); }

// Matches the C++ member name exactly, not the name in the tag; nullptr when the record has no
// such member.
const xml::Member* MemberNamed(const xml::Type* t, std::string_view name) {
  for (const xml::Member& m : t->members) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

// This and Method are copies, but Params points into the caller's request, which must outlive this
// value.
struct Unpacked {
  types::ManagedObjectReference This;
  std::string Method;
  const xml::Type* ParamsType = nullptr;
  const void* Params = nullptr;
};

// Finds the call's target, method name and parameters by walking the type description of the
// request body. Each check guards the step after it, so their order matters.
zelc::Result<Unpacked> unpackSOAPRequest(const HasFault& req) {
  const void* body = req.BodyRecord();
  const xml::Type* bt = req.BodyType();
  if (body == nullptr || bt == nullptr) return zelc::Fail(InputError("Expected pointer to request body as input. %w"));
  if (bt->kind != xml::Kind::Record) return zelc::Fail(InputError("Expected Request body to be structure. %w"));
  const xml::Member* reqM = MemberNamed(bt, "Req");
  if (reqM == nullptr || reqM->type()->kind != xml::Kind::Optional) {
    return zelc::Fail(InputError("Expected method request body field to be pointer to struct. %w"));
  }
  const xml::Type* rt = reqM->type();
  // The accessors take a mutable pointer, hence the cast; the request is only read here. An unset
  // Req gives nullptr and is reported below.
  const void* params = rt->get(reqM->addr(const_cast<void*>(body)));
  if (params == nullptr || rt->elem()->kind != xml::Kind::Record) {
    return zelc::Fail(InputError("Expected method request body to be structure. %w"));
  }
  const xml::Type* pt = rt->elem();
  const xml::Member* thisM = MemberNamed(pt, "This");
  if (thisM == nullptr || thisM->type()->kind != xml::Kind::Record) {
    return zelc::Fail(InputError("Expected This field in the method request body to be structure. %w"));
  }
  // Type descriptions are compared by address. The static_cast below relies on this check.
  if (thisM->type() != xml::TypeOf<types::ManagedObjectReference>()) {
    return zelc::Fail(InputError("Expected This field to be MoRef. %w"));
  }
  Unpacked u;
  u.This = *static_cast<const types::ManagedObjectReference*>(thisM->addr(const_cast<void*>(params)));
  // The request's element name: the method as the server knows it.
  std::string_view tag = reqM->tag;
  // With a tag such as "urn:x Login,omitempty" the first cut leaves "Login,omitempty" and the next
  // one "Login". An empty result falls back to the record's type name.
  if (size_t sp = tag.find(' '); sp != std::string_view::npos) tag = tag.substr(sp + 1);
  tag = tag.substr(0, tag.find(','));
  u.Method = tag.empty() ? std::string(pt->name) : std::string(tag);
  u.ParamsType = pt;
  u.Params = params;
  return u;
}

// Where the decoded result goes; value points into the caller's response record.
struct Target {
  const xml::Type* type = nullptr;  // nullptr: a method without result
  void* value = nullptr;
};

// The counterpart of unpackSOAPRequest for the response body, looking for Res and its Returnval.
zelc::Result<Target> getSOAPResultPtr(HasFault& res) {
  void* body = res.BodyRecord();
  const xml::Type* bt = res.BodyType();
  if (body == nullptr || bt == nullptr) return zelc::Fail(InputError("Expected pointer to result body as input. %w"));
  if (bt->kind != xml::Kind::Record) return zelc::Fail(InputError("Expected result body to be structure. %w"));
  const xml::Member* resM = MemberNamed(bt, "Res");
  if (resM == nullptr || resM->type()->kind != xml::Kind::Optional) {
    return zelc::Fail(InputError("Expected method response body field to be pointer to struct. %w"));
  }
  const xml::Type* rt = resM->type();
  if (rt->elem()->kind != xml::Kind::Record) {
    return zelc::Fail(InputError("Expected method response body to be structure. %w"));
  }
  // An unset Res is no error, unlike an unset Req: ensure supplies the record whose member address
  // is returned.
  void* rec = rt->ensure(resM->addr(body));
  const xml::Member* ret = MemberNamed(rt->elem(), "Returnval");
  if (ret == nullptr) return Target{};
  return Target{ret->type(), ret->addr(rec)};
}

// The media type of a content-type text, parameters dropped.
zelc::Result<std::string> ParseMediaType(std::string_view v) {
  // The characters of a MIME token. The cast matters because isalnum is undefined for negative
  // char values.
  auto tchar = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  };
  // "application/json; charset=utf-8" becomes "application/json"; without a ";" the whole text is
  // taken.
  std::string_view mt = v.substr(0, v.find(';'));
  while (!mt.empty() && (mt.front() == ' ' || mt.front() == '\t')) mt.remove_prefix(1);
  while (!mt.empty() && (mt.back() == ' ' || mt.back() == '\t')) mt.remove_suffix(1);
  if (mt.empty()) return zelc::Fail("mime: no media type");
  size_t slash = mt.find('/');
  // Without a slash this is the whole text, so "json" passes the token check and fails on the next
  // one. That check must precede the minor part, as npos + 1 would wrap to 0.
  std::string_view major = mt.substr(0, slash);
  if (major.empty() || !std::all_of(major.begin(), major.end(), tchar)) return zelc::Fail("mime: invalid media parameter");
  if (slash == std::string_view::npos) return zelc::Fail("mime: expected slash after first token");
  std::string_view minor = mt.substr(slash + 1);
  if (minor.empty()) return zelc::Fail("mime: expected token after slash");
  // A second slash is no token character: "application/json/x" has the minor part "json/x" and
  // fails here.
  if (!std::all_of(minor.begin(), minor.end(), tchar)) return zelc::Fail("mime: unexpected content after media subtype");
  // Lower-cased so that the caller can compare with plain equality.
  std::string out(mt);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

zelc::Status checkJSONContentType(const HttpResponse& r) {
  std::string ct = r.Headers.Get("Content-Type");
  // A missing header is caught before parsing, so it is reported as an invalid response and not as
  // a mime error.
  if (ct.empty()) return zelc::Fail(Wrapped(fmt::format("content-type is not application/json: {}. %w", ct), zelc::Error(kErrInvalidResponse)));
  auto mt = ParseMediaType(ct);
  if (!mt) return zelc::Fail(Wrapped(fmt::format("error parsing content-type: {}, error %w", ct), mt.error()));
  if (*mt != "application/json") {
    return zelc::Fail(Wrapped(fmt::format("content-type is not application/json: {}. %w", ct), zelc::Error(kErrInvalidResponse)));
  }
  return zelc::Ok();
}

// Redirects and 1xx codes count as errors too: 299 passes, 304 does not.
bool isError(int code) { return code < 200 || code >= 300; }

// Reads the response body, at most kMaxResponseBytes of it.
json::Decoder::ReadFunc BoundedBody(HttpResponse& r) {
  // The count is shared because std::function may copy the lambda, and all copies must add to one
  // total. The response is held by reference and must outlive the reader.
  auto total = std::make_shared<size_t>(0);
  return [&r, total](char* b, size_t n) -> zelc::Result<size_t> {
    auto got = r.Read(b, n);
    if (!got) return got;
    *total += *got;
    // Checked after the read: a body of exactly the limit passes, and the first read that goes
    // beyond it fails.
    if (*total > kMaxResponseBytes) return zelc::Fail(fmt::format("response exceeds {} bytes", kMaxResponseBytes));
    return got;
  };
}

}  // namespace

// Makes a session id from the server the one for later calls. An answer without the header keeps
// the current one.
void Client::checkForSessionHeader(const HttpResponse& r) {
  std::string id = r.Headers.Get(kSessionHeader);
  if (id.empty()) return;
  std::lock_guard l(cookieMu_);
  // The id is captured by value, as the function outlives the response.
  jsonCookie_ = [id]() -> std::optional<HeaderElement> { return HeaderElement{id}; };
}

// Makes one call over JSON. The request is unpacked and encoded and the result's address found
// before anything is sent, so a misshapen request or response type fails without reaching the
// server.
zelc::Status Client::jsonRoundTrip(const zelc::Context& ctx, const HasFault& req, HasFault& res) {
  auto u = unpackSOAPRequest(req);
  if (!u) return zelc::Fail(Wrapped("Cannot unpack the request. %w", u.error()));

  // invoke
  std::string body;
  json::Encoder enc = types::NewJSONEncoder(&body);
  const xml::Type* pt = u->ParamsType;
  std::string method = u->Method;
  // The request's own type member holds the method's name.
  enc.SetTypeToDiscriminatorFunc([pt, method](const xml::Type* t) { return t == pt ? method : types::KaltoTypeName(t); });
  if (auto st = enc.EncodeValue(pt, u->Params); !st) return zelc::Fail(Wrapped("Encoding request to JSON failed. %w", st.error()));

  // "urn:zyvo25" gives the path segment "zyvo25"; the fault name below keeps the full namespace.
  std::string ns = Namespace.starts_with("urn:") ? Namespace.substr(4) : Namespace;
  HttpRequest hr;
  hr.Method = "POST";
  hr.URL = fmt::format("{}/{}/{}/{}/{}/{}", u_.String(), ns, Version, u->This.Type, u->This.Value, u->Method);
  // Only a check: the parsed parts are not used, but a malformed URL ends the call here.
  if (auto parsed = ParseURLParts(hr.URL); !parsed) return zelc::Fail(parsed.error());
  hr.Body = std::move(body);
  // Either step may give nothing: no source is set, or the source has no session yet. The call
  // then goes out without the header.
  if (auto source = CookieSource()) {
    if (auto c = source()) hr.Headers.Set(std::string(kSessionHeader), c->Value);
  }
  auto target = getSOAPResultPtr(res);
  if (!target) return zelc::Fail(Wrapped("Cannot get pointer to the result structure. %w", target.error()));

  return Do(ctx, std::move(hr), [&](HttpResponse& r) -> zelc::Status {
    int code = r.StatusCode;
    // Has to precede the content-type check, since an empty answer need not name a type. An
    // unknown length (-1) goes on to be decoded.
    if (code == 204 || (code >= 200 && code < 300 && r.ContentLength == 0)) return zelc::Ok();
    // Runs before the status is looked at, so a 404 with an HTML page is reported by its content
    // type, not by its code.
    if (auto st = checkJSONContentType(r); !st) return st;
    if (code == 500) {
      // Read whole because the text is decoded twice, first as the fault record and then for its
      // message.
      auto data = r.ReadAll(kMaxResponseBytes);
      if (!data) return zelc::Fail(data.error());
      xml::Any fault;
      if (auto st = types::NewJSONDecoder(*data).Decode(&fault); !st) return st;
      FaultString fs;
      if (auto st = types::NewJSONDecoder(*data).Decode(&fs); !st) return st;
      // A null body names no fault type: no answer at all.
      if (fault.Empty()) return zelc::Fail(Wrapped("server fault without a fault value. %w", zelc::Error(kErrInvalidResponse)));
      Fault f;
      // A fault of type InvalidLogin is named "InvalidLoginFault". This reads the fault, so it
      // must come before the move below.
      f.XMLName = {Namespace, FaultTypeName(fault) + "Fault"};
      f.Code = "ServerFaultCode";
      f.String = fs.Faultstring;
      f.Detail.Fault = std::move(fault);
      // Wrapped as a SOAP fault, so callers inspect it the same way with either binding.
      return zelc::Fail(WrapSoapFault(std::move(f)));
    }
    // A 500 has returned above; this takes the other failures that carry JSON, such as 503.
    if (isError(code)) {
      return zelc::Fail(Wrapped(fmt::format("Unexpected HTTP error code: {}. %w", code), zelc::Error(kErrInvalidResponse)));
    }
    // A result is decoded straight from the connection, with the size bound applied on the way.
    json::Decoder dec = types::NewJSONDecoder(BoundedBody(r));
    if (target->type != nullptr) {
      if (auto st = dec.DecodeValue(target->type, target->value); !st) return st;
    } else {
      // A method without result still has its body decoded, so malformed JSON is an error here as
      // well.
      xml::Any dropped;
      if (auto st = dec.Decode(&dropped); !st) return st;
    }
    // Reached only after the body decoded without error; a failed call leaves the session as it
    // was.
    checkForSessionHeader(r);
    return zelc::Ok();
  });
}

}  // namespace kalto::soap
