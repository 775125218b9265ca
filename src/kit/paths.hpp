// Path helpers: shell-style matching, lexical normalisation, and the user's
// home directory. Thread-safe: pure functions, apart from home_directory's
// reading of the environment and the password database.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace zn::kit {

// Glob matching: *, ?, [seq], [!seq]; '*' also matches '/', and a leading '.'
// is not special. Case-sensitive; matched per code point.
bool fnmatchcase(std::string_view name, std::string_view pattern);
// The same as fnmatchcase: names are not case-folded on POSIX.
bool fnmatch(std::string_view name, std::string_view pattern);
// One glob compiled once, for matching many names as fnmatchcase does.
// Immutable, so shared between threads freely.
class CompiledGlob {
 public:
  explicit CompiledGlob(std::string_view pattern);
  bool matches(std::string_view name) const;

 private:
  struct Compiled;
  std::shared_ptr<const Compiled> compiled_;
};
// The regex pattern text of a glob ("*.py" gives (?s:.*\.py)\Z); kit::Regex
// reads it with the same meaning as fnmatchcase.
std::string fnmatch_translate(std::string_view pattern);

// Lexical POSIX normpath: folds ".", "..", repeated slashes; "" -> ".";
// keeps one or two leading slashes as POSIX does ("//x" stays "//x").
std::string normpath(std::string_view path);

// $HOME when set and not empty (verbatim), else the home directory of the
// process's user in the password database. std::runtime_error "Could not
// determine home directory." when neither gives one.
std::filesystem::path home_directory();

}  // namespace zn::kit
