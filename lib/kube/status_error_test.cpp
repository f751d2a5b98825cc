#include "lib/kube/status_error.h"

#include <gtest/gtest.h>

namespace plova::kube {
namespace {

TEST(StatusErrorTest, Decodes) {
  struct Case {
    const char* name;
    long http;
    const char* body;
    int code;
    const char* reason;
    const char* message;
  };
  const Case cases[] = {
      {"status object", 409,
       R"({"kind":"Status","apiVersion":"v1","status":"Failure","message":"leases.ipam.plova.dev \"192-0-2-9\" already exists","reason":"AlreadyExists","code":409})",
       409, "AlreadyExists", R"(leases.ipam.plova.dev "192-0-2-9" already exists)"},
      {"status without reason", 404, R"({"kind":"Status","message":"gone away","code":404})", 404,
       "NotFound", "gone away"},
      {"no status", 403, "<html>forbidden</html>", 403, "Forbidden",
       "the server does not allow access to the requested resource"},
      {"other JSON", 500, R"({"kind":"Lease"})", 500, "InternalError",
       "an error on the server has prevented the request from succeeding"},
      {"unknown code", 418, "", 418, "",
       "the server responded with the status code 418 but did not return more information"},
      {"reason of wrong type", 409, R"({"kind":"Status","reason":7,"message":3})", 409, "Conflict",
       "the server reported a conflict"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = statusErrorFrom(c.http, c.body);
    EXPECT_EQ(err.message(), c.message);
    EXPECT_EQ(codeOf(err), c.code);
    EXPECT_EQ(reasonOf(err), c.reason);
  }
}

TEST(StatusErrorTest, HelpersSeeThroughContext) {
  Error err = statusErrorFrom(409, R"({"kind":"Status","reason":"Conflict","message":"m"})")
                  .context("unable to update lease");
  EXPECT_EQ(err.message(), "unable to update lease: m");
  EXPECT_TRUE(isConflict(err));
  EXPECT_FALSE(isAlreadyExists(err));
  EXPECT_FALSE(isNotFound(err));
  // No status: an empty reason.
  Error plain("connection refused");
  EXPECT_EQ(reasonOf(plain), "");
  EXPECT_EQ(codeOf(plain), 0);
  EXPECT_FALSE(isConflict(plain));
}

}  // namespace
}  // namespace plova::kube
