#pragma once
// Requests to the service's API as a fixture makes them: a bearer token and a
// JSON body from one client address, straight into Api::handle without sockets.

#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "relay/api.h"

namespace quillmar::relay {

class ApiCalls : public ::testing::Test {
 protected:
  Response call(std::string_view method, std::string_view target, std::string_view bearer = "",
                std::string_view body = "") {
    std::string auth = bearer.empty() ? std::string() : "Bearer " + std::string(bearer);
    return api_->handle(Request{method, target, auth, body, "application/json", peer_});
  }
  Response callJson(std::string_view method, std::string_view target, std::string_view bearer,
                    const nlohmann::json& body) {
    return call(method, target, bearer, std::string_view(body.dump()));
  }

  std::unique_ptr<Api> api_;
  std::string peer_ = "192.0.2.1";
};

}  // namespace quillmar::relay
