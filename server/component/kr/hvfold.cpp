#include "kaltolib/fault/fault.h"
#include "kaltolib/object/common.h"
#include "server/component/kr/facts.h"
#include "server/logger/logger.h"
#include "server/util/hvfold/hvfold.h"
#include "server/util/kaltoclient/kaltoclient.h"

namespace zelc::component::kr {

namespace {

// The server's advanced settings through the session's option manager.
class sessionOptions final : public util::hvfold::OptionManager {
 public:
  explicit sessionOptions(kalto::zyvo25::ClientPtr c) : c_(std::move(c)) {}
  Result<std::vector<util::hvfold::OptionValue>> Query(const Context& ctx, const std::string& name) override {
    if (!c_->ServiceContent.Setting) return Fail("the server has no option manager");
    auto r = kalto::object::OptionManager(c_, *c_->ServiceContent.Setting).Query(ctx, name);
    if (!r) return Fail(r.error());
    std::vector<util::hvfold::OptionValue> out;
    for (const auto& v : *r) {
      const kalto::types::OptionValue* o = v.Get();
      if (!o) continue;
      util::hvfold::OptionValue ov{o->Key, std::nullopt};
      if (const auto* s = o->Value.As<std::string>()) ov.Text = *s;
      out.push_back(std::move(ov));
    }
    return out;
  }
  bool IsInvalidName(const Error& err) const override { return kalto::fault::Is<kalto::types::InvalidName>(err); }

 private:
  kalto::zyvo25::ClientPtr c_;
};

}  // namespace

Result<bool> GetHVFOLD(const Context& ctx, const Connection& conn) {
  auto log = logger::WithCtxOpID(ctx);
  auto c = util::kaltoclient::Get(ctx, conn);
  if (!c) {
    log.Errorf("Check if HVFOLD environment failed to connect to {}", logger::Truncated(conn.String()));
    return Fail(c.error());
  }
  auto yes = IsHVFOLDOn(ctx, (*c)->API());
  util::kaltoclient::Release(ctx, *c);
  return yes;
}

Result<bool> IsHVFOLDOn(const Context& ctx, const kalto::zyvo25::ClientPtr& c) {
  sessionOptions options(c);
  return util::hvfold::IsHVFOLD(ctx, options);
}

}  // namespace zelc::component::kr
