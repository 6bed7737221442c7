// The page against the bridge contract (vocabulary/bridge.json), its images, and
// the rule that it loads nothing from the network.
import { before, after, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import path from "node:path";
import { suite, BRIDGE, DEFAULTS, WEB_DIR, SHELL_DIR } from "./helpers.mjs";

const env = suite({ before, after });

test("the page's names are the contract's", async () => {
  const panel = await env.open();
  try {
    const names = await panel.page.evaluate(() => ({
      global: BRIDGE_GLOBAL, guide: GUIDE_URL, events: [EVENT_PANEL_OPENED, EVENT_STOPPED],
      reloaded: RELOADED_MARK,
    }));
    assert.equal(names.global, BRIDGE.global);
    assert.equal(names.guide, BRIDGE.guide_url);
    assert.deepEqual(names.events.sort(), Object.keys(BRIDGE.events).sort());
    assert.ok(BRIDGE.page_url.endsWith("/index.html"));
    assert.equal(BRIDGE.page_url_reloaded, BRIDGE.page_url + names.reloaded);
    // The page listens to exactly the contract's events.
    const listened = await panel.page.evaluate(() => window.__mock.listened);
    assert.deepEqual([...listened].sort(), Object.keys(BRIDGE.events).sort());
  } finally {
    await panel.close();
  }
});

test("every command the page sends is in the contract, with exactly its argument keys", async () => {
  const panel = await env.open({
    answers: {
      get_settings: { ok: { ...DEFAULTS, autostart: true } },
      start_gesture_control: [{ ok: "started" }, { err: "again" }],
      quit_app: { ok: null },
    },
  });
  try {
    // Use everything the page offers.
    await panel.page.click("#run-btn"); // stop
    await panel.page.click("#run-btn"); // a failed start
    await panel.page.click("#mode-seg [value=swipe]");
    await panel.setDial("swipe_sensitivity", 4);
    await panel.page.click("#sens-reset");
    await panel.page.click("#autostart-box");
    await panel.page.click(".opt[value=palm_hold]");
    await panel.emit("panel-opened", "center");
    await panel.page.click("#close-btn");
    await panel.page.keyboard.press("Escape");
    await panel.page.click("#link-help");
    await panel.page.click("#link-quit");
    await panel.page.evaluate(() => window.dispatchEvent(new Event("focus")));

    const calls = await panel.calls();
    for (const { command, args } of calls) {
      assert.ok(command in BRIDGE.commands, `${command} is not in bridge.json`);
      assert.deepEqual(Object.keys(args).sort(), Object.keys(BRIDGE.commands[command]).sort(), command);
      for (const [key, type] of Object.entries(BRIDGE.commands[command])) {
        if (type !== "any") assert.equal(typeof args[key], type === "boolean" ? "boolean" : type, `${command}.${key}`);
      }
    }
    assert.deepEqual([...new Set(calls.map((c) => c.command))].sort(), [
      "get_settings", "hide_panel", "is_gesture_control_running", "open_url", "page_ready", "quit_app",
      "save_settings", "start_gesture_control", "stop_gesture_control",
    ]);
  } finally {
    await panel.close();
  }
});

test("the page loads only its own files, and its policy blocks anything else", async () => {
  const panel = await env.open();
  try {
    const requested = [];
    panel.page.on("request", (r) => requested.push(r.url()));
    await panel.page.reload();
    await panel.page.waitForFunction(() => document.querySelectorAll(".opt").length > 0);
    const own = requested.filter((u) => u.startsWith(env.server.origin + "/"));
    assert.deepEqual(requested, own, "only the page's own origin is asked");
    assert.ok(own.every((u) => /\/(index\.html|logo-mark\.png|favicon\.ico)$/.test(u)), own.join(" "));

    // Even a stray attempt to reach out is refused by the page's own policy:
    // the same server under another name would answer, but is never asked.
    const elsewhere = env.server.origin.replace("127.0.0.1", "localhost");
    const before = env.server.requests.length;
    const outcome = await panel.page.evaluate(async (base) => {
      const fetched = await fetch(base + "/index.html").then(() => "loaded", () => "refused");
      const img = new Image();
      const loaded = await new Promise((resolve) => {
        img.onload = () => resolve("loaded");
        img.onerror = () => resolve("refused");
        img.src = base + "/logo-mark.png";
      });
      return [fetched, loaded];
    }, elsewhere);
    assert.deepEqual(outcome, ["refused", "refused"]);
    assert.deepEqual(env.server.requests.slice(before), []);
  } finally {
    await panel.close();
  }
});

// Reads a PNG in the browser: size, and what its pixels are.
async function inspectPng(page, file) {
  const data = readFileSync(file).toString("base64");
  return page.evaluate(async (b64) => {
    const img = new Image();
    img.src = "data:image/png;base64," + b64;
    await img.decode();
    const canvas = document.createElement("canvas");
    canvas.width = img.naturalWidth;
    canvas.height = img.naturalHeight;
    const ctx = canvas.getContext("2d");
    ctx.drawImage(img, 0, 0);
    const px = ctx.getImageData(0, 0, canvas.width, canvas.height).data;
    let opaque = 0;
    let maxRgb = 0;
    let minRgb = 255;
    for (let i = 0; i < px.length; i += 4) {
      if (px[i + 3] > 128) {
        opaque++;
        maxRgb = Math.max(maxRgb, px[i], px[i + 1], px[i + 2]);
        minRgb = Math.min(minRgb, px[i], px[i + 1], px[i + 2]);
      }
    }
    const corners = [0, canvas.width - 1].flatMap((x) => [0, canvas.height - 1].map((y) =>
      ctx.getImageData(x, y, 1, 1).data[3]));
    return { width: img.naturalWidth, height: img.naturalHeight, opaque, maxRgb, minRgb, corners };
  }, data);
}

function pngHeader(file) {
  const bytes = readFileSync(file);
  return {
    signature: bytes.subarray(0, 8).toString("hex"),
    width: bytes.readUInt32BE(16),
    height: bytes.readUInt32BE(20),
    depth: bytes[24],
    colourType: bytes[25], // 6 = RGBA
  };
}

test("images: the logo mark and the tray icons, RGBA at their sizes", async () => {
  const panel = await env.open();
  // A blank page: the panel's own policy rightly refuses data: images.
  const blank = await panel.context.newPage();
  try {
    const icons = path.join(SHELL_DIR, "icons");
    const cases = [
      [path.join(WEB_DIR, "logo-mark.png"), 255, 203],
      [path.join(WEB_DIR, "tray-icon.png"), 44, 44],
      [path.join(icons, "tray-icon.png"), 44, 44],
      [path.join(icons, "tray-icon-light.png"), 44, 44],
    ];
    for (const [file, width, height] of cases) {
      assert.deepEqual(pngHeader(file), {
        signature: "89504e470d0a1a0a", width, height, depth: 8, colourType: 6,
      }, file);
      const seen = await inspectPng(blank, file);
      assert.deepEqual(seen.corners, [0, 0, 0, 0], `${file}: transparent ground`);
      assert.ok(seen.opaque > (width * height) / 8, `${file}: a drawing, not an empty image`);
    }
    // The tray pictogram is black; its light variant is white.
    const dark = await inspectPng(blank, path.join(icons, "tray-icon.png"));
    assert.ok(dark.maxRgb < 40, `dark icon's brightest pixel ${dark.maxRgb}`);
    const light = await inspectPng(blank, path.join(icons, "tray-icon-light.png"));
    assert.ok(light.minRgb > 215, `light icon's darkest pixel ${light.minRgb}`);
    assert.ok(
      readFileSync(path.join(WEB_DIR, "tray-icon.png")).equals(readFileSync(path.join(icons, "tray-icon.png"))),
      "the page's copy of the tray icon is the tray's",
    );
  } finally {
    await panel.close();
  }
});
