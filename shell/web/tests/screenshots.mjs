// Takes pictures of the panel in each of its looks, for a person to check:
//   node screenshots.mjs [folder]   (default: $GESTRIX_BUILD_DIR/web-screenshots,
//                                    else ../../../build/web-screenshots)
// The page is transparent around its card; a desktop-like backdrop is put
// behind it so the card's translucency shows as it would on screen.
import { mkdir } from "node:fs/promises";
import path from "node:path";
import { startServer, launch, openPanel, DEFAULTS, SHELL_DIR } from "./helpers.mjs";

const out = path.resolve(
  process.argv[2] ||
    path.join(process.env.GESTRIX_BUILD_DIR || path.join(SHELL_DIR, "..", "build"), "web-screenshots"),
);

const BACKDROP = `html { background: linear-gradient(135deg, #2b2f3a 0%, #545b6b 45%, #c8b48a 100%) !important; }`;

const SHOTS = [
  ["navigate", { settings: { zoom_sensitivity: 4 } }],
  ["swipe", { settings: { mode: "swipe", swipe_target: "reels", swipe_axis: "vertical", swipe_sensitivity: 2 } }],
  ["scroll", { settings: { mode: "scroll", deactivation: "back_of_hand", autostart: true }, running: true }],
  ["running", { running: true, opened: "center" }],
  ["toast", { error: `Python process exited immediately with status: ExitStatus(unix_wait_status(256)) <b>not bold</b>` }],
  ["starting", { hold: true }],
  ["gestures", { settings: { deactivation: "back_of_hand", autostart: true }, running: true, scrolled: true }],
];

await mkdir(out, { recursive: true });
const server = await startServer();
const browser = await launch();
try {
  for (const [name, look] of SHOTS) {
    const answers = {
      get_settings: { ok: { ...DEFAULTS, ...(look.settings || {}) } },
      is_gesture_control_running: { ok: Boolean(look.running) },
    };
    if (look.error) answers.start_gesture_control = { err: look.error };
    if (look.hold) answers.start_gesture_control = { hold: true };
    const panel = await openPanel(browser, server, { answers });
    await panel.page.addStyleTag({ content: BACKDROP });
    if (look.opened) await panel.emit("panel-opened", look.opened);
    if (look.error || look.hold) await panel.page.click("#run-btn");
    if (look.scrolled) await panel.page.$eval(".body", (b) => { b.scrollTop = b.scrollHeight; });
    await panel.page.waitForTimeout(300); // let the toast's slide-in finish
    const file = path.join(out, `panel-${name}.png`);
    await panel.page.screenshot({ path: file });
    console.log(file);
    await panel.close();
  }
} finally {
  await browser.close();
  await server.close();
}
