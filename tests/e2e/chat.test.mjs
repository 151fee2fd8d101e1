// The chat in the real window, with no cloud: a message sent offline is stored with Ivra's local
// reply, the thread shows in the Threads tab, and rename, archive and delete there survive a restart.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { AppSession, artifact, click, core, makeDataDir, removeDataDir, result, sleep, stopDisplay, typeInto } from "./harness.mjs";

after(() => stopDisplay());


const pressEnter = (app, selector, shiftKey = false) =>
  app.script(
    `document.querySelector(arguments[0]).dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', shiftKey: arguments[1], bubbles: true, cancelable: true }));`,
    [selector, shiftKey],
  );
const threadRows = "return [...document.querySelectorAll('[data-thread]')].map((row) => row.dataset.thread)";

async function openThreadsTab(app) {
  await click(app, "[data-tab=Threads]");
  await app.waitFor("return !!document.querySelector('[data-threads-tab]')");
}

test("an offline message gets the local reply and its thread is renamed, archived and deleted from the Threads tab", async () => {
  const dataDir = makeDataDir();
  core(dataDir, "store.setItem", ["bj.onboarding.completed", "1"]);
  try {
    let app = await AppSession.start({ dataDir });
    let threadId;
    try {
      await app.waitFor("return document.querySelectorAll('[data-chat-home] [data-topic]').length > 10");
      await app.waitFor("return document.querySelectorAll('[data-guided]').length === 8");
      await artifact(app, "chat-home.png");

      // A topic without earlier threads opens a new thread seeded with Ivra's greeting.
      await click(app, "[data-topic=stress]");
      await app.waitFor("return document.querySelectorAll('.ivra-chat-bubble[data-role=assistant]').length === 1");
      threadId = await app.script("return document.querySelector('[data-thread-id]').dataset.threadId");
      assert.match(threadId, /^ivra-topic-stress-/);

      // Shift+Enter does not send; Enter does, and the composer empties.
      await typeInto(app, ".ivra-chat-input", "Work deadlines keep piling up");
      await pressEnter(app, ".ivra-chat-input", true);
      assert.equal(await app.script("return document.querySelectorAll('.ivra-chat-bubble[data-role=user]').length"), 0);
      await pressEnter(app, ".ivra-chat-input");
      await app.waitFor("return document.querySelectorAll('.ivra-chat-bubble[data-role=assistant]').length === 2");
      await app.waitFor("return !document.querySelector('.ivra-chat-typing')");
      assert.equal(await app.script("return document.querySelector('.ivra-chat-input').value"), "");

      const stored = await result(app, "conversation.loadThreadMessages", [threadId]);
      assert.deepEqual(stored.map((m) => m.role), ["assistant", "user", "assistant"]);
      assert.equal(stored[1].text, "Work deadlines keep piling up");
      // The same turn through `ivra call` in a fresh folder (no cloud either) gives the same local reply.
      const twinDir = makeDataDir();
      try {
        const route = core(twinDir, "conversation.openIvraTopic", ["stress", {}]);
        core(twinDir, "conversation.openIvraChatThread", [route]);
        const twin = core(twinDir, "conversation.sendMessage", [route.uuid, "Work deadlines keep piling up", { topicKey: "stress", topicTitle: route.topicTitle }]);
        assert.ok(twin.reply.text.length > 0);
        assert.equal(stored[2].text, twin.reply.text);
      } finally {
        removeDataDir(twinDir);
      }
      const shown = await app.script("return [...document.querySelectorAll('.ivra-chat-bubble')].map((b) => b.textContent)");
      assert.deepEqual(shown, stored.map((m) => m.text));
      await artifact(app, "chat-reply.png");

      // The message menu deletes one message from the stored thread.
      await app.script(
        `const b = document.querySelectorAll('.ivra-chat-bubble[data-role=assistant]')[0];
         b.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 200, clientY: 300 }));`,
      );
      await click(app, "[role=menu] [data-action=delete]");
      await app.waitFor("return document.querySelectorAll('.ivra-chat-bubble').length === 2");
      assert.equal((await result(app, "conversation.loadThreadMessages", [threadId])).length, 2);

      // Back to the tabs: the thread is listed and found by a word that only its messages hold.
      await click(app, ".ivra-chat-back");
      await openThreadsTab(app);
      await app.waitFor(`return (${threadRows.slice(7)}).includes(arguments[0])`, { args: [threadId] });
      await typeInto(app, ".ivra-threads-search", "deadlines");
      await app.waitFor(`const rows = ${threadRows.slice(7)}; return rows.length === 1 && rows[0] === arguments[0]`, { args: [threadId] });
      await typeInto(app, ".ivra-threads-search", "zebra crossing");
      await app.waitFor(`return (${threadRows.slice(7)}).length === 0`);
      await typeInto(app, ".ivra-threads-search", "");
      await app.waitFor(`return (${threadRows.slice(7)}).length === 1`);
      await artifact(app, "threads.png");

      // A blank name is refused with "Add a title"; a real one is stored trimmed and collapsed.
      await click(app, `[data-thread="${threadId}"] [data-action=rename]`);
      await typeInto(app, "[data-dialog=rename] input", "   ");
      await click(app, "[data-dialog=rename] [data-button=save]");
      await app.waitFor("return document.querySelector('[data-dialog=alert] h2')?.textContent === 'Add a title'");
      await click(app, "[data-dialog=alert] [data-button=ok]");
      await click(app, `[data-thread="${threadId}"] [data-action=rename]`);
      await typeInto(app, "[data-dialog=rename] input", "  Work   worries ");
      await click(app, "[data-dialog=rename] [data-button=save]");
      await app.waitFor("return !document.querySelector('[data-dialog]')");
      const renamed = (await result(app, "conversation.readThreadIndex", [])).find((entry) => entry.id === threadId);
      assert.equal(renamed.topicTitle, "Work worries");

      // Enter in the rename field saves and closes the dialog; it does not open again.
      await click(app, `[data-thread="${threadId}"] [data-action=rename]`);
      await typeInto(app, "[data-dialog=rename] input", "Work worries today");
      await app.script(
        `const input = document.querySelector('[data-dialog=rename] input');
         const down = new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true });
         input.dispatchEvent(down);
         // What the browser does after an Enter that was not cancelled: activate the focused button.
         if (!down.defaultPrevented) document.activeElement?.click();`,
      );
      await app.waitFor("return !document.querySelector('[data-dialog]')");
      await sleep(300);
      assert.equal(await app.script("return document.querySelectorAll('[data-dialog]').length"), 0);
      await app.waitFor(`return document.querySelector('[data-thread="${threadId}"] .ivra-thread-title')?.textContent === 'Work worries today'`);

      // Archive after the confirmation: gone from Active, listed under Archived.
      await click(app, `[data-thread="${threadId}"] [data-action=archive]`);
      await app.waitFor("return document.querySelector('[data-dialog=archive] p')?.textContent.includes('to archived chats?')");
      await click(app, "[data-dialog=archive] [data-button=confirm]");
      await app.waitFor(`return (${threadRows.slice(7)}).length === 0`);
    } finally {
      await app.stop();
    }

    // After a restart the archive and the new title hold; then delete removes every record.
    app = await AppSession.start({ dataDir });
    try {
      await app.waitFor("return !!document.querySelector('[data-chat-home]')");
      await openThreadsTab(app);
      await click(app, "[data-filter=archived]");
      await app.waitFor(`const rows = ${threadRows.slice(7)}; return rows.length === 1 && rows[0] === arguments[0]`, { args: [threadId] });
      const entry = (await result(app, "conversation.readThreadIndex", [])).find((e) => e.id === threadId);
      assert.equal(entry.topicTitle, "Work worries today");
      assert.equal(typeof entry.archivedAt, "number");

      await click(app, `[data-thread="${threadId}"] [data-action=delete]`);
      await app.waitFor("return !!document.querySelector('[data-dialog=delete]')");
      await click(app, "[data-dialog=delete] [data-button=confirm]");
      await app.waitFor(`return (${threadRows.slice(7)}).length === 0`);
      // An empty list says so, for each filter.
      await app.waitFor("return document.querySelector('[data-threads-empty]')?.textContent === 'No archived chats. Chats you archive wait here.'");
      await click(app, "[data-filter=active]");
      await app.waitFor("return document.querySelector('[data-threads-empty]')?.textContent === 'No chats yet. Start one from the Chat tab.'");
    } finally {
      await app.stop();
    }

    const index = core(dataDir, "conversation.readThreadIndex", []);
    assert.equal(index.some((e) => e.id === threadId), false);
    assert.equal(core(dataDir, "store.getItem", [`thought_chat:${threadId}`]), null);
  } finally {
    removeDataDir(dataDir);
  }
});

// The contrast of every tab label against the rail, in light mode (ruling: 4.5:1 for text).
test("the tab rail's labels are readable in light mode", async () => {
  const dataDir = makeDataDir();
  core(dataDir, "store.setItem", ["bj.onboarding.completed", "1"]);
  core(dataDir, "store.setItem", ["themeMode", "light"]);
  try {
    const app = await AppSession.start({ dataDir });
    try {
      await app.waitFor("return document.querySelectorAll('[data-tab]').length >= 4");
      const ratios = await app.script(`
        const rgb = (text) => text.match(/\\d+(\\.\\d+)?/g).slice(0, 3).map(Number);
        const channel = (c) => { c /= 255; return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4; };
        const lum = ([r, g, b]) => 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b);
        const backdrop = (el) => {
          for (let node = el; node; node = node.parentElement) {
            const bg = getComputedStyle(node).backgroundColor;
            if (bg && !bg.startsWith('rgba(0, 0, 0, 0)') && bg !== 'transparent') return rgb(bg);
          }
          return [255, 255, 255];
        };
        return [...document.querySelectorAll('[data-tab] span')].map((label) => {
          const a = lum(rgb(getComputedStyle(label).color));
          const b = lum(backdrop(label));
          return [label.textContent, (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05)];
        });`);
      assert.ok(ratios.length >= 4);
      for (const [label, ratio] of ratios) assert.ok(ratio >= 4.5, `${label}: ${ratio.toFixed(2)}`);
      await artifact(app, "rail-light.png");
    } finally {
      await app.stop();
    }
  } finally {
    removeDataDir(dataDir);
  }
});
