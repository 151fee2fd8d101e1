// What other modules hang on the language choice: the listener that runs after each change of the
// locale, and the replacement of a shipped table for tests.
#pragma once

#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ivra {
class Services;
}

namespace ivra::i18n {

// Runs after each change of the locale, once the new one is current: the reminder plan installs
// the rewrite of its planned texts here. Its failures are its own.
std::function<void(Services&)>& localeChangeListener();

// Tests only: the table used for `code` instead of the shipped one (until the process ends or
// another replacement).
void replace_table_for_tests(std::string_view code, nlohmann::json table);

}  // namespace ivra::i18n
