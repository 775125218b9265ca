// One valid call of every action of every tool, on the names and files of the
// end-to-end fixture (tests/data/e2e/repo), shared by the session through the
// daemon (mcp_e2e.cjs) and the standalone server's (standalone_e2e.cjs).
//
// Each case is checked against the input schema the server advertises in
// tools/list before it is sent (required members, enum values, types,
// bounds), so a case that drifts from the catalogue fails by name; then its
// answer must be a result without isError and without an `error` (a null
// one, as some records always carry, says no error).
//
// The cases run in table order on the caller's own copy of the fixture, after
// the callers' own checks; the mutating ones come where every later case
// still finds what it needs: notes are stored before they are read and
// forgotten after, a setting is reset after it was set, the wiki is
// generated before its pages are read, and the re-index comes last but one.
"use strict";

// A value taken from the answer of an earlier case: `from` names the case
// (its `id`), `path` the member ("pages.0.page_id").
const from = (id, path) => ({ $from: id, path });

const CASES = [
  { tool: "status", args: { action: "check" } },
  { tool: "status", args: { action: "perf_stats" } },
  { tool: "status", args: { action: "report" } },

  { tool: "search", args: { action: "symbols", query: "%Greet%" } },
  { tool: "search", args: { action: "code", query: "Hello" } },
  { tool: "search", args: { action: "definition", query: "Greet" } },
  { tool: "search", args: { action: "semantic", query: "greeting for a name" } },

  { tool: "symbol", args: { action: "detail", fqn: "greet.Greet" } },
  { tool: "symbol", args: { action: "references", fqn: "greet.Greet" } },
  { tool: "symbol", args: { action: "callers", fqn: "greet.Greet" } },
  { tool: "symbol", args: { action: "hierarchy", fqn: "greet.Greeter" } },
  { tool: "symbol", args: { action: "similar", fqn: "greet.Greet" } },

  { tool: "file", args: { action: "symbols", path: "greet.go" } },
  { tool: "file", args: { action: "imports", path: "greet.go" } },
  { tool: "file", args: { action: "related", path: "greet.go" } },

  { tool: "files", args: {} },

  { tool: "architecture", args: { action: "components" } },
  { tool: "architecture", args: { action: "dependencies" } },
  { tool: "architecture", args: { action: "endpoints" } },

  { tool: "git", args: { action: "changes", since: "30d" } },
  { tool: "git", args: { action: "hotspots", since: "30d" } },
  { tool: "git", args: { action: "diff", base_branch: "main" } },
  // Left empty, the base is the detected default branch.
  { tool: "git", args: { action: "diff", base_branch: "" } },

  { tool: "quality", args: { action: "dead_code" } },
  { tool: "quality", args: { action: "duplicates" } },
  { tool: "quality", args: { action: "circular_deps" } },
  { tool: "quality", args: { action: "impact", fqn: "greet.Greet" } },

  { tool: "context", args: { action: "task", task: "change the greeting" } },
  { tool: "context", args: { action: "delta", base_branch: "main" } },
  { tool: "context", args: { action: "delta", base_branch: "" } },
  { tool: "context", args: { action: "docs" } },
  { tool: "context", args: { action: "trace", trace: "greet.go:12" } },

  { tool: "tests", args: { action: "recommended", changed_files: ["greet.go"] } },
  { tool: "tests", args: { action: "for_file", path: "greet.go" } },
  { tool: "tests", args: { action: "code_for_test", path: "greet_test.go" } },

  { tool: "explore", args: { query: "greeting" } },

  { tool: "remember", args: { action: "store", key: "e2e-note", value: "Greet is the entry point" } },
  { tool: "remember", args: { action: "recall", key: "e2e-note" } },
  { tool: "remember", args: { action: "list" } },
  { tool: "remember", args: { action: "forget", key: "e2e-note" } },

  { tool: "config", args: { action: "list" } },
  { tool: "config", args: { action: "get", section: "index", key: "git_timeout_s" } },
  // A key that needs no restart: the session goes on as it is.
  { tool: "config", args: { action: "set", section: "context", key: "default_token_budget", value: "1200" } },
  { tool: "config", args: { action: "reset", section: "context", key: "default_token_budget" } },

  { tool: "wiki", args: { action: "status" } },
  // The daemon builds in the background, the standalone server at once:
  // either way the pages exist once the wiki status says it is built.
  { tool: "wiki", args: { action: "generate" }, settle: { tool: "wiki", args: { action: "status" }, until: "built" } },
  { id: "pages", tool: "wiki", args: { action: "list" } },
  { tool: "wiki", args: { action: "read", page_id: from("pages", "pages.0.page_id") } },
  { tool: "wiki", args: { action: "export" } },
  { tool: "wiki", args: { action: "lint" } },
  // The wiki's writing actions are refused with "in_progress" while a
  // background build runs (the earlier callers' checks may have left one
  // running, as the status says "built" all along): as told, retry.
  { tool: "wiki", args: { action: "plan" }, busyRetry: true },
  { tool: "wiki", args: { action: "page_context", page_id: from("pages", "pages.0.page_id") } },
  { tool: "wiki", args: { action: "ask", query: "how is the greeting built", mode: "rag" } },
  {
    tool: "wiki",
    busyRetry: true,
    args: {
      action: "save_page",
      page_id: from("pages", "pages.0.page_id"),
      content:
        "# Greetings\n\n" +
        "The package greet builds greetings [greet.go:L1-L2]. A Greeter holds its language [greet.go:L6-L9]. " +
        "Greet builds the greeting for a name [greet.go:L11-L14]; Say answers in French when asked " +
        "[greet.go:L16-L22]. TestGreet checks the English greeting [greet_test.go:L5-L9].\n",
    },
  },

  {
    tool: "status",
    args: { action: "reindex", paths: ["greet.go"] },
    settle: { tool: "status", args: { action: "check" }, until: (r) => r.status !== "indexing" },
  },
  { tool: "status", args: { action: "check" } },
];

// ---- checks against the advertised schema ---------------------------------------------------

function typeOk(value, type) {
  switch (type) {
    case "string":
      return typeof value === "string";
    case "integer":
      return Number.isInteger(value);
    case "number":
      return typeof value === "number";
    case "boolean":
      return typeof value === "boolean";
    case "array":
      return Array.isArray(value);
    case "object":
      return value !== null && typeof value === "object" && !Array.isArray(value);
    default:
      return true;
  }
}

// The reasons a call does not fit the tool's input schema ([] when it fits).
function schemaProblems(schema, args) {
  const problems = [];
  const properties = (schema && schema.properties) || {};
  for (const name of (schema && schema.required) || []) {
    if (!(name in args)) problems.push(`required ${name} missing`);
  }
  for (const [name, value] of Object.entries(args)) {
    const property = properties[name];
    if (!property) {
      problems.push(`${name} is not a parameter`);
      continue;
    }
    if (property.type && !typeOk(value, property.type)) problems.push(`${name} is not of type ${property.type}`);
    if (property.enum && !property.enum.includes(value)) problems.push(`${name} ${JSON.stringify(value)} not in enum`);
    if (typeof property.minimum === "number" && value < property.minimum) problems.push(`${name} below minimum`);
    if (typeof property.maximum === "number" && value > property.maximum) problems.push(`${name} above maximum`);
    if (property.type === "array" && property.items && property.items.type && Array.isArray(value)) {
      if (!value.every((item) => typeOk(item, property.items.type))) problems.push(`${name} has items of another type`);
    }
  }
  return problems;
}

// ---- running the table ----------------------------------------------------------------------

function resolve(args, answers) {
  const out = {};
  for (const [key, value] of Object.entries(args)) {
    if (value && typeof value === "object" && value.$from) {
      let found = answers[value.$from];
      for (const step of value.path.split(".")) found = found == null ? undefined : found[step];
      if (found === undefined) throw new Error(`no ${value.path} in the answer of ${value.$from}`);
      out[key] = found;
    } else {
      out[key] = value;
    }
  }
  return out;
}

function label(c) {
  return `${c.tool} ${c.args.action || "(no action)"}`;
}

// Runs every case through `client` (the SDK client, connected). `check` is
// the caller's reporter (name, async body); `tools` the tools/list answer.
async function runToolCases(client, tools, check, { timeout = 120000, settleMs = 120000 } = {}) {
  const schemas = Object.fromEntries(tools.map((t) => [t.name, t.inputSchema]));
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const call = async (tool, args) => {
    const result = await client.callTool({ name: tool, arguments: args }, undefined, { timeout });
    if (!Array.isArray(result.content) || result.content.length === 0 || result.content[0].type !== "text") {
      throw new Error(`no text content: ${JSON.stringify(result).slice(0, 300)}`);
    }
    const text = result.content[0].text;
    if (result.isError) {
      // A busy answer ({"status": "in_progress", "error": ...}) is an error
      // result too: told in the one-line form the retry looks for.
      let shown = text;
      try {
        shown = JSON.stringify(JSON.parse(text));
      } catch (_) {}
      throw new Error(`isError: ${shown.slice(0, 400)}`);
    }
    const answer = JSON.parse(text);
    if (answer && typeof answer === "object" && answer.error != null) {
      throw new Error(`error: ${JSON.stringify(answer).slice(0, 400)}`);
    }
    return answer;
  };

  await check("the shared table names every action of every advertised tool", async () => {
    const missing = [];
    for (const tool of tools) {
      const action = tool.inputSchema.properties && tool.inputSchema.properties.action;
      const actions = action && action.enum ? action.enum : [undefined];
      for (const a of actions) {
        if (!CASES.some((c) => c.tool === tool.name && c.args.action === a)) missing.push(`${tool.name} ${a}`);
      }
    }
    if (missing.length) throw new Error(`no case for: ${missing.join(", ")}`);
  });

  const answers = {};
  for (const c of CASES) {
    await check(`case ${label(c)} answers without error`, async () => {
      const args = resolve(c.args, answers);
      const problems = schemaProblems(schemas[c.tool], args);
      if (problems.length) throw new Error(`the case does not fit the advertised schema: ${problems.join("; ")}`);
      let answer;
      for (const end = Date.now() + settleMs; ; ) {
        try {
          answer = await call(c.tool, args);
          break;
        } catch (e) {
          if (!c.busyRetry || !String(e.message).includes('"status":"in_progress"') || Date.now() > end) throw e;
          await sleep(200);
        }
      }
      if (c.id) answers[c.id] = answer;
      if (!c.settle) return;
      const done = typeof c.settle.until === "function" ? c.settle.until : (r) => Boolean(r[c.settle.until]);
      const end = Date.now() + settleMs;
      for (;;) {
        const state = await call(c.settle.tool, c.settle.args);
        if (done(state)) return;
        if (Date.now() > end) throw new Error(`not settled: ${JSON.stringify(state).slice(0, 300)}`);
        await sleep(200);
      }
    });
  }
}

module.exports = { CASES, runToolCases, schemaProblems };
