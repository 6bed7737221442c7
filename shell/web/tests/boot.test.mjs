// Boot: stored, broken and missing settings, the dial levels they give, and a
// page without the shell's object.
import { before, after, test } from "node:test";
import assert from "node:assert/strict";
import { suite, DEFAULTS } from "./helpers.mjs";

const env = suite({ before, after });

async function pressed(panel, seg) {
  return panel.page.$eval(`#${seg} [aria-pressed=true]`, (b) => b.value);
}

test("stored settings are drawn, and an unknown key survives every save and start", async () => {
  const stored = {
    ...DEFAULTS, camera: "Mobile", mode: "swipe", swipe_target: "reels", swipe_axis: "vertical",
    swipe_sensitivity: 5, activation: "victory_hold", deactivation: "back_of_hand", theme: "dark",
  };
  const panel = await env.open({ answers: { get_settings: { ok: stored } } });
  try {
    assert.equal(await pressed(panel, "mode-seg"), "swipe");
    assert.equal(await pressed(panel, "swipe-target-seg"), "reels");
    assert.equal(await pressed(panel, "swipe-axis-seg"), "vertical");
    assert.equal(await pressed(panel, "camera-seg"), "Mobile");
    assert.equal(await panel.visible("#swipe-target-group"), true);
    assert.equal(await panel.visible("#swipe-axis-group"), true);
    assert.equal(await panel.text("#dial-swipe_sensitivity .dial-level"), "Highest");
    assert.equal(await panel.visible("#sens-reset"), true);
    assert.deepEqual(
      await panel.page.$$eval(".opt[aria-checked=true]", (r) => r.map((x) => x.value)),
      ["victory_hold", "back_of_hand"],
    );
    // Booting saves nothing and starts nothing.
    assert.deepEqual((await panel.calls()).map((c) => c.command), ["get_settings", "is_gesture_control_running"]);

    await panel.page.click("#camera-seg [value=Webcam]");
    await panel.page.click("#run-btn");
    const [save] = await panel.calls("save_settings");
    const [start] = await panel.calls("start_gesture_control");
    const expected = { ...stored, camera: "Webcam" };
    // Same keys in the same order: the stored ones first, "theme" kept at the end.
    assert.deepEqual(Object.keys(save.args.settings), Object.keys(expected));
    assert.deepEqual(save.args.settings, expected);
    assert.deepEqual(start.args.config, expected);
  } finally {
    await panel.close();
  }
});

test("keys missing from the store keep the page defaults", async () => {
  const panel = await env.open({ answers: { get_settings: { ok: { mode: "scroll", extra: [1, 2] } } } });
  try {
    await panel.page.click("#autostart-box");
    const [save] = await panel.calls("save_settings");
    assert.deepEqual(save.args.settings, { ...DEFAULTS, mode: "scroll", autostart: true, extra: [1, 2] });
    assert.equal(await pressed(panel, "mode-seg"), "scroll");
  } finally {
    await panel.close();
  }
});

test("a failed settings load runs on the defaults and says so in the console", async () => {
  const panel = await env.open({ answers: { get_settings: { err: "settings exploded" } } });
  try {
    assert.ok(panel.consoleText().includes("Could not load settings: settings exploded"), panel.consoleText());
    assert.equal(await pressed(panel, "mode-seg"), "navigate");
    assert.equal(await panel.text("#run-btn"), "Start");
    await panel.page.click("#mode-seg [value=scroll]");
    const [save] = await panel.calls("save_settings");
    assert.deepEqual(save.args.settings, { ...DEFAULTS, mode: "scroll" });
    assert.deepEqual(panel.pageErrors, []);
  } finally {
    await panel.close();
  }
});

test("an answer that is not an object leaves the defaults", async () => {
  for (const answer of [null, ["mode", "swipe"], "swipe", 7, true]) {
    const panel = await env.open({ answers: { get_settings: { ok: answer } } });
    try {
      await panel.page.click("#autostart-box");
      const [save] = await panel.calls("save_settings");
      assert.deepEqual(save.args.settings, { ...DEFAULTS, autostart: true }, JSON.stringify(answer));
      assert.deepEqual(panel.pageErrors, []);
    } finally {
      await panel.close();
    }
  }
});

test("a stored \"__proto__\" key is kept as plain data", async () => {
  // JSON.parse makes "__proto__" an ordinary key; it must stay one.
  const panel = await env.open({
    answers: { get_settings: { json: '{"mode":"scroll","__proto__":{"mode":"swipe"}}' } },
  });
  try {
    assert.equal(await pressed(panel, "mode-seg"), "scroll");
    assert.equal(await panel.page.evaluate(() => Object.getPrototypeOf(config) === Object.prototype), true);
    await panel.page.click("#autostart-box");
    const [save] = await panel.calls("save_settings");
    assert.deepEqual(save.args.settings.__proto__, { mode: "swipe" });
  } finally {
    await panel.close();
  }
});

// Stored sensitivity -> the level shown, and whether releasing the dial at 3 saves.
const STORED_LEVELS = [
  { stored: 1, label: "Lowest", value: "1", tuned: true },
  { stored: 2, label: "Low", value: "2", tuned: true },
  { stored: 4, label: "High", value: "4", tuned: true },
  { stored: 5, label: "Highest", value: "5", tuned: true },
  { stored: 7, label: "Default", value: "3", tuned: false },
  { stored: 0, label: "Default", value: "3", tuned: false },
  { stored: -2, label: "Default", value: "3", tuned: false },
  { stored: "x", label: "Default", value: "3", tuned: false },
  { stored: "4", label: "Default", value: "3", tuned: false },
  { stored: 2.6, label: "Default", value: "3", tuned: false },
  // The shell runs any number with a fraction at the default, so the dial
  // shows the default too rather than a rounded level the engine never gets.
  { stored: 4.6, label: "Default", value: "3", tuned: false },
  { stored: null, label: "Default", value: "3", tuned: false },
  { stored: true, label: "Default", value: "3", tuned: false },
];

test("stored sensitivities: the level shown, and the stored value kept until a real change", async () => {
  for (const row of STORED_LEVELS) {
    const what = JSON.stringify(row.stored);
    const panel = await env.open({ answers: { get_settings: { ok: { ...DEFAULTS, zoom_sensitivity: row.stored } } } });
    try {
      const dial = await panel.page.$eval("#dial-zoom_sensitivity", (r) => ({
        label: r.querySelector(".dial-level").textContent,
        value: r.querySelector("input").value,
        tuned: r.classList.contains("tuned"),
      }));
      assert.deepEqual(dial, { label: row.label, value: row.value, tuned: row.tuned }, what);
      assert.equal(await panel.visible("#sens-reset"), row.tuned, what);

      if (!row.tuned) {
        // Released at 3 (even after a drag across the scale): nothing is saved.
        await panel.setDial("zoom_sensitivity", 5, 1, 3);
        assert.equal((await panel.calls("save_settings")).length, 0, what);
        // Reset has nothing to do for it either.
        await panel.page.$eval("#sens-reset", (b) => b.click());
        assert.equal((await panel.calls("save_settings")).length, 0, what);
        // Another setting's save, and a start, carry the stored value unchanged.
        await panel.page.click("#camera-seg [value=Mobile]");
        await panel.page.click("#run-btn");
        const [save] = await panel.calls("save_settings");
        const [start] = await panel.calls("start_gesture_control");
        assert.deepEqual(save.args.settings.zoom_sensitivity, row.stored, what);
        assert.deepEqual(start.args.config.zoom_sensitivity, row.stored, what);
        // Released at another level: the number replaces it.
        await panel.setDial("zoom_sensitivity", 2);
        const saves = await panel.calls("save_settings");
        assert.equal(saves.length, 2, what);
        assert.equal(saves[1].args.settings.zoom_sensitivity, 2, what);
      }
    } finally {
      await panel.close();
    }
  }
});

test("without the shell's object the page draws its defaults and every command fails at once", async () => {
  const panel = await env.open({ bridge: false });
  try {
    assert.ok(panel.consoleText().some((l) => l.startsWith("Could not load settings:")), panel.consoleText());
    assert.equal(await panel.text("#state-text"), "Idle");
    assert.equal(await pressed(panel, "mode-seg"), "navigate");
    assert.equal(await panel.visible("#close-btn"), false);

    await panel.page.click("#run-btn");
    await panel.settle();
    assert.deepEqual(await panel.runButton(), { text: "Start", stop: false, enabled: true });
    const toast = await panel.toast();
    assert.equal(toast.shown && toast.err, true);
    assert.notEqual(toast.text, "");

    // Controls still work locally; saves fail, to the console and the toast.
    await panel.page.click("#mode-seg [value=swipe]");
    await panel.settle();
    assert.equal(await pressed(panel, "mode-seg"), "swipe");
    assert.ok(panel.consoleText().some((l) => l.startsWith("Could not save settings:")));
    await panel.page.keyboard.press("Escape");
    await panel.page.click("#link-help");
    await panel.settle();
    assert.match((await panel.toast()).text, /^Could not open the guide: /);
    assert.deepEqual(panel.pageErrors, []);
  } finally {
    await panel.close();
  }
});

// The shell shows the panel the first time on the page's word that it is ready:
// told before the page has drawn both, it would show a half-built panel.
test("the page tells the shell it is ready once it has drawn the settings and how it was opened", async () => {
  const stored = { ...DEFAULTS, mode: "swipe", swipe_sensitivity: 5 };
  // Which the page has first: how it opens, or its settings and engine state.
  for (const first of ["opened", "started"]) {
    const panel = await env.open({
      clock: true,
      answers: { get_settings: { ok: stored }, is_gesture_control_running: [{ hold: true }, { ok: false }] },
    });
    const readies = async () => (await panel.calls("page_ready")).length;
    try {
      if (first === "opened") await panel.emit("panel-opened", "center");
      await panel.page.clock.runFor(500);
      assert.equal(await readies(), 0, `${first}: one of the two`);
      await panel.release("is_gesture_control_running", { ok: false });
      if (first === "started") {
        await panel.page.clock.runFor(2000);
        assert.equal(await readies(), 0, `${first}: never told how it opens`);
        await panel.emit("panel-opened", "center");
      }
      // Both: it says so only after its next frames, the first of them drawn.
      assert.equal(await readies(), 0, first);
      await panel.page.clock.runFor(16);
      assert.equal(await readies(), 0, first);
      await panel.page.clock.runFor(100);
      assert.equal(await readies(), 1, first);
      assert.equal(await pressed(panel, "mode-seg"), "swipe");
      assert.equal(await panel.visible("#close-btn"), true);

      // Once per opening, and never unasked.
      await panel.page.clock.runFor(2000);
      assert.equal(await readies(), 1, first);
      await panel.emit("panel-opened", "center");
      await panel.page.clock.runFor(100);
      assert.deepEqual((await panel.calls("page_ready")).map((c) => c.args), [{}, {}], first);
    } finally {
      await panel.close();
    }
  }
});

test("a page that is not shown says it is ready as soon as it has both: it draws once shown", async () => {
  const panel = await env.open({ clock: true, hidden: true, answers: { get_settings: { ok: { mode: "swipe" } } } });
  try {
    assert.deepEqual(await panel.calls("page_ready"), []);
    await panel.emit("panel-opened", "center");
    // Without a frame in between.
    assert.equal((await panel.calls("page_ready")).length, 1);
    assert.equal(await panel.page.$eval("#mode-seg [aria-pressed=true]", (b) => b.value), "swipe");
  } finally {
    await panel.close();
  }
});
