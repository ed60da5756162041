/*
 * Opens shared libraries at the first symbol lookup and resolves functions in them by name. Symbol
 * runs Open once, then reads the handle under the mutex that Failure and Opened also take. The
 * accessors at the end each hold one Library for the whole process, named by its soname.
 */
#include "server/cmd/operator/ondemand/library.h"

#include <dlfcn.h>

#include <unicode/uvernum.h>

#include <cstdio>

#include "server/logger/logger.h"

namespace zelc::cmd::ondemand {

void Library::Open() {
  // Loaded before the lock is taken, so Failure and Opened do not wait for the loader.
  void* h = ::dlopen(soname_.c_str(), RTLD_NOW | RTLD_LOCAL);
  std::lock_guard l(mu_);
  if (h != nullptr) {
    handle_ = h;
    return;
  }
  const char* why = ::dlerror();
  failure_ = "cannot load " + soname_ + ": " + (why ? why : "unknown reason");
  logger::Process().Error(failure_);
}

void* Library::Symbol(const char* name) {
  // Concurrent first callers wait here until Open returns. A failed load returns normally too, so
  // it counts as done and is not repeated.
  std::call_once(once_, [this] { Open(); });
  void* h = nullptr;
  {
    std::lock_guard l(mu_);
    h = handle_;
  }
  if (h == nullptr) return nullptr;
  void* fn = ::dlsym(h, name);
  if (fn == nullptr) {
    const char* why = ::dlerror();
    logger::Process().Errorf("cannot find {} in {}: {}",
                             logger::Truncated(name), logger::Truncated(soname_),
                             logger::Truncated(why ? why : "unknown reason"));
  }
  return fn;
}

std::string Library::Failure() {
  std::lock_guard l(mu_);
  return failure_;
}

bool Library::Opened() {
  std::lock_guard l(mu_);
  return handle_ != nullptr;
}

Library& PostgreSQL() {
  static Library lib("libpq.so.5");
  return lib;
}

Library& Ldap() {
  static Library lib("libldap-2.5.so.0");
  return lib;
}

Library& Curl() {
  static Library lib("libcurl.so.4");
  return lib;
}

Library& Archive() {
  static Library lib("libarchive.so.13");
  return lib;
}

Library& Ssl() {
  static Library lib("libssl.so.3");
  return lib;
}

Library& XmlSec() {
  static Library lib("libxmlsec1-openssl.so.1");
  return lib;
}

Library& Xml() {
  static Library lib("libxml2.so.2");
  return lib;
}

Library& DateTz() {
  static Library lib("libdate-tz.so.3");
  return lib;
}

Library& Icu() {
  // ICU puts its major version in the soname, so the name follows the headers: version 72 gives
  // libicuuc.so.72.
  static Library lib("libicuuc.so." U_ICU_VERSION_SHORT);
  return lib;
}

}  // namespace zelc::cmd::ondemand
