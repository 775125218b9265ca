// Decision questions and answers: the three question builders, the typed
// accessors of a result, and the lenient number readers.
#include <fmt/format.h>

#include "engines/decision/decision.hpp"
#include "kit/repr.hpp"

namespace zn {

namespace {

// The answer object of one question; an empty one when the entry is missing
// or empty-like, so that every member reads as missing.
const kit::Json& answer_of(const kit::Json& answers, std::string_view name) {
  static const kit::Json empty = kit::Json::object();
  if (!answers.is_object()) return empty;
  auto it = answers.find(name);
  if (it == answers.end() || !kit::truthy(*it)) return empty;
  if (!it->is_object()) {
    throw DecisionAnswerError(fmt::format("answer {} is {}, not an object", kit::repr_str(name), kit::type_name(*it)));
  }
  return *it;
}

kit::Json field(const kit::Json& answer, std::string_view name) {
  auto it = answer.find(name);
  return it == answer.end() ? kit::Json() : *it;
}

}  // namespace

double DecisionResult::noul(std::string_view name) const {
  return decision::_as_float(field(answer_of(answers, name), "noul"), 0.5);
}

ChoiceAnswer DecisionResult::choice(std::string_view name) const {
  const kit::Json& answer = answer_of(answers, name);
  ChoiceAnswer out;
  const kit::Json probabilities = field(answer, "probabilities");
  if (kit::truthy(probabilities)) {
    if (!probabilities.is_object()) {
      throw DecisionAnswerError(fmt::format("probabilities of answer {} are {}, not an object", kit::repr_str(name),
                                            kit::type_name(probabilities)));
    }
    for (const auto& [option, value] : probabilities.items()) {
      out.probabilities.emplace_back(option, decision::_as_float(value, 0.0));
    }
  }
  const kit::Json chosen = field(answer, "choice");
  // No option is derived from the probabilities: no choice member, no option.
  if (!chosen.is_null()) out.option = kit::text_form(chosen);
  out.confidence = decision::_as_float(field(answer, "confidence"), 0.0);
  return out;
}

std::pair<double, double> DecisionResult::score(std::string_view name) const {
  const kit::Json& answer = answer_of(answers, name);
  return {decision::_as_float(field(answer, "score"), 0.0), decision::_as_float(field(answer, "confidence"), 0.0)};
}

namespace decision {

kit::Json choice(const std::string& instructions, const kit::Json& criteria) {
  if (!kit::truthy(criteria)) throw std::invalid_argument("choice() needs at least one option");
  if (!criteria.is_object()) {
    throw std::invalid_argument("choice() criteria must map option ids to descriptions, got " +
                                kit::type_name(criteria));
  }
  kit::Json question = kit::Json::object();
  question["type"] = "choice";
  question["instructions"] = instructions;
  question["criteria"] = criteria;
  return question;
}

kit::Json score(const std::string& instructions, const std::vector<std::string>& levels) {
  if (levels.size() < 2) throw std::invalid_argument("score() needs at least two levels");
  kit::Json question = kit::Json::object();
  question["type"] = "score";
  question["instructions"] = instructions;
  question["criteria"] = levels;
  return question;
}

kit::Json noul(const std::string& instructions, const std::optional<kit::Json>& criteria) {
  kit::Json question = kit::Json::object();
  question["type"] = "noul";
  question["instructions"] = instructions;
  if (criteria && kit::truthy(*criteria)) question["criteria"] = *criteria;
  return question;
}

std::optional<std::string> unusable_answers(const kit::Json& answers, const kit::Json& questions) {
  if (!answers.is_object()) return "the answers are " + kit::type_name(answers) + ", not an object";
  if (!questions.is_object()) return std::nullopt;
  // Exactly the shapes the accessors cannot read (they raise on them, on
  // every replay of a cached answer); numbers they read leniently.
  for (const auto& [name, question] : questions.items()) {
    auto it = answers.find(name);
    if (it == answers.end() || !kit::truthy(*it)) continue;  // unanswered: the accessors' fallbacks
    const std::string which = kit::repr_str(name);
    if (!it->is_object()) return fmt::format("answer {} is {}, not an object", which, kit::type_name(*it));
    auto p = it->find("probabilities");
    if (p != it->end() && kit::truthy(*p) && !p->is_object()) {
      return fmt::format("probabilities of answer {} are {}, not an object", which, kit::type_name(*p));
    }
  }
  return std::nullopt;
}

double _as_float(const kit::Json& value, double fallback) { return kit::json_to_float(value).value_or(fallback); }

int64_t _as_int(const kit::Json& value, int64_t fallback) { return kit::json_to_int(value).value_or(fallback); }

}  // namespace decision

}  // namespace zn
