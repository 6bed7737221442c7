// The settings as the store gives them, whatever state the file was in, and
// what the page shows for them; saves that fail.
import { before, after, test } from "node:test";
import assert from "node:assert/strict";
import { suite, DEFAULTS } from "./helpers.mjs";

const env = suite({ before, after });

// Everything the page shows of the settings.
async function shown(panel) {
  return panel.page.evaluate(() => {
    const pressed = (id) => document.querySelector(`#${id} [aria-pressed=true]`)?.value ?? null;
    return {
      mode: pressed("mode-seg"),
      swipe_target: pressed("swipe-target-seg"),
      swipe_axis: pressed("swipe-axis-seg"),
      camera: pressed("camera-seg"),
      activation: document.querySelector("#activation-opts [aria-checked=true]")?.value ?? null,
      deactivation: document.querySelector("#deactivation-opts [aria-checked=true]")?.value ?? null,
      autostart: document.querySelector("#autostart-box").checked,
      dials: Array.from(document.querySelectorAll("#dials .dial"))
        .filter((d) => !d.hidden)
        .map((d) => d.id.replace("dial-", "") + " " + d.querySelector(".dial-level").textContent),
      swipe_groups: !document.querySelector("#swipe-target-group").hidden,
      status: document.querySelector("#state-text").textContent,
    };
  });
}

const SHOWN_DEFAULTS = {
  mode: "navigate", swipe_target: "slides", swipe_axis: "horizontal", camera: "Webcam",
  activation: "classic", deactivation: "thumb_tuck", autostart: false,
  dials: ["zoom_sensitivity Default", "drag_sensitivity Default"], swipe_groups: false,
  status: "Running · Zoom & Drag",
};

const USERS = { camera: "Mobile", mode: "swipe", zoom_sensitivity: 5, my_key: "mine" };

// What get_settings answers for each state of the file (the store's own tests
// hold the same table), and what the page then shows. A file that cannot be
// used gives the defaults, and the page shows them.
const FILE_STATES = [
  {
    name: "missing, empty, corrupt, truncated, huge, deep, Latin-1, array",
    answer: DEFAULTS,
    shows: SHOWN_DEFAULTS,
  },
  {
    name: "valid",
    answer: { ...DEFAULTS, ...USERS },
    shows: {
      ...SHOWN_DEFAULTS, mode: "swipe", camera: "Mobile", dials: ["swipe_sensitivity Default"],
      swipe_groups: true, status: "Running · Swipe (Slides)",
    },
  },
  {
    // A value of another type, or a word the engine does not know, runs the
    // engine on the default; the page shows that default.
    name: "wrong types",
    answer: {
      ...DEFAULTS, mode: 5, camera: true, swipe_target: ["reels"], swipe_axis: null,
      activation: "wave", deactivation: { id: "pinky_hold" }, autostart: "yes", zoom_sensitivity: "5",
    },
    shows: SHOWN_DEFAULTS,
  },
  {
    // Words are matched exactly, as the shell matches them.
    name: "words in other letter case",
    answer: {
      ...DEFAULTS, mode: "Scroll", camera: "mobile", swipe_target: "Reels", activation: "PALM_HOLD",
      deactivation: " pinky_hold",
    },
    shows: SHOWN_DEFAULTS,
  },
  {
    // The swipe choices show what the engine gets in swipe mode.
    name: "swipe mode with unknown target and axis",
    answer: { ...DEFAULTS, mode: "swipe", swipe_target: "films", swipe_axis: "diagonal", autostart: 1 },
    shows: {
      ...SHOWN_DEFAULTS, mode: "swipe", dials: ["swipe_sensitivity Default"], swipe_groups: true,
      status: "Running · Swipe (Slides)",
    },
  },
];

test("each state of the settings file: what the page shows is what the engine will get", async () => {
  await Promise.all(FILE_STATES.map(async (state) => {
    const panel = await env.open({
      answers: { get_settings: { ok: state.answer }, is_gesture_control_running: { ok: true } },
    });
    try {
      assert.deepEqual(await shown(panel), state.shows, state.name);
      // The stored values themselves go back unchanged with the next save (the
      // shell maps them at a start), until the user picks another. (The axis
      // buttons are hidden outside swipe mode: clicked from the script.)
      await panel.page.evaluate(() => document.querySelector("#swipe-axis-seg [value=vertical]").click());
      const [save] = await panel.calls("save_settings");
      assert.deepEqual(save.args.settings, { ...state.answer, swipe_axis: "vertical" }, state.name);
    } finally {
      await panel.close();
    }
  }));
});

test("a stored word the engine does not know is replaced only when the user picks one", async () => {
  const panel = await env.open({ answers: { get_settings: { ok: { ...DEFAULTS, mode: "zoom", activation: 7 } } } });
  try {
    await panel.page.click("#mode-seg [value=scroll]");
    await panel.page.click(".opt[value=classic]");
    const saves = (await panel.calls("save_settings")).map((c) => c.args.settings);
    assert.deepEqual(saves, [
      { ...DEFAULTS, mode: "scroll", activation: 7 },
      { ...DEFAULTS, mode: "scroll", activation: "classic" },
    ]);
    assert.equal((await shown(panel)).mode, "scroll");
  } finally {
    await panel.close();
  }
});

// The shell's answers when a save fails: a folder in the file's place, a
// read-only folder or mount, and settings the store will not write.
const SAVE_ERRORS = [
  "Failed to write settings: Is a directory",
  "Failed to write settings: Permission denied",
  "Failed to write settings: Read-only file system",
  "Failed to write settings: No space left on device",
  "Failed to serialize settings: the settings take 1048577 bytes, more than the 1 MiB a settings file may hold",
];

// Every control that saves, and what it leaves on screen, used in this order
// on one panel.
const CONTROLS = [
  { name: "segment", act: (p) => p.page.click("#mode-seg [value=scroll]"), check: async (p) => (await shown(p)).mode === "scroll" },
  { name: "option row", act: (p) => p.page.click(".opt[value=pinky_hold]"), check: async (p) => (await shown(p)).deactivation === "pinky_hold" },
  { name: "dial", act: (p) => p.setDial("scroll_sensitivity", 5), check: async (p) => (await shown(p)).dials[0] === "scroll_sensitivity Highest" },
  { name: "autostart", act: (p) => p.page.click("#autostart-box"), check: async (p) => (await shown(p)).autostart === true },
];

test("a save that fails shows the shell's error and keeps the choice on screen", async () => {
  await Promise.all(SAVE_ERRORS.map(async (error) => {
    const panel = await env.open({ clock: true, answers: { save_settings: { err: error } } });
    try {
      for (const [i, control] of CONTROLS.entries()) {
        const what = `${control.name}: ${error}`;
        await control.act(panel);
        await panel.settle();
        assert.deepEqual(
          await panel.toast(),
          { text: error, html: error, shown: true, ok: false, err: true, children: 0 },
          what,
        );
        assert.ok(await control.check(panel), what);
        const logged = panel.consoleText().filter((l) => l === "Could not save settings: " + error);
        assert.equal(logged.length, i + 1, what);
        // The toast goes after its time; the choice stays.
        await panel.page.clock.runFor(3300);
        assert.equal((await panel.toast()).shown, false, what);
        assert.ok(await control.check(panel), what);
      }
    } finally {
      await panel.close();
    }
  }));
});

test("while the engine runs, a failed save's error replaces the restart toast", async () => {
  const panel = await env.open({
    answers: {
      is_gesture_control_running: { ok: true },
      save_settings: { hold: true },
    },
  });
  try {
    await panel.page.click("#mode-seg [value=swipe]");
    assert.equal((await panel.toast()).text, "Restart for the new setting to take effect");
    await panel.release("save_settings", { err: "Failed to write settings: Read-only file system" });
    const toast = await panel.toast();
    assert.deepEqual([toast.text, toast.err], ["Failed to write settings: Read-only file system", true]);
    assert.equal(await panel.text("#state-text"), "Running · Swipe (Slides)");
  } finally {
    await panel.close();
  }
});
