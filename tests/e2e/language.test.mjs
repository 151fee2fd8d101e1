// The language screen and appearance in the real window: choosing a language stores it and
// rebuilds every screen; a change of theme mode repaints the open page without a reload.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { AppSession, artifact, currentScreen, makeDataDir, removeDataDir, sleep, stopDisplay } from "./harness.mjs";

after(() => stopDisplay());

const SOURCE_DIR = process.env.IVRA_SOURCE_DIR ?? ".";
const english = JSON.parse(readFileSync(join(SOURCE_DIR, "resources/i18n/en.json"), "utf8"));
const textAt = (table, key) => key.split(".").reduce((node, part) => (node && typeof node === "object" ? node[part] : undefined), table);

const onScreen = (name) => `return document.querySelector('[data-screen]')?.dataset.screen === ${JSON.stringify(name)}`;
const bodyBackground = "return getComputedStyle(document.body).backgroundColor";

// An onboarded person, so that the launch screen leads to the main tabs.
async function startOnboarded(env = {}) {
  const dataDir = makeDataDir();
  const app = await AppSession.start({ dataDir, env });
  await app.waitFor("return !!document.querySelector('[data-screen]')");
  await app.call("store.setItem", ["bj.onboarding.completed", "1"]);
  // The default mode follows the clock (dark in the evening); these checks start from light.
  await app.call("store.setItem", ["themeMode", "light"]);
  return { app, dataDir };
}

async function openLanguageScreen(app) {
  await app.script("window.location.href = 'ivra://app/language'");
  await app.waitFor(onScreen("Language"));
  await app.waitFor("return document.querySelectorAll('[data-language]').length === 32");
}

test("the language screen lays out its texts, filters through the core, and a choice rebuilds every screen", async () => {
  const { app, dataDir } = await startOnboarded({ LANGUAGE: "pt_BR", LC_ALL: "", LC_MESSAGES: "", LANG: "" });
  try {
    await openLanguageScreen(app);

    // Texts come from the English table; the device pill names the device language (pt).
    const texts = await app.script(`
      const q = (s) => document.querySelector(s);
      return { title: q('.ivra-language-title h1').textContent, search: q('.ivra-language-search').placeholder,
               pill: q('.ivra-language-pill').textContent, continue: q('.ivra-language-continue').textContent,
               lockup: q('[data-lockup]')?.dataset.lockup, first: q('[data-language]').dataset.language,
               checked: [...document.querySelectorAll('[role=radio][aria-checked=true]')].map((r) => r.dataset.language) };`);
    assert.equal(texts.title, english.select_language);
    assert.equal(texts.search, english.search_languages);
    assert.equal(texts.pill, `${english.use_device_language} (Português)`);
    assert.equal(texts.continue, english.continue);
    assert.equal(texts.lockup, "product");
    // Nothing stored yet: the supported device language is selected and listed first.
    assert.deepEqual(texts.checked, ["pt"]);
    assert.equal(texts.first, "pt");

    // Light colours of the screen and of the pinned button.
    const light = await app.script(`
      const s = getComputedStyle(document.querySelector('.ivra-language'));
      const c = document.querySelector('.ivra-language-continue');
      const b = getComputedStyle(c);
      return { page: s.backgroundColor, button: b.backgroundColor, height: c.getBoundingClientRect().height,
               bottom: window.innerHeight - c.getBoundingClientRect().bottom, radius: b.borderRadius };`);
    assert.deepEqual(light, { page: "rgb(255, 252, 245)", button: "rgb(0, 0, 0)", height: 48, bottom: 80, radius: "12px" });
    await artifact(app, "language-light.png");

    // Searching asks the core: "ko" leaves Korean only; nonsense leaves the empty-list text.
    const type = (text) =>
      app.script(
        `const input = document.querySelector('.ivra-language-search');
         Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, arguments[0]);
         input.dispatchEvent(new Event('input', { bubbles: true }));`,
        [text],
      );
    await type("ko");
    await app.waitFor("const rows = [...document.querySelectorAll('[data-language]')]; return rows.length === 1 && rows[0].dataset.language === 'ko'");
    await type("qqqq");
    const empty = await app.waitFor("return document.querySelector('.ivra-language-empty')?.textContent ?? null");
    assert.equal(empty, english.languageScreen.no_results);
    await type("");
    await app.waitFor("return document.querySelectorAll('[data-language]').length === 32");

    // Every control is reachable from the keyboard: the rows are buttons in the tab order.
    const focusable = await app.script(`
      const row = document.querySelector('[data-language=fr]');
      row.focus();
      return document.activeElement === row && row.tabIndex === 0 && row.tagName === 'BUTTON';`);
    assert.equal(focusable, true);

    // Choosing French stores it, makes it current and rebuilds the navigator from the launch screen.
    const marker = await app.script("const el = document.querySelector('[data-screen]'); el.dataset.probe = 'old'; return true;");
    assert.equal(marker, true);
    await app.script("document.querySelector('[data-language=fr]').click()");
    await app.waitFor("return document.documentElement.lang === 'fr'");
    assert.deepEqual(await app.call("frame.getSavedLanguage"), { result: "fr" });
    assert.deepEqual(await app.call("frame.getLocale"), { result: "fr" });
    await app.waitFor(onScreen("MainTabs"), { timeout: 20000 });
    assert.equal(await app.script("return document.querySelector('[data-probe]') === null"), true);

    // Tab labels come from the French table where it has them, else from English.
    const french = (await app.call("frame.getTranslationTable", ["fr"])).result;
    const labels = await app.waitFor(
      "const tabs = [...document.querySelectorAll('[data-tab]')]; return tabs.length === 4 ? tabs.map((t) => t.textContent) : null",
    );
    const keys = [
      "ivra.navigation.tabs.chat",
      "ivra.navigation.tabs.checkIns",
      "ivra.navigation.tabs.threads",
      "tabs.settings",
    ];
    assert.deepEqual(labels, keys.map((key) => textAt(french, key) || textAt(english, key)));
    assert.ok(labels.every((label) => label && !label.includes(".")), `labels are texts, not keys: ${labels}`);

    // Choosing the language that is already current does nothing: no rebuild.
    await openLanguageScreen(app);
    await app.script("document.querySelector('[data-screen]').dataset.probe = 'kept'");
    await app.script("document.querySelector('[data-language=fr]').click()");
    await sleep(800);
    assert.equal(await app.script("return document.querySelector('[data-screen]')?.dataset.probe ?? null"), "kept");
    assert.equal(await app.script(currentScreen), "Language");
  } finally {
    await app.stop();
    removeDataDir(dataDir);
  }
});

test("a change of theme mode repaints the open page at once; the text size follows the scale", async () => {
  const { app, dataDir } = await startOnboarded();
  try {
    await app.call("frame.setThemeMode", ["light"]);
    await openLanguageScreen(app);
    await app.waitFor(`${bodyBackground} === 'rgb(246, 248, 255)'`);

    // No reload: a value kept on window survives the change.
    await app.script("window.__probe = 42");
    assert.deepEqual(await app.call("frame.setThemeMode", ["dark"]), { result: "dark" });
    await app.waitFor(`${bodyBackground} === 'rgb(0, 0, 0)'`, { timeout: 5000 });
    assert.equal(await app.script("return window.__probe"), 42);
    const dark = await app.script(`
      const s = getComputedStyle(document.querySelector('.ivra-language'));
      const b = getComputedStyle(document.querySelector('.ivra-language-continue'));
      const pill = getComputedStyle(document.querySelector('.ivra-language-pill'));
      return { page: s.backgroundColor, text: s.color, button: b.backgroundColor, pill: pill.color };`);
    assert.deepEqual(dark, { page: "rgb(0, 0, 0)", text: "rgb(255, 255, 255)", button: "rgb(255, 255, 255)", pill: "rgb(143, 163, 255)" });
    await artifact(app, "language-dark.png");

    // Text size "large": base text 18 (16 × 1.12), the 28 title 31, the globe glyph unscaled.
    await app.call("frame.setTextSize", ["large"]);
    const sizes = await app.waitFor(`
      const title = getComputedStyle(document.querySelector('.ivra-language-title h1')).fontSize;
      if (title !== '31px') return null;
      return { body: getComputedStyle(document.body).fontSize, title,
               globe: getComputedStyle(document.querySelector('.ivra-language-globe')).fontSize };`);
    assert.deepEqual(sizes, { body: "18px", title: "31px", globe: "28px" });
    assert.equal(await app.script("return window.__probe"), 42);

  } finally {
    await app.stop();
    removeDataDir(dataDir);
  }
});
