// The modules a file imports, each with the names its statement brings in
// from it (the scope of an "import_module" reference): what binding reads to
// bind an imported name in its module. Python and the JavaScript family.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engines/treesitter/treesitter.hpp"

namespace zn {
namespace {

using Strings = std::vector<std::string>;

// "line module [names]" of the file's "import_module" references, in order.
Strings modules_of(const std::string& language, const std::string& code) {
  static thread_local TreeSitterEngine engine;
  const ParseResult result = engine.parse_content(code, language, "m.x");
  Strings out;
  for (const ReferenceInfo& ref : result.references) {
    if (ref.kind == IMPORT_MODULE_KIND) out.push_back(std::to_string(ref.line) + " " + ref.name + " [" + ref.scope + "]");
  }
  return out;
}

TEST(ImportModules, EachModuleWithTheNamesItsStatementBringsIn) {
  struct Case {
    const char* language;
    const char* code;
    Strings expected;
  } cases[] = {
      {"python", "from b.y import Base\n", {"1 b.y [Base]"}},
      {"python", "from a.b import (\n    c as d,\n    e,\n)\n", {"1 a.b [c,d,e]"}},
      {"python", "from . import y\nfrom .util import helper\n", {"1 . [y]", "2 .util [helper]"}},
      {"python", "import a.x as ax, json\nimport os.path\n", {"1 a.x [ax]", "1 json [json]", "2 os.path []"}},
      {"python", "from x import *\n", {"1 x []"}},
      {"typescript", "import {something} from './a';\nimport {Base} from './b';\n", {"1 ./a [something]", "2 ./b [Base]"}},
      {"typescript", "import D, {A as B, C} from '../lib/x.js';\n", {"1 ../lib/x.js [D,A,B,C]"}},
      {"typescript", "import * as ns from \"./models\";\nimport './side';\n", {"1 ./models [ns]", "2 ./side []"}},
      {"typescript", "import type {Schema} from './schemas.js';\n", {"1 ./schemas.js [Schema]"}},
      {"tsx", "import React, {Component} from 'react';\n", {"1 react [React,Component]"}},
      {"javascript", "import {helper} from './util.js';\n", {"1 ./util.js [helper]"}},
      // Other languages' imports name no module here.
      {"java", "import java.util.List;\nclass A {}\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(modules_of(c.language, c.code), c.expected);
  }
}

}  // namespace
}  // namespace zn
