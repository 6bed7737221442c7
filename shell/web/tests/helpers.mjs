// Shared set-up of the page's browser tests: a loopback static server over
// shell/web, headless Chromium driven by playwright-core, and a scripted
// stand-in for the desktop shell's bridge object.
import { createServer } from "node:http";
import { readFile } from "node:fs/promises";
import { readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
export const WEB_DIR = path.resolve(here, "..");
export const SHELL_DIR = path.resolve(WEB_DIR, "..");
export const BRIDGE = JSON.parse(readFileSync(path.join(SHELL_DIR, "..", "vocabulary", "bridge.json"), "utf8"));

// The page's defaults, written out here rather than read from the page, so that
// a changed default fails a test instead of passing unnoticed.
export const DEFAULTS = Object.freeze({
  camera: "Webcam",
  autostart: false,
  mode: "navigate",
  swipe_target: "slides",
  swipe_axis: "horizontal",
  zoom_sensitivity: 3,
  drag_sensitivity: 3,
  scroll_sensitivity: 3,
  swipe_sensitivity: 3,
  activation: "classic",
  deactivation: "thumb_tuck",
});

const TYPES = { ".html": "text/html; charset=utf-8", ".png": "image/png", ".svg": "image/svg+xml" };

// Serves the page's own files, on loopback only; every request is recorded.
export async function startServer() {
  const requests = [];
  const server = createServer(async (req, res) => {
    requests.push(req.url);
    const rel = decodeURIComponent(new URL(req.url, "http://x").pathname);
    const file = path.resolve(WEB_DIR, "." + rel);
    if (!file.startsWith(WEB_DIR + path.sep) || file.includes(`${path.sep}tests${path.sep}`)) {
      res.writeHead(404).end();
      return;
    }
    try {
      const body = await readFile(file);
      res.writeHead(200, { "content-type": TYPES[path.extname(file)] || "application/octet-stream" });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;
  return {
    origin,
    url: `${origin}/index.html`,
    requests,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

export const CHROMIUM = process.env.CHROMIUM || "/usr/bin/chromium";

export function launch() {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    chromiumSandbox: false,
    args: [
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
}

// Runs in the page before its own script: the shell's global object, frozen,
// answering each command from a script of answers and recording every call.
// An answer is {ok: value}, {json: text} (the value as JSON text, for what a
// structured copy would not keep), {err: text} or {hold: true} (kept pending until
// the test releases it); a list of answers is used in turn, the last repeating.
function installBridge({ global, answers }) {
  const calls = [];
  const held = [];
  const handlers = {};
  const listened = [];
  const standard = {
    get_settings: { ok: null },
    save_settings: { ok: null },
    start_gesture_control: { ok: "Gesture control started successfully with PID: 4242" },
    stop_gesture_control: { ok: "Stopped successfully" },
    is_gesture_control_running: { ok: false },
    get_log_path: { ok: "/tmp/corvanti_debug.log" },
    set_panel_pinned: { ok: null },
    hide_panel: { ok: null },
    open_url: { ok: "Opened URL" },
    quit_app: { hold: true },
  };
  const copy = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));
  function next(command) {
    const scripted = answers[command];
    if (Array.isArray(scripted)) return scripted.length > 1 ? scripted.shift() : scripted[0];
    return scripted || standard[command] || { err: `command ${command} not found` };
  }
  function settle(answer, resolve, reject) {
    if ("err" in answer) reject(answer.err);
    else if ("json" in answer) resolve(JSON.parse(answer.json));
    else resolve(copy(answer.ok));
  }
  const shell = {
    invoke(command, args) {
      // The real bridge carries arguments as JSON: record what would cross it.
      calls.push({ command, args: copy(args) });
      const answer = next(command);
      return new Promise((resolve, reject) => {
        if (answer.hold) held.push({ command, resolve, reject });
        else settle(answer, resolve, reject);
      });
    },
    listen(event, handler) {
      listened.push(event);
      (handlers[event] ||= []).push(handler);
      return () => {
        handlers[event] = handlers[event].filter((h) => h !== handler);
      };
    },
    __emit(event, payload) {
      for (const handler of handlers[event] || []) handler(payload);
    },
  };
  Object.defineProperty(window, global, { value: Object.freeze(shell) });
  window.__mock = {
    calls,
    listened,
    held: () => held.map((h) => h.command),
    answer(command, answer) {
      answers[command] = answer;
    },
    release(command, answer) {
      const i = held.findIndex((h) => h.command === command);
      if (i < 0) throw new Error(`no held ${command}`);
      const [h] = held.splice(i, 1);
      settle(answer, h.resolve, h.reject);
    },
  };
}

// Opens the panel with the given answers ({bridge: false} leaves the shell's
// object out; {hidden: true} makes it a page that is not shown, as in the
// shell's window before it maps; {hash: "#mark"} opens the page's address
// with that mark). Resolves once the page has booted.
export async function openPanel(browser, server, options = {}) {
  const {
    answers = {}, bridge = true, clock = false, hidden = false, hash = "",
    viewport = { width: 380, height: 620 },
  } = options;
  const context = await browser.newContext({ viewport });
  const page = await context.newPage();
  const consoleLines = [];
  const pageErrors = [];
  page.on("console", (msg) => consoleLines.push({ type: msg.type(), text: msg.text() }));
  page.on("pageerror", (err) => pageErrors.push(String(err)));
  if (clock) await page.clock.install();
  if (bridge) await page.addInitScript(installBridge, { global: BRIDGE.global, answers });
  if (hidden) {
    await page.addInitScript(() => {
      Object.defineProperty(Document.prototype, "visibilityState", { get: () => "hidden" });
    });
  }
  await page.goto(server.url + hash);
  await page.waitForFunction(() => document.querySelectorAll("#deactivation-opts .opt").length > 0);
  if (clock) {
    // An installed clock still runs on its own; stop it so only the test moves it.
    // On a loaded machine the page's time may pass the chosen moment before
    // the pause arrives: then choose again.
    for (let tries = 1; ; tries++) {
      try {
        await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
        break;
      } catch (err) {
        if (tries >= 5 || !String(err).includes("to the past")) throw err;
      }
    }
  }
  return new Panel(page, context, consoleLines, pageErrors);
}

export class Panel {
  constructor(page, context, consoleLines, pageErrors) {
    this.page = page;
    this.context = context;
    this.consoleLines = consoleLines;
    this.pageErrors = pageErrors;
  }

  // Closes the page; an uncaught error in it fails the test.
  async close() {
    const problems = [
      ...this.pageErrors,
      ...this.consoleLines.filter((l) => l.type === "error" && l.text.startsWith("Uncaught")).map((l) => l.text),
    ];
    await this.context.close();
    if (problems.length) throw new Error("the page failed: " + problems.join("; "));
  }

  // Lets the page finish what it started: every answer of the mock is a
  // promise, so one round trip through a new task drains them.
  async settle() {
    await this.page.evaluate(() => undefined);
    await this.page.evaluate(() => undefined);
  }

  async calls(command) {
    await this.settle();
    // As JSON text, the way the real bridge carries them.
    const all = JSON.parse(await this.page.evaluate(() => JSON.stringify(window.__mock.calls)));
    return command ? all.filter((c) => c.command === command) : all;
  }

  async clearCalls() {
    await this.settle();
    await this.page.evaluate(() => window.__mock.calls.splice(0));
  }

  async held() {
    return this.page.evaluate(() => window.__mock.held());
  }

  async answer(command, answer) {
    await this.page.evaluate(([c, a]) => window.__mock.answer(c, a), [command, answer]);
  }

  async release(command, answer) {
    await this.page.evaluate(([c, a]) => window.__mock.release(c, a), [command, answer]);
    await this.settle();
  }

  async emit(event, payload) {
    await this.page.evaluate(
      ([global, e, p]) => window[global].__emit(e, p),
      [BRIDGE.global, event, payload],
    );
    await this.settle();
  }

  async text(selector) {
    return (await this.page.textContent(selector)).trim();
  }

  async visible(selector) {
    return this.page.isVisible(selector);
  }

  async runButton() {
    return this.page.$eval("#run-btn", (b) => ({
      text: b.textContent,
      stop: b.classList.contains("stop"),
      enabled: !b.disabled,
    }));
  }

  async toast() {
    return this.page.$eval("#toast", (t) => ({
      text: t.textContent,
      html: t.innerHTML,
      shown: t.classList.contains("show"),
      ok: t.classList.contains("ok"),
      err: t.classList.contains("err"),
      children: t.children.length,
    }));
  }

  // Moves a dial the way a user does: the range's value changes with input
  // events while dragged, then one change event on release.
  async dragDial(key, values) {
    await this.page.$eval(
      `#dial-${key} input`,
      (range, steps) => {
        for (const v of steps) {
          range.value = String(v);
          range.dispatchEvent(new Event("input", { bubbles: true }));
        }
      },
      values,
    );
  }

  async releaseDial(key) {
    await this.page.$eval(`#dial-${key} input`, (range) =>
      range.dispatchEvent(new Event("change", { bubbles: true })),
    );
    await this.settle();
  }

  async setDial(key, ...values) {
    await this.dragDial(key, values);
    await this.releaseDial(key);
  }

  consoleText() {
    return this.consoleLines.map((l) => l.text);
  }
}

// One browser and one server per test file.
export function suite(t) {
  const env = {};
  t.before(async () => {
    env.server = await startServer();
    env.browser = await launch();
  });
  t.after(async () => {
    await env.browser?.close();
    await env.server?.close();
  });
  env.open = (options) => openPanel(env.browser, env.server, options);
  return env;
}
