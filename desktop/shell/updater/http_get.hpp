#pragma once
// A plain HTTPS GET for the updater: the system's trust store (SSL_CERT_FILE
// works), SNI, host-name check, TLS 1.2 or newer, redirects followed, a body
// limit and a timeout per step. Plain HTTP is accepted only for loopback
// hosts, where no network sits in between.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/base/result.hpp"

namespace halvorstine::shell {

struct HttpResponse {
  unsigned status = 0;
  std::string body;
};

struct HttpGetOptions {
  std::size_t max_body = 1 << 20;
  std::chrono::seconds timeout{30};
  int max_redirects = 5;
};

// Any status is a response; errors are failures to get one. The URL of the
// final answer is not reported.
Result<HttpResponse> http_get(std::string_view url, const HttpGetOptions& options = {});

}  // namespace halvorstine::shell
