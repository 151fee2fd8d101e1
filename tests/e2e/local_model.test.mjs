// A model the person runs, in the real window: the model double is entered in Settings → "AI
// replies", the connection test says it works, and a message in the chat gets a reply that fills
// the bubble piece by piece, with Stop on the send button while it streams.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { dirname, join } from "node:path";
import { AppSession, IVRA_BIN, artifact, click, core, makeDataDir, removeDataDir, result, stopDisplay, typeInto } from "./harness.mjs";

after(() => stopDisplay());

// The double next to the app's binary, on a free loopback port.
async function startModelDouble() {
  const binary = join(dirname(IVRA_BIN), "ivra-model-double");
  if (!existsSync(binary)) return null;
  const child = spawn(binary, ["--test-control"], { stdio: ["ignore", "pipe", "ignore"] });
  const line = await new Promise((resolve) => {
    let text = "";
    child.stdout.on("data", (chunk) => {
      text += chunk;
      if (text.includes("\n")) resolve(text.split("\n")[0]);
    });
    child.on("exit", () => resolve(text));
  });
  const origin = line.replace(/^listening /, "");
  const control = (path, body) =>
    fetch(`${origin}${path}`, { method: body ? "POST" : "GET", headers: { "Content-Type": "application/json" }, body: body && JSON.stringify(body) }).then(
      (response) => response.json(),
    );
  return { origin, base: `${origin}/v1`, control, stop: () => child.kill("SIGKILL") };
}

test("a local model set up in Settings streams its reply into the chat bubble", async (t) => {
  const model = await startModelDouble();
  if (!model) {
    t.skip("the model double is not built");
    return;
  }
  const dataDir = makeDataDir();
  core(dataDir, "store.setItem", ["bj.onboarding.completed", "1"]);
  try {
    const app = await AppSession.start({ dataDir, env: { IVRA_CREDENTIAL_STORE: "memory" } });
    try {
      // Settings → AI replies: choose the local model, enter the double's address, pick a model.
      await click(app, '[data-tab="Settings"]');
      await click(app, "[data-action=open-ai-replies]");
      await click(app, "[data-provider=local] input");
      await app.waitFor("return !!document.querySelector('[data-field=url]')");
      await typeInto(app, "[data-field=url]", model.base);
      await click(app, "[data-action=load-models]");
      await app.waitFor("return document.querySelectorAll('[data-field=model] option').length === 3");
      await app.script(
        `const select = document.querySelector('[data-field=model]');
         Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(select, 'double-large');
         select.dispatchEvent(new Event('change', { bubbles: true }));`,
      );
      await click(app, "[data-action=save]");
      await app.waitFor("return document.querySelector('[data-source]')?.dataset.source === 'settings'");
      await click(app, "[data-action=test]");
      const lines = await app.waitFor("const items = [...document.querySelectorAll('[data-results] li')].map((li) => li.textContent); return items.length === 2 && items");
      assert.deepEqual(lines, ["The server answered and lists 2 models.", "The model replied: it works."]);
      await artifact(app, "ai-replies-settings.png");
      const saved = await result(app, "conversation.getIvraAiRepliesSettings", []);
      assert.equal(saved.provider, "local");
      assert.equal(saved.model, "double-large");

      // A free chat: the reply arrives in pieces, slowly enough to see the bubble fill.
      const pieces = ["Tomorrow ", "sounds ", "heavy. ", "What part ", "of it ", "worries you ", "most?"];
      // Only the chat reply takes the scripted answer (the chat home asks for starters too).
      await model.control("/__control/script", { answers: [{ chunks: pieces, chunkDelayMs: 400, when: "You are Ivra, a warm" }] });
      // Back from the AI replies screen to the tabs (where the screen is not built, the row opened
      // the panel in place and there is nothing to leave).
      if (await app.script("return !!document.querySelector('[data-screen=IvraAiReplies]')")) await click(app, "[data-screen=IvraAiReplies] [data-action=back]");
      await click(app, "[data-tab=Chat]");
      // A topic of free conversation (the structured ones answer with session turns).
      const structured = ["cbt", "dbt", "act", "anxiety", "stress", "relationships", "self_worth", "motivation", "school_stress", "focus", "sleep"];
      const topic = await app.waitFor(
        `return [...document.querySelectorAll('[data-chat-home] [data-topic]')].map((el) => el.dataset.topic).find((key) => !arguments[0].includes(key))`,
        { args: [structured] },
      );
      await click(app, `[data-chat-home] [data-topic="${topic}"]`);
      await app.waitFor("return !!document.querySelector('.ivra-chat-input')");
      await typeInto(app, ".ivra-chat-input", "I feel anxious about tomorrow");
      // Send waits while the new thread's opening turn runs; on a busy machine that takes a while.
      await app.waitFor("const send = document.querySelector('.ivra-chat-send'); return !!send && !send.disabled", { timeout: 60000 });
      await click(app, ".ivra-chat-send");
      // Part of the reply is shown while the rest is still coming, with Stop in place of Send.
      const partial = await app.waitFor(
        `const bubble = document.querySelector('[data-streaming] .ivra-chat-bubble');
         return bubble && bubble.textContent.length > 0 && bubble.textContent;`,
      );
      assert.ok("Tomorrow sounds heavy. What part of it worries you most?".startsWith(partial), partial);
      assert.ok(partial.length < "Tomorrow sounds heavy. What part of it worries you most?".length);
      assert.ok(await app.script("return !!document.querySelector('[data-action=stop]')"));
      await artifact(app, "ai-replies-streaming.png");
      await app.waitFor("return !document.querySelector('[data-streaming]') && !document.querySelector('[data-action=stop]')", { timeout: 20000 });
      // The bubbles are the stored thread: the streamed bubble gave way to the stored reply.
      const threadId = await app.script("return document.querySelector('[data-thread-id]').dataset.threadId");
      const stored = await result(app, "conversation.loadThreadMessages", [threadId]);
      await app.waitFor("return document.querySelectorAll('.ivra-chat-bubble').length === arguments[0]", { args: [stored.length] });
      const shown = await app.script("return [...document.querySelectorAll('.ivra-chat-bubble')].map((b) => b.textContent)");
      assert.deepEqual(shown, stored.map((m) => m.text));
      assert.equal(stored.at(-1).role, "assistant");
      assert.equal(stored.at(-1).text, "Tomorrow sounds heavy. What part of it worries you most?");
      const seen = await model.control("/__control/requests");
      assert.equal(seen.requests.at(-1).body.model, "double-large");
      assert.equal(seen.requests.at(-1).body.stream, true);
      await artifact(app, "ai-replies-streamed.png");
    } finally {
      await app.stop();
    }
  } finally {
    model.stop();
    removeDataDir(dataDir);
  }
});
