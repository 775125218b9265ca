// End-to-end session of a real MCP client against `zelto-norvak mcp`.
//
//   node mcp_e2e.cjs PROGRAM REPO
//
// PROGRAM is the built zelto-norvak, REPO a git working tree to serve (the
// caller's copy of the fixture; this script edits one of its files). HOME, the
// XDG directories and NORVAK_TEST_SOCKET_BASE must already point into a
// private temporary directory. The official MCP TypeScript SDK is found
// through NODE_PATH (CommonJS build).
//
// Prints one line per check ("ok - ..." / "not ok - ...: reason") and exits 0
// when all passed, 1 otherwise.
"use strict";

const { spawn, spawnSync } = require("node:child_process");
const fs = require("node:fs");
const http = require("node:http");
const net = require("node:net");
const path = require("node:path");

const { Client } = require("@modelcontextprotocol/sdk/client/index.js");
const { StdioClientTransport } = require("@modelcontextprotocol/sdk/client/stdio.js");
const { McpError } = require("@modelcontextprotocol/sdk/types.js");

const [program, repo] = process.argv.slice(2);
if (!program || !repo) {
  console.error("usage: node mcp_e2e.cjs PROGRAM REPO");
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

const { CASES, runToolCases } = require("./tool_cases.cjs");

function textOf(result) {
  assert(Array.isArray(result.content) && result.content.length > 0, "no content");
  assert(result.content[0].type === "text", `content type ${result.content[0].type}`);
  return result.content[0].text;
}

// ---- raw line session: what the SDK client never sends -------------------------------------

function rawSession() {
  const child = spawn(program, ["--repo-root", repo, "mcp"], { stdio: ["pipe", "pipe", "pipe"] });
  const lines = [];
  const waiters = [];
  let buffer = "";
  child.stdout.setEncoding("utf8");
  child.stdout.on("data", (chunk) => {
    buffer += chunk;
    let nl;
    while ((nl = buffer.indexOf("\n")) >= 0) {
      const line = buffer.slice(0, nl);
      buffer = buffer.slice(nl + 1);
      lines.push(line);
      waiters.splice(0).forEach((w) => w());
    }
  });
  // The shim's own log lines, kept so that a reply that never comes says
  // what the shim was doing meanwhile.
  let stderrTail = "";
  child.stderr.setEncoding("utf8");
  child.stderr.on("data", (chunk) => {
    stderrTail = (stderrTail + chunk).slice(-4000);
  });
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
        if (left <= 0) throw new Error(`no line on standard output in ${limitMs} ms; the shim's log ends:\n${stderrTail}`);
        await Promise.race([new Promise((r) => waiters.push(r)), sleep(left)]);
      }
      return JSON.parse(lines.shift());
    },
    // The next message with this id (notifications skipped).
    async reply(id, limitMs) {
      const end = Date.now() + limitMs;
      for (;;) {
        const m = await this.next(Math.max(1, end - Date.now()));
        if (m.id === id) return m;
      }
    },
  };
}

// ---- the daemon's control socket (framed: 4-byte big-endian length + JSON) ------------------

function findDaemonSocket(dir) {
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) {
      const found = findDaemonSocket(full);
      if (found) return found;
    } else if (entry.name.endsWith("-daemon.sock")) {
      return full;
    }
  }
  return null;
}

function controlCall(method, params) {
  const socketPath = findDaemonSocket(process.env.NORVAK_TEST_SOCKET_BASE);
  assert(socketPath, "no daemon socket");
  return new Promise((resolve, reject) => {
    const sock = net.createConnection(socketPath);
    let data = Buffer.alloc(0);
    sock.on("connect", () => {
      const body = Buffer.from(JSON.stringify({ jsonrpc: "2.0", id: 1, method, params }), "utf8");
      const head = Buffer.alloc(4);
      head.writeUInt32BE(body.length);
      sock.write(Buffer.concat([head, body]));
    });
    sock.on("data", (chunk) => {
      data = Buffer.concat([data, chunk]);
      while (data.length >= 4 && data.length >= 4 + data.readUInt32BE(0)) {
        const n = data.readUInt32BE(0);
        const message = JSON.parse(data.subarray(4, 4 + n).toString("utf8"));
        data = data.subarray(4 + n);
        if (message.id === 1) {
          sock.end();
          resolve(message);
          return;
        }
      }
    });
    sock.on("error", reject);
    setTimeout(() => reject(new Error(`${method}: no reply`)), 30000).unref();
  });
}

// Initialize with protocol 2024-11-05, an unknown method, a garbage line,
// the session going on, and the end of standard input.
async function rawChecks(s) {
  s.send(
    JSON.stringify({
      jsonrpc: "2.0",
      id: 1,
      method: "initialize",
      params: { protocolVersion: "2024-11-05", capabilities: {}, clientInfo: { name: "raw", version: "1" } },
    }),
  );
  const init = await s.reply(1, 30000);
  assert(init.result && init.result.protocolVersion === "2024-11-05", JSON.stringify(init));
  s.send(JSON.stringify({ jsonrpc: "2.0", method: "notifications/initialized" }));
  s.send(JSON.stringify({ jsonrpc: "2.0", id: 2, method: "no/such/method" }));
  const unknown = await s.reply(2, 10000);
  assert(unknown.error && unknown.error.code === -32601, JSON.stringify(unknown));
  s.send("this is not json {");
  const garbage = await s.reply(null, 10000);
  assert(garbage.error && garbage.error.code === -32700, JSON.stringify(garbage));
  s.send(JSON.stringify({ jsonrpc: "2.0", id: 3, method: "tools/list" }));
  const list = await s.reply(3, 10000);
  assert(list.result && list.result.tools.length === 14, JSON.stringify(list).slice(0, 200));
  // Closing standard input ends the shim with status 0 within 2 s.
  const closedAt = Date.now();
  s.child.stdin.end();
  const { code } = await Promise.race([s.exited, sleep(2000).then(() => ({ code: "still running" }))]);
  assert(code === 0, `exit ${code} after ${Date.now() - closedAt} ms`);
}

// ---- a scripted chat service on loopback -----------------------------------------------------

// Answers every chat completion with one grounded sentence, streamed when the
// request asks for a stream. The worker finds it through ZELTO_LLM_* set
// before the daemon starts.
const CHAT_ANSWER = "Greet builds the greeting for a name [greet.go:L1-L5].";
function startChatStub() {
  const requests = [];
  const server = http.createServer((req, res) => {
    let body = "";
    req.setEncoding("utf8");
    req.on("data", (chunk) => (body += chunk));
    req.on("end", () => {
      let request = {};
      try {
        request = JSON.parse(body);
      } catch {}
      requests.push({ url: req.url, body: request });
      const usage = { prompt_tokens: 10, completion_tokens: 5, total_tokens: 15 };
      if (request.stream) {
        res.writeHead(200, { "Content-Type": "text/event-stream" });
        const chunk = { model: "stub-model", choices: [{ index: 0, delta: { content: CHAT_ANSWER }, finish_reason: null }] };
        const end = { model: "stub-model", choices: [{ index: 0, delta: {}, finish_reason: "stop" }], usage };
        res.end(`data: ${JSON.stringify(chunk)}\n\ndata: ${JSON.stringify(end)}\n\ndata: [DONE]\n\n`);
        return;
      }
      res.writeHead(200, { "Content-Type": "application/json" });
      res.end(
        JSON.stringify({
          model: "stub-model",
          choices: [{ index: 0, message: { role: "assistant", content: CHAT_ANSWER }, finish_reason: "stop" }],
          usage,
        }),
      );
    });
  });
  return new Promise((resolve) =>
    server.listen(0, "127.0.0.1", () => resolve({ server, requests, port: server.address().port })),
  );
}

async function callJson(client, name, args, timeout = 120000) {
  const result = await client.callTool({ name, arguments: args }, undefined, { timeout });
  assert(!result.isError, `${name} ${JSON.stringify(args)}: ${textOf(result)}`);
  return JSON.parse(textOf(result));
}

// Builds, lints, asks and exports the fixture's wiki through the chat stub.
async function wikiChecks(client, stub) {
  await check("wiki generate builds pages in the background", async () => {
    const started = await callJson(client, "wiki", { action: "generate" });
    assert(started.status === "accepted", JSON.stringify(started));
    assert(started.branch === "main", JSON.stringify(started));
    const end = Date.now() + 120000;
    for (;;) {
      const status = await callJson(client, "wiki", { action: "status" });
      if (status.built && status.last_built && status.pages > 0) {
        assert(status.configured === true, JSON.stringify(status));
        return;
      }
      if (Date.now() > end) throw new Error(`no wiki after 120 s: ${JSON.stringify(status)}`);
      await sleep(500);
    }
  });

  await check("wiki lint reports findings and a summary", async () => {
    const lint = await callJson(client, "wiki", { action: "lint" });
    assert(Array.isArray(lint.findings), JSON.stringify(lint).slice(0, 300));
    assert(lint.summary && typeof lint.summary.pages === "number" && lint.summary.pages > 0, JSON.stringify(lint.summary));
    const log = fs.readFileSync(path.join(repo, "memory", "zevo-dezu", "main", "log.md"), "utf8");
    assert(/\] lint \| findings=\d+ by_severity=\{.*\} llm_tier=(True|False)/.test(log), log.slice(-300));
  });

  await check("wiki ask answers with citations to real pages", async () => {
    const list = await callJson(client, "wiki", { action: "list", limit: 200 });
    const ids = new Set(list.pages.map((p) => p.page_id));
    const before = stub.requests.length;
    const answer = await callJson(client, "wiki", { action: "ask", query: "how is the greeting built", mode: "answer" });
    assert(answer.mode === "answer", JSON.stringify(answer).slice(0, 300));
    assert(answer.answer === CHAT_ANSWER, answer.answer);
    assert(stub.requests.length > before, "the chat service was not asked");
    assert(answer.sections.length > 0, "no wiki sections");
    for (const section of answer.sections) assert(ids.has(section.page_id), `unknown page ${section.page_id}`);
    assert(answer.citations.length > 0, "no citations");
    for (const c of answer.citations) {
      assert(fs.existsSync(path.join(repo, c.path)), `citation of a missing file ${JSON.stringify(c)}`);
      assert(Number.isInteger(c.line_start) && Number.isInteger(c.line_end), JSON.stringify(c));
    }
  });

  await check("wiki export gives the bundle and the manifest", async () => {
    const list = await callJson(client, "wiki", { action: "list", limit: 200 });
    const exported = await callJson(client, "wiki", { action: "export" });
    assert(exported.status === "ok" && exported.branch === "main", JSON.stringify(exported).slice(0, 200));
    assert(exported.pages === list.total_count, `${exported.pages} pages of ${list.total_count}`);
    assert(exported.markdown_bundle.split("\n\n---\n\n").length === exported.pages, "bundle parts");
    assert(exported.manifest && typeof exported.manifest === "object" && !Array.isArray(exported.manifest), "manifest");
    const first = list.pages[0].page_id;
    const read = await callJson(client, "wiki", { action: "read", page_id: first });
    assert(read.page_id === first && exported.markdown_bundle.includes(read.content), "read page not in the bundle");
  });

  await check("wiki refusals: an unknown action is outside the catalogue, the rest are results", async () => {
    try {
      await client.callTool({ name: "wiki", arguments: { action: "Status" } });
      throw new Error("accepted");
    } catch (e) {
      assert(e instanceof McpError && e.code === -32602, `${e}`);
      assert(/expected one of ask, generate, status/.test(e.message), e.message);
    }
    // The tool's own error answer is marked as one.
    const noIdResult = await client.callTool({ name: "wiki", arguments: { action: "read" } });
    assert(noIdResult.isError === true, textOf(noIdResult));
    const noId = JSON.parse(textOf(noIdResult));
    assert(noId.error === "page_id is required for action='read'", JSON.stringify(noId));
    const other = await callJson(client, "wiki", { action: "generate", branch: "feature/x" });
    assert(other.status === "skipped" && other.branch === "feature/x", JSON.stringify(other));
  });
}

// ---- the session ----------------------------------------------------------------------------

async function main() {
  const stub = await startChatStub();
  process.env.ZELTO_LLM_PROVIDER = "openai";
  process.env.ZELTO_LLM_BASE_URL = `http://127.0.0.1:${stub.port}/v1`;
  process.env.ZELTO_LLM_MODEL = "stub-model";
  process.env.ZELTO_LLM_API_KEY = "stub-key";
  const transport = new StdioClientTransport({
    command: program,
    args: ["--repo-root", repo, "mcp"],
    env: process.env,
    stderr: "pipe",
  });
  const client = new Client({ name: "zelto-norvak-e2e", version: "1.0.0" }, { capabilities: {} });

  await check("initialize", async () => {
    await client.connect(transport);
    assert(client.getServerVersion(), "no server information");
  });

  let tools = [];
  await check("tools/list gives the 14 tools", async () => {
    ({ tools } = await client.listTools());
    const names = tools.map((t) => t.name).sort();
    assert(names.length === 14, `${names.length} tools: ${names}`);
    const tabled = [...new Set(CASES.map((c) => c.tool))].sort();
    assert(JSON.stringify(names) === JSON.stringify(tabled), `tools ${names.join(",")}`);
  });


  await check("an unknown tool is an invalid-params error", async () => {
    try {
      await client.callTool({ name: "no_such_tool", arguments: {} });
      throw new Error("accepted");
    } catch (e) {
      assert(e instanceof McpError && e.code === -32602 && e.message.includes("Unknown tool: no_such_tool"), `${e}`);
    }
  });

  // The watcher's debounce (5 s by default) plus the pass; sanitizer builds
  // are slow, hence the wide window.
  await check("an edited file becomes searchable within 30 s", async () => {
    fs.appendFileSync(path.join(repo, "greet.go"), "\nfunc FreshlyAddedFunction() string { return \"new\" }\n");
    const end = Date.now() + 30000;
    for (;;) {
      const result = await client.callTool({ name: "search", arguments: { action: "symbols", query: "FreshlyAdded%" } });
      if (textOf(result).includes("FreshlyAddedFunction")) return;
      if (Date.now() > end) throw new Error("not found after 30 s");
      await sleep(250);
    }
  });

  // What the index does not record is said, not answered as nothing; a
  // filter that names nothing is refused; a long trace keeps within its
  // budget, measured on the answer as the client gets it.
  await check("answers say what they cannot see, refuse unknown filters and keep a trace within its budget", async () => {
    for (const [name, args] of [
      ["symbol", { action: "references", fqn: "greet.Say" }],
      ["symbol", { action: "callers", fqn: "greet.Say" }],
      ["quality", { action: "impact", fqn: "greet.Say" }],
    ]) {
      const answer = await callJson(client, name, args);
      const entry = (answer.left_out || [])[0];
      assert(entry && entry.language === "go" && entry.kinds[0] === "method", `${name}: ${JSON.stringify(answer)}`);
    }
    for (const [name, args] of [
      ["architecture", { action: "dependencies", component: "no-such-component" }],
      ["quality", { action: "dead_code", component: "no-such-component" }],
      ["search", { action: "code", query: "Hello", component: "no-such-component" }],
    ]) {
      // A refusal is an error result, marked as one.
      const result = await client.callTool({ name, arguments: args });
      assert(result.isError === true, `${name} ${JSON.stringify(args)}: isError ${result.isError}`);
      const answer = JSON.parse(textOf(result));
      assert(answer.error === "Unknown component: no-such-component", `${name}: ${JSON.stringify(answer)}`);
    }
    const frames = Array.from({ length: 1800 }, (_, i) => `\tat org.lib.Runner.run(Runner.java:${i + 1})`);
    const result = await client.callTool({
      name: "context",
      arguments: { action: "trace", trace: frames.join("\n"), token_budget: 500 },
    });
    const text = textOf(result);
    const trace = JSON.parse(text);
    assert(trace.truncated === true && trace.tokens_used <= 500, text.slice(0, 300));
    assert(text.length <= 2 * 4 * 500 + 3000, `${text.length} characters under a budget of 500 tokens`);
  });

  await wikiChecks(client, stub);

  await runToolCases(client, tools, check);

  await check("after worker.restart the next call succeeds through reconnection", async () => {
    const repoPath = fs.realpathSync(repo);
    const before = await controlCall("worker.status", { repo_path: repoPath });
    assert(before.result && before.result.started_at, JSON.stringify(before));
    const reply = await controlCall("worker.restart", { repo_path: repoPath });
    assert(reply.result, JSON.stringify(reply));
    // The daemon restarts the worker a moment later: the call below is meant
    // for the new worker, and no later check may meet the restart half-way.
    const end = Date.now() + 60000;
    for (;;) {
      const now = await controlCall("worker.status", { repo_path: repoPath });
      if (now.result && now.result.started_at && now.result.started_at !== before.result.started_at) break;
      if (Date.now() > end) throw new Error(`the worker was not restarted: ${JSON.stringify(now)}`);
      await sleep(100);
    }
    for (;;) {
      try {
        const result = await client.callTool({ name: "status", arguments: { action: "check" } });
        JSON.parse(textOf(result));
        return;
      } catch (e) {
        // A call in flight while the connection was lost gets an error reply;
        // the next one goes through the new connection.
        if (Date.now() > end) throw e;
        await sleep(500);
      }
    }
  });

  // A change that restarts the worker is answered once the restart has
  // taken: the very next call of the session meets the new worker.
  await check("config set wiki.enabled restarts the worker before it answers; the next call sees the value", async () => {
    const off = await callJson(client, "wiki", { action: "status" });
    assert(typeof off.wiki_off === "string", JSON.stringify(off).slice(0, 300));
    const set = await callJson(client, "config", { action: "set", section: "wiki", key: "enabled", value: "true" });
    assert(set.restarted === true && set.restart_target === "worker", JSON.stringify(set));
    const on = await callJson(client, "wiki", { action: "status" });
    assert(on.wiki_off === undefined, JSON.stringify(on).slice(0, 300));
    const value = await callJson(client, "config", { action: "get", section: "wiki", key: "enabled" });
    assert(value.value === true, JSON.stringify(value));
  });

  await check("ping answers an empty result; a cancelled call gets no answer and the session goes on", async () => {
    const pong = await client.ping();
    assert(pong && typeof pong === "object" && Object.keys(pong).length === 0, JSON.stringify(pong));
    // The chat model holds its next answer, so a wiki question stays in flight.
    const listeners = stub.server.listeners("request");
    let release = () => {};
    const held = new Promise((r) => (release = r));
    let arrived = () => {};
    const asked = new Promise((r) => (arrived = r));
    stub.server.removeAllListeners("request");
    stub.server.on("request", (req, res) => {
      arrived();
      held.then(() => listeners.forEach((l) => l.call(stub.server, req, res)));
    });
    // An answer to a cancelled request would reach the client as a response
    // to an unknown id.
    const late = [];
    const onerror = client.onerror;
    client.onerror = (e) => late.push(String(e));
    try {
      const controller = new AbortController();
      const question = { name: "wiki", arguments: { action: "ask", query: "what does Greet return", mode: "answer" } };
      const call = client.callTool(question, undefined, { signal: controller.signal, timeout: 120000 });
      const outcome = call.then(
        () => "answered",
        () => "rejected",
      );
      const first = await Promise.race([asked.then(() => "asked"), outcome]);
      assert(first === "asked", `the call ended before the model was asked: ${first}`);
      controller.abort("the user changed their mind");
      assert((await outcome) === "rejected", "the cancelled call was answered");
      release();
      // The model's answer reaches the worker's abandoned job; the next call
      // runs after it and is answered, with nothing for the cancelled one.
      const status = await callJson(client, "status", { action: "check" });
      assert(typeof status.status === "string", JSON.stringify(status));
      assert(late.length === 0, late.join("; "));
    } finally {
      release();
      stub.server.removeAllListeners("request");
      listeners.forEach((l) => stub.server.on("request", l));
      client.onerror = onerror;
    }
  });

  await check("raw session: values that are no request get -32600 (null included) and the session goes on", async () => {
    const s = rawSession();
    try {
      for (const line of ["null", "1", '"str"', "true", "[]"]) {
        s.send(line);
        const refused = await s.reply(null, 30000).catch((e) => {
          throw new Error(`${line}: ${e.message}`);
        });
        assert(refused.error && refused.error.code === -32600, `${line}: ${JSON.stringify(refused)}`);
      }
      s.send(JSON.stringify({ jsonrpc: "2.0", id: 1, method: "ping" }));
      const pong = await s.reply(1, 10000);
      assert(pong.result && Object.keys(pong.result).length === 0, JSON.stringify(pong));
      s.send(JSON.stringify({ jsonrpc: "2.0", id: 2, method: "tools/list" }));
      const list = await s.reply(2, 10000);
      assert(list.result && list.result.tools.length === 14, JSON.stringify(list).slice(0, 200));
      s.child.stdin.end();
      await s.exited;
    } finally {
      if (s.child.exitCode === null && s.child.signalCode === null) s.child.kill("SIGKILL");
    }
  });

  await client.close();
  stub.server.close();

  await check("raw session: protocol 2024-11-05, -32601, -32700 and the session goes on", async () => {
    const s = rawSession();
    try {
      await rawChecks(s);
    } finally {
      if (s.child.exitCode === null && s.child.signalCode === null) s.child.kill("SIGKILL");
    }
  });

  await check("daemon stop leaves no process and no socket behind", async () => {
    const stateFile = path.join(process.env.XDG_CONFIG_HOME, "zelto-norvak", "daemon.json");
    const pid = JSON.parse(fs.readFileSync(stateFile, "utf8")).pid;
    const stop = spawnSync(program, ["daemon", "stop"], { encoding: "utf8", timeout: 30000 });
    assert(stop.status === 0, `daemon stop: ${stop.status} ${stop.stderr}`);
    const end = Date.now() + 10000;
    for (;;) {
      let alive = true;
      try {
        process.kill(pid, 0);
      } catch {
        alive = false;
      }
      const sockets = [];
      const walk = (dir) => {
        for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
          if (e.isDirectory()) walk(path.join(dir, e.name));
          else if (e.name.endsWith(".sock")) sockets.push(e.name);
        }
      };
      walk(process.env.NORVAK_TEST_SOCKET_BASE);
      if (!alive && sockets.length === 0) return;
      if (Date.now() > end) throw new Error(`alive=${alive} sockets=${sockets}`);
      await sleep(100);
    }
  });
}

main()
  .catch((e) => {
    failures += 1;
    console.log(`not ok - session: ${e && e.stack ? e.stack : e}`);
  })
  .finally(() => process.exit(failures === 0 ? 0 : 1));
