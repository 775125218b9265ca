// Parses Mermaid diagrams with the real Mermaid parser: Mermaid's browser
// bundle loaded from node_modules into a blank page of headless Debian
// chromium, driven by playwright-core. No network is used (every request the
// page makes is refused).
//
//   node mermaid_parse.cjs DIAGRAMS.json [NODE_MODULES_DIR]
//
// DIAGRAMS.json is a list of {"name": text, "text": mermaid source}. One JSON
// line per diagram is printed, {"name", "ok"} plus "error" when it did not
// parse, then {"parsed": n, "failed": m}. Exit status: 0 every diagram
// parsed, 1 some did not, 2 bad usage or input, 3 the browser could not start
// (the caller may skip then; the reason is on stderr).
"use strict";

const fs = require("fs");
const os = require("os");
const path = require("path");

const CHROMIUM = process.env.ZN_CHROMIUM || "/usr/bin/chromium";
const ARGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

async function main() {
  const [input, modulesArg] = process.argv.slice(2);
  if (!input) {
    process.stderr.write("usage: node mermaid_parse.cjs DIAGRAMS.json [NODE_MODULES_DIR]\n");
    return 2;
  }
  const modules = modulesArg || path.join(__dirname, "..", "..", "third_party", "node_modules");
  let diagrams;
  try {
    diagrams = JSON.parse(fs.readFileSync(input, "utf8"));
    if (!Array.isArray(diagrams)) throw new Error("expected a list of diagrams");
  } catch (error) {
    process.stderr.write(`bad input ${input}: ${error.message}\n`);
    return 2;
  }
  const bundle = path.join(modules, "mermaid", "dist", "mermaid.min.js");
  if (!fs.existsSync(bundle)) {
    process.stderr.write(`mermaid's browser bundle is missing: ${bundle}\n`);
    return 2;
  }
  const { chromium } = require(path.join(modules, "playwright-core"));

  // A fresh profile per run, removed afterwards.
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "zn-mermaid-"));
  let context;
  try {
    try {
      context = await chromium.launchPersistentContext(profile, {
        executablePath: CHROMIUM,
        headless: true,
        args: ARGS,
        timeout: 15000,
      });
    } catch (error) {
      process.stderr.write(`chromium could not start (${CHROMIUM}): ${error.message.split("\n")[0]}\n`);
      return 3;
    }
    await context.route("**/*", (route) => route.abort());
    const page = context.pages()[0] || (await context.newPage());
    await page.addScriptTag({ path: bundle });
    const results = await page.evaluate(async (items) => {
      const mermaid = globalThis.mermaid;
      mermaid.initialize({ startOnLoad: false, securityLevel: "strict" });
      const out = [];
      for (const item of items) {
        try {
          await mermaid.parse(String(item.text));
          out.push({ name: item.name, ok: true });
        } catch (error) {
          const message = error && error.message ? error.message : String(error);
          out.push({ name: item.name, ok: false, error: message });
        }
      }
      return out;
    }, diagrams.map((d) => ({ name: String(d.name), text: d.text })));
    let failed = 0;
    for (const result of results) {
      if (!result.ok) failed += 1;
      process.stdout.write(JSON.stringify(result) + "\n");
    }
    process.stdout.write(JSON.stringify({ parsed: results.length - failed, failed }) + "\n");
    return failed === 0 ? 0 : 1;
  } finally {
    if (context) await context.close().catch(() => {});
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

main().then(
  (code) => process.exit(code),
  (error) => {
    process.stderr.write(`mermaid_parse failed: ${error && error.stack ? error.stack : error}\n`);
    process.exit(2);
  },
);
