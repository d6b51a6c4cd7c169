// The panel of setoutputs-serve in headless chromium: reached through the
// address with its secret, as a user does; what a click, a key or a walk
// writes to the (stand-in) controllers, byte for byte, also while another
// client streams states; a state sent over the socket shows up; a browser
// without the secret and a page of another origin switch nothing; a server
// restarted with a new secret is followed once its new address is opened.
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
const panelFile = `${socket}.panel`;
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
// Until the writes log has not grown for `ms`.
async function quiet(ms = 300) {
  let length = -1;
  let since = 0;
  return until(() => {
    const now = writes().length;
    if (now !== length) { length = now; since = Date.now(); }
    return Date.now() - since >= ms;
  }, 5000);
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
// The signals on, as "OUTPUT.SIGNAL" strings, as the report for them.
const reportOfSet = on => reportFor([...on].map(term => {
  const [output, s] = term.split(".").map(Number);
  return [output, s === 1, s === 2];
}));
const signal = (serial, output, s) => `section[aria-label="Controller ${serial}"] button[aria-label="Output ${output} signal ${s}"]`;
const pressed = (page, selector) => page.$eval(selector, b => b.getAttribute("aria-pressed") === "true").catch(() => false);

const startServer = () => spawn(serve, ["--socket", socket, "--http", String(port)], {
  env: { ...process.env, SETOUTPUTS_STAND_IN_CONTROLLERS: "2", SETOUTPUTS_STAND_IN_LOG: log },
  stdio: ["ignore", "ignore", "inherit"],
});
const stopServer = async () => {
  if (server.exitCode !== null || server.signalCode !== null) return;
  const exited = new Promise(resolve => server.once("exit", resolve));
  server.kill("SIGTERM");
  await exited;
};
// The panel's address with its secret, as the server keeps it beside its
// socket for setoutputs-send --panel (one other than `old`, after a restart).
async function panelAddress(old = "") {
  let address = "";
  const read = () => {
    address = fs.existsSync(panelFile) ? fs.readFileSync(panelFile, "utf8").trim() : "";
    return address !== "" && address !== old;
  };
  if (!(await until(read, 5000))) throw new Error(`no panel address in ${panelFile}`);
  return address;
}
const statusOf = page => page.$eval("#status", e => e.textContent);
const SECRET_KEY = "setoutputs-panel-secret";
let server = startServer();
let browser;
let attacker;
let stream;
let streaming;
try {
  const address = await panelAddress();
  browser = await puppeteer.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync", `--user-data-dir=${path.join(work, "profile")}`],
  });
  const page = await browser.newPage();
  await page.setViewport({ width: 1100, height: 1000 });
  await page.goto(address);
  await page.waitForSelector(signal("SI1", 32, 2), { timeout: 10000 });

  // The secret: out of the address bar at once, kept in this origin's
  // storage and in no cookie (a cookie would go to every port of the host);
  // another tab opening the plain address gets in with it.
  const secret = new URL(address).searchParams.get("token");
  const stored = await page.evaluate(key => localStorage.getItem(key), SECRET_KEY);
  const cookies = await browser.cookies();
  const second = await browser.newPage();
  await second.goto(`${origin}/`);
  const secondWorks = await second.waitForSelector(signal("SI0", 1, 1), { timeout: 5000 }).then(() => true, () => false);
  const secondAt = second.url();
  await second.close();
  report("the address's secret leaves the address bar, is kept for this origin alone, in no cookie, and lets another tab in",
    address.startsWith(`${origin}/?token=`) && page.url() === `${origin}/` && stored === secret && cookies.length === 0 &&
      secondWorks && secondAt === `${origin}/`
      ? "" : `address '${address}', now '${page.url()}', stored '${stored}', cookies ${JSON.stringify(cookies)}, ` +
        `second tab shows the panel: ${secondWorks} at '${secondAt}'`);

  // A browser without the secret, or with a wrong one, gets the locked page,
  // and its requests switch nothing; a wrong secret it kept is dropped, not
  // tried again and again.
  const stranger = await browser.createBrowserContext();
  const locked = await stranger.newPage();
  const lockedProblems = [];
  for (const [query, status] of [["", 401], ["?token=not-the-secret", 403]]) {
    const answer = await locked.goto(`${origin}/${query}`);
    const title = await locked.title();
    const fetched = await locked.evaluate(() => fetch("/api/request",
      { method: "POST", headers: { "Content-Type": "application/json" }, body: '{"request":"33"}' }).then(r => r.status));
    if (answer.status() !== status || title !== "setoutputs panel: locked" || fetched !== 401)
      lockedProblems.push(`'/${query}': page ${answer.status()} '${title}', request ${fetched}`);
  }
  await locked.evaluate(key => localStorage.setItem(key, "not-the-secret"), SECRET_KEY);
  let visits = 0;
  const countVisit = frame => { if (frame === locked.mainFrame()) visits++; };
  locked.on("framenavigated", countVisit);
  await locked.goto(`${origin}/`);
  await sleep(1000);
  locked.off("framenavigated", countVisit);
  const dropped = await locked.evaluate(key => localStorage.getItem(key), SECRET_KEY);
  if (dropped !== null || visits > 2 || (await locked.title()) !== "setoutputs panel: locked")
    lockedProblems.push(`a kept wrong secret: ${visits} visits, still kept '${dropped}', title '${await locked.title()}'`);
  // A panel let in whose kept secret then stops matching: a click is
  // refused, and the page shows the server's reason.
  await locked.evaluate((key, value) => localStorage.setItem(key, value), SECRET_KEY, secret);
  await locked.goto(`${origin}/`);
  await locked.waitForSelector(signal("SI0", 1, 1), { timeout: 5000 });
  await locked.evaluate(key => localStorage.setItem(key, "not-the-secret"), SECRET_KEY);
  await locked.click(signal("SI0", 1, 1));
  const refusedClick = await until(async () => (await statusOf(locked)).includes("not the panel's secret"));
  if (!refusedClick) lockedProblems.push(`after a click with a stale secret the status says '${await statusOf(locked)}'`);
  await sleep(300);
  await stranger.close();
  report("without the secret: the locked page (401, 403 for a wrong one), a wrong kept one dropped, a refused click says why, nothing is written",
    lockedProblems.length === 0 && writes().length === 0 ? "" : `${lockedProblems.join("; ")}; writes: ${writes().join(" | ")}`);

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

  // A pulse from another client: the page shows it pressed, marked as timed
  // with the time to its end, and let go by itself when the server ends it.
  execFileSync(send, ["--socket", socket, "--to", "SI1", "9.1=1/1500ms"]);
  const timedSwitch = signal("SI1", 9, 1);
  const timersLine = `section[aria-label="Controller SI1"] .timers`;
  const marked = await until(async () => (await pressed(page, timedSwitch)) &&
    (await page.$eval(timedSwitch, e => e.classList.contains("timed"))) &&
    /^Timed: 9\.1 pulse: off in 1\.[0-9] s$/.test(await page.$eval(timersLine, e => e.hidden ? "" : e.textContent)));
  const timersShown = await page.$eval(timersLine, e => e.textContent);
  const ended = await until(async () => !(await pressed(page, timedSwitch)) &&
    (await page.$eval(timersLine, e => e.hidden)) && !(await page.$eval(timedSwitch, e => e.classList.contains("timed"))), 4000);
  report("a pulse sent over the socket: shown with the time to its end, then off by itself",
    marked && ended ? "" : `marked ${marked} ('${timersShown}'), ended ${ended}`);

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
  await page.select("#walk-controller", "SI0");
  await page.$eval("#walk-pace", input => { input.value = "60"; });
  await page.click("#walk-start");
  // The server runs the walk; the page shows it once the server reports it.
  const began = await until(() => page.$eval("#walk-stop", e => !e.disabled));
  // The big number and the highlighted output, read at once: the same
  // output of the walked controller, and nothing highlighted after the walk.
  const bigNumbers = new Set();
  const highlights = [];
  const walked = began && await until(async () => {
    const { now, lit, stopped } = await page.evaluate(() => ({
      now: document.getElementById("walk-now").textContent,
      lit: Array.from(document.querySelectorAll(".output.walking"),
        cell => `${cell.closest("section").getAttribute("aria-label")} ${cell.querySelector(".number").textContent}`).join(),
      stopped: document.getElementById("walk-stop").disabled,
    }));
    const number = now.split(" ")[0];
    if (now) bigNumbers.add(number);
    if (lit !== (now ? `Controller SI0 ${number}` : "")) highlights.push(`'${now}' with '${lit}' highlighted`);
    return stopped;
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
    walked && mismatch === -1 && walk.length === steps.length && bigNumbers.has("32") && highlights.length === 0
      ? "" : `walked ${walked}, ${walk.length} of ${steps.length} writes, first difference at ${mismatch}: '${walk[mismatch]}' ` +
        `for '${steps[mismatch]}'; ${highlights.slice(0, 3).join(", ")}`);

  // A pulse from another client, then a walk stopped with Escape 300 ms
  // later: the state comes back at once with the pulse still on, and the
  // pulse ends on time.
  const pulseSent = Date.now();
  execFileSync(send, ["--socket", socket, "--to", "SI0", "17.1=1/3s"]);
  const pulsing = `stand-in/0: ${reportFor([[17, true, true]])}`;
  const pulseShown = await until(() => writes().at(-1) === pulsing);
  await page.click("#walk-start");
  const walking = await until(async () => (await page.$eval("#walk-now", e => e.textContent)) !== "" &&
    writes().at(-1) !== pulsing);
  await sleep(300);
  await page.keyboard.press("Escape");
  const restored = await until(() => writes().at(-1) === pulsing, 2000);
  const restoredIn = Date.now() - pulseSent;
  const pulseEnded = await until(() => writes().at(-1) === expected17, 5000);
  const endedIn = Date.now() - pulseSent;
  const stopped = await until(() => page.$eval("#walk-now", e => e.textContent === ""));
  report("a walk stopped with Escape during a pulse: the state comes back, and the pulse ends on time",
    pulseShown && walking && restored && restoredIn < 2900 && pulseEnded && endedIn >= 2900 && endedIn < 3700 && stopped
      ? "" : `pulse shown ${pulseShown}, walking ${walking}, restored ${restored} after ${restoredIn} ms, ` +
        `pulse ended ${pulseEnded} after ${endedIn} ms, walk shown stopped ${stopped}; last writes: ${writes().slice(-3).join(" | ")}`);

  // Clicks under a stream: another client sends 50 states a second to SI1
  // and switches signal 1 of output 5 of SI0 on and off as often, while the
  // mouse and the keyboard switch other signals of SI0. Each click must land
  // (even one held down while snapshots arrive), switch exactly its signal,
  // and the focused switch must stay the same element.
  const si0 = new Set(["17.2"]);  // as the walk left it
  const si0Reports = () => [reportOfSet(si0), reportOfSet([...si0, "5.1"])].map(r => `stand-in/0: ${r}`);
  const si1States = [["31", [[1, true, true], [2, true, false]]], ["13", [[1, true, false], [2, true, true]]]];
  await page.evaluate(() => {
    window.pressedChanges = 0;
    new MutationObserver(records => { window.pressedChanges += records.length; })
      .observe(document.querySelector('section[aria-label="Controller SI1"]'),
        { attributes: true, subtree: true, attributeFilter: ["aria-pressed"] });
  });
  await page.evaluate(() => {
    document.querySelector('section[aria-label="Controller SI0"]').markedByTheTest = true;
    for (const option of document.getElementById("walk-controller").options) option.markedByTheTest = true;
  });
  stream = spawn(send, ["--socket", socket, "--lines"], { stdio: ["pipe", "ignore", "inherit"] });
  const streamDone = new Promise(resolve => stream.once("exit", code => resolve(code)));
  let tick = 0;
  stream.stdin.on("error", () => {});  // a client that ended early shows in its exit status
  streaming = setInterval(() => {
    stream.stdin.write(`@SI1 ${si1States[tick % 2][0]}\n@SI0 5.1=${tick % 2 === 0 ? 1 : 0}\n`);
    tick++;
  }, 20);
  await sleep(200);
  // A switch's change has landed when a report of SI0's whole expected state
  // (output 5 either way) is written after `since`, and the page shows it.
  const at = term => signal("SI0", ...term.split(".").map(Number));
  const shows = async terms => {
    for (const term of terms) if ((await pressed(page, at(term))) !== si0.has(term)) return false;
    return true;
  };
  const landed = async (terms, since) =>
    (await until(() => writes().slice(since).some(l => si0Reports().includes(l)))) && (await until(() => shows(terms)));
  // A real click at the switch's place, held down `hold` ms: the mouse does
  // not care whether the element it lands on is still the one it aimed at.
  const clickOn = async (term, hold = 0) => {
    const { x, y } = await page.$eval(at(term), e => {
      e.scrollIntoView({ block: "nearest" });
      const box = e.getBoundingClientRect();
      return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
    });
    await page.mouse.click(x, y, { delay: hold });
  };
  const lost = [];
  for (const term of ["2.2", "8.1", "17.2", "20.1", "31.2"]) {  // 17.2 is on: switched off
    const since = writes().length;
    if (!si0.delete(term)) si0.add(term);
    await clickOn(term, 30);  // held down over a snapshot or two
    if (!(await landed([term], since))) lost.push(term);
  }
  report("5 clicks under a stream of states: each writes its exact report and shows its signal",
    lost.length === 0 ? "" : `lost ${lost.join(", ")}; last SI0 writes: ${writes().filter(l => l.startsWith("stand-in/0")).slice(-3).join(" | ")}`);

  const quick = writes().length;
  si0.add("12.1").add("25.2");
  await clickOn("12.1");
  await clickOn("25.2");
  report("two clicks back to back on two switches both land",
    (await landed(["12.1", "25.2"], quick)) ? "" : `last SI0 writes: ${writes().filter(l => l.startsWith("stand-in/0")).slice(-3).join(" | ")}`);

  await page.focus(`section[aria-label="Controller SI0"] header button`);
  await page.keyboard.press("Tab");
  await page.evaluate(() => { document.activeElement.markedByTheTest = true; });
  await sleep(500);
  const kept = await page.evaluate(() => {
    const e = document.activeElement;
    return `${e.closest("section") && e.closest("section").getAttribute("aria-label")}/${e.getAttribute("aria-label")}/${e.markedByTheTest === true}`;
  });
  const keyed = writes().length;
  si0.add("1.1");
  await page.keyboard.press("Space");
  const spaced = await landed(["1.1"], keyed);
  await page.keyboard.press("Tab");
  const next = await page.evaluate(() => document.activeElement.getAttribute("aria-label"));
  report("keyboard under a stream: the focused switch stays the same element, Space switches it, Tab goes on",
    kept === "Controller SI0/Output 1 signal 1/true" && spaced && next === "Output 1 signal 2"
      ? "" : `focus after 0.5 s: '${kept}', Space landed: ${spaced}, then Tab to '${next}'`);

  clearInterval(streaming);
  stream.stdin.end();
  const streamExit = await streamDone;
  stream = null;
  const lastSi0 = si0Reports()[tick % 2];  // the last line of the stream set 5.1 when tick is odd
  const lastSi1 = `stand-in/1: ${reportFor(si1States[(tick - 1) % 2][1])}`;
  const lastOf = prefix => writes().filter(l => l.startsWith(prefix)).at(-1);
  const settled = (await quiet()) && lastOf("stand-in/0") === lastSi0 && lastOf("stand-in/1") === lastSi1;
  const shownOn = await page.$$eval('section[aria-label="Controller SI0"] button[aria-pressed="true"]',
    buttons => buttons.map(b => b.getAttribute("aria-label").replace(/Output (\d+) signal (\d)/, "$1.$2")).sort());
  const wantedOn = [...si0, ...(tick % 2 === 1 ? ["5.1"] : [])].sort();
  const changes = await page.evaluate(() => window.pressedChanges);
  // The same section and the same choices for the walk, the chosen one kept.
  const inPlace = await page.evaluate(() => {
    const select = document.getElementById("walk-controller");
    return document.querySelector('section[aria-label="Controller SI0"]').markedByTheTest === true &&
      select.options.length === 2 && Array.from(select.options).every(o => o.markedByTheTest === true) && select.value === "SI0";
  });
  report("after the stream: each controller's last report and the page are exact, the page followed the stream in place",
    streamExit === 0 && settled && shownOn.join() === wantedOn.join() && changes >= 50 && inPlace
      ? "" : `stream client exit ${streamExit}, ${tick} ticks; last writes '${lastOf("stand-in/0")}' for '${lastSi0}', ` +
        `'${lastOf("stand-in/1")}' for '${lastSi1}'; shown on ${shownOn.join()} for ${wantedOn.join()}; SI1 changes shown: ` +
        `${changes}; section and walk's choices kept: ${inPlace}`);

  fs.mkdirSync(artefacts, { recursive: true });
  await page.screenshot({ path: path.join(artefacts, "panel.png"), fullPage: true });

  // A page of another origin, on another port of the same host (the same
  // site, to a browser), tries a JSON fetch, a no-cors text fetch and a form
  // whose text body looks like JSON; nothing may be written, and the
  // secret never reaches it, whatever its own requests carry.
  const attackPort = port + 1;
  const seen = [];
  attacker = http.createServer((request, response) => {
    seen.push(request.url + " " + JSON.stringify(request.headers));
    response.setHeader("Content-Type", "text/html");
    response.end(`<!DOCTYPE html><body>
<form id=f method=post action="${origin}/api/request" enctype="text/plain" target=sink>
<input name='{"request":"33333333","x":"' value='"}'></form><iframe name=sink></iframe>
<script>
fetch("${origin}/api/request", {method: "POST", headers: {"Content-Type": "application/json"}, body: '{"request":"33"}'}).catch(() => {});
fetch("${origin}/api/request", {method: "POST", mode: "no-cors", headers: {"Content-Type": "text/plain"}, body: '{"request":"333"}'}).catch(() => {});
fetch("http://localhost:${port}/api/request", {method: "POST", mode: "no-cors", body: '{"request":"3333"}'}).catch(() => {});
fetch("/probe", {credentials: "include"}).catch(() => {});
document.getElementById("f").submit();
</script></body>`);
  });
  await new Promise(resolve => attacker.listen(attackPort, "127.0.0.1", resolve));
  const count = writes().length;
  const other = await browser.newPage();
  await other.goto(`http://127.0.0.1:${attackPort}/`);
  await sleep(2000);
  const leaked = seen.filter(line => line.includes(secret));
  report("a page on another port switches nothing (fetch, no-cors fetch, form post) and never gets the secret",
    writes().length === count && seen.length >= 2 && leaked.length === 0
      ? "" : `written: ${writes().slice(count).join(" | ")}; ${seen.length} requests seen, with the secret: ${leaked.join(" | ")}`);
  await other.close();

  // The server restarted, with a new secret: the open page says why it is
  // refused, and carries on by itself once the new address is opened in
  // another tab (which keeps the new secret for the origin).
  await stopServer();
  server = startServer();
  const renewed = await panelAddress(address);
  const refusal = await until(async () => (await statusOf(page)).includes("not the panel's secret"), 15000);
  const refusedWith = await statusOf(page);
  const newTab = await browser.newPage();
  await newTab.goto(renewed);
  await newTab.waitForSelector(signal("SI0", 1, 1), { timeout: 5000 });
  await newTab.close();
  const back = await until(async () => (await statusOf(page)) === "connected", 10000);
  execFileSync(send, ["--socket", socket, "--to", "SI0", "2"]);
  const followsAgain = await until(() => pressed(page, signal("SI0", 1, 2)));
  await page.click(signal("SI0", 1, 1));
  const clickAgain = `stand-in/0: ${reportFor([[1, true, true]])}`;
  const writesAgain = await until(() => writes().at(-1) === clickAgain);
  report("a server restarted with a new secret: the page shows why, then follows the new one once it is opened",
    refusal && back && followsAgain && writesAgain ? "" : `status '${refusedWith}', then connected: ${back}, ` +
      `follows: ${followsAgain}, last write '${writes().at(-1)}' for '${clickAgain}'`);
} catch (error) {
  report("the browser test ran", String(error && error.stack || error));
} finally {
  clearInterval(streaming);
  if (stream) stream.kill("SIGTERM");
  if (browser) await browser.close();
  if (attacker) attacker.close();
  await stopServer();
  fs.rmSync(work, { recursive: true, force: true });
}
console.log(`panel in a browser: ${passed} passed, ${failed} failed`);
process.exit(failed === 0 && passed > 0 ? 0 : 1);
