#include "protocol/records.h"

#include <nlohmann/json.hpp>

namespace quillmar::protocol {

void to_json(nlohmann::json& j, const Display& d) {
  j = nlohmann::json{{"width", d.Width}, {"height", d.Height}, {"primary", d.Primary}};
  if (!d.ID.empty()) j["id"] = d.ID;
}

void to_json(nlohmann::json& j, const Device& d) {
  j = nlohmann::json{{"name", d.Name}, {"platform", d.Platform}};
  // Empty for a session that does not share the screen: the controller then
  // learns nothing about it.
  if (!d.Resolution.empty()) j["resolution"] = d.Resolution;
  if (!d.Displays.empty()) j["displays"] = d.Displays;
  if (d.DisplayRefresh) j["display_refresh"] = true;
  if (d.PresentationStart) j["presentation_start"] = true;
  if (d.KeyboardFunctionKeys) j["keyboard_function_keys"] = true;
}

}  // namespace quillmar::protocol
