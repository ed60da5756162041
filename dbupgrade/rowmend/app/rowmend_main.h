// The rowmend program: start-up, the conversions of one release step, exit.
//
//   rowmend <version> [<dsn b64> [<user b64> <password b64>]]
//
// Ends the process through ExitWithStatus: 0 after the conversions ran,
// -1 (255) on every failure it handles.
#pragma once

namespace Rowmend {

[[noreturn]] void ExitWithStatus(int status);
int RowmendMain(int argc, char** argv);

}  // namespace Rowmend
