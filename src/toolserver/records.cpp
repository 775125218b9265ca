// The request and response records of the standalone server: each is
// checked whole (every failing field named in one ValidationError) and
// turned into a plain map of all its fields in declaration order.
#include <fmt/format.h>

#include <algorithm>

#include "kit/text.hpp"
#include "toolserver/toolserver.hpp"

namespace zn {

using kit::Json;

namespace {

// Gathers the failures of one construction.
class Checker {
 public:
  // Holds the values by reference, so they must outlive the checker. Failures are only collected;
  // a record may be returned only after done() has been called.
  Checker(std::string record, const Json& values) : record_(std::move(record)), values_(values) {}

  // The given value of `name`, or absent when none was given.
  const Json* given(const char* name) const {
    // Anything but an object counts as having no fields: required ones then fail one by one, while
    // a request with only optional fields gets its defaults.
    if (!values_.is_object()) return nullptr;
    auto it = values_.find(name);
    return it == values_.end() ? nullptr : &*it;
  }

  void fail(const std::string& field, const std::string& reason) { failures_.push_back(field + ": " + reason); }

  // An absent field gives the fallback, null gives nullopt, and a wrong type gives the fallback
  // plus a failure. The required flag concerns absence only, nullable only an explicit null.
  std::optional<std::string> text(const char* name, bool required, std::optional<std::string> fallback, bool nullable) {
    const Json* value = given(name);
    if (value == nullptr) {
      if (required) fail(name, "field required");
      return fallback;
    }
    if (value->is_null()) {
      if (!nullable) fail(name, "must not be null");
      return std::nullopt;
    }
    if (!value->is_string()) {
      fail(name, "must be a string");
      return fallback;
    }
    return value->get<std::string>();
  }

  std::string choice(const char* name, bool required, const std::string& fallback,
                     const std::vector<std::string>& allowed) {
    // Absence is settled before the list is consulted, since a fallback need not be an allowed
    // value: a missing "action" falls back to "" and would otherwise be reported a second time.
    if (given(name) == nullptr) {
      if (required) fail(name, "field required");
      return fallback;
    }
    std::optional<std::string> value = text(name, required, fallback, false);
    // Null was already recorded as a failure by text(); the fallback only fills the return value
    // until done() throws.
    if (!value) return fallback;
    if (std::find(allowed.begin(), allowed.end(), *value) == allowed.end()) {
      fail(name, "must be one of " + kit::join(allowed, ", ") + ", not '" + *value + "'");
      return fallback;
    }
    return *value;
  }

  // Bounds are inclusive and a value outside them is refused, not clamped: for token_budget 500
  // passes and 499 fails with "must be between 500 and 8000". A JSON 2000.0 is a float and is
  // refused too.
  int64_t whole(const char* name, int64_t fallback, std::optional<int64_t> lower, std::optional<int64_t> upper) {
    const Json* value = given(name);
    if (value == nullptr) return fallback;
    if (!value->is_number_integer()) {
      fail(name, value->is_null() ? "must not be null" : "must be an integer");
      return fallback;
    }
    const int64_t number = value->get<int64_t>();
    if ((lower && number < *lower) || (upper && number > *upper)) {
      fail(name, fmt::format("must be between {} and {}", lower.value_or(INT64_MIN), upper.value_or(INT64_MAX)));
      return fallback;
    }
    return number;
  }

  bool flag(const char* name, bool fallback) {
    const Json* value = given(name);
    if (value == nullptr) return fallback;
    // Nothing is converted: 1 and "true" are refused.
    if (!value->is_boolean()) {
      fail(name, value->is_null() ? "must not be null" : "must be a boolean");
      return fallback;
    }
    return value->get<bool>();
  }

  std::optional<std::vector<std::string>> text_list(const char* name) {
    const Json* value = given(name);
    // Absent and null are the same here, while an empty list comes back as an empty list.
    if (value == nullptr || value->is_null()) return std::nullopt;
    if (!value->is_array()) {
      fail(name, "must be a list of strings");
      return std::nullopt;
    }
    std::vector<std::string> out;
    for (const Json& item : *value) {
      if (!item.is_string()) {
        fail(name, "must be a list of strings");
        // Stops at the first bad item, so the field is reported once however many items are wrong.
        return std::nullopt;
      }
      out.push_back(item.get<std::string>());
    }
    return out;
  }

  void done() const {
    if (failures_.empty()) return;
    // Names every failure in the order the fields were read. A request without a query and with
    // token_budget 100 gives "2 validation errors for ExploreRequest: query: field required;
    // token_budget: must be between 500 and 8000".
    throw ValidationError(fmt::format("{} validation error{} for {}: {}", failures_.size(),
                                      failures_.size() == 1 ? "" : "s", record_, kit::join(failures_, "; ")));
  }

 private:
  std::string record_;
  const Json& values_;
  std::vector<std::string> failures_;
};

// An unset value becomes null, so the key stays in the dump.
Json opt(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// The counterpart of Checker::choice for records on their way out, whose fields were assigned
// directly and are first checked when dumped.
void require_in(std::vector<std::string>& failures, const char* field, const std::string& value,
                const std::vector<std::string>& allowed) {
  if (std::find(allowed.begin(), allowed.end(), value) == allowed.end()) {
    failures.push_back(std::string(field) + ": must be one of " + kit::join(allowed, ", ") + ", not '" + value + "'");
  }
}

// Keeps the wording of Checker::done(), so both directions report failures alike.
void raise_if(const std::vector<std::string>& failures, const char* record) {
  if (failures.empty()) return;
  throw ValidationError(fmt::format("{} validation error{} for {}: {}", failures.size(),
                                    failures.size() == 1 ? "" : "s", record, kit::join(failures, "; ")));
}

}  // namespace

LastIndexInfo LastIndexInfo::from_summary(const Json& summary) {
  Checker check("LastIndexInfo", summary);
  LastIndexInfo info;
  info.type = check.choice("type", true, "full", {"full", "delta"});
  info.completed_at = check.text("completed_at", true, "", false).value_or("");
  const Json* duration = check.given("duration_seconds");
  // Checked by hand because Checker reads no real numbers. Integers pass as well, and null fails
  // as "must be a number".
  if (duration == nullptr || !duration->is_number()) {
    check.fail("duration_seconds", duration == nullptr ? "field required" : "must be a number");
  } else {
    info.duration_seconds = duration->get<double>();
  }
  // whole() takes absence as the fallback without a failure, so a required number needs this test
  // of its own; the call after it then adds no second failure.
  if (check.given("files_processed") == nullptr) check.fail("files_processed", "field required");
  info.files_processed = check.whole("files_processed", 0, std::nullopt, std::nullopt);
  // Absent and null both leave the rate unset, which model_dump writes as null.
  if (const Json* rate = check.given("files_per_second"); rate != nullptr && !rate->is_null()) {
    if (rate->is_number()) {
      info.files_per_second = rate->get<double>();
    } else {
      check.fail("files_per_second", "must be a number or null");
    }
  }
  // Optional in this record, with 0 when absent; ToolPerformanceInfo requires its count of errors.
  info.errors = check.whole("errors", 0, std::nullopt, std::nullopt);
  check.done();
  return info;
}

Json LastIndexInfo::model_dump() const {
  std::vector<std::string> failures;
  // Checked again because the fields can be set without from_summary.
  require_in(failures, "type", type, {"full", "delta"});
  raise_if(failures, "LastIndexInfo");
  Json out = Json::object();
  out["type"] = type;
  out["completed_at"] = completed_at;
  out["duration_seconds"] = duration_seconds;
  out["files_processed"] = files_processed;
  out["files_per_second"] = files_per_second ? Json(*files_per_second) : Json(nullptr);
  out["errors"] = errors;
  return out;
}

Json IndexStatusResponse::model_dump() const {
  std::vector<std::string> failures;
  require_in(failures, "status", status, {"ready", "indexing", "error", "stopped", "not_initialized"});
  // "unknown": nothing is indexed yet, so there is no health to tell.
  require_in(failures, "health", health, {"healthy", "degraded", "unhealthy", "unknown"});
  // Both ends are allowed. The failure joins those of status and health, so one exception names
  // all three.
  if (progress < 0 || progress > 100) failures.push_back("progress: must be between 0 and 100");
  raise_if(failures, "IndexStatusResponse");
  Json out = Json::object();
  out["status"] = status;
  out["health"] = health;
  out["branch"] = opt(branch);
  out["progress"] = progress;
  out["files_indexed"] = files_indexed;
  out["symbols_indexed"] = symbols_indexed;
  out["last_updated"] = opt(last_updated);
  out["errors_count"] = errors_count;
  // The nested record checks itself and can throw its own ValidationError, but only after this
  // record has passed.
  out["last_index"] = last_index ? last_index->model_dump() : Json(nullptr);
  out["phase"] = opt(phase);
  out["phase_detail"] = opt(phase_detail);
  return out;
}

ForceReindexRequest ForceReindexRequest::from_arguments(const Json& arguments) {
  Checker check("ForceReindexRequest", arguments);
  ForceReindexRequest request;
  // _handle_force_reindex treats an absent and an empty list alike, as a request for the whole
  // tree.
  request.paths = check.text_list("paths");
  request.clear_existing = check.flag("clear_existing", false);
  check.done();
  return request;
}

Json ForceReindexResponse::model_dump() const {
  std::vector<std::string> failures;
  require_in(failures, "status", status, {"accepted", "in_progress", "failed"});
  raise_if(failures, "ForceReindexResponse");
  Json out = Json::object();
  out["status"] = status;
  out["message"] = opt(message);
  // Three states: null when unset, otherwise true or false.
  out["clear_existing"] = clear_existing ? Json(*clear_existing) : Json(nullptr);
  out["error"] = opt(error);
  return out;
}

ToolPerformanceInfo ToolPerformanceInfo::from_stats(const Json& stats) {
  Checker check("ToolPerformanceInfo", stats);
  ToolPerformanceInfo info;
  info.name = check.text("name", true, "", false).value_or("");
  if (check.given("count") == nullptr) check.fail("count", "field required");
  info.count = check.whole("count", 0, std::nullopt, std::nullopt);
  // Used for the four timings, all required. After a failure the 0.0 is a mere placeholder, as
  // done() throws before the record is returned.
  auto real = [&](const char* name) {
    const Json* value = check.given(name);
    if (value == nullptr || !value->is_number()) {
      check.fail(name, value == nullptr ? "field required" : "must be a number");
      return 0.0;
    }
    return value->get<double>();
  };
  info.avg_ms = real("avg_ms");
  info.p95_ms = real("p95_ms");
  info.min_ms = real("min_ms");
  info.max_ms = real("max_ms");
  if (check.given("errors") == nullptr) check.fail("errors", "field required");
  info.errors = check.whole("errors", 0, std::nullopt, std::nullopt);
  check.done();
  return info;
}

// No check is needed here: no field is limited to a set of values or a range.
Json ToolPerformanceInfo::model_dump() const {
  Json out = Json::object();
  out["name"] = name;
  out["count"] = count;
  out["avg_ms"] = avg_ms;
  out["p95_ms"] = p95_ms;
  out["min_ms"] = min_ms;
  out["max_ms"] = max_ms;
  out["errors"] = errors;
  return out;
}

Json GetToolPerformanceStatsResponse::model_dump() const {
  // Starts as an array, so with no timings the answer is {"tools": []} and not null.
  Json list = Json::array();
  for (const ToolPerformanceInfo& tool : tools) list.push_back(tool.model_dump());
  return Json{{"tools", std::move(list)}};
}

ExploreRequest ExploreRequest::from_arguments(const Json& arguments) {
  Checker check("ExploreRequest", arguments);
  ExploreRequest request;
  // Only presence and type are checked, so an empty query passes. The value_or covers an explicit
  // null, which done() then reports.
  request.query = check.text("query", true, "", false).value_or("");
  request.scope = check.choice("scope", false, "module", {"file", "module", "project"});
  request.depth = check.choice("depth", false, "standard", {"quick", "standard", "deep"});
  // The default applies only to an absent field: {"query":"x"} gives 2000, with scope "module" and
  // depth "standard".
  request.token_budget = check.whole("token_budget", 2000, 500, 8000);
  check.done();
  return request;
}

RememberRequest RememberRequest::from_arguments(const Json& arguments) {
  Checker check("RememberRequest", arguments);
  RememberRequest request;
  request.action = check.choice("action", true, "", {"store", "recall", "list", "forget"});
  // Key and value may be absent or null for every action; {"action":"store"} alone passes these
  // checks.
  request.key = check.text("key", false, std::nullopt, true);
  request.value = check.text("value", false, std::nullopt, true);
  // The first "general" serves an absent category. The second only unwraps the optional after a
  // null, which is a failure here.
  request.category = check.text("category", false, std::string("general"), false).value_or("general");
  check.done();
  return request;
}

}  // namespace zn
