#pragma once

namespace Zorvik {

// zorvik local [host … | viewer …]: argv[0] is "local".
int runLocalJob(int argc, char** argv);

} // namespace Zorvik
