/*
 * Reads the product version out of an OVA's descriptor and compares it with the version of the
 * update repository. GetOvaVersion has ReadOvf use DecodeDescriptor on the descriptor's text, and
 * ValidateOvaVersion turns the outcome of the comparison into at most one error notification. A
 * descriptor without a version is not a read failure: it travels on as an empty version and is
 * reported when the two are compared.
 */
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstring>
#include <memory>

#include "server/component/deployment/ova.h"
#include "server/logger/logger.h"
#include "server/util/file/file.h"
#include "server/util/message/message.h"
#include "server/util/ova/ova.h"

namespace zelc::component::deployment {
namespace {

using util::appliance::Version;
using util::message::Definition;

constexpr Definition kNoOvaVersion{"com.tarvik.korvane.zelc.failed_to_retrieve_ova_version.error",
                                   "com.tarvik.korvane.zelc.general_resolution"};
constexpr Definition kNoRepositoryVersion{"korvane.deployment.migration_upgrade.target_version_not_found_error",
                                          "com.tarvik.korvane.zelc.general_resolution"};
constexpr Definition kVersionsDiffer{"com.tarvik.korvane.zelc.different_ova_update_repo_versions.error",
                                     "com.tarvik.korvane.zelc.different_ova_update_repo_versions.resolution"};

// The descriptor's product version, if it declares one.
using ProductVersion = std::optional<std::string>;

// Finds the first direct child element with that name. A null parent gives null, so calls can be
// nested without a check in between. libxml2 keeps the namespace prefix out of name, so
// "ovf:ProductSection" matches "ProductSection".
const xmlNode* Child(const xmlNode* parent, const char* local) {
  for (const xmlNode* n = parent ? parent->children : nullptr; n; n = n->next)
    if (n->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(n->name), local) == 0) return n;
  return nullptr;
}

// Three outcomes besides a version: malformed XML fails, no ProductSection gives no value, and a
// ProductSection without Version gives an empty string.
Result<ProductVersion> DecodeDescriptor(std::string_view text) {
  // xmlReadMemory takes the length as an int, so a larger size could not be passed on unchanged.
  if (text.size() > size_t(INT32_MAX)) return Fail("ovf: descriptor too large");
  // No network, no entity expansion; libxml2's own depth limit holds.
  const int opts = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  // The nodes looked up below belong to doc and are valid until it is released at return.
  std::unique_ptr<xmlDoc, void (*)(xmlDocPtr)> doc(
      xmlReadMemory(text.data(), static_cast<int>(text.size()), "descriptor.ovf", nullptr, opts), xmlFreeDoc);
  if (!doc) {
    const xmlError* err = xmlGetLastError();
    // libxml2 ends its messages with a newline, which is trimmed to keep the error on one line.
    std::string msg = err && err->message ? err->message : "malformed XML";
    while (!msg.empty() && msg.back() == '\n') msg.pop_back();
    return Fail("ovf: " + msg);
  }
  const xmlNode* product = Child(Child(xmlDocGetRootElement(doc.get()), "VirtualSystem"), "ProductSection");
  if (!product) return ProductVersion{};
  const xmlNode* version = Child(product, "Version");
  std::string out;
  if (version) {
    // The returned text is a fresh allocation owned by the caller; it is copied to out and then
    // freed.
    xmlChar* t = xmlNodeGetContent(version);
    if (t) out = reinterpret_cast<const char*>(t);
    xmlFree(t);
  }
  return ProductVersion{out};
}

std::optional<util::notifications::Notification> validateOvaVersion(const Context& ctx, const Version& ova,
                                                                    const Version& repository) {
  auto log = logger::WithCtxOpID(ctx);
  // Empty versions are settled first and under their own messages. If both are empty, the OVA's is
  // the one reported.
  if (ova.Version.empty()) {
    log.Error("Validate OVA and Update Repository versions failed: missing OVA version");
    return kNoOvaVersion.Notification();
  }
  if (repository.Version.empty()) {
    log.Error("Validate OVA and Update Repository versions failed: missing repository version");
    return kNoRepositoryVersion.Notification();
  }
  // Two ways lead to kVersionsDiffer: versions that were compared and differ, and a comparison
  // that failed, which is logged as well. A version that cannot be compared therefore never counts
  // as a match.
  auto same = ova.EqualUnifiedVersion(repository.Version);
  if (same && *same) return std::nullopt;
  if (!same) log.Errorf("Validate OVA and Update Repository versions failed: {}",
                        logger::TruncatedError(same.error().Text()));
  return kVersionsDiffer.MsgArgs(ova.Version, repository.Version).Notification();
}

}  // namespace

Result<Version> GetOvaVersion(const Context& ctx, const std::string& path) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Get OVA [{}] version", logger::Truncated(path));
  // The file record's local path, real already (as the OVA's checksum and
  // signature readers take it).
  auto pv = util::ova::ReadOvf<ProductVersion>(ctx, path, DecodeDescriptor);
  if (!pv) {
    log.Errorf("Get OVA [{}] version failed: {}", logger::Truncated(path), logger::TruncatedError(pv.error().Text()));
    return Fail(pv.error());
  }
  if (!*pv) {
    log.Infof("Get OVA [{}] version: not available", logger::Truncated(path));
    return Version{};
  }
  Version v;
  // Result outside, optional inside: both were checked above, so both can be dereferenced here.
  v.Version = **pv;
  log.Infof("Get OVA [{}] version: [{}]", logger::Truncated(path), logger::Truncated(v.String()));
  return v;
}

util::notifications::Wrapper ValidateOvaVersion(const Context& ctx, const Version& ova, const Version& repository) {
  logger::WithCtxOpID(ctx).Infof("Validate OVA [{}] and Update Repository [{}] versions", ova.String(),
                                 repository.String());
  auto result = util::notifications::NewWrapper();
  if (auto n = validateOvaVersion(ctx, ova, repository)) result.WithError(std::move(*n));
  util::notifications::Log(ctx, "ValidateOvaVersion", &result);
  return result;
}

}  // namespace zelc::component::deployment
