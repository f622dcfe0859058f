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

// The viewer renders a long operation list virtually: only the rows near the viewport are in the
// page, the others come in as it scrolls. So the page is read the way a reader sees it, one
// screen at a time from the top to the bottom, each screen after the viewer has drawn it.
const kMaxScreens = 1000;

async function drawn(page) {
  await page.evaluate(
    () => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))),
  );
}

async function shownIds(page) {
  return page.$$eval(".opblock .opblock-summary-operation-id", (nodes) =>
    nodes.map((n) => n.textContent.trim()),
  );
}

// Calls visit(page) on each screen from the top to the bottom; stops early when it returns true.
async function eachScreen(page, visit) {
  await page.evaluate(() => window.scrollTo(0, 0));
  for (let screen = 0; screen < kMaxScreens; ++screen) {
    await drawn(page);
    if (await visit(page)) return true;
    const atEnd = await page.evaluate(() => {
      const end = document.documentElement.scrollHeight - window.innerHeight;
      if (window.scrollY >= end - 1) return true;
      window.scrollBy(0, Math.floor(window.innerHeight * 0.75));
      return false;
    });
    if (atEnd) return false;
  }
  throw new Error(`the page did not end within ${kMaxScreens} screens`);
}

async function readOperations(page) {
  const seen = new Set();
  await eachScreen(page, async (p) => {
    for (const id of await shownIds(p)) seen.add(id);
    return false;
  });
  return seen;
}

async function scrollTo(page, id) {
  let block = null;
  await eachScreen(page, async (p) => {
    const found = await p.evaluateHandle(
      (want) =>
        [...document.querySelectorAll(".opblock")].find(
          (b) => b.querySelector(".opblock-summary-operation-id")?.textContent.trim() === want,
        ) ?? null,
      id,
    );
    block = found.asElement();
    return block !== null;
  });
  if (block) await block.scrollIntoView();
  return block !== null;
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
  out.operations = [...(await readOperations(page))];

  // One call from the page: expand the operation, "Try it out", "Execute". The viewer may draw
  // the operation's row anew as it grows, so each step looks the row up again.
  if (!(await scrollTo(page, callOperation))) {
    throw new Error(`operation ${callOperation} is not shown`);
  }
  const inBlock = (selector) =>
    page.waitForFunction(
      (id, sel) =>
        [...document.querySelectorAll(".opblock")]
          .find((b) => b.querySelector(".opblock-summary-operation-id")?.textContent.trim() === id)
          ?.querySelector(sel) ?? null,
      { timeout: 30000 },
      callOperation,
      selector,
    );
  await (await inBlock(".opblock-summary-control")).click();
  await (await inBlock(".try-out__btn")).click();
  await (await inBlock(".execute")).click();
  const status = await inBlock(".live-responses-table tr.response .response-col_status");
  const body = await inBlock(".live-responses-table tr.response .response-col_description pre");
  out.call = {
    status: (await status.evaluate((n) => n.textContent)).trim(),
    body: (await body.evaluate((n) => n.textContent)).trim(),
  };
} finally {
  await browser.close();
}
console.log(JSON.stringify(out));
