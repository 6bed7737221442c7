// The run button, the running state (event, focus check, autostart), the
// panel's own actions and the toast.
import { before, after, test } from "node:test";
import assert from "node:assert/strict";
import { suite, DEFAULTS, BRIDGE } from "./helpers.mjs";

const env = suite({ before, after });

const START_OK = { ok: "Gesture control started successfully with PID: 4242" };
const STOP_OK = { ok: "Stopped successfully" };

test("start and stop: busy texts, styles, and the running state", async () => {
  const panel = await env.open({
    answers: { start_gesture_control: { hold: true }, stop_gesture_control: { hold: true } },
  });
  try {
    assert.deepEqual(await panel.runButton(), { text: "Start", stop: false, enabled: true });
    assert.equal(await panel.page.$eval("#dot", (d) => d.classList.contains("on")), false);

    await panel.page.click("#run-btn");
    assert.deepEqual(await panel.held(), ["start_gesture_control"]);
    assert.deepEqual(await panel.runButton(), { text: "Starting…", stop: false, enabled: false });
    assert.equal(await panel.text("#state-text"), "Idle");

    await panel.release("start_gesture_control", START_OK);
    assert.deepEqual(await panel.runButton(), { text: "Stop", stop: true, enabled: true });
    assert.equal(await panel.text("#state-text"), "Running · Zoom & Drag");
    assert.equal(await panel.page.$eval("#dot", (d) => d.classList.contains("on")), true);
    assert.equal(
      await panel.page.$eval("#run-btn", (b) => getComputedStyle(b).backgroundImage),
      "linear-gradient(135deg, rgb(255, 87, 87), rgb(217, 59, 59))",
    );

    await panel.page.click("#run-btn");
    assert.deepEqual(await panel.held(), ["stop_gesture_control"]);
    assert.deepEqual(await panel.runButton(), { text: "Stopping…", stop: true, enabled: false });
    assert.equal(await panel.page.$eval("#run-btn", (b) => getComputedStyle(b).opacity), "0.6");

    await panel.release("stop_gesture_control", STOP_OK);
    assert.deepEqual(await panel.runButton(), { text: "Start", stop: false, enabled: true });
    assert.equal(await panel.text("#state-text"), "Idle");

    // A start steps the panel aside, so that the engine's keys reach the
    // window in front; a stop leaves it open.
    const calls = (await panel.calls()).map((c) => c.command);
    assert.deepEqual(calls, [
      "get_settings", "is_gesture_control_running", "start_gesture_control", "hide_panel",
      "stop_gesture_control",
    ]);
    // Success needs no toast.
    assert.equal((await panel.toast()).shown, false);
  } finally {
    await panel.close();
  }
});

test("a start sends the whole settings object", async () => {
  const stored = { ...DEFAULTS, mode: "scroll", scroll_sensitivity: 5, camera: "Mobile" };
  const panel = await env.open({ answers: { get_settings: { ok: stored } } });
  try {
    await panel.page.click("#run-btn");
    const starts = await panel.calls("start_gesture_control");
    assert.deepEqual(starts, [{ command: "start_gesture_control", args: { config: stored } }]);
  } finally {
    await panel.close();
  }
});

test("clicking Start twice quickly sends one start", async () => {
  const panel = await env.open({ answers: { start_gesture_control: { hold: true } } });
  try {
    await panel.page.click("#run-btn");
    await panel.page.click("#run-btn", { force: true }); // disabled: nothing happens
    await panel.page.$eval("#run-btn", (b) => { b.disabled = false; b.click(); }); // and even if it were enabled
    assert.equal((await panel.calls("start_gesture_control")).length, 1);
    await panel.release("start_gesture_control", START_OK);
    assert.equal((await panel.runButton()).text, "Stop");
  } finally {
    await panel.close();
  }
});

test("a failed start or stop shows the error text unchanged and re-reads the running state", async () => {
  const cases = [
    // [running at boot, error, running answer afterwards, button after]
    [false, "Process already running. Stop it first.", { ok: true }, "Stop"],
    [false, "Python process exited immediately with status: ExitStatus(unix_wait_status(256))", { ok: false }, "Start"],
    [false, "Failed to resolve resource directory. Executable: None", { err: "gone" }, "Start"],
    [true, "No process running", { ok: false }, "Start"],
    [true, "Failed to kill process: Operation not permitted", { ok: true }, "Stop"],
  ];
  for (const [runningAtBoot, error, after, button] of cases) {
    const panel = await env.open({
      answers: {
        is_gesture_control_running: [{ ok: runningAtBoot }, after],
        start_gesture_control: { err: error },
        stop_gesture_control: { err: error },
      },
    });
    try {
      await panel.page.click("#run-btn");
      const toast = await panel.toast();
      assert.deepEqual(
        [toast.text, toast.shown, toast.err, toast.ok],
        [error, true, true, false],
        error,
      );
      const commands = (await panel.calls()).map((c) => c.command);
      assert.deepEqual(commands.slice(-2), [
        runningAtBoot ? "stop_gesture_control" : "start_gesture_control", "is_gesture_control_running",
      ]);
      assert.deepEqual(await panel.runButton(), { text: button, stop: button === "Stop", enabled: true }, error);
    } finally {
      await panel.close();
    }
  }
});

test("the stopped event turns the page to Idle at once", async () => {
  const panel = await env.open({ answers: { is_gesture_control_running: { ok: true } } });
  try {
    assert.equal(await panel.text("#state-text"), "Running · Zoom & Drag");
    await panel.emit("gesture-control-stopped", null);
    assert.equal(await panel.text("#state-text"), "Idle");
    assert.deepEqual(await panel.runButton(), { text: "Start", stop: false, enabled: true });
    assert.equal(await panel.page.$eval("#dot", (d) => d.classList.contains("on")), false);
    // It asked the shell nothing for it.
    assert.equal((await panel.calls("is_gesture_control_running")).length, 1);
  } finally {
    await panel.close();
  }
});

test("the window's focus re-reads the running state", async () => {
  const panel = await env.open({ answers: { is_gesture_control_running: [{ ok: true }, { ok: false }, { err: "x" }] } });
  try {
    assert.equal(await panel.text("#state-text"), "Running · Zoom & Drag");
    // The engine ended by itself while the panel was hidden; showing it focuses the window.
    await panel.page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await panel.settle();
    assert.equal(await panel.text("#state-text"), "Idle");
    await panel.page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await panel.settle();
    assert.equal(await panel.text("#state-text"), "Idle"); // a failed check counts as not running
    assert.equal((await panel.calls("is_gesture_control_running")).length, 3);
  } finally {
    await panel.close();
  }
});

test("autostart: starts once when asked and idle, never over a running engine", async () => {
  const settings = { ...DEFAULTS, autostart: true, mode: "swipe" };
  const idle = await env.open({ answers: { get_settings: { ok: settings } } });
  try {
    const starts = await idle.calls("start_gesture_control");
    assert.deepEqual(starts.map((c) => c.args), [{ config: settings }]);
    assert.equal(await idle.text("#state-text"), "Running · Swipe (Slides)");
    assert.deepEqual(await idle.runButton(), { text: "Stop", stop: true, enabled: true });
    // Running check first, then the start.
    assert.deepEqual((await idle.calls()).map((c) => c.command),
      ["get_settings", "is_gesture_control_running", "start_gesture_control"]);
  } finally {
    await idle.close();
  }

  const busy = await env.open({
    answers: { get_settings: { ok: settings }, start_gesture_control: { hold: true } },
  });
  try {
    assert.deepEqual(await busy.runButton(), { text: "Starting…", stop: false, enabled: false });
    await busy.page.click("#run-btn", { force: true });
    await busy.release("start_gesture_control", START_OK);
    assert.equal((await busy.calls("start_gesture_control")).length, 1);
  } finally {
    await busy.close();
  }

  const already = await env.open({
    answers: { get_settings: { ok: settings }, is_gesture_control_running: { ok: true } },
  });
  try {
    assert.equal((await already.calls("start_gesture_control")).length, 0);
    assert.equal(await already.text("#state-text"), "Running · Swipe (Slides)");
  } finally {
    await already.close();
  }

  // Only a true "autostart" starts the engine.
  for (const value of [false, "yes", 1, null]) {
    const panel = await env.open({ answers: { get_settings: { ok: { ...DEFAULTS, autostart: value } } } });
    try {
      assert.equal((await panel.calls("start_gesture_control")).length, 0, JSON.stringify(value));
    } finally {
      await panel.close();
    }
  }
});

// The shell loads the page again after its process ended: the app did not
// open, and a stopped engine stays stopped.
test("a page loaded again never autostarts; it shows the engine as it is", async () => {
  const settings = { ...DEFAULTS, autostart: true, mode: "swipe" };
  const reloaded = new URL(BRIDGE.page_url_reloaded).hash;
  for (const [running, state] of [[false, "Idle"], [true, "Running · Swipe (Slides)"]]) {
    const panel = await env.open({
      hash: reloaded,
      answers: { get_settings: { ok: settings }, is_gesture_control_running: { ok: running } },
    });
    try {
      await panel.settle();
      assert.deepEqual((await panel.calls()).map((c) => c.command),
        ["get_settings", "is_gesture_control_running"], String(running));
      assert.equal(await panel.text("#state-text"), state);
      assert.equal(await panel.page.isChecked("#autostart-box"), true);
    } finally {
      await panel.close();
    }
  }
});

test("a failed autostart goes to the console and the error toast", async () => {
  const panel = await env.open({
    answers: {
      get_settings: { ok: { ...DEFAULTS, autostart: true } },
      start_gesture_control: { err: "Failed to find embedded Python" },
    },
  });
  try {
    assert.ok(panel.consoleText().includes("Autostart failed: Failed to find embedded Python"), panel.consoleText());
    const toast = await panel.toast();
    assert.deepEqual([toast.text, toast.shown, toast.err], ["Failed to find embedded Python", true, true]);
    assert.deepEqual(await panel.runButton(), { text: "Start", stop: false, enabled: true });
  } finally {
    await panel.close();
  }
});

test("Escape and the close button hide the panel; panel-opened shows the close button only centred", async () => {
  const panel = await env.open({ answers: { hide_panel: [{ ok: null }, { err: "no window" }] } });
  try {
    assert.equal(await panel.visible("#close-btn"), false);
    await panel.emit("panel-opened", "center");
    assert.equal(await panel.visible("#close-btn"), true);
    await panel.page.click("#close-btn");
    await panel.emit("panel-opened", "tray");
    assert.equal(await panel.visible("#close-btn"), false);
    await panel.page.keyboard.press("Escape");
    // Escape from inside a control too: the control is let go, so that the
    // next opening shows no focus ring.
    await panel.page.focus("#dial-zoom_sensitivity input");
    await panel.page.keyboard.press("Escape");
    assert.equal(await panel.page.evaluate(() => document.activeElement === document.body), true);
    await panel.page.keyboard.press("Enter"); // other keys do nothing
    assert.equal((await panel.calls("hide_panel")).length, 3);
    assert.deepEqual(panel.pageErrors, []);
    assert.equal((await panel.toast()).shown, false);
  } finally {
    await panel.close();
  }
});

test("Guide opens the guide's address; a failure shows the error toast", async () => {
  const panel = await env.open({ answers: { open_url: [{ ok: "Opened URL" }, { err: "Failed to open URL: No such file" }] } });
  try {
    await panel.page.click("#link-help");
    assert.deepEqual(await panel.calls("open_url"), [{ command: "open_url", args: { url: BRIDGE.guide_url } }]);
    assert.equal((await panel.toast()).shown, false);
    await panel.page.click("#link-help");
    const toast = await panel.toast();
    assert.deepEqual(
      [toast.text, toast.shown, toast.err],
      ["Could not open the guide: Failed to open URL: No such file", true, true],
    );
  } finally {
    await panel.close();
  }
});

test("Quit asks the shell to quit; a failure only reaches the console", async () => {
  const panel = await env.open({ answers: { quit_app: [{ hold: true }, { err: "refused" }] } });
  try {
    await panel.page.click("#link-quit");
    assert.deepEqual(await panel.held(), ["quit_app"]);
    await panel.page.click("#link-quit");
    await panel.settle();
    assert.ok(panel.consoleText().some((l) => l.includes("refused")));
    assert.equal((await panel.toast()).shown, false);
  } finally {
    await panel.close();
  }
});

test("the status text follows running, mode, target and axis", async () => {
  const rows = [
    [{ mode: "navigate" }, "Running · Zoom & Drag"],
    [{ mode: "scroll", swipe_axis: "vertical" }, "Running · Scroll"],
    [{ mode: "swipe", swipe_target: "slides", swipe_axis: "horizontal" }, "Running · Swipe (Slides)"],
    [{ mode: "swipe", swipe_target: "slides", swipe_axis: "vertical" }, "Running · Swipe (Slides) ↕"],
    [{ mode: "swipe", swipe_target: "reels", swipe_axis: "horizontal" }, "Running · Swipe (Reels)"],
    [{ mode: "swipe", swipe_target: "reels", swipe_axis: "vertical" }, "Running · Swipe (Reels) ↕"],
    [{ mode: "swipe", swipe_target: "shorts", swipe_axis: "diagonal" }, "Running · Swipe (Slides)"],
    [{ mode: "dance" }, "Running · Zoom & Drag"],
    [{ mode: 3 }, "Running · Zoom & Drag"],
  ];
  for (const [settings, text] of rows) {
    for (const running of [true, false]) {
      const panel = await env.open({
        answers: {
          get_settings: { ok: { ...DEFAULTS, ...settings } },
          is_gesture_control_running: { ok: running },
        },
      });
      try {
        assert.equal(await panel.text("#state-text"), running ? text : "Idle", JSON.stringify(settings));
      } finally {
        await panel.close();
      }
    }
  }
});

test("a hostile error text is shown literally, as text", async () => {
  const hostile = `<img src=x onerror="window.__pwned=1"><b>bold</b> & "quotes" </div>`;
  const panel = await env.open({ answers: { start_gesture_control: { err: hostile } } });
  try {
    await panel.page.click("#run-btn");
    const toast = await panel.toast();
    assert.equal(toast.text, hostile);
    assert.equal(toast.children, 0);
    assert.equal(await panel.page.evaluate(() => window.__pwned), undefined);
    assert.equal(await panel.page.$$eval("img", (imgs) => imgs.length), 2); // the logo and the watermark
    // What the user sees is the markup's own characters.
    assert.equal(await panel.page.innerText("#toast"), hostile);
  } finally {
    await panel.close();
  }
});

test("the toast shows for 3.2 s after the latest call, then hides keeping its style", async () => {
  const panel = await env.open({
    clock: true,
    answers: {
      start_gesture_control: { err: "first" },
      is_gesture_control_running: { ok: false },
      open_url: { err: "second" },
    },
  });
  try {
    await panel.page.click("#run-btn");
    assert.equal((await panel.toast()).text, "first");
    await panel.page.clock.runFor(2000);
    await panel.page.click("#link-help"); // a new toast restarts the time
    assert.deepEqual(await panel.toast(), {
      text: "Could not open the guide: second", html: "Could not open the guide: second",
      shown: true, ok: false, err: true, children: 0,
    });
    await panel.page.clock.runFor(3199);
    assert.equal((await panel.toast()).shown, true);
    await panel.page.clock.runFor(1);
    const hidden = await panel.toast();
    assert.deepEqual([hidden.shown, hidden.err, hidden.text], [false, true, "Could not open the guide: second"]);

    // The success style replaces the error style.
    await panel.answer("start_gesture_control", START_OK);
    await panel.page.click("#run-btn");
    await panel.page.click("#mode-seg [value=scroll]");
    const ok = await panel.toast();
    assert.deepEqual([ok.shown, ok.ok, ok.err], [true, true, false]);
  } finally {
    await panel.close();
  }
});
