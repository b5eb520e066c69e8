#include "support/http_server.h"

namespace lc::test {

Result<std::unique_ptr<TestServer>> StartLocalServer() {
  return Fail(MakeError("no test server: the Wine test script names one in LC_TEST_HTTP_URL"));
}

}  // namespace lc::test
