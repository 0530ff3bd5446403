// Parts of the program that bring heavy libraries (poppler and the thirty-odd libraries under it,
// libphonenumber with protobuf) live in shared modules of their own, loaded on first use, so that
// starting the program does not pay for them: most sessions answer their first request long
// before a PDF or a telephone number comes by.
#pragma once

#include <optional>
#include <string>

namespace zelk::platform {

// The address of `symbol` in the module "libzelk_{name}.so", which is loaded once and kept for
// the life of the process. The module is looked for beside this program's executable, then in
// the build folder the program was built in (where the tests find it). nullptr when it can't be
// loaded or lacks the symbol, with the reason in *error.
void* moduleSymbol(const std::string& name, const char* symbol, std::string* error);

// The path of a file shipped with the program (a module or a helper program), looked for where
// moduleSymbol looks; nullopt when it is in neither place.
std::optional<std::string> besideProgram(const std::string& file);

}  // namespace zelk::platform
