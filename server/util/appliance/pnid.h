// The appliance's primary network identifier (PNID), read from the
// system-name file and held for the whole process.
//
//   if (auto s = appliance::ReadPNID(ctx); !s) ...   // at start-up
//   std::string host = appliance::PNID();
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"

namespace zelc::util::appliance {

inline constexpr std::string_view kSystemNameFile = "/etc/tarvik/systemname_info.json";

// Replaces the held PNID with the file's "PNID" member; a failure keeps the
// previous one. Safe against concurrent readers.
Status ReadPNID(const Context& ctx);
// The held PNID; empty before the first successful ReadPNID.
std::string PNID();

}  // namespace zelc::util::appliance
