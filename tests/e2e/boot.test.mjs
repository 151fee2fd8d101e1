import { test, after } from "node:test";
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { AppSession, currentScreen, makeDataDir, removeDataDir, stopDisplay } from "./harness.mjs";

after(() => stopDisplay());

test("a new person boots through the launch screen to onboarding; data survives a restart", async () => {
  const dataDir = makeDataDir();
  try {
    let app = await AppSession.start({ dataDir });
    try {
      // The host description is there in the first document, before any reload.
      const description = await app.waitFor("return window.__BREVANTA_DESKTOP__ ?? null");
      assert.equal(description.variant, "ivra");
      assert.equal(description.platform, "desktop");
      assert.equal(description.version, "1.0.0");

      const first = await app.waitFor(currentScreen);
      assert.equal(first, "Launch");
      await app.waitFor("return document.querySelector('[data-screen]')?.dataset.screen === 'Onboarding'");

      // The bridge answers the page, and writes land in the core's store.
      const set = await app.call("store.setItem", ["bj.onboarding.completed", "1"]);
      assert.deepEqual(set, { result: null });
      const read = await app.call("store.getItem", ["bj.onboarding.completed"]);
      assert.deepEqual(read, { result: "1" });
      const unknown = await app.call("nope.nothing", []);
      assert.equal(unknown.error.code, "not_found");

      // After a reload the description is gone and the application works the same.
      await app.script("window.location.reload()");
      await app.waitFor("return document.readyState === 'complete' && !!document.querySelector('[data-screen]')");
      assert.equal(await app.script("return window.__BREVANTA_DESKTOP__ ?? null"), null);
    } finally {
      await app.stop();
    }

    app = await AppSession.start({ dataDir });
    try {
      await app.waitFor("return document.querySelector('[data-screen]')?.dataset.screen === 'MainTabs'");
      // 1180 logical pixels wide: the tabs are a rail on the left, in the fixed order.
      const tabs = await app.waitFor(
        "const rail = document.querySelector('.ivra-tab-rail'); if (!rail) return null;" +
          "const items = [...rail.querySelectorAll('[data-tab]')]; return items.length === 4 ? items.map((b) => b.dataset.tab) : null;",
      );
      assert.deepEqual(tabs, ["Chat", "CheckIns", "Threads", "Settings"]);
      const railWidth = await app.script("return document.querySelector('.ivra-tab-rail').getBoundingClientRect().width");
      assert.equal(railWidth, 224);
      if (process.env.IVRA_E2E_ARTIFACTS) writeFileSync(`${process.env.IVRA_E2E_ARTIFACTS}/main-tabs.png`, await app.screenshot());

      // Narrower than 1024: the tabs move to a bottom bar.
      await app.request("POST", `/session/${app.id}/window/rect`, { width: 900, height: 700 });
      await app.waitFor("return !!document.querySelector('.ivra-tab-bottom') && !document.querySelector('.ivra-tab-rail')");
    } finally {
      await app.stop();
    }
  } finally {
    removeDataDir(dataDir);
  }
});

test("a path that names a screen opens it; an unsafe identifier does not", async () => {
  const dataDir = makeDataDir();
  const app = await AppSession.start({ dataDir });
  try {
    await app.waitFor("return !!document.querySelector('[data-screen]')");
    await app.script("window.location.href = 'ivra://app/circles/abc/session/def'");
    await app.waitFor("return document.querySelector('[data-screen]')?.dataset.screen === 'IvraCircleSession'");
    assert.equal(await app.script("return document.querySelectorAll('[data-screen]').length"), 1);
    const resolved = await app.call("frame.resolveUrlPath", ["/circles/..%2F..%2Fx/report"]);
    assert.deepEqual(resolved, { result: null });
  } finally {
    await app.stop();
    removeDataDir(dataDir);
  }
});
