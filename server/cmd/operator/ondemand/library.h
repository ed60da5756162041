// Shared libraries that zelc uses only on some paths (the server database,
// outbound HTTP, archives, XML signatures, OpenSSL, XML, Unicode classes, time zones, the directory) are opened the first time one of their functions is
// called instead of at exec: loading them and the libraries they bring
// costs the start more than everything else it does.
//
//   ondemand::Library& pq = ondemand::PostgreSQL();
//   auto fn = pq.Function<int (*)(const char*)>("PQping");  // null: see Failure()
//
// A library or function that cannot be had is logged once, with the
// loader's reason; every call then fails the way the library reports a
// failure, so callers give their usual errors.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <tuple>

namespace zelc::cmd::ondemand {

class Library {
 public:
  explicit Library(std::string soname) : soname_(std::move(soname)) {}
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // The address of the library's function, opening the library on the first
  // call; null when the library or the function is missing.
  void* Symbol(const char* name);
  template <typename Fn>
  Fn Function(const char* name) {
    return reinterpret_cast<Fn>(Symbol(name));
  }
  // Why the library could not be opened; empty while it could.
  std::string Failure();
  const std::string& Name() const { return soname_; }
  // Whether it has been opened already (tests, diagnostics).
  bool Opened();

 private:
  void Open();

  const std::string soname_;
  std::once_flag once_;
  std::mutex mu_;
  void* handle_ = nullptr;
  std::string failure_;
};

// The libraries of zelc that are opened on first use.
Library& PostgreSQL();  // libpq.so.5
Library& Curl();        // libcurl.so.4
Library& Archive();     // libarchive.so.13
Library& XmlSec();      // libxmlsec1-openssl.so.1, with the libxmlsec1.so.1 it brings
Library& Ssl();         // libssl.so.3, with the libcrypto.so.3 it brings
Library& Xml();         // libxml2.so.2
Library& Icu();         // libicuuc.so.<ICU's major version>
Library& DateTz();      // libdate-tz.so.3
Library& Ldap();        // libldap-2.5.so.0, with the liblber it brings

// The return and argument types of a function, taken from its declaration in
// the library's headers, for the forwarders zelc defines in its place.
template <typename F>
struct Signature;
template <typename R, typename... A>
struct Signature<R (*)(A...)> {
  using Ret = R;
  template <std::size_t I>
  using Arg = std::tuple_element_t<I, std::tuple<A...>>;
};

}  // namespace zelc::cmd::ondemand

// Defines the library function `name` with its own signature, forwarding to
// the library that `lib()` opens on first use; without it the call returns
// `fail` (the void form does nothing).
#define ZELC_ONDEMAND(lib, ret, name, params, args, fail)                            \
  extern "C" ret name params {                                                      \
    static const auto fn = zelc::cmd::ondemand::lib().Function<ret(*) params>(#name); \
    if (fn == nullptr) return fail;                                                 \
    return fn args;                                                                 \
  }
#define ZELC_ONDEMAND_VOID(lib, name, params, args)                                  \
  extern "C" void name params {                                                     \
    static const auto fn = zelc::cmd::ondemand::lib().Function<void(*) params>(#name); \
    if (fn != nullptr) fn args;                                                     \
  }
