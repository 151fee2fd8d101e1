// The way in for a new person: a fresh data folder with nothing set by hand, a device language
// that is not one of the app's languages, from the launch screen through every slide into the
// first chat.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { AppSession, click, currentScreen, makeDataDir, removeDataDir, result, stopDisplay } from "./harness.mjs";

after(() => stopDisplay());

const artifacts = process.env.IVRA_E2E_ARTIFACTS ? join(process.env.IVRA_E2E_ARTIFACTS, "way-in") : null;
if (artifacts) mkdirSync(artifacts, { recursive: true });

async function snapshot(app, name) {
  // No screen on the way in may be one that only names itself.
  assert.equal(await app.script("return document.querySelectorAll('[data-placeholder]').length"), 0, `placeholder on ${name}`);
  if (artifacts) writeFileSync(join(artifacts, `${name}.png`), await app.screenshot());
}

const slideIs = (id) => `return document.querySelector('[data-screen="Onboarding"] [data-slide]')?.dataset.slide === ${JSON.stringify(id)}`;

// The stored value once it equals `expected` (writes settle a moment after the tap), else the last.
async function storedSoon(app, key, expected) {
  let value;
  for (let i = 0; i < 40; i++) {
    value = await result(app, "store.getItem", [key]);
    if (value === expected) break;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  return value;
}

async function next(app, from, to) {
  await app.waitFor(slideIs(from));
  await click(app, '[data-action="onboarding-primary"]');
  await app.waitFor(slideIs(to));
}

test("a new person goes from launch through every slide into the first chat", async () => {
  const dataDir = makeDataDir();
  const configPath = join(dataDir, "..", `ivra-config-${Date.now()}.json`);
  writeFileSync(configPath, JSON.stringify({ IVRA_PRIVACY_POLICY_URL: "https://example.org/privacy" }));
  const env = { LANGUAGE: "eo", LC_ALL: "", LC_MESSAGES: "", LANG: "eo", IVRA_CONFIG: configPath };
  const app = await AppSession.start({ dataDir, env });
  try {
    assert.equal(await app.waitFor(currentScreen), "Launch");
    await snapshot(app, "00-launch");
    await app.waitFor(slideIs("welcome"));
    await snapshot(app, "01-welcome");

    // Esperanto is not offered: the language slide follows the welcome slide, naming the code.
    await next(app, "welcome", "language");
    const pill = await app.script("return document.querySelector('[data-device-language]').textContent");
    assert.match(pill, /\(EO\)$/);
    assert.equal(await app.script("return !!document.querySelector('[data-action=\"onboarding-skip\"]')"), true);
    await snapshot(app, "02-language");

    // French rebuilds every screen in French and starts the slides again at the welcome slide.
    await app.script("document.querySelector('[data-screen=\"Onboarding\"]').dataset.before = '1'");
    await click(app, '[data-language="fr"]');
    await app.waitFor("return document.documentElement.lang === 'fr'");
    await app.waitFor(slideIs("welcome"));
    await app.waitFor("return !document.querySelector('[data-screen=\"Onboarding\"]')?.dataset.before");
    const french = await result(app, "frame.buildOnboardingSlides", ["fr"]);
    assert.equal(await app.script("return document.querySelector('.ivra-onboarding-title').textContent.trim()"), french[0].title);
    assert.equal(await result(app, "store.getItem", ["selected_language"]), "fr");
    assert.equal(await result(app, "store.getItem", ["gpt_force_ui_language"]), "1");
    await snapshot(app, "03-welcome-fr");

    await next(app, "welcome", "language");
    await next(app, "language", "ivra_intro");
    await snapshot(app, "04-intro");
    await next(app, "ivra_intro", "ivra_together");
    await snapshot(app, "05-together");
    await next(app, "ivra_together", "ivra_privacy");

    // Declining is stored as declining.
    await click(app, '[data-consent="decline"]');
    await app.waitFor(`return document.querySelector('[data-consent="decline"]')?.getAttribute('aria-checked') === 'true'`);
    assert.equal(await storedSoon(app, "ivra.ai.dataConsent.v1", "decline"), "decline");
    await snapshot(app, "06-privacy");

    await next(app, "ivra_privacy", "ivra_import");
    await snapshot(app, "07-import");
    await next(app, "ivra_import", "ivra_memory");
    await snapshot(app, "08-memory");
    await next(app, "ivra_memory", "ivra_start_topic");

    // "general" is marked until another topic is chosen.
    await app.waitFor(`return document.querySelector('[data-topic="general"]')?.getAttribute('aria-checked') === 'true'`);
    const chosen = await app.script(
      "return [...document.querySelectorAll('[data-topic]')].map((row) => row.dataset.topic).find((key) => key !== 'general')",
    );
    assert.ok(chosen, "the picker offers more than one topic");
    await click(app, `[data-topic="${chosen}"]`);
    await app.waitFor(`return document.querySelector('[data-topic="${chosen}"]')?.getAttribute('aria-checked') === 'true'`);
    await snapshot(app, "09-start-topic");

    await next(app, "ivra_start_topic", "ivra_social_proof");
    const label = await app.script("return document.querySelector('[data-action=\"onboarding-primary\"]').textContent.trim()");
    assert.equal(label, (await result(app, "frame.getTranslationObject", ["continue"])));
    await snapshot(app, "10-ratings");
    await click(app, '[data-action="onboarding-primary"]');

    // The first chat opens on the chosen topic, with the celebration.
    await app.waitFor("return document.querySelector('[data-screen]')?.dataset.screen === 'ThoughtChat'");
    await app.waitFor("return !!document.querySelector('.ivra-celebration')");
    await snapshot(app, "11-first-chat");
    const threadId = await app.waitFor("return document.querySelector('[data-thread-id]')?.dataset.threadId || null");
    const threads = JSON.parse(await result(app, "store.getItem", ["ivra.chat.threads"]));
    const list = Array.isArray(threads) ? threads : Object.values(threads);
    const thread = list.find((entry) => entry && (entry.id === threadId || entry.threadId === threadId));
    assert.ok(thread, "the first chat is a stored thread");
    assert.equal(thread.topicKey, chosen);

    const stored = await result(app, "store.multiGet", [
      ["bj.onboarding.completed", "bj.onboarding.autofocus_journal", "ivra.ai.dataConsent.v1",
        "ivra.chat.firstChatCelebrationPending.v1", "bj.personalization.appFocusOptionId", "ivra.chat.startTopicKey"],
    ]);
    assert.deepEqual(stored, [
      ["bj.onboarding.completed", "1"],
      ["bj.onboarding.autofocus_journal", "1"],
      ["ivra.ai.dataConsent.v1", "decline"],
      // Taken by the chat (once) and the celebration shown (once).
      ["ivra.chat.firstChatCelebrationPending.v1", null],
      ["bj.personalization.appFocusOptionId", "ivra_chat"],
      ["ivra.chat.startTopicKey", null],
    ]);
  } finally {
    await app.stop();
    removeDataDir(dataDir);
  }
});

test("a supported device language skips the language slide; Skip there lands on the start topic", async () => {
  const dataDir = makeDataDir();
  const env = { LANGUAGE: "de", LC_ALL: "", LC_MESSAGES: "", LANG: "de_DE.UTF-8", IVRA_CONFIG: "/nonexistent/ivra-config.json" };
  const app = await AppSession.start({ dataDir, env });
  try {
    await app.waitFor(slideIs("welcome"));
    assert.equal(await result(app, "store.getItem", ["selected_language"]), "de");
    await next(app, "welcome", "ivra_intro");
  } finally {
    await app.stop();
    removeDataDir(dataDir);
  }

  const second = makeDataDir();
  const unsupported = { LANGUAGE: "eo", LC_ALL: "", LC_MESSAGES: "", LANG: "eo", IVRA_CONFIG: "/nonexistent/ivra-config.json" };
  const other = await AppSession.start({ dataDir: second, env: unsupported });
  try {
    await next(other, "welcome", "language");
    await click(other, '[data-action="onboarding-skip"]');
    await other.waitFor(slideIs("ivra_start_topic"));
  } finally {
    await other.stop();
    removeDataDir(second);
  }
});
