/*
 * Checks that a Status reads either as success or as a code with a message, which is the code's
 * standard text unless the failure brought its own.
 */
#include "tessel/sys/status.h"

#include <gtest/gtest.h>

namespace Tessel::Sys {
namespace {

TEST(StatusTest, SuccessFailureAndWhatEachReadsAs) {
  const Status ok;
  EXPECT_TRUE(ok.Ok());
  EXPECT_EQ(ok.Message(), "");
  const Status code = std::errc::permission_denied;
  EXPECT_FALSE(code.Ok());
  EXPECT_EQ(code.Code(), std::errc::permission_denied);
  EXPECT_EQ(code.Message(), std::make_error_code(std::errc::permission_denied).message());
  const Status told = Status::Failed(std::errc::invalid_argument, "entry ../x leads outside");
  EXPECT_EQ(told.Code(), std::errc::invalid_argument);
  EXPECT_EQ(told.Message(), "entry ../x leads outside");
  // An error_code of zero converts to success, not to a failure.
  EXPECT_TRUE(Status(std::error_code()).Ok());
}

}  // namespace
}  // namespace Tessel::Sys
