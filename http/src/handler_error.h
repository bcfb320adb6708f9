#pragma once

#include <string>

namespace Tessel::Http {

// The body of the 500 answer for the exception being handled; call it only
// inside a catch block.
std::string HandlerErrorText();

}  // namespace Tessel::Http
