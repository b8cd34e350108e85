#pragma once
// The user's preferred UI languages, most preferred first.

#include <string>
#include <vector>

namespace velmar::platform {

// Linux: the entries of LANGUAGE (colon-separated), then the messages locale (the first set of
// LC_ALL, LC_MESSAGES, LANG). The C and POSIX locales name no language and are left out.
std::vector<std::string> preferred_ui_languages();

}  // namespace velmar::platform
