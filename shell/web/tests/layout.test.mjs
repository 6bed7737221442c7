// The page's structure, texts, tables, pictograms and style tokens.
import { before, after, test } from "node:test";
import assert from "node:assert/strict";
import { suite } from "./helpers.mjs";

const env = suite({ before, after });

test("header, groups, footer and toast carry their ids and texts", async () => {
  const panel = await env.open();
  const { page } = panel;
  try {
    assert.equal(await page.title(), "Corvanti AI");
    assert.equal(await page.getAttribute("html", "lang"), "en");
    assert.equal(await page.$eval("meta[charset]", (m) => m.getAttribute("charset")), "UTF-8");
    assert.equal(
      await page.$eval("meta[name=viewport]", (m) => m.content),
      "width=device-width, initial-scale=1",
    );

    const logo = await page.$eval(".header img", (img) => ({
      src: img.getAttribute("src"), alt: img.alt, width: img.getBoundingClientRect().width,
      loaded: img.complete && img.naturalWidth > 0,
    }));
    assert.deepEqual(logo, { src: "logo-mark.png", alt: "Corvanti AI", width: 40, loaded: true });
    assert.equal(await panel.text(".title"), "Corvanti AI");
    assert.equal(await panel.text("#state-text"), "Idle");
    assert.ok(await page.$("#dot"));

    const close = await page.$eval("#close-btn", (b) => ({
      text: b.textContent, title: b.title, label: b.getAttribute("aria-label"), hidden: b.hidden,
    }));
    assert.deepEqual(close, { text: "×", title: "Close", label: "Close", hidden: true });

    // Group labels in order, with the element each one heads.
    const groups = await page.$$eval(".body .group", (sections) =>
      sections.map((s) => ({
        label: s.querySelector(".group-label").firstChild.textContent.trim(),
        id: s.id,
        control: s.querySelector(".seg, #dials, .opts").id,
        hidden: s.hidden,
      })),
    );
    assert.deepEqual(groups, [
      { label: "Mode", id: "", control: "mode-seg", hidden: false },
      { label: "Swipe sends", id: "swipe-target-group", control: "swipe-target-seg", hidden: true },
      { label: "Hand motion", id: "swipe-axis-group", control: "swipe-axis-seg", hidden: true },
      { label: "Sensitivity", id: "sensitivity-group", control: "dials", hidden: false },
      { label: "Camera", id: "", control: "camera-seg", hidden: false },
      { label: "Activation gesture", id: "", control: "activation-opts", hidden: false },
      { label: "Deactivation gesture", id: "", control: "deactivation-opts", hidden: false },
    ]);
    assert.equal(await page.getAttribute("#activation-opts", "role"), "radiogroup");
    assert.equal(await page.getAttribute("#deactivation-opts", "role"), "radiogroup");
    const reset = await page.$eval("#sens-reset", (b) => ({
      text: b.textContent, hidden: b.hidden, inLabel: b.parentElement.classList.contains("group-label"),
    }));
    assert.deepEqual(reset, { text: "Reset", hidden: true, inLabel: true });

    assert.equal(await page.$eval("#autostart-box", (b) => b.type), "checkbox");
    assert.equal(await panel.text("#autostart-row"), "Start gesture control when the app opens");
    assert.equal(await panel.text("#run-btn"), "Start");
    assert.deepEqual(
      await page.$$eval(".links > *", (els) => els.map((e) => [e.id, e.textContent])),
      [["link-help", "Guide"], ["", "·"], ["link-quit", "Quit"]],
    );
    assert.equal(await page.$eval("#toast", (t) => t.textContent), "");
    assert.equal(await page.$eval("#toast", (t) => getComputedStyle(t).opacity), "0");
  } finally {
    await panel.close();
  }
});

test("segmented controls hold their values and texts, first button pressed", async () => {
  const panel = await env.open();
  try {
    const segs = await panel.page.$$eval(".seg", (all) =>
      Object.fromEntries(all.map((seg) => [seg.id, [...seg.querySelectorAll("button")].map((b) => [
        b.value, b.children[0].textContent, b.querySelector(".sub")?.textContent ?? null,
        b.getAttribute("aria-pressed"),
      ])])),
    );
    assert.deepEqual(segs, {
      "mode-seg": [
        ["navigate", "Zoom & Drag", "pinch · fist", "true"],
        ["swipe", "Swipe", "slides · reels", "false"],
        ["scroll", "Scroll", "thumb · fingers", "false"],
      ],
      "swipe-target-seg": [
        ["slides", "Slides", "decks & docs", "true"],
        ["reels", "Reels & Shorts", "vertical video", "false"],
      ],
      "swipe-axis-seg": [
        ["horizontal", "Sideways", "left · right", "true"],
        ["vertical", "Up & down", "up = forward · swipe side = back", "false"],
      ],
      "camera-seg": [
        ["Webcam", "Webcam", null, "true"],
        ["Mobile", "Mobile", null, "false"],
      ],
    });
    // The markup itself presses the first button, before any script runs.
    const source = await (await fetch(env.server.url)).text();
    for (const id of ["mode-seg", "swipe-target-seg", "swipe-axis-seg", "camera-seg"]) {
      const block = source.slice(source.indexOf(`id="${id}"`)).split("</div>")[0];
      const pressed = [...block.matchAll(/aria-pressed="(\w+)"/g)].map((m) => m[1]);
      assert.equal(pressed[0], "true", id);
      assert.ok(pressed.slice(1).every((p) => p === "false"), id);
    }
  } finally {
    await panel.close();
  }
});

test("dial rows follow the dial table", async () => {
  const panel = await env.open();
  try {
    const dials = await panel.page.$$eval("#dials .dial", (rows) => rows.map((r) => {
      const range = r.querySelector("input");
      return {
        id: r.id,
        name: r.querySelector(".dial-name").textContent,
        hint: r.querySelector(".dial-hint").textContent,
        label: r.querySelector(".dial-level").textContent,
        range: [range.type, range.min, range.max, range.step, range.value, range.getAttribute("aria-label")],
        ends: [...r.querySelectorAll(".dial-ends span")].map((s) => s.textContent),
        hidden: r.hidden,
      };
    }));
    const row = (key, name, hint, hidden) => ({
      id: "dial-" + key, name, hint, label: "Default",
      range: ["range", "1", "5", "1", "3", name + " sensitivity"], ends: ["Less", "More"], hidden,
    });
    assert.deepEqual(dials, [
      row("zoom_sensitivity", "Zoom", "pinch", false),
      row("drag_sensitivity", "Drag", "fist", false),
      row("swipe_sensitivity", "Swipe", "slides & shorts", true),
      row("scroll_sensitivity", "Scroll", "thumb & fingers", true),
    ]);
  } finally {
    await panel.close();
  }
});

test("gesture rows carry names, hints, tags and one pictogram per pose", async () => {
  const panel = await env.open();
  try {
    const rows = await panel.page.$$eval(".opts .opt", (all) => all.map((r) => ({
      group: r.parentElement.id,
      value: r.value,
      role: r.getAttribute("role"),
      name: r.querySelector(".opt-name").textContent,
      hint: r.querySelector(".opt-hint").firstChild.textContent,
      tags: [...r.querySelectorAll(".tag")].map((t) => [t.textContent, t.classList.contains("safe")]),
      poses: [...r.querySelectorAll(".poses > *")].map((el) => {
        if (el.classList.contains("sep")) return el.textContent;
        // Finger flags back from the drawing: a digit drawn at full strength is up.
        return [...el.querySelectorAll("line")]
          .map((l) => (l.getAttribute("stroke-opacity") === "1" ? 1 : 0))
          .join("");
      }),
    })));
    // Lines are drawn index, middle, ring, pinky, then the thumb.
    const flags = (thumbFirst) => thumbFirst.slice(1) + thumbFirst[0];
    const act = "activation-opts";
    const deact = "deactivation-opts";
    const expected = [
      [act, "classic", "Thumb → L → Open palm", "The original unlock sequence", [], ["10000", "▸", "11000", "▸", "11111"]],
      [act, "palm_hold", "Hold an open palm", "Hold 1.2s", [], ["11111"]],
      [act, "victory_hold", "Hold a peace sign", "Hold 1.0s", [], ["01100"]],
      [deact, "thumb_tuck", "Open palm → tuck thumb", "Hold 1.0s", [], ["11111", "▸", "01111"]],
      [deact, "pinky_hold", "Hold pinky out", "Hold 1.0s · no pose conflicts", [], ["00001"]],
      [deact, "back_of_hand", "Turn hand away, tuck thumb", "Hold 0.8s",
        [["back of hand", false], ["hold still", true]], ["01111"]],
    ].map(([group, value, name, hint, tags, poses]) => ({
      group, value, role: "radio", name, hint, tags,
      poses: poses.map((p) => (p === "▸" ? p : flags(p))),
    }));
    assert.deepEqual(rows, expected);
    assert.deepEqual(
      await panel.page.$$eval(".opt[aria-checked=true]", (r) => r.map((x) => x.value)),
      ["classic", "thumb_tuck"],
    );
  } finally {
    await panel.close();
  }
});

test("the pictogram: palm side by default, mirrored back of the hand with knuckles", async () => {
  const panel = await env.open();
  try {
    const drawing = (value) => panel.page.$eval(`.opt[value=${value}] svg`, (svg) => {
      const g = svg.querySelector("g");
      const attrs = (el) => Object.fromEntries([...el.attributes].map((a) => [a.name, a.value]));
      const box = svg.getBoundingClientRect();
      return {
        viewBox: svg.getAttribute("viewBox"),
        size: [box.width, box.height],
        transform: g.getAttribute("transform"),
        rect: attrs(svg.querySelector("rect")),
        lines: [...svg.querySelectorAll("line")].map(attrs),
        circles: [...svg.querySelectorAll("circle")].map(attrs),
      };
    });
    const palm = await drawing("victory_hold"); // thumb folded, index and middle up
    assert.equal(palm.viewBox, "0 0 24 28");
    assert.deepEqual(palm.size, [22, 26]);
    assert.equal(palm.transform, null);
    assert.equal(palm.circles.length, 0);
    assert.deepEqual(
      [palm.rect.x, palm.rect.y, palm.rect.width, palm.rect.height, palm.rect.rx],
      ["6.5", "14.6", "13.5", "9.8", "3.6"],
    );
    assert.equal(palm.rect["fill-opacity"], "0.14");
    assert.equal(palm.rect["stroke-width"], "1.1");
    assert.equal(palm.rect["stroke-opacity"], "0.45");
    const ends = palm.lines.map((l) => [l.x1, l.y1, l.x2, l.y2, l["stroke-opacity"]]);
    assert.deepEqual(ends, [
      ["8.6", "16.2", "8.6", "5.4", "1"],
      ["12", "16.2", "12", "3.4", "1"],
      ["15.4", "16.2", "15.4", "12.6", "0.22"],
      ["18.5", "16.2", "18.5", "12.6", "0.22"],
      ["7.2", "21.6", "4.9", "18.8", "0.22"],
    ]);
    assert.ok(palm.lines.every((l) => l["stroke-width"] === "2.5" && l["stroke-linecap"] === "round"));

    const thumbUp = await drawing("palm_hold");
    assert.deepEqual(thumbUp.lines.at(-1).x2 + "," + thumbUp.lines.at(-1).y2, "2.4,15.4");

    const back = await drawing("back_of_hand");
    assert.equal(back.transform, "translate(24 0) scale(-1 1)");
    assert.deepEqual(
      back.circles.map((c) => [c.cx, c.cy, c.r, c["fill-opacity"]]),
      ["8.6", "12", "15.4", "18.5"].map((x) => [x, "17.8", "1.3", "0.8"]),
    );

    // Dim colour, full colour in the checked row.
    const colour = (value) =>
      panel.page.$eval(`.opt[value=${value}] svg`, (svg) => getComputedStyle(svg).color);
    assert.equal(await colour("classic"), "rgb(255, 255, 255)");
    assert.equal(await colour("palm_hold"), "rgba(255, 255, 255, 0.62)");
  } finally {
    await panel.close();
  }
});

test("style tokens and the card's frame", async () => {
  const panel = await env.open();
  try {
    const tokens = await panel.page.evaluate(() => {
      const style = getComputedStyle(document.documentElement);
      const names = ["--primary", "--primary-dark", "--on-primary", "--accent", "--success", "--danger",
        "--bg", "--bg-solid", "--surface", "--surface-hi", "--text", "--text-dim", "--text-faint",
        "--border", "--radius"];
      return Object.fromEntries(names.map((n) => [n, style.getPropertyValue(n).trim()]));
    });
    assert.deepEqual(tokens, {
      "--primary": "#FFBD39",
      "--primary-dark": "#FF9500",
      "--on-primary": "#17323F",
      "--accent": "#35C8E8",
      "--success": "#00C896",
      "--danger": "#FF5757",
      "--bg": "rgba(19, 82, 116, 0.72)",
      "--bg-solid": "#135274",
      "--surface": "rgba(255, 255, 255, 0.10)",
      "--surface-hi": "rgba(255, 255, 255, 0.14)",
      "--text": "#FFFFFF",
      "--text-dim": "rgba(255, 255, 255, 0.62)",
      "--text-faint": "rgba(255, 255, 255, 0.38)",
      "--border": "rgba(255, 189, 57, 0.20)",
      "--radius": "14px",
    });

    const frame = await panel.page.evaluate(() => {
      const card = document.getElementById("card");
      const box = card.getBoundingClientRect();
      const cs = getComputedStyle(card);
      const body = getComputedStyle(document.body);
      const wm = document.querySelector(".watermark");
      const wmBox = wm.getBoundingClientRect();
      return {
        box: [box.left, box.top, box.right, box.bottom],
        radius: cs.borderTopLeftRadius,
        pageBackground: getComputedStyle(document.documentElement).backgroundColor + body.backgroundColor,
        fontSize: body.fontSize,
        onlyChild: document.body.querySelectorAll(":scope > div").length,
        watermark: {
          src: wm.getAttribute("src"),
          opacity: getComputedStyle(wm).opacity,
          pointer: getComputedStyle(wm).pointerEvents,
          rightOverhang: Math.round(wmBox.right - box.right),
          fromBottom: Math.round(box.bottom - wmBox.bottom),
        },
      };
    });
    // The card fills the 380 x 620 window (the window takes its rounded shape).
    assert.deepEqual(frame.box, [0, 0, 380, 620]);
    assert.equal(frame.radius, "16px");
    assert.equal(frame.pageBackground, "rgba(0, 0, 0, 0)rgba(0, 0, 0, 0)");
    assert.equal(frame.fontSize, "13px");
    assert.equal(frame.onlyChild, 1);
    // 22 px beyond the right edge (less the card's 1 px border), 30 px above the bottom.
    assert.deepEqual(frame.watermark, {
      src: "logo-mark.png", opacity: "0.1", pointer: "none", rightOverhang: 21, fromBottom: 31,
    });

    // Only the body scrolls: a short window keeps header and footer in view.
    await panel.page.setViewportSize({ width: 380, height: 420 });
    const scroll = await panel.page.evaluate(() => {
      const body = document.querySelector(".body");
      const footer = document.querySelector(".footer").getBoundingClientRect();
      return { scrolls: body.scrollHeight > body.clientHeight, footerBottom: footer.bottom };
    });
    assert.equal(scroll.scrolls, true);
    assert.ok(scroll.footerBottom <= 420, `footer ends at ${scroll.footerBottom}`);
  } finally {
    await panel.close();
  }
});

test("hidden groups take no room; the hidden attribute beats element styles", async () => {
  const panel = await env.open();
  try {
    const display = (sel) => panel.page.$eval(sel, (el) => getComputedStyle(el).display);
    assert.equal(await display("#swipe-target-group"), "none");
    assert.equal(await display("#swipe-axis-group"), "none");
    assert.equal(await display("#close-btn"), "none"); // styled as flex, yet hidden
    assert.equal(await display("#dial-swipe_sensitivity"), "none");
  } finally {
    await panel.close();
  }
});
