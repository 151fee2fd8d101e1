// The Settings tab in the real window: appearance and language repaint the screens, Support asks
// the host to open the mail link, and Ctrl+Q quits with everything kept.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { AppSession, IVRA_BIN, click, ensureDisplay, makeDataDir, removeDataDir, result, stopDisplay } from "./harness.mjs";

after(() => stopDisplay());

const screenIs = (name) => `return document.querySelector('[data-screen]')?.dataset.screen === ${JSON.stringify(name)}`;

test("Settings changes appearance and language, Support opens the mail link, Ctrl+Q quits and keeps the data", async () => {
  await ensureDisplay({ privateServer: true });
  const dataDir = makeDataDir();
  const configPath = join(dataDir, "config.json");
  const openLog = join(dataDir, "opened.txt");
  writeFileSync(
    configPath,
    JSON.stringify({ IVRA_SUPPORT_EMAIL: "help@example.org", IVRA_STORE_LISTING_URL: "https://example.org/ivra" }),
  );
  const env = { IVRA_CONFIG: configPath, IVRA_OUTSIDE_OPEN_LOG: openLog, LANGUAGE: "en", LANG: "en_US.UTF-8", LC_ALL: "" };
  // Onboarding is finished the way the app finishes it.
  execFileSync(IVRA_BIN, ["call", "frame.completeOnboarding", JSON.stringify([{ startTopic: "", consentChoice: "allow" }])], {
    env: { ...process.env, ...env, IVRA_DATA_DIR: dataDir },
  });
  execFileSync(IVRA_BIN, ["call", "store.removeItem", JSON.stringify(["ivra.chat.startTopicKey"])], {
    env: { ...process.env, ...env, IVRA_DATA_DIR: dataDir },
  });

  let wasDark = false;
  let app = await AppSession.start({ dataDir, env });
  try {
    await app.waitFor(screenIs("MainTabs"));
    await click(app, '[data-tab="Settings"]');
    await app.waitFor("return !!document.querySelector('[data-settings] [data-row=\"dark_mode\"]')");
    assert.equal(await app.script("return document.querySelectorAll('[data-placeholder]').length"), 0);
    if (process.env.IVRA_E2E_ARTIFACTS) writeFileSync(join(process.env.IVRA_E2E_ARTIFACTS, "settings.png"), await app.screenshot());
    const rows = await app.script("return [...document.querySelectorAll('[data-section] [data-row]')].map((row) => row.dataset.row)");
    assert.ok(rows.includes("language") && rows.includes("onboarding") && rows.includes("support") && rows.includes("share"), rows.join());

    // The dark-mode switch flips the mode (the automatic mode may start either way) and repaints.
    const switchSelector = '[data-row="dark_mode"] [role="switch"]';
    wasDark = (await app.script(`return document.querySelector('${switchSelector}').getAttribute('aria-checked')`)) === "true";
    const before = await app.script("return getComputedStyle(document.querySelector('[data-settings]')).backgroundColor");
    await click(app, switchSelector);
    await app.waitFor("return document.documentElement.style.colorScheme === arguments[0]", { args: [wasDark ? "light" : "dark"] });
    await app.waitFor("return getComputedStyle(document.querySelector('[data-settings]')).backgroundColor !== arguments[0]", {
      args: [before],
    });
    assert.equal(await app.script(`return document.querySelector('${switchSelector}').getAttribute('aria-checked')`), String(!wasDark));

    // Text size: the inline selector, and every text grows.
    const smaller = await app.script("return parseFloat(getComputedStyle(document.querySelector('[data-row=\"language\"] .ivra-settings-row-label')).fontSize)");
    await click(app, '[data-row="text_size"]');
    await click(app, '[data-text-size="xlarge"]');
    await app.waitFor("return document.documentElement.style.getPropertyValue('--text-scale') === '1.24'");
    await app.waitFor(
      "return parseFloat(getComputedStyle(document.querySelector('[data-row=\"language\"] .ivra-settings-row-label')).fontSize) > arguments[0]",
      { args: [smaller] },
    );

    // Support: "Report a Bug" asks the host to open the mail link with the button's label.
    await click(app, '[data-row="support"]');
    await app.waitFor(screenIs("Support"));
    await app.waitFor("return document.body.textContent.includes('help@example.org')");
    if (process.env.IVRA_E2E_ARTIFACTS) writeFileSync(join(process.env.IVRA_E2E_ARTIFACTS, "support.png"), await app.screenshot());
    await click(app, '[data-support="report_bug"]');
    for (let i = 0; i < 40 && !existsSync(openLog); i++) await new Promise((resolve) => setTimeout(resolve, 100));
    assert.equal(readFileSync(openLog, "utf8").trim(), "mailto:help@example.org?subject=Report%20a%20Bug");
    assert.equal(await app.script("return document.querySelectorAll('[data-alert]').length"), 0);
    await click(app, '[data-action="back"]');
    await app.waitFor(screenIs("MainTabs"));

    // Ctrl+, (the Settings menu item) brings the Settings tab back from another tab.
    await click(app, '[data-tab="Chat"]');
    await app.waitFor("return document.querySelector('[data-active-tab]')?.dataset.activeTab === 'Chat'");
    const keyboard = await app.placePointer();
    keyboard.press("Control+,");
    await keyboard.settle();
    await app.waitFor("return document.querySelector('[data-active-tab]')?.dataset.activeTab === 'Settings'", { timeout: 5000 });

    // Language: the Language screen, then every screen rebuilt in French, back on the Settings tab.
    await app.script("document.querySelector('[data-settings]').dataset.before = '1'");
    await click(app, '[data-row="language"]');
    await app.waitFor(screenIs("Language"));
    await click(app, '[data-language="fr"]');
    await app.waitFor("return document.documentElement.lang === 'fr'");
    await app.waitFor("return !!document.querySelector('[data-settings]') && !document.querySelector('[data-settings]').dataset.before", {
      timeout: 30000,
    });
    const frenchTitle = (await result(app, "frame.getSettingsTexts", [["settings.title"]]))["settings.title"];
    await app.waitFor("return document.querySelector('[data-settings] h1')?.textContent === arguments[0]", { args: [frenchTitle] });
    assert.equal(await result(app, "frame.getLocale", []), "fr");

    // Ctrl+Q quits the application.
    keyboard.press("Control+q");
    await keyboard.settle();
    let gone = false;
    for (let i = 0; i < 50 && !gone; i++) {
      try {
        await app.script("return 1");
        await new Promise((resolve) => setTimeout(resolve, 200));
      } catch {
        gone = true;
      }
    }
    assert.ok(gone, "the window closed after Ctrl+Q");
  } finally {
    await app.stop();
  }

  // Everything chosen is still there on the next start.
  app = await AppSession.start({ dataDir, env });
  try {
    await app.waitFor(screenIs("MainTabs"));
    const appearance = await result(app, "frame.getAppearance", []);
    assert.equal(appearance.isDarkMode, !wasDark);
    assert.equal(appearance.textSize, "xlarge");
    assert.equal(await result(app, "store.getItem", ["selected_language"]), "fr");
  } finally {
    await app.stop();
    removeDataDir(dataDir);
  }
});
