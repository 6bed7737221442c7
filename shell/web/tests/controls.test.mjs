// Each control and what it saves: once, whole, with the right types.
import { before, after, test } from "node:test";
import assert from "node:assert/strict";
import { suite, DEFAULTS } from "./helpers.mjs";

const env = suite({ before, after });

async function savedSettings(panel) {
  return (await panel.calls("save_settings")).map((c) => c.args.settings);
}

test("segmented controls save their key once; a pressed button saves nothing", async () => {
  const cases = [
    ["mode-seg", "swipe", { mode: "swipe" }],
    ["mode-seg", "scroll", { mode: "scroll" }],
    ["camera-seg", "Mobile", { camera: "Mobile" }],
  ];
  for (const [seg, value, change] of cases) {
    const panel = await env.open();
    try {
      await panel.page.click(`#${seg} [value=${value}]`);
      await panel.page.click(`#${seg} [value=${value}]`); // already pressed: no second save
      assert.deepEqual(await savedSettings(panel), [{ ...DEFAULTS, ...change }], `${seg} ${value}`);
      assert.deepEqual(
        await panel.page.$$eval(`#${seg} button`, (bs) => bs.map((b) => [b.value, b.getAttribute("aria-pressed")])),
        (await panel.page.$$eval(`#${seg} button`, (bs) => bs.map((b) => b.value))).map((v) => [v, String(v === value)]),
      );
      // The first button again: saved back.
      const first = await panel.page.$eval(`#${seg} button`, (b) => b.value);
      await panel.page.click(`#${seg} [value=${first}]`);
      assert.equal((await savedSettings(panel)).length, 2);
    } finally {
      await panel.close();
    }
  }
});

test("a click on the second line of a segment selects that segment", async () => {
  const panel = await env.open();
  try {
    await panel.page.click("#mode-seg [value=scroll] .sub");
    assert.deepEqual(await savedSettings(panel), [{ ...DEFAULTS, mode: "scroll" }]);
  } finally {
    await panel.close();
  }
});

test("swipe target and axis show only in swipe mode, and save their keys", async () => {
  const panel = await env.open();
  try {
    await panel.page.click("#mode-seg [value=swipe]");
    assert.equal(await panel.visible("#swipe-target-group"), true);
    assert.equal(await panel.visible("#swipe-axis-group"), true);
    await panel.page.click("#swipe-target-seg [value=reels]");
    await panel.page.click("#swipe-axis-seg [value=vertical]");
    assert.deepEqual(await savedSettings(panel), [
      { ...DEFAULTS, mode: "swipe" },
      { ...DEFAULTS, mode: "swipe", swipe_target: "reels" },
      { ...DEFAULTS, mode: "swipe", swipe_target: "reels", swipe_axis: "vertical" },
    ]);
    // Leaving swipe mode takes both groups out of the layout; the choices stay.
    await panel.page.click("#mode-seg [value=navigate]");
    for (const id of ["#swipe-target-group", "#swipe-axis-group"]) {
      assert.equal(await panel.page.$eval(id, (el) => getComputedStyle(el).display), "none");
    }
    const last = (await savedSettings(panel)).at(-1);
    assert.deepEqual(last, { ...DEFAULTS, swipe_target: "reels", swipe_axis: "vertical" });
  } finally {
    await panel.close();
  }
});

test("only the dials of the current mode show", async () => {
  const panel = await env.open();
  try {
    const shown = () => panel.page.$$eval("#dials .dial", (rows) =>
      rows.filter((r) => getComputedStyle(r).display !== "none").map((r) => r.id));
    assert.deepEqual(await shown(), ["dial-zoom_sensitivity", "dial-drag_sensitivity"]);
    await panel.page.click("#mode-seg [value=swipe]");
    assert.deepEqual(await shown(), ["dial-swipe_sensitivity"]);
    await panel.page.click("#mode-seg [value=scroll]");
    assert.deepEqual(await shown(), ["dial-scroll_sensitivity"]);
  } finally {
    await panel.close();
  }
});

test("gesture rows save their id once", async () => {
  const panel = await env.open();
  try {
    await panel.page.click(".opt[value=palm_hold]");
    await panel.page.click(".opt[value=palm_hold]");
    await panel.page.click(".opt[value=pinky_hold] .opt-name");
    await panel.page.click(".opt[value=back_of_hand] svg");
    assert.deepEqual(await savedSettings(panel), [
      { ...DEFAULTS, activation: "palm_hold" },
      { ...DEFAULTS, activation: "palm_hold", deactivation: "pinky_hold" },
      { ...DEFAULTS, activation: "palm_hold", deactivation: "back_of_hand" },
    ]);
    assert.deepEqual(
      await panel.page.$$eval(".opt", (r) => r.map((x) => [x.value, x.getAttribute("aria-checked")])),
      [["classic", "false"], ["palm_hold", "true"], ["victory_hold", "false"],
        ["thumb_tuck", "false"], ["pinky_hold", "false"], ["back_of_hand", "true"]],
    );
    // Keyboard: a focused row is chosen with Space.
    await panel.page.focus(".opt[value=victory_hold]");
    await panel.page.keyboard.press("Space");
    assert.equal((await savedSettings(panel)).at(-1).activation, "victory_hold");
  } finally {
    await panel.close();
  }
});

test("a dial previews while dragged and saves one number when released", async () => {
  const panel = await env.open();
  try {
    await panel.dragDial("zoom_sensitivity", [4, 5, 1, 2]);
    assert.equal(await panel.text("#dial-zoom_sensitivity .dial-level"), "Low");
    assert.equal((await panel.calls("save_settings")).length, 0);
    await panel.releaseDial("zoom_sensitivity");
    const saves = await savedSettings(panel);
    assert.equal(saves.length, 1);
    assert.equal(saves[0].zoom_sensitivity, 2);
    assert.equal(typeof saves[0].zoom_sensitivity, "number");
    assert.deepEqual(saves[0], { ...DEFAULTS, zoom_sensitivity: 2 });

    const dial = await panel.page.$eval("#dial-zoom_sensitivity", (r) => ({
      tuned: r.classList.contains("tuned"),
      colour: getComputedStyle(r.querySelector(".dial-level")).color,
    }));
    assert.deepEqual(dial, { tuned: true, colour: "rgb(255, 189, 57)" });
    assert.equal(await panel.visible("#sens-reset"), true);

    // Released where it already is: nothing more.
    await panel.setDial("zoom_sensitivity", 4, 2);
    assert.equal((await panel.calls("save_settings")).length, 1);

    // Real pointer drag on the range, end to end.
    const box = await panel.page.$eval("#dial-drag_sensitivity input", (r) => {
      const b = r.getBoundingClientRect();
      return { x: b.left, y: b.top + b.height / 2, w: b.width };
    });
    await panel.page.mouse.move(box.x + box.w / 2, box.y);
    await panel.page.mouse.down();
    await panel.page.mouse.move(box.x + box.w * 0.75, box.y, { steps: 3 });
    await panel.page.mouse.move(box.x + box.w - 1, box.y, { steps: 3 });
    await panel.page.mouse.up();
    const after = await savedSettings(panel);
    assert.equal(after.length, 2);
    assert.deepEqual(after[1], { ...DEFAULTS, zoom_sensitivity: 2, drag_sensitivity: 5 });
  } finally {
    await panel.close();
  }
});

test("the keyboard moves a dial and saves numbers", async () => {
  const panel = await env.open();
  try {
    await panel.page.focus("#dial-zoom_sensitivity input");
    await panel.page.keyboard.press("ArrowRight");
    const saves = await savedSettings(panel);
    assert.deepEqual(saves, [{ ...DEFAULTS, zoom_sensitivity: 4 }]);
  } finally {
    await panel.close();
  }
});

test("Reset sets the current mode's tuned dials to 3 in one save and leaves other modes alone", async () => {
  const stored = { ...DEFAULTS, zoom_sensitivity: 1, drag_sensitivity: 5, swipe_sensitivity: 4, scroll_sensitivity: 2 };
  const panel = await env.open({ answers: { get_settings: { ok: stored } } });
  try {
    assert.equal(await panel.visible("#sens-reset"), true);
    await panel.page.click("#sens-reset");
    assert.deepEqual(await savedSettings(panel), [{ ...stored, zoom_sensitivity: 3, drag_sensitivity: 3 }]);
    assert.equal(await panel.visible("#sens-reset"), false);
    assert.deepEqual(
      await panel.page.$$eval("#dials .dial-level", (ls) => ls.map((l) => l.textContent)),
      ["Default", "Default", "High", "Low"],
    );
    // Another mode with a tuned dial shows Reset again.
    await panel.page.click("#mode-seg [value=scroll]");
    assert.equal(await panel.visible("#sens-reset"), true);
  } finally {
    await panel.close();
  }
});

test("the autostart box saves a boolean, with no toast", async () => {
  const panel = await env.open({ answers: { is_gesture_control_running: { ok: true } } });
  try {
    await panel.page.click("#autostart-row span");
    await panel.page.click("#autostart-box");
    const saves = await savedSettings(panel);
    assert.deepEqual(saves.map((s) => s.autostart), [true, false]);
    assert.equal((await panel.toast()).shown, false);
  } finally {
    await panel.close();
  }
});

// Only a stored true autostarts, so only a true ticks the box: a box ticked
// for "yes" would promise a start that never comes.
test("a stored true autostart ticks the box; any other value leaves it clear", async () => {
  for (const [stored, ticked] of [[true, true], ["yes", false], [1, false], [false, false], [null, false]]) {
    const panel = await env.open({ answers: { get_settings: { ok: { ...DEFAULTS, autostart: stored } } } });
    try {
      assert.equal(await panel.page.isChecked("#autostart-box"), ticked, JSON.stringify(stored));
    } finally {
      await panel.close();
    }
  }
});

test("changes while running show the restart toast and the new mode; while idle no toast", async () => {
  const panel = await env.open({ answers: { is_gesture_control_running: { ok: true } } });
  try {
    assert.equal(await panel.text("#state-text"), "Running · Zoom & Drag");
    await panel.page.click("#mode-seg [value=scroll]");
    assert.equal(await panel.text("#state-text"), "Running · Scroll");
    assert.deepEqual(
      await panel.toast(),
      { text: "Restart for the new setting to take effect", html: "Restart for the new setting to take effect",
        shown: true, ok: true, err: false, children: 0 },
    );
    // Nothing is restarted by the page.
    assert.equal((await panel.calls("start_gesture_control")).length, 0);
    assert.equal((await panel.calls("stop_gesture_control")).length, 0);
    await panel.setDial("scroll_sensitivity", 5);
    assert.equal((await panel.toast()).text, "Restart for the new setting to take effect");
  } finally {
    await panel.close();
  }
  const idle = await env.open();
  try {
    await idle.page.click("#mode-seg [value=scroll]");
    await idle.setDial("scroll_sensitivity", 5);
    await idle.page.click(".opt[value=palm_hold]");
    assert.equal((await idle.toast()).shown, false);
  } finally {
    await idle.close();
  }
});

test("a failed save shows its error in the toast and the console; the page keeps its state", async () => {
  const panel = await env.open({ answers: { save_settings: { err: "Failed to write settings: disk full" } } });
  try {
    await panel.page.click("#mode-seg [value=swipe]");
    await panel.settle();
    assert.equal(await panel.page.$eval("#mode-seg [aria-pressed=true]", (b) => b.value), "swipe");
    assert.ok(panel.consoleText().some((l) => l.includes("Failed to write settings: disk full")));
    const toast = await panel.toast();
    assert.deepEqual([toast.text, toast.shown, toast.err], ["Failed to write settings: disk full", true, true]);
  } finally {
    await panel.close();
  }
});
