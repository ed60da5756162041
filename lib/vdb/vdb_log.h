// The database layer's logger: the one set for the layer, else the support
// library's default logger.
#pragma once

#include "lib/fennix/log.h"

namespace ZyvoVdb {

const Fennix::Service::Logger* VdbLogger();
void SetVdbLogger(Fennix::Ref<Fennix::Service::Logger> lg);

inline bool VdbLogEnabled(int level) { return VdbLogger()->IsEnabled(level); }

template <class... A>
void VdbLog(int level, std::string_view fmt, const A&... a) {
  Fennix::Service::LogInternal(VdbLogger(), level, fmt, a...);
}

}  // namespace ZyvoVdb
