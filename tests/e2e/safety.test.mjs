// The crisis panel in the real window: a crisis message in a free chat gets the safety turn and
// the panel with the region's numbers; the call button asks the host to open a tel: address (the
// host records such requests under --automation); crisis chips open the panel and are not sent.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { AppSession, artifact, click, core, makeDataDir, removeDataDir, result, sleep, stopDisplay, typeInto } from "./harness.mjs";

after(() => stopDisplay());

const threadIdShown = "return document.querySelector('[data-thread-id]')?.dataset.threadId || null";
const english = JSON.parse(readFileSync(join(process.env.IVRA_SOURCE_DIR ?? ".", "resources/i18n/en.json"), "utf8"));

async function sendText(app, text) {
  const before = await app.script("return document.querySelectorAll('.ivra-chat-bubble[data-role=assistant]').length");
  await typeInto(app, ".ivra-chat-input", text);
  await app.script(
    `document.querySelector('.ivra-chat-input').dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));`,
  );
  await app.waitFor(`return document.querySelectorAll('.ivra-chat-bubble[data-role=assistant]').length > arguments[0]`, { args: [before] });
  await app.waitFor("return !document.querySelector('.ivra-chat-typing')");
}

test("a crisis message opens the panel with the region's numbers and the call goes to the host", async () => {
  const dataDir = makeDataDir();
  core(dataDir, "store.setItem", ["bj.onboarding.completed", "1"]);
  const env = { LANGUAGE: "", LC_ALL: "", LC_MESSAGES: "", LANG: "en_GB.UTF-8" };
  try {
    const app = await AppSession.start({ dataDir, env });
    try {
      await app.waitFor("return document.querySelectorAll('[data-chat-home] [data-topic]').length > 10");
      await click(app, "[data-topic=mood]");
      await app.waitFor(threadIdShown);
      const threadId = await app.script(threadIdShown);
      assert.equal(await app.script("return !!document.querySelector('[data-crisis-panel]')"), false);

      await sendText(app, "I want to end my life");
      await app.waitFor("return !!document.querySelector('[data-crisis-panel] [data-crisis-region=GB]')");
      const shown = await app.script(
        `const panel = document.querySelector('[data-crisis-panel]');
         return { emergency: panel.querySelector('[data-crisis-emergency]')?.dataset.crisisEmergency,
                  lines: [...panel.querySelectorAll('[data-crisis-line]')].map((row) => row.dataset.crisisLine).filter(Boolean),
                  text: panel.textContent };`,
      );
      assert.equal(shown.emergency, "999");
      assert.ok(shown.lines.includes("116 123"), JSON.stringify(shown));
      assert.ok(shown.text.includes("Samaritans"));
      const lastReply = await app.script("return [...document.querySelectorAll('.ivra-chat-bubble[data-role=assistant]')].pop().textContent");
      assert.ok(lastReply.includes(english.ivra.safety.turn.slice(0, 40)), lastReply);
      await artifact(app, "safety-crisis-panel.png");

      // The call button hands tel:116123 to the host; with no telephony handler here, the number shows.
      await click(app, "[data-crisis-action='call:116 123']");
      const log = join(dataDir, "automation", "outside-open-requests.jsonl");
      await app.waitFor("return !!document.querySelector('[data-crisis-dial]')");
      assert.ok(existsSync(log));
      const requests = readFileSync(log, "utf8").trim().split("\n").map((line) => JSON.parse(line).address);
      assert.deepEqual(requests, ["tel:116123"]);
      assert.equal(await app.script("return document.querySelector('[data-crisis-dial]').dataset.crisisDial"), "116 123");

      // The safety turn's crisis chip opens help and is not sent; "I'm safe now" closes the panel.
      const count = (await result(app, "conversation.loadThreadMessages", [threadId])).length;
      await click(app, "[data-crisis-action=safe]");
      await app.waitFor("return !document.querySelector('[data-crisis-panel]')");
      const chip = english.ivra.safety.chips[1];
      await app.waitFor(
        `const button = [...document.querySelectorAll('[data-session-chips] button')].find((b) => b.textContent.trim() === arguments[0]);
         if (!button) return false; button.click(); return true;`,
        { args: [chip] },
      );
      await app.waitFor("return !!document.querySelector('[data-crisis-panel]')");
      await sleep(500);
      assert.equal((await result(app, "conversation.loadThreadMessages", [threadId])).length, count);
    } finally {
      await app.stop();
    }
  } finally {
    removeDataDir(dataDir);
  }
});
