#pragma once
// A started service with one approved session that shares the screen, as
// the stream tests need it: what the session sends as text goes to `sent`.

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include <nlohmann/json.hpp>

#include "host/service.h"
#include "protocol/identifiers.h"
#include "support/service_internals.h"

namespace quillmar::testing {

inline void openSharingSession(const std::shared_ptr<host::Desktop>& desktop, std::shared_ptr<host::Service>& svc,
                               std::shared_ptr<host::session>& s,
                               std::function<void(const nlohmann::json&)> sent) {
  host::Config c;
  c.IP = "127.0.0.1";
  c.Desktop = desktop;
  c.DisableOfflinePairing = true;
  svc = *host::Service::New(c);
  ASSERT_TRUE(svc->Start());

  auto p = std::make_shared<host::pending>();
  p->id = protocol::token();
  p->name = "Phone";
  p->sharesScreen = true;
  ASSERT_TRUE(internals(*svc).publishRequest(nullptr, p));
  s = std::make_shared<host::session>();
  std::tie(s->ctx, s->cancel) = base::withCancel(base::background());
  s->name = "Phone";
  s->sharesScreen = true;
  s->transmit = [sent = std::move(sent)](int kind, const nlohmann::json& v) -> base::Result<void> {
    if (kind == host::textMessage) sent(v);
    return {};
  };
  ASSERT_TRUE(internals(*svc).activate(p, s, true));
}

}  // namespace quillmar::testing
