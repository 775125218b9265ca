// End-to-end session of a real MCP client against the standalone server:
// the program started with ZELTO_NORVAK_TOOLSERVER=REPO, no daemon.
//
//   node standalone_e2e.cjs PROGRAM REPO
//
// PROGRAM is the built zelto-norvak, REPO a git working tree to serve (the
// caller's copy of the fixture). HOME and the XDG directories must already
// point into a private temporary directory. The official MCP TypeScript SDK
// is found through NODE_PATH (CommonJS build).
//
// Prints one line per check ("ok - ..." / "not ok - ...: reason") and exits 0
// when all passed, 1 otherwise.
"use strict";

const { spawn } = require("node:child_process");
const fs = require("node:fs");
const path = require("node:path");

const { Client } = require("@modelcontextprotocol/sdk/client/index.js");
const { StdioClientTransport } = require("@modelcontextprotocol/sdk/client/stdio.js");
const { McpError } = require("@modelcontextprotocol/sdk/types.js");
const { z } = require("zod");

const [program, repo] = process.argv.slice(2);
if (!program || !repo) {
  console.error("usage: node standalone_e2e.cjs PROGRAM REPO");
  process.exit(2);
}

let failures = 0;
async function check(name, body) {
  try {
    await body();
    console.log(`ok - ${name}`);
  } catch (e) {
    failures += 1;
    console.log(`not ok - ${name}: ${e && e.stack ? e.stack : e}`);
  }
}
function assert(cond, message) {
  if (!cond) throw new Error(message);
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// No chat model: the wiki is built from structure alone.
const serverEnv = () => {
  const env = { ...process.env, ZELTO_NORVAK_TOOLSERVER: repo };
  for (const name of Object.keys(env)) if (name.startsWith("ZELTO_LLM_")) delete env[name];
  return env;
};

const { CASES, runToolCases } = require("../e2e/tool_cases.cjs");

function textOf(result) {
  assert(Array.isArray(result.content) && result.content.length === 1, "not one content item");
  assert(result.content[0].type === "text", `content type ${result.content[0].type}`);
  return result.content[0].text;
}

// ---- raw line session: what the SDK client never sends -------------------------------------

function rawSession() {
  const child = spawn(program, [], { stdio: ["pipe", "pipe", "pipe"], env: serverEnv() });
  const lines = [];
  const waiters = [];
  let buffer = "";
  child.stdout.setEncoding("utf8");
  child.stdout.on("data", (chunk) => {
    buffer += chunk;
    let nl;
    while ((nl = buffer.indexOf("\n")) >= 0) {
      lines.push(buffer.slice(0, nl));
      buffer = buffer.slice(nl + 1);
      waiters.splice(0).forEach((w) => w());
    }
  });
  child.stderr.on("data", () => {});
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  return {
    child,
    exited,
    send(text) {
      child.stdin.write(text + "\n");
    },
    async next(limitMs) {
      const end = Date.now() + limitMs;
      while (lines.length === 0) {
        const left = end - Date.now();
        if (left <= 0) throw new Error("no line on standard output in time");
        await Promise.race([new Promise((r) => waiters.push(r)), sleep(left)]);
      }
      return JSON.parse(lines.shift());
    },
  };
}

async function rawChecks() {
  const s = rawSession();
  await check("bad requests get their JSON-RPC errors", async () => {
    const cases = [
      ["not json at all", -32700, null],
      ["[]", -32600, null],
      [JSON.stringify({ jsonrpc: "1.0", id: 3, method: "ping" }), -32600, 3],
      [JSON.stringify({ jsonrpc: "2.0", id: 4, method: "no/such/method" }), -32601, 4],
      [JSON.stringify({ jsonrpc: "2.0", id: 5, method: "tools/call", params: { arguments: {} } }), -32602, 5],
    ];
    for (const [line, code, id] of cases) {
      s.send(line);
      const reply = await s.next(10000);
      assert(reply.error && reply.error.code === code, `${line} -> ${JSON.stringify(reply)}`);
      assert(reply.id === id, `${line}: id ${JSON.stringify(reply.id)}`);
    }
  });
  await check("the server exits cleanly when standard input closes", async () => {
    s.child.stdin.end();
    const { code } = await Promise.race([s.exited, sleep(15000).then(() => ({ code: "still running" }))]);
    assert(code === 0, `exit ${code}`);
  });
}

// ---- the session ----------------------------------------------------------------------------

async function main() {
  const transport = new StdioClientTransport({ command: program, args: [], env: serverEnv(), stderr: "pipe" });
  const client = new Client({ name: "zelto-norvak-standalone-e2e", version: "1.0.0" }, { capabilities: {} });
  const call = async (name, args) =>
    JSON.parse(textOf(await client.callTool({ name, arguments: args }, undefined, { timeout: 120000 })));

  await check("initialize", async () => {
    await client.connect(transport);
    const info = client.getServerVersion();
    assert(info && info.name === "norvak", `server ${JSON.stringify(info)}`);
  });

  let tools = [];
  await check("tools/list gives the 14 tools", async () => {
    ({ tools } = await client.listTools());
    const names = tools.map((t) => t.name).sort();
    const tabled = [...new Set(CASES.map((c) => c.tool))].sort();
    assert(JSON.stringify(names) === JSON.stringify(tabled), `tools ${names.join(",")}`);
  });

  await check("a re-index of good paths is accepted and completes", async () => {
    const reply = await call("status", { action: "reindex", paths: ["greet.go", "greet_test.go"] });
    assert(reply.status === "accepted", JSON.stringify(reply));
    let status;
    for (let i = 0; i < 600; i++) {
      status = await call("status", { action: "check" });
      if (status.status !== "indexing") break;
      await sleep(100);
    }
    assert(status.status === "ready" && status.files_indexed === 2, JSON.stringify(status));
  });

  await check("a re-index of bad paths is refused and changes nothing", async () => {
    for (const [paths, message] of [
      [["../outside.go"], "Path outside repository"],
      [["no/such/file.go"], "No indexable files found in the given paths"],
    ]) {
      const reply = await call("status", { action: "reindex", paths, clear_existing: true });
      assert(reply.status === "failed" && reply.message === message, JSON.stringify(reply));
    }
    const status = await call("status", { action: "check" });
    assert(status.status === "ready" && status.files_indexed === 2, JSON.stringify(status));
  });

  await check("a full rebuild through the staging index", async () => {
    const reply = await call("status", { action: "reindex", clear_existing: true });
    assert(reply.status === "accepted", JSON.stringify(reply));
    let status;
    for (let i = 0; i < 600; i++) {
      status = await call("status", { action: "check" });
      if (status.status !== "indexing") break;
      await sleep(100);
    }
    assert(status.status === "ready" && status.files_indexed >= 2, JSON.stringify(status));
    const leftovers = fs
      .readdirSync(path.join(repo, "memory", "codebase-index"))
      .filter((name) => name.includes("reindex-staging"));
    assert(leftovers.length === 0, `staging files left: ${leftovers}`);
  });


  await check("without a chat model wiki generate builds structural pages", async () => {
    const built = await call("wiki", { action: "generate" });
    assert(built.status === "completed" && built.used_llm === false, JSON.stringify(built).slice(0, 300));
    assert(built.pages_built + built.pages_unchanged > 0, JSON.stringify(built).slice(0, 300));
    const status = await call("wiki", { action: "status" });
    assert(status.built === true && status.configured === false && status.pages > 0, JSON.stringify(status));
    const exported = await call("wiki", { action: "export" });
    assert(exported.pages === status.pages && exported.markdown_bundle.length > 0, JSON.stringify(exported).slice(0, 200));
  });

  await check("the search finds an indexed symbol", async () => {
    const reply = await call("search", { action: "symbols", query: "Greet" });
    assert(reply.symbols.some((s) => s.name === "Greet"), JSON.stringify(reply));
  });

  // Calls outside the catalogue are refused with its invalid-params error.
  const refused = async (name, args) => {
    try {
      await client.callTool({ name, arguments: args });
    } catch (e) {
      assert(e instanceof McpError && e.code === -32602, `${e}`);
      return e.message;
    }
    throw new Error("accepted");
  };

  await check("an unknown tool is an invalid-params error naming the tool", async () => {
    const message = await refused("no_such_tool", {});
    assert(message.includes("Unknown tool: no_such_tool"), message);
  });

  await check("a refused explore request", async () => {
    const message = await refused("explore", { query: "greeting", token_budget: 100 });
    assert(message.includes("Invalid value for 'token_budget': expected at least 500, got 100"), message);
  });

  await check("an unknown method is a JSON-RPC error", async () => {
    try {
      await client.request({ method: "resources/list" }, z.object({}).passthrough());
      throw new Error("accepted");
    } catch (e) {
      assert(e instanceof McpError && e.code === -32601, `${e}`);
    }
  });

  await runToolCases(client, tools, check);

  await check("a long call: pings are answered meanwhile, a cancelled call gets no answer, the session goes on", async () => {
    const pong = await client.ping();
    assert(pong && typeof pong === "object" && Object.keys(pong).length === 0, JSON.stringify(pong));
    // A code search whose pattern backtracks on every line of a large file
    // runs for seconds, unless it is stopped.
    const line = "x = '" + "a".repeat(90) + "'\n";
    fs.writeFileSync(path.join(repo, "big.py"), line.repeat(4000));
    const indexed = await call("status", { action: "reindex", paths: ["big.py"] });
    assert(indexed.status === "accepted", JSON.stringify(indexed));
    for (let i = 0; i < 600; i++) {
      if ((await call("status", { action: "check" })).status !== "indexing") break;
      await sleep(100);
    }
    // An answer to a cancelled request would reach the client as a response
    // to an unknown id.
    const searchesTimed = (stats) =>
      stats.tools.filter((t) => t.name === "search").reduce((n, t) => n + t.count + t.errors, 0);
    const searchesBefore = searchesTimed(await call("status", { action: "perf_stats" }));
    const late = [];
    const onerror = client.onerror;
    client.onerror = (e) => late.push(String(e));
    try {
      const controller = new AbortController();
      const search = { name: "search", arguments: { action: "code", query: ".*.*.*.*[QZ]", is_regex: true } };
      let settled = false;
      const outcome = client.callTool(search, undefined, { signal: controller.signal, timeout: 120000 }).then(
        () => "answered",
        () => "rejected",
      );
      outcome.then(() => (settled = true));
      // The ping goes after the call on the same stream: its answer means the
      // server read the call, and came while the call still ran.
      await client.ping();
      assert(!settled, "the call was answered before the ping");
      controller.abort("the user changed their mind");
      assert((await outcome) === "rejected", "the cancelled call was answered");
      const reply = await call("status", { action: "check" });
      assert(reply.status === "ready", JSON.stringify(reply));
      // Once the stopped search has ended on the server (its timing is
      // recorded then), any answer it still sent has arrived before the
      // answer to the next request.
      for (let i = 0; i < 600 && searchesTimed(await call("status", { action: "perf_stats" })) <= searchesBefore; i++) {
        await sleep(50);
      }
      await client.ping();
      assert(late.length === 0, late.join("; "));
    } finally {
      client.onerror = onerror;
    }
  });

  await client.close();
  await rawChecks();
}

main()
  .catch((e) => {
    failures += 1;
    console.log(`not ok - session: ${e && e.stack ? e.stack : e}`);
  })
  .finally(() => process.exit(failures === 0 ? 0 : 1));
