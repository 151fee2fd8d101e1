// What the session cards hold, in the real window and offline: a reframe session whose thought has
// no rule-found pattern still names one and moves on, with the pattern cards on its card; a DBT
// session's card shows its skill and target lines, and a recap seen before starts folded; a session
// whose progress cannot be read says so when it cannot answer, and its progress stays as it was.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { AppSession, artifact, click, core, makeDataDir, removeDataDir, result, stopDisplay, typeInto } from "./harness.mjs";

after(() => stopDisplay());

const assistantCount = "document.querySelectorAll('.ivra-chat-bubble[data-role=assistant]').length";
const stage = "return document.querySelector('[data-session-card]')?.dataset.stage ?? null";

// A thread of the topic made through the core with the person's messages already sent, as an
// earlier visit would have left it.
function seedSession(dataDir, topicKey, messages) {
  const route = core(dataDir, "conversation.openIvraTopic", [topicKey, {}]);
  core(dataDir, "conversation.openIvraChatThread", [route]);
  for (const text of messages) core(dataDir, "conversation.sendMessage", [route.uuid, text, { topicKey, topicTitle: route.topicTitle }]);
  return route.uuid;
}

async function openFromThreads(app, threadId) {
  await click(app, "[data-tab=Threads]");
  await click(app, `[data-thread="${threadId}"] .ivra-thread-open`);
  await app.waitFor("return !!document.querySelector('[data-session-card]')");
  // A session that has gone on for a while opens with its card folded; open it.
  if ((await app.script("return document.querySelector('[data-action=toggle-session]').getAttribute('aria-expanded')")) === "false") {
    await click(app, "[data-action=toggle-session]");
    await app.waitFor("return !!document.querySelector('[data-session-body]')");
  }
}

async function pickChip(app, matching) {
  if ((await app.script("return document.querySelector('[data-action=toggle-chips]')?.getAttribute('aria-expanded')")) === "false") {
    await click(app, "[data-action=toggle-chips]");
  }
  const chip = await app.waitFor(
    "return [...document.querySelectorAll('[data-session-chips] [data-chip]')].map((b) => b.dataset.chip).find((c) => new RegExp(arguments[0]).test(c)) ?? false",
    { args: [matching] },
  );
  const before = await app.script(`return ${assistantCount}`);
  await click(app, `[data-session-chips] [data-chip="${chip}"]`);
  await app.waitFor(`return ${assistantCount} > arguments[0] && !document.querySelector('.ivra-chat-typing')`, { args: [before] });
  return chip;
}

test("a reframe whose thought has no found pattern names one from its chips and moves on to the reality check", async () => {
  const dataDir = makeDataDir();
  core(dataDir, "store.setItem", ["bj.onboarding.completed", "1"]);
  const thought = "I am not sure where I stand with her";
  const threadId = seedSession(dataDir, "cbt", [
    "I want to understand a worry about a friend",
    `My friend did not answer my message yesterday and the thought was ${thought}`,
  ]);
  try {
    const app = await AppSession.start({ dataDir });
    try {
      await openFromThreads(app, threadId);
      assert.equal(await app.script(stage), "distortions");
      await app.waitFor(`return document.querySelector('[data-key-line]')?.textContent === ${JSON.stringify(`Thought: ${thought}`)}`);

      await pickChip(app, "^Show me");
      assert.equal(await app.script(stage), "distortions");
      await pickChip(app, "^Mind Reading$");
      await app.waitFor(`${stage.replace("return ", "return (")}) === 'evidence'`);

      // The card names the pattern under its heading; the thought under test is unchanged.
      await app.waitFor("return !!document.querySelector('[data-session-patterns] [data-pattern=mind-reading]')");
      assert.equal(await app.script("return document.querySelector('[data-session-patterns] > span').textContent"), "Thinking patterns detected");
      const session = JSON.parse(await result(app, "store.getItem", [`thought_chat:${threadId}:cbtSession`]));
      assert.equal(session.automaticThought, thought);
      // Every Ivra message that carries patterns shows them under it.
      const stored = await result(app, "conversation.loadThreadMessages", [threadId]);
      const withPatterns = stored.filter((m) => m.role === "assistant" && Array.isArray(m.cbtDistortionSlugs) && m.cbtDistortionSlugs.length > 0);
      await app.waitFor("return document.querySelectorAll('[data-message-patterns]').length === arguments[0]", { args: [withPatterns.length] });
      await artifact(app, "session-cbt-patterns.png");
    } finally {
      await app.stop();
    }
  } finally {
    removeDataDir(dataDir);
  }
});

test("a DBT card shows its skill and target lines, and a recap seen before starts folded", async () => {
  const dataDir = makeDataDir();
  core(dataDir, "store.setItem", ["bj.onboarding.completed", "1"]);
  const threadId = seedSession(dataDir, "dbt", [
    "Panic attack, heart racing, 8/10 right now",
    "ok",
    "When my sister criticised my cooking at dinner I wanted to scream",
    "I will try opposite action",
    "I can feel this and still choose to be kind",
    "Unclench my jaw and speak slowly for two minutes",
    "It is now at 4 and it helped, next time I will pause first",
  ]);
  try {
    const app = await AppSession.start({ dataDir });
    try {
      await openFromThreads(app, threadId);
      assert.equal(await app.script(stage), "complete");
      const lines = await app.script("return [...document.querySelectorAll('[data-key-line]')].map((p) => p.textContent)");
      assert.deepEqual(lines, ["Skill: Opposite action", "Target: When my sister criticised my cooking at dinner I wanted to scream"]);
      // Finished before this visit: the recap shows only its title until it is opened.
      assert.equal(await app.script("return document.querySelector('[data-recap-card]').dataset.open"), "false");
      assert.equal(await app.script("return document.querySelectorAll('[data-recap-section]').length"), 0);
      await click(app, "[data-action=toggle-recap]");
      await app.waitFor("return document.querySelector('[data-recap-card]').dataset.open === 'true' && document.querySelectorAll('[data-recap-section]').length > 0");
      await artifact(app, "session-dbt-card.png");
    } finally {
      await app.stop();
    }
  } finally {
    removeDataDir(dataDir);
  }
});

test("a session whose progress cannot be read says the reply failed and leaves the progress as it was", async () => {
  const dataDir = makeDataDir();
  core(dataDir, "store.setItem", ["bj.onboarding.completed", "1"]);
  const threadId = seedSession(dataDir, "sleep", ["My mind will not shut off"]);
  const key = `thought_chat:${threadId}:sleepSession`;
  const damaged = '{"stage":"calm_shift",';
  core(dataDir, "store.setItem", [key, damaged]);
  try {
    const app = await AppSession.start({ dataDir });
    try {
      await click(app, "[data-tab=Threads]");
      await click(app, `[data-thread="${threadId}"] .ivra-thread-open`);
      await app.waitFor("return !!document.querySelector('.ivra-chat-input') && !!document.querySelector('.ivra-chat-bubble[data-role=user]')");
      const before = await app.script(`return ${assistantCount}`);
      await typeInto(app, ".ivra-chat-input", "Slow breathing helps me");
      await click(app, ".ivra-chat-send");
      await app.waitFor("return document.querySelector('[data-toast-text]')?.textContent === arguments[0]", {
        args: ["Your message was saved, but Ivra could not answer it just now."],
      });
      await app.waitFor(
        "return [...document.querySelectorAll('.ivra-chat-bubble[data-role=user]')].some((b) => b.textContent.includes('Slow breathing helps me'))",
      );
      assert.equal(await app.script(`return ${assistantCount}`), before);
      assert.equal(await app.script("return !!document.querySelector('[data-session-card]')"), false);
      assert.equal(await result(app, "store.getItem", [key]), damaged);
      await artifact(app, "session-unreadable.png");
    } finally {
      await app.stop();
    }
  } finally {
    removeDataDir(dataDir);
  }
});
