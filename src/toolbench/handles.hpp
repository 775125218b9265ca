// Handles for the names an answer shows redacted.
//
// A symbol's fqn or a file's path can hold a secret (`app.ghp_<token>.helper`,
// `app/ghp_<token>.py`) and is handed out redacted. So that a redacted name
// handed back (the `fqn` that `next_steps` suggests, a path of an outline)
// still finds what it stood for, it is handed out as a handle: its redacted
// form when that is the only name of the index of that kind to read so, else
// the form redacted_names gives it among all the index's names that read
// alike ("app.[REDACTED].helper#2"). Such a set depends on the index alone,
// so a handle reads the same in every answer until the index changes, and
// the tools that take an fqn or a path resolve it back.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kit/json.hpp"

namespace zn {

class Repository;

// Replaces, at any depth of `result`, each text member named "fqn" or
// "..._fqn" that redaction would change by its handle among the index's
// symbols (or among its files, when it names a file and no symbol), and
// each text member named "path", "file", "..._path" or "..._file" by its
// handle among the index's files. Texts that redaction leaves as they are
// stay. Run before the answer's redaction.
void hand_out_name_handles(Repository& repository, kit::Json& result);

// The name of the index that `handle` stands for, when it is a handle that
// hand_out_name_handles would give (a symbol's fqn when `symbol`, else a
// file's path); absent for any other text.
std::optional<std::string> resolve_name_handle(Repository& repository, std::string_view handle, bool symbol);

// The arguments of a call with every "fqn" and "path" text that is a handle
// replaced by the name it stands for.
kit::Json resolve_name_handles(Repository& repository, const kit::Json& arguments);

}  // namespace zn
