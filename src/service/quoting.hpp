// Quoting for the formats definitions are written in, so that a value (a path
// with blanks, quotes, "$" or "%") stays one literal value and cannot change
// what the definition does. Values never hold control characters (checkDefinition).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvane::service {

// A systemd command line (ExecStart=): every word double-quoted with \ and "
// escaped and "%" doubled (specifiers); "$" is doubled in the arguments, where
// systemd expands variables, and left alone in the executable, where it does not.
std::string systemdCommandLine(std::string_view executable, const std::vector<std::string>& arguments);

// A systemd setting taken whole, without unquoting (WorkingDirectory=): only
// specifiers need escaping.
std::string systemdValue(std::string_view value);

// One POSIX shell word: single-quoted, a ' inside written as '\''.
std::string shellWord(std::string_view word);

// Shell words joined by blanks.
std::string shellWords(const std::vector<std::string>& words);

}  // namespace corvane::service
