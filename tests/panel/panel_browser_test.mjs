// The panel of setoutputs-serve in headless chromium: what a click, a key or
// a walk writes to the (stand-in) controllers, byte for byte; a state sent
// over the socket shows up; a page of another origin switches nothing.
//
// Usage: node panel_browser_test.mjs SERVE_STAND_IN SETOUTPUTS_SEND ARTEFACT_DIR
import puppeteer from "puppeteer-core";
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";

const [serveBuilt, send, artefacts] = process.argv.slice(2);
const work = fs.mkdtempSync(path.join(os.tmpdir(), "setoutputs-panel-"));
fs.chmodSync(work, 0o700);
// The server beside a mapping file of its own: channel 3 drives output 17,
// so output 3 has no channel.
const serve = path.join(work, "setoutputs-serve");
fs.copyFileSync(serveBuilt, serve);
fs.chmodSync(serve, 0o755);
fs.writeFileSync(path.join(work, "OutputsMapping.txt"), "3 17\n");
const log = path.join(work, "writes.log");
const socket = path.join(work, "s.sock");
const port = 20000 + Math.floor(Math.random() * 20000);
const origin = `http://127.0.0.1:${port}`;

let passed = 0;
let failed = 0;
function report(name, problem) {
  if (problem) { failed++; console.log(`FAILED: ${name}: ${problem}`); }
  else { passed++; console.log(`ok: ${name}`); }
}
const sleep = ms => new Promise(resolve => setTimeout(resolve, ms));
const writes = () => (fs.existsSync(log) ? fs.readFileSync(log, "utf8").split("\n").filter(Boolean) : []);
async function until(condition, ms = 3000) {
  const end = Date.now() + ms;
  while (Date.now() < end) { if (await condition()) return true; await sleep(25); }
  return false;
}
// The 10 bytes for these outputs on: [output, signal 1, signal 2] 1-based.
function reportFor(on) {
  let mask = 0n;
  for (const [output, s1, s2] of on) {
    const k = output - 1, base = BigInt(32 * Math.floor(k / 16) + (k % 16));
    if (s2) mask |= 1n << base;
    if (s1) mask |= 1n << (base + 16n);
  }
  const bytes = ["00"];
  for (let b = 0n; b < 8n; b++) bytes.push(((mask >> (8n * b)) & 0xffn).toString(16).padStart(2, "0"));
  bytes.push("00");
  return bytes.join(" ");
}
const signal = (serial, output, s) => `section[aria-label="Controller ${serial}"] button[aria-label="Output ${output} signal ${s}"]`;
const pressed = (page, selector) => page.$eval(selector, b => b.getAttribute("aria-pressed") === "true").catch(() => false);

const server = spawn(serve, ["--socket", socket, "--http", String(port)], {
  env: { ...process.env, SETOUTPUTS_STAND_IN_CONTROLLERS: "2", SETOUTPUTS_STAND_IN_LOG: log },
  stdio: ["ignore", "ignore", "inherit"],
});
let browser;
let attacker;
try {
  if (!(await until(() => fs.existsSync(socket), 5000))) throw new Error("the server did not start");
  browser = await puppeteer.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync", `--user-data-dir=${path.join(work, "profile")}`],
  });
  const page = await browser.newPage();
  await page.setViewport({ width: 1100, height: 1000 });
  await page.goto(`${origin}/`);
  await page.waitForSelector(signal("SI1", 32, 2), { timeout: 10000 });

  // The routes of the mapping file, and an output that no channel drives.
  const routes = await page.$eval("#routes", e => e.textContent);
  const unreachable = await page.$eval(signal("SI0", 3, 1), b => b.disabled);
  report("the mapping file's routes shown, output 3 cannot be switched",
    routes.includes("channel 3 → output 17") && unreachable ? "" : `routes '${routes}', output 3 disabled: ${unreachable}`);

  // A click on output 17, signal 2 of the first controller.
  await page.click(signal("SI0", 17, 2));
  const expected17 = `stand-in/0: ${reportFor([[17, false, true]])}`;
  const arrived = await until(() => writes().includes(expected17));
  const shown = await until(() => pressed(page, signal("SI0", 17, 2)));
  report("a click on output 17 signal 2 writes its exact report, and only to that controller",
    arrived && shown && !writes().some(l => l.startsWith("stand-in/1")) ? "" : `writes: ${writes().join(" | ")}`);

  // Another client, over the socket: the page follows without a reload.
  execFileSync(send, ["--socket", socket, "--to", "SI1", "3"]);
  const followed = await until(async () => (await pressed(page, signal("SI1", 1, 1))) && (await pressed(page, signal("SI1", 1, 2))));
  report("a state sent over the socket appears on the page", followed ? "" : "output 1 of SI1 not shown on");

  // The keyboard alone: Tab from the controller's "All off" to its first
  // switch, Space to switch it.
  await page.focus(`section[aria-label="Controller SI1"] header button`);
  await page.keyboard.press("Tab");
  const focused = await page.evaluate(() => document.activeElement.getAttribute("aria-label"));
  await page.keyboard.press("Space");
  const byKey = `stand-in/1: ${reportFor([[1, false, true]])}`;
  report("keyboard: Tab reaches a switch, Space switches it",
    focused === "Output 1 signal 1" && (await until(() => writes().includes(byKey))) ? "" : `focused '${focused}', writes: ${writes().slice(-2).join(" | ")}`);

  // The walk over the first controller: each driven output, signal 1, then
  // 2, then both, then the state before the walk again.
  const before = writes().length;
  await page.select("#walk-controller", "stand-in/0");
  await page.$eval("#walk-pace", input => { input.value = "60"; });
  await page.click("#walk-start");
  const bigNumbers = new Set();
  const walked = await until(async () => {
    const now = await page.$eval("#walk-now", e => e.textContent);
    if (now) bigNumbers.add(now.split(" ")[0]);
    return page.$eval("#walk-stop", b => b.disabled);
  }, 30000);
  const walk = writes().slice(before).filter(l => l.startsWith("stand-in/0"));
  const steps = [];
  for (let output = 1; output <= 32; output++) {
    if (output === 3) continue;  // no channel drives it
    for (const [s1, s2] of [[true, false], [false, true], [true, true]]) steps.push(`stand-in/0: ${reportFor([[output, s1, s2]])}`);
  }
  steps.push(expected17);
  const mismatch = steps.findIndex((line, i) => walk[i] !== line);
  report("the walk lights each output in turn, signal 1, 2, both, and restores the state",
    walked && mismatch === -1 && walk.length === steps.length && bigNumbers.has("32")
      ? "" : `walked ${walked}, ${walk.length} of ${steps.length} writes, first difference at ${mismatch}: '${walk[mismatch]}' for '${steps[mismatch]}'`);

  // Stopped with Escape: the state before the walk comes back at once.
  await page.click("#walk-start");
  await sleep(200);
  await page.keyboard.press("Escape");
  const restored = await until(() => writes().at(-1) === expected17);
  report("a walk stopped with Escape restores the state", restored ? "" : `last write '${writes().at(-1)}'`);

  fs.mkdirSync(artefacts, { recursive: true });
  await page.screenshot({ path: path.join(artefacts, "panel.png"), fullPage: true });

  // A page of another origin tries a JSON fetch, a no-cors text fetch and a
  // form whose text body looks like JSON; nothing may be written.
  const attackPort = port + 1;
  attacker = http.createServer((request, response) => {
    response.setHeader("Content-Type", "text/html");
    response.end(`<!DOCTYPE html><body>
<form id=f method=post action="${origin}/api/request" enctype="text/plain" target=sink>
<input name='{"request":"33333333","x":"' value='"}'></form><iframe name=sink></iframe>
<script>
fetch("${origin}/api/request", {method: "POST", headers: {"Content-Type": "application/json"}, body: '{"request":"33"}'}).catch(() => {});
fetch("${origin}/api/request", {method: "POST", mode: "no-cors", headers: {"Content-Type": "text/plain"}, body: '{"request":"333"}'}).catch(() => {});
fetch("http://localhost:${port}/api/request", {method: "POST", mode: "no-cors", body: '{"request":"3333"}'}).catch(() => {});
document.getElementById("f").submit();
</script></body>`);
  });
  await new Promise(resolve => attacker.listen(attackPort, "127.0.0.1", resolve));
  const count = writes().length;
  const other = await browser.newPage();
  await other.goto(`http://127.0.0.1:${attackPort}/`);
  await sleep(2000);
  report("a page of another origin switches nothing (fetch, no-cors fetch, form post)",
    writes().length === count ? "" : `written: ${writes().slice(count).join(" | ")}`);
} catch (error) {
  report("the browser test ran", String(error && error.stack || error));
} finally {
  if (browser) await browser.close();
  if (attacker) attacker.close();
  server.kill("SIGTERM");
  await new Promise(resolve => server.once("exit", resolve));
  fs.rmSync(work, { recursive: true, force: true });
}
console.log(`panel in a browser: ${passed} passed, ${failed} failed`);
process.exit(failed === 0 && passed > 0 ? 0 : 1);
