#pragma once
#include <exception>
#include <optional>
#include <string>

namespace Zorvik {

// The account service refused this device's stored sign-in (an authorised
// request answered 401: the local services forget every sign-in when they
// restart): the line that tells the person what to run; none for any other failure.
std::optional<std::string> refusedSignInText(const std::exception& failure);

// `zorvik account …`: the arguments after "account"; the process's exit status.
int runAccountCommand(int argc, char** argv);

} // namespace Zorvik
