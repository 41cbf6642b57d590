#pragma once

namespace Zorvik {

// `zorvik account …`: the arguments after "account"; the process's exit status.
int runAccountCommand(int argc, char** argv);

} // namespace Zorvik
