// Starts the server that a project's .mcp.json registers, as an agent does:
// the official MCP TypeScript SDK client runs the entry's `command` with its
// `args` in the project root, with this process's environment (so its PATH).
//
//   node mcp_json_client.cjs MCP_JSON PROJECT_ROOT
//
// Prints one JSON line {"server": ..., "tools": [...]} after initialize and
// tools/list, and exits 0; on any failure prints the reason and exits 1. The
// SDK is found through NODE_PATH (CommonJS build).
"use strict";

const fs = require("node:fs");

const { Client } = require("@modelcontextprotocol/sdk/client/index.js");
const { StdioClientTransport } = require("@modelcontextprotocol/sdk/client/stdio.js");

const [file, root] = process.argv.slice(2);
if (!file || !root) {
  console.error("usage: node mcp_json_client.cjs MCP_JSON PROJECT_ROOT");
  process.exit(2);
}

// However the session goes, this process ends within a minute.
setTimeout(() => {
  console.log("timed out");
  process.exit(1);
}, 60000).unref();

async function main() {
  const entry = JSON.parse(fs.readFileSync(file, "utf8")).mcpServers["zelto-norvak"];
  const transport = new StdioClientTransport({
    command: entry.command,
    args: entry.args,
    cwd: root,
    env: process.env,
    stderr: "pipe",
  });
  let stderr = "";
  transport.stderr.on("data", (chunk) => {
    stderr += chunk;
  });
  const client = new Client({ name: "zelto-norvak-launch", version: "1.0.0" }, { capabilities: {} });
  try {
    await client.connect(transport);
    const { tools } = await client.listTools();
    console.log(JSON.stringify({ server: client.getServerVersion(), tools: tools.map((t) => t.name) }));
  } catch (e) {
    console.log(`failed: ${e && e.message ? e.message : e}\n${stderr}`);
    process.exitCode = 1;
  } finally {
    await client.close();
  }
}

main().catch((e) => {
  console.log(`failed: ${e && e.stack ? e.stack : e}`);
  process.exit(1);
});
