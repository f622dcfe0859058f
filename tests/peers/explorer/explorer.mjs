// Opens the server's API explorer page in headless Chromium (Debian's, through puppeteer-core),
// enters a bearer token, and reports on one JSON line:
//   operations   the operation ids the rendered page shows
//   requests     every URL the page requested
//   consoleErrors console errors and uncaught page errors
//   call         the status shown after "Try it out" / "Execute" of one operation
//   viewer       whether the served viewer files and the vendored copies equal the npm package's
// Usage: node explorer.mjs <base URL> <token> <operation id to call> <vendored viewer dir>
import fs from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";
import puppeteer from "puppeteer-core";

const [base, token, callOperation, vendoredDir] = process.argv.slice(2);
const here = path.dirname(fileURLToPath(import.meta.url));
const packageDir = path.join(here, "node_modules", "swagger-ui-dist");
const out = { operations: [], requests: [], consoleErrors: [], call: null, viewer: {} };

for (const name of ["swagger-ui-bundle.js", "swagger-ui.css", "LICENSE", "NOTICE"]) {
  const original = await fs.readFile(path.join(packageDir, name));
  const vendored = await fs.readFile(path.join(vendoredDir, name));
  const served = Buffer.from(await (await fetch(`${base}/api/docs/assets/${name}`)).arrayBuffer());
  out.viewer[name] = { vendored: original.equals(vendored), served: original.equals(served) };
}

const browser = await puppeteer.launch({
  executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run"],
});
try {
  const page = await browser.newPage();
  page.on("request", (r) => out.requests.push(r.url()));
  page.on("console", (m) => {
    if (m.type() === "error") out.consoleErrors.push(m.text());
  });
  page.on("pageerror", (e) => out.consoleErrors.push(String(e)));
  await page.goto(`${base}/api/docs`, { waitUntil: "networkidle0", timeout: 60000 });
  await page.type("#token", token);
  await page.click("#token-submit");
  await page.waitForSelector(".opblock", { timeout: 60000 });
  await page.waitForNetworkIdle({ idleTime: 300, timeout: 60000 });
  out.operations = await page.$$eval(".opblock .opblock-summary-operation-id", (nodes) =>
    nodes.map((n) => n.textContent.trim()),
  );

  // One call from the page: expand the operation, "Try it out", "Execute".
  const found = await page.evaluateHandle(
    (id) =>
      [...document.querySelectorAll(".opblock")].find(
        (b) => b.querySelector(".opblock-summary-operation-id")?.textContent.trim() === id,
      ) ?? null,
    callOperation,
  );
  const block = found.asElement();
  if (!block) throw new Error(`operation ${callOperation} is not shown`);
  await (await block.$(".opblock-summary-control")).click();
  await (await block.waitForSelector(".try-out__btn", { timeout: 10000 })).click();
  await (await block.waitForSelector(".execute", { timeout: 10000 })).click();
  const status = await block.waitForSelector(".live-responses-table .response-col_status", {
    timeout: 30000,
  });
  const body = await block.$(".live-responses-table .response-col_description pre");
  out.call = {
    status: (await status.evaluate((n) => n.textContent)).trim(),
    body: body ? (await body.evaluate((n) => n.textContent)).trim() : "",
  };
} finally {
  await browser.close();
}
console.log(JSON.stringify(out));
