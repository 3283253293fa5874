// Parses each Mermaid diagram named on the command line (a file, or "-"
// for standard input) with mermaid's own parser, the one a renderer such
// as GitHub's runs, and exits non-zero on the first that does not parse.
// Mermaid expects a browser, so jsdom lends it a window and a document.
import { readFileSync } from "node:fs";
import { JSDOM } from "jsdom";

const { window } = new JSDOM("<!DOCTYPE html><body></body>", { pretendToBeVisual: true });
globalThis.window = window;
globalThis.document = window.document;

const mermaid = (await import("mermaid")).default;
mermaid.initialize({ startOnLoad: false });

const sources = process.argv.slice(2);
if (sources.length === 0) {
  console.error("usage: node check-mermaid.mjs FILE|- ...");
  process.exit(2);
}
let failed = false;
for (const source of sources) {
  const text = readFileSync(source === "-" ? 0 : source, "utf8");
  try {
    // suppressErrors: false makes a diagram that does not parse throw.
    await mermaid.parse(text, { suppressErrors: false });
    console.log(`${source}: parses`);
  } catch (error) {
    console.error(`${source}: ${error?.message ?? error}`);
    failed = true;
  }
}
process.exit(failed ? 1 : 0);
