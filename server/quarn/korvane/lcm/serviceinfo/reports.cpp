#include "server/quarn/korvane/lcm/serviceinfo/reports.h"

#include "quarnrt/bindings/record.h"

namespace zelc::quarnapi::korvane::lcm::reports {

using namespace quarn::bindings;
namespace sk = skeleton;

namespace {
const std::string kName = "com.tarvik.korvane.lcm.reports";
}  // namespace

BindingTypePtr ReportsTokenBindingType() {
  using R = ReportsToken;
  return RecordBuilder<R>(kName + ".token")
      .Field("token", QUARN_MEMBER(R, Token), NewStringType())
      .Field("expiry", QUARN_MEMBER(R, Expiry), NewDateTimeType())
      .Struct();
}

BindingTypePtr ReportsLocationBindingType() {
  using R = ReportsLocation;
  return RecordBuilder<R>(kName + ".location")
      .Field("uri", QUARN_MEMBER(R, Uri), NewUriType())
      .Field("download_file_token", QUARN_MEMBER(R, DownloadFileToken), NewReferenceType(&ReportsTokenBindingType))
      .Struct();
}

BindingTypePtr ReportsToken::Type__() {
  static const BindingTypePtr t = ReportsTokenBindingType();
  return t;
}
BindingTypePtr ReportsLocation::Type__() {
  static const BindingTypePtr t = ReportsLocationBindingType();
  return t;
}

sk::ApiInterfacePtr NewReportsApiInterface(std::shared_ptr<ReportsProvider> provider) {
  using P = ReportsProvider;
  sk::Table<P> t{"Reports", std::string(kReportsInterface), {}};
  // A name the report folder cannot serve (a link out of it, a folder) is
  // the caller's mistake: invalid_argument, besides the declared three.
  t.operations = {{.wire = "get",
                   .invokeName = "get",
                   .inputs = {{"report", "Report", NewIdType({"com.tarvik.korvane.lcm.report"}), sk::Placement::kPath}},
                   .output = NewReferenceType(&ReportsLocationBindingType),
                   .errors = {sk::Unauthenticated(), sk::NotFound(), sk::ErrorKind(), sk::InvalidArgument()},
                   .httpMethod = "GET",
                   .urlTemplate = "/korvane/lcm/reports/{report}",
                   .call = sk::Call(&P::Get)}};
  return sk::NewApiInterface(std::move(t), std::move(provider));
}

}  // namespace zelc::quarnapi::korvane::lcm::reports
