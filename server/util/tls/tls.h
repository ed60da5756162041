// The appliance's TLS profile and the TLS client configuration built from
// it. Every outbound TLS connection takes its protocol versions, cipher
// suites and key-exchange groups from here.
//
//   auto cfg = tls::ClientConfig(ctx, tls::Settings{.InsecureSkipVerify = true});
//   tls::Apply(cfg, sslCtx);          // an OpenSSL SSL_CTX of a client
//   auto p = tls::LoadProfile(ctx);   // names for command-line tools
//
// The profile files are read on every call: a changed profile applies to
// every connection configured after the change.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "server/helper/verify.h"

struct ssl_ctx_st;

namespace zelc::util::tls {

inline constexpr std::uint16_t kVersionTLS10 = 0x0301;
inline constexpr std::uint16_t kVersionTLS11 = 0x0302;
inline constexpr std::uint16_t kVersionTLS12 = 0x0303;
inline constexpr std::uint16_t kVersionTLS13 = 0x0304;

// The fixed profile locations (under the file helper's root prefix).
inline constexpr const char* kGlobalProfilePath = "/var/lib/tls_settings/global_iana.json";
inline constexpr const char* kServiceProfilePath = "/var/lib/tls_settings/zelc.json";

// One "tls_protocols" entry of a profile file; absent members were not given.
struct ProtocolEntry {
  std::optional<std::string> Version;
  std::optional<std::string> Ciphers;
};

// The decoded profile file (member names match without regard to case).
struct ProfileFile {
  std::optional<std::string> Flavor;
  std::optional<bool> AllowOverrides;
  std::optional<std::string> Groups;
  std::optional<std::vector<ProtocolEntry>> TLSProtocols;
};

struct Profile {
  std::uint16_t MinVersion = 0;  // 0: the TLS stack's default
  std::uint16_t MaxVersion = 0;
  std::vector<std::uint16_t> CurvePreferences;
  std::vector<std::uint16_t> CipherSuites;
  std::vector<std::string> CurveNames;
  std::vector<std::string> CipherNames;
  std::vector<std::string> TLS13CipherNames;
};

// Decodes one profile file's JSON into rec, members present replacing what
// rec holds ("tls_protocols" element by element).
Status DecodeProfileFile(const std::string& json, ProfileFile& rec);

// Never fails: unreadable files fall back as the profile rules say.
Profile LoadProfile(const Context& ctx);
Profile FromFile(const ProfileFile& f);
// (identifier, tool name); (0, "") for an unknown name.
std::pair<std::uint16_t, std::string> MapCipherSuite(const std::string& name);
// upperName: the group name in upper case.
std::pair<std::uint16_t, std::string> MapCurvePreference(const std::string& upperName);

// What a caller adds to the profile.
struct Settings {
  // PEM certificates to trust instead of the system's roots.
  std::optional<std::string> RootCAs;
  // Empty: the host name dialled.
  std::string ServerName;
  // Skips the standard chain and host-name verification.
  bool InsecureSkipVerify = false;
  // Runs after the chain is received; its error fails the handshake, also
  // when the standard verification is skipped.
  std::function<Status(const helper::ConnectionState&)> VerifyConnection;
};

// A TLS client configuration: the profile's limits plus the settings.
struct Config {
  std::uint16_t MinVersion = 0;
  std::uint16_t MaxVersion = 0;
  std::vector<std::uint16_t> CurvePreferences;
  std::vector<std::uint16_t> CipherSuites;
  std::optional<std::string> RootCAs;
  std::string ServerName;
  bool InsecureSkipVerify = false;
  std::function<Status(const helper::ConnectionState&)> VerifyConnection;
};

Config ClientConfig(const Context& ctx, const std::optional<Settings>& settings = std::nullopt);

// Puts the configuration's versions, cipher suites and groups on an OpenSSL
// context (nothing for what the configuration leaves at the default), and,
// when the configuration asks for it, a chain check that runs
// VerifyConnection (with the standard verification first unless skipped).
// The configuration must outlive the context's connections.
// REQUIRES: ctx is an SSL_CTX of a client.
Status Apply(const Config& cfg, ssl_ctx_st* ctx);

// OpenSSL names of the suites and groups (for tests and tools).
std::string OpenSSLCipherList(const std::vector<std::uint16_t>& suites);     // TLS 1.2 and lower
std::string OpenSSLCipherSuites(const std::vector<std::uint16_t>& suites);   // TLS 1.3
std::string OpenSSLGroupList(const std::vector<std::uint16_t>& groups);

}  // namespace zelc::util::tls
