// The forms a JSON-RPC request id can take on the wire, with what every
// server of the system answers under each: the same id (written as JSON), or
// a refusal (-32600 under a null id) where no exact echo exists. One table
// for the worker sessions, the standalone server, the shim and the control
// socket, so their rules cannot drift apart. For tests only.
#pragma once

#include <string>
#include <vector>

namespace zn::testing {

struct RequestIdCase {
  const char* name;
  const char* literal;  // the id as the client writes it
  const char* echo;     // the id as answered, or nullptr: refused
};

inline const std::vector<RequestIdCase>& request_id_cases() {
  static const std::vector<RequestIdCase> cases = {
      {"small integer", "7", "7"},
      {"smallest 64-bit integer", "-9223372036854775808", "-9223372036854775808"},
      {"largest unsigned 64-bit integer", "18446744073709551615", "18446744073709551615"},
      {"minus zero is the integer zero", "-0", "0"},
      {"text", R"("req-1")", R"("req-1")"},
      {"empty text", R"("")", R"("")"},
      {"escaped letter", R"("caf\u00e9")", R"("caf\u00e9")"},
      {"escaped pair above the plane", R"("\ud83d\ude00")", R"("\ud83d\ude00")"},
      {"raw letter", "\"caf\xC3\xA9\"", R"("caf\u00e9")"},
      {"escaped solidus and quote", R"("a\/b\"c")", R"("a/b\"c")"},
      {"integer beyond 64 bits", "12345678901234567890123", nullptr},
      {"one past the unsigned range", "18446744073709551616", nullptr},
      {"one below the signed range", "-9223372036854775809", nullptr},
      {"beyond the double range", "1e400", nullptr},
      {"below the double range", "-1e400", nullptr},
      {"one with a point", "1.0", nullptr},
      {"fraction", "0.5", nullptr},
      {"exponent", "1e2", nullptr},
      {"NaN", "NaN", nullptr},
      {"Infinity", "Infinity", nullptr},
      {"lone high surrogate", R"("\ud800")", nullptr},
      {"lone low surrogate inside text", R"("x\udc00y")", nullptr},
      {"boolean", "true", nullptr},
      {"empty object", "{}", nullptr},
      {"object", R"({"a": 1})", nullptr},
      {"empty array", "[]", nullptr},
      {"array", "[1]", nullptr},
      // A request that no answer could reach: refused, never run unanswered.
      {"null", "null", nullptr},
  };
  return cases;
}

// A ping request under the id as written.
inline std::string ping_with_id(const char* literal) {
  return std::string(R"({"jsonrpc": "2.0", "id": )") + literal + R"(, "method": "ping"})";
}

}  // namespace zn::testing
