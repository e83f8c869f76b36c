// The native texts: the short Spanish and English texts that the window host
// and the UI service show outside the page (tray, notifications, message
// boxes, dialog titles, errors).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace tarnel::ui {

// Switches to "es" or "en"; any other value leaves the language as it is.
void SetLanguage(std::string_view language);
std::string CurrentLanguage();
// The text of key in the current language, else in Spanish, else the key.
std::string T(std::string_view key);
// T with its "%s" and "%d" placeholders filled in order by args.
std::string Tf(std::string_view key, std::initializer_list<std::string_view> args);

}  // namespace tarnel::ui
