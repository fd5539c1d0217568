#pragma once
// The window's Host over the real service.

#include <memory>

#include "app/window_model.h"
#include "host/service.h"

namespace quillmar::app {

// New and Start with this configuration; a failed Start closes the service.
base::Result<std::shared_ptr<Host>> startService(host::Config cfg);

}  // namespace quillmar::app
