// Exercises the bridge from the page side and reports what it saw.
const ORDER = ["camera", "autostart", "mode", "swipe_target", "swipe_axis", "zoom_sensitivity",
  "drag_sensitivity", "scroll_sensitivity", "swipe_sensitivity", "activation", "deactivation",
  "theme"];

(async function () {
  const api = window.__CORVANTI__;
  const report = { type: typeof api };
  report.frozen = Object.isFrozen(api);
  try { window.__CORVANTI__ = null; } catch (e) { /* non-writable */ }
  report.kept = window.__CORVANTI__ === api;
  try { api.invoke = null; } catch (e) { /* frozen */ }
  report.invoke_kept = typeof api.invoke === "function";
  report.echo = await api.invoke("echo", { z: 1, a: "✋ \"q\"", m: [1, 2.5, null] });
  report.no_args = await api.invoke("echo");
  // Enough keys that a hash map on the way would shuffle them.
  const many = {};
  for (const key of ORDER) many[key] = key.length;
  report.order = Object.keys(await api.invoke("echo", many));
  try {
    await api.invoke("fail", {});
    report.fail = "resolved";
  } catch (e) {
    report.fail = e;
  }
  report.later = await api.invoke("later", {});
  report.unknown = await api.invoke("Echo", {}).then(() => "resolved", (e) => e);
  api.listen("ping", (payload) => api.invoke("pong", { payload }));
  const off = api.listen("ping", () => api.invoke("removed", {}));
  off();
  await api.invoke("report", report);
})();
