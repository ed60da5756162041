#include "kaltolib/object/common.h"
#include "server/component/kr/kr.h"
#include "server/logger/logger.h"
#include "server/util/kaltoclient/kaltoclient.h"

namespace zelc::component::kr {

Result<std::vector<kalto::types::Extension>> GetRegisteredExtensions(const Context& ctx, const Connection& conn) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Getting registered extensions with the given Korvane: {}", logger::Truncated(conn.String()));
  auto c = util::kaltoclient::Get(ctx, conn);
  if (!c) {
    log.Errorf("Failed getting connection to the Korvane[{}] to get all extensions: {}", conn.String(),
               c.error().Text());
    return Fail(c.error());
  }
  struct Releaser {
    const Context& ctx;
    const util::kaltoclient::ClientPtr& c;
    ~Releaser() { util::kaltoclient::Release(ctx, c); }
  } release{ctx, *c};
  auto em = kalto::object::GetExtensionManager((*c)->API());
  if (!em) {
    log.Errorf("Failed while creating ExtensionManager: {}", logger::TruncatedError(em.error().Text()));
    return Fail(em.error());
  }
  auto list = em->List(ctx);
  if (!list) {
    log.Errorf("Failed listing Extensions: {}", logger::TruncatedError(list.error().Text()));
    return Fail(list.error());
  }
  return list;
}

}  // namespace zelc::component::kr
