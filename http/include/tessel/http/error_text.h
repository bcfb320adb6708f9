// The text a handler attaches to an exception of the Boost exception family;
// when the handler lets it escape, the text becomes the 500 answer's body:
//   throw boost::enable_error_info(std::runtime_error("x")) << ErrorText("no such user");
//
// Threading: a tag type; any thread.
#pragma once

#include <boost/exception/error_info.hpp>
#include <string>

namespace Tessel::Http {

using ErrorText = boost::error_info<struct ErrorTextTag, std::string>;

}  // namespace Tessel::Http
