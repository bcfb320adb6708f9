// The 500 answer's body for an exception a handler let escape.
//
// Threading: any thread, inside the catch block that handles it.
#pragma once

#include <string>

namespace Tessel::Http {

// The body of the 500 answer for the exception being handled; call it only
// inside a catch block.
std::string HandlerErrorText();

}  // namespace Tessel::Http
