// A parsed URI reference (RFC 3986): the native form of the URI binding.
//
//   auto u = quarn::bindings::Uri::Parse("https://host:8443/a%20b?q=1#top");
//   if (u) u->String();   // the same text back
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace quarn::bindings {

class Uri {
 public:
  Uri() = default;
  // Relative references and the empty text are accepted; control
  // characters, bad percent escapes and bad ports are not.
  static zelc::Result<Uri> Parse(std::string_view text);
  // The components put back together, escapes as they came.
  std::string String() const;

  const std::string& Scheme() const { return scheme_; }
  const std::string& UserInfo() const { return userInfo_; }
  bool HasUserInfo() const { return hasUserInfo_; }
  const std::string& Host() const { return host_; }
  const std::string& Port() const { return port_; }
  const std::string& Path() const { return path_; }
  const std::string& Query() const { return query_; }
  const std::string& Fragment() const { return fragment_; }

  friend bool operator==(const Uri&, const Uri&) = default;

 private:
  std::string scheme_, userInfo_, host_, port_, path_, query_, fragment_;
  bool hasAuthority_ = false, hasUserInfo_ = false, hasPort_ = false, hasQuery_ = false, hasFragment_ = false;
};

}  // namespace quarn::bindings
