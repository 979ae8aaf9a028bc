#include <nlohmann/json.hpp>

#include "settings/settings_change/gui.hpp"

// The texts and the button rule of the approval window. Compiled into dorv and into the window
// module, so neither needs the other's symbols.
namespace dorv::settings_change::gui {

std::optional<Decision> frame_decision(bool cancel_clicked, bool escape_pressed,
                                       bool approve_clicked) {
  if (cancel_clicked || escape_pressed) return Decision::declined;
  if (approve_clicked) return Decision::approved;
  return std::nullopt;
}

const char* heading_text(bool roots) {
  return roots ? "Approve deletion roots change" : "Approve settings change";
}
const char* approve_text(bool roots) {
  return roots ? "Approve deletion roots" : "Approve change";
}

std::string value_text(const std::optional<Document>& value) {
  if (!value) return "<missing>";
  // Bytes that are not UTF-8 show as U+FFFD: the window never shows an empty value in place of
  // one it could not print.
  return value->dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace dorv::settings_change::gui
