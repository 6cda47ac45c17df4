// Interface texts: every text of the windows, the tray and the update status is
// written in English and shown through localized_text, which gives the Romanian
// text when the interface language is Romanian.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace parlivo {

enum class UiLanguage { English, Romanian };

// The interface language from the user's preferred languages: the entries of
// LANGUAGE (a colon-separated list), then the messages locale (the first of LC_ALL,
// LC_MESSAGES and LANG that is set and not empty). See ui_language_from.
UiLanguage detect_ui_language();

// The first name whose primary subtag (the text before the first "-", "_", "." or
// "@", trimmed of white space) is "ro" or "en", ignoring ASCII case, decides; other
// names are passed over; English when none decides.
UiLanguage ui_language_from(std::span<const std::string> preferred);

// The preferred names that detect_ui_language reads from the environment.
std::vector<std::string> preferred_ui_languages();

// The Romanian text of an English text when the language is Romanian and the table
// holds exactly that text (same bytes); otherwise the argument itself. Never
// allocates: the result views the argument or a constant.
std::string_view localized_text(UiLanguage language, std::string_view english);

// The whole table, English text first, for checks of its contents.
std::span<const std::pair<std::string_view, std::string_view>> text_table();

}  // namespace parlivo
