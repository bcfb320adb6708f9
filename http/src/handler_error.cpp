/*
 * Rethrows the exception in flight to sort it by type and returns the text for the answer's body.
 */
#include "handler_error.h"

#include <boost/exception/exception.hpp>
#include <boost/exception/get_error_info.hpp>
#include <exception>

#include "tessel/foundation/exception.h"
#include "tessel/http/error_text.h"

namespace Tessel::Http {

std::string HandlerErrorText() {
  static const char* const kUnknown = "Unknow Error";
  try {
    throw;
  } catch (const FrameworkException& e) {
    return e.DisplayText();
  } catch (const boost::exception& e) {
    // Null when no ErrorText is attached; kUnknown is returned then, even if the exception also
    // derives from std::exception.
    const std::string* text = boost::get_error_info<ErrorText>(e);
    return text ? *text : kUnknown;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return kUnknown;
  }
}

}  // namespace Tessel::Http
