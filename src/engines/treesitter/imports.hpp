// Internal to the syntax extraction engine: the modules an import statement
// names, each with the names it brings in from it (ReferenceInfo::scope of
// an "import_module" reference), so that a reference to one of those names
// binds in that module. Not for use outside src/engines.
#pragma once

#include <string>
#include <vector>

#include "engines/treesitter/nodes.hpp"

namespace zn::ts {

struct ImportedModule {
  // As written: a Python module path (leading full stops of a relative
  // import kept), or a JavaScript module specifier without its quotes.
  std::string module;
  // The names the statement binds to the module or to what it holds, joined
  // by commas: an imported name and the alias it is bound to (`from a import
  // b as c`: "b,c"), an alias of the module itself (`import a.b as c`,
  // `import * as c from './a'`), a module imported under its own one-part
  // name (`import json`). Empty when it binds none (`import a.b`, a star
  // import, an import for its effects alone).
  std::string names;
};

// Whether the language's import statements are read by imported_modules.
bool reads_import_modules(Lang lang);
// The modules of one import node of a Python or JavaScript-family file, in
// the order written.
std::vector<ImportedModule> imported_modules(ParseContext& ctx, TSNode node, NodeType type);

}  // namespace zn::ts
